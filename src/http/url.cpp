#include "http/url.h"

#include <array>
#include <string_view>
#include <vector>

namespace tallowmere::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view text, bool plus_is_space) {
  // Copied a run at a time: most of a path's segments hold nothing escaped,
  // and every request's route unescapes each of them.
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t special = i;
    while (special < text.size() && text[special] != '%' && !(plus_is_space && text[special] == '+')) ++special;
    out.append(text.substr(i, special - i));
    if (special == text.size()) break;
    if (text[special] == '+') {
      out.push_back(' ');
      i = special + 1;
      continue;
    }
    if (special + 2 >= text.size()) return std::nullopt;
    int hi = HexValue(text[special + 1]);
    int lo = HexValue(text[special + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i = special + 3;
  }
  return out;
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view text) { return Unescape(text, false); }

std::optional<std::string> QueryUnescape(std::string_view text) { return Unescape(text, true); }

std::string CleanPath(std::string_view path) {
  // Built in place, a ".." dropping the last kept segment: every request's
  // path passes here.
  std::string out;
  out.reserve(path.size() + 1);
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(pos, slash - pos);
    if (segment == "..") {
      out.resize(out.empty() ? 0 : out.rfind('/'));
    } else if (!segment.empty() && segment != ".") {
      out += '/';
      out += segment;
    }
    pos = slash + 1;
  }
  bool trailing = !path.empty() && path.back() == '/';
  if (out.empty() || trailing) out += '/';
  return out;
}

namespace {

// RFC 9110's tchar, looked up: header names are checked on every response.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

}  // namespace

bool IsTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

}  // namespace tallowmere::http
