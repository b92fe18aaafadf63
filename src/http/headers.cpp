/*
 * Keeps header fields in one flat vector and answers every query by scanning it from the front.
 * Set and Add both end in Append when a new line is needed, while Set otherwise reuses the first
 * match. The views that Get and Values hand out point into the stored fields, so changing the
 * headers can leave them dangling.
 */
#include "http/headers.h"

#include <algorithm>

namespace tallowmere::http {
namespace {

// A response's dozen fields are looked through for each one set: most
// differ in length, which needs no call to compare.
bool SameName(std::string_view a, std::string_view b) { return a.size() == b.size() && EqualFold(a, b); }

}  // namespace

std::string_view TrimOws(std::string_view text) { return Trim(text, " \t"); }

bool HasToken(std::string_view value, std::string_view token) {
  // For "keep-alive, Upgrade" and the token "upgrade", the first pass compares "keep-alive", and
  // the second finds no comma, so it takes the whole rest and trims it to "Upgrade".
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualFold(TrimOws(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (SameName(f.name, name)) return f.value;
  }
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Field& f : fields_) {
    if (SameName(f.name, name)) values.push_back(f.value);
  }
  return values;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return SameName(f.name, name); });
}

// Both copies are made before the list changes, so `value` may be a view from Get on these same
// headers.
void Headers::Set(std::string_view name, std::string_view value) { Set(Text::Copy(name), Text::Copy(value)); }

void Headers::SetFixed(std::string_view name, std::string_view value) {
  Set(Text::Fixed(name), Text::Fixed(value));
}

void Headers::Set(Text name, Text value) {
  // This views `name`, so it must not be used once `name` is moved into Append.
  const std::string_view key = name;
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return SameName(f.name, key); });
  if (first == fields_.end()) {
    Append(Field{std::move(name), std::move(value)});
    return;
  }
  // The first line keeps its place and its spelling, and later duplicates go: setting "etag" to b
  // on ETag: a, Vary: x, ETAG: c leaves ETag: b, Vary: x.
  first->value = std::move(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return SameName(f.name, key); }),
                fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) { Append(Field{Text::Copy(name), Text::Copy(value)}); }

void Headers::Append(Field field) {
  // A response carries a dozen fields: room for them at once, not in steps.
  if (fields_.empty()) fields_.reserve(16);
  fields_.push_back(std::move(field));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameName(f.name, name); });
}

}  // namespace tallowmere::http
