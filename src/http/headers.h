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
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every line of `name` with one line holding `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Field names compare without regard to the case of ASCII letters.
using ::tallowmere::EqualFold;

// A field value or list item without the spaces and tabs around it.
std::string_view TrimOws(std::string_view text);

// Whether a comma-separated field value such as "Connection" lists `token`.
bool HasToken(std::string_view value, std::string_view token);

}  // namespace tallowmere::http
