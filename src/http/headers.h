// Header fields of a request or a response: names compared without regard
// to letter case, every line of a field kept in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kernel/text.h"

namespace tallowmere::http {

class Headers {
 public:
  // A name or value: a copy, or a view of text that outlives every Headers
  // (a literal), which a response's fixed fields set without allocating.
  class Text {
   public:
    static Text Copy(std::string_view text) { return Text(std::string(text), {}, false); }
    static Text Fixed(std::string_view text) { return Text({}, text, true); }
    std::string_view View() const { return fixed_ ? view_ : std::string_view(copy_); }
    operator std::string_view() const { return View(); }

   private:
    Text(std::string copy, std::string_view view, bool fixed) : copy_(std::move(copy)), view_(view), fixed_(fixed) {}
    std::string copy_;
    std::string_view view_;
    bool fixed_;
  };
  struct Field {
    Text name;
    Text value;
  };

  // The first value of `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every line of `name` with one line holding `value`.
  void Set(std::string_view name, std::string_view value);
  // Set for a name and value that outlive these headers, such as literals.
  void SetFixed(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }

 private:
  void Set(Text name, Text value);
  void Append(Field field);

  std::vector<Field> fields_;
};

// Field names compare without regard to the case of ASCII letters.
using ::tallowmere::EqualFold;

// A field value or list item without the spaces and tabs around it.
std::string_view TrimOws(std::string_view text);

// Whether a comma-separated field value such as "Connection" lists `token`.
bool HasToken(std::string_view value, std::string_view token);

}  // namespace tallowmere::http
