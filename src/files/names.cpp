/*
 * Turns a raw file name into one that can be stored, or refuses it with a reason, and finds a free
 * variant of a name already in use. CleanName trims white space, composes the text to NFC and
 * checks that composed form, so the limits apply to the very bytes it returns. DedupeName works
 * apart from it, numbering a name before its extension until the caller's predicate finds one
 * free. Nothing here keeps state between calls.
 */
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fmt/format.h>

#include "files/files.h"
#include "kernel/text.h"

namespace tallowmere::files {
namespace {

constexpr std::array<std::string_view, 22> kWindowsDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9",
};

Error Invalid(std::string_view reason) { return Error(ErrInvalidName).WithDetail(reason); }

// NFC of valid UTF-8; nullopt for anything else.
std::optional<std::string> ToNFC(std::string_view text) {
  if (text.empty()) return std::string();
  utf8proc_uint8_t* out = nullptr;
  // The length is passed explicitly, so a NUL inside the text does not end it and CleanName can
  // still refuse it.
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                        &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::nullopt;
  std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  // utf8proc allocates the buffer with malloc and leaves it to the caller, so it is freed once
  // copied.
  std::free(out);
  return result;
}

// Code points of valid UTF-8 text, in order.
template <typename F>
void ForEachCodePoint(std::string_view text, F f) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(p, left, &c);
    if (n <= 0) return;
    f(c);
    p += n;
    left -= n;
  }
}

// Unicode's White_Space property.
bool IsWhiteSpace(utf8proc_int32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Without white space at either end; bytes that are not UTF-8 count as
// text, so that the validity check still sees them.
std::string_view TrimWhiteSpace(std::string_view text) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t at = 0, begin = -1, end = 0;
  while (at < size) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(p + at, size - at, &c);
    if (n <= 0) {
      // An undecodable byte is stepped over alone; -1 marks it as text, so it is not trimmed away.
      n = 1;
      c = -1;
    }
    if (c < 0 || !IsWhiteSpace(c)) {
      if (begin < 0) begin = at;
      end = at + n;
    }
    at += n;
  }
  if (begin < 0) return {};
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

bool IsControl(utf8proc_int32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == 0x202d || c == 0x202e;
}

}  // namespace

Result<std::string> CleanName(std::string_view raw) {
  auto trimmed = TrimWhiteSpace(raw);
  auto name = ToNFC(trimmed);
  if (trimmed.empty()) return Fail(Invalid("empty"));
  // The limit counts bytes after composition: 254 ASCII letters and one two-byte letter make 256
  // and are refused.
  if (!name || name->size() > 255) {
    return Fail(Invalid("too long or not valid text"));
  }
  if (*name == "." || *name == "..") return Fail(Invalid("reserved"));
  // The length of 10 is needed because the list holds a NUL: without it the view would stop after
  // the backslash.
  if (name->find_first_of(std::string_view("/\\\0:*?\"<>|", 10)) != std::string::npos) {
    return Fail(Invalid("contains a character that is not allowed"));
  }
  bool control = false;
  ForEachCodePoint(*name, [&](utf8proc_int32_t c) { control = control || IsControl(c); });
  if (control) return Fail(Invalid("contains a control character"));
  if (name->back() == '.' || name->back() == ' ') return Fail(Invalid("may not end with a dot or a space"));
  std::string lower = AsciiLower(*name);
  size_t dot = lower.find('.');
  // The stem ends at the first dot, so lpt1.tar.gz is tested as lpt1; a leading dot keeps the
  // whole name, so .con passes.
  std::string_view stem = dot == std::string::npos || dot == 0 ? std::string_view(lower) : std::string_view(lower).substr(0, dot);
  if (IsDeviceStem(stem)) return Fail(Invalid("reserved on Windows"));
  return *name;
}

bool IsDeviceStem(std::string_view stem) {
  return std::ranges::any_of(kWindowsDeviceNames, [&](std::string_view device) { return EqualFold(stem, device); });
}

std::string DedupeName(const std::string& name, const std::function<bool(const std::string&)>& taken) {
  if (!taken(name)) return name;
  size_t dot = name.rfind('.');
  std::string base = name, extension;
  if (dot != std::string::npos && dot != 0) {
    base = name.substr(0, dot);
    extension = name.substr(dot);
  }
  for (int n = 2; n <= 9999; ++n) {
    std::string candidate = fmt::format("{} ({}){}", base, n, extension);
    // The suffix can push a name over the limit: 255 bytes plus " (2)" make 259.
    if (candidate.size() > 255) continue;
    if (!taken(candidate)) return candidate;
  }
  // Reached when no candidate was both short enough and free; the name returned is still taken.
  return name;
}

}  // namespace tallowmere::files
