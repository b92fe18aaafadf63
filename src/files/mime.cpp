// Content sniffing after the WHATWG MIME Sniffing rules for a resource of
// unknown type (the patterns of its tables, HTML included), then the
// extension table for what the bytes call only text or unknown.
#include <algorithm>
#include <map>

#include "files/files.h"
#include "kernel/text.h"

namespace tallowmere::files {
namespace {

// Doubles as a verdict of "unknown": SniffMime compares against it to decide whether the file name
// gets a say.
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// One row of the table, read by Matches. A mask has to be as long as its pattern, and where a mask
// byte is zero the pattern byte must be zero too, because the masked data byte is compared with
// the pattern as it stands.
struct Signature {
  std::string_view pattern;
  std::string_view mask;  // empty: every byte must match
  std::string_view type;
  bool skip_whitespace = false;
};

using namespace std::string_view_literals;

// The byte patterns of the standard's "unknown type" tables, in its order.
const Signature kSignatures[] = {
    {"<?xml"sv, {}, "text/xml", true},
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    {"\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, kPlainText},
    {"\0\0\x01\0"sv, {}, "image/x-icon"},
    {"\0\0\x02\0"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    {".snd"sv, {}, "audio/basic"},
    {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\0"sv, {}, "application/ogg"},
    {"MThd\0\0\0\x06"sv, {}, "audio/midi"},
    {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"},
    {"\0\x01\0\0"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\0"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\0"sv, {}, "application/x-rar-compressed"},
    {"\0asm"sv, {}, "application/wasm"},
};

// Tags that mark HTML when followed by a blank or ">".
constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                                          "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P",
                                          "<!--"};

bool IsWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The result is a view into the same bytes, empty when the input is all blanks.
std::string_view SkipWhitespace(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

bool Matches(std::string_view data, const Signature& sig) {
  if (sig.skip_whitespace) data = SkipWhitespace(data);
  // Masked positions still have to be present: FE FF followed by a single byte is three bytes long
  // and does not match the four-byte UTF-16 pattern.
  if (data.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    auto mask = sig.mask.empty() ? 0xFF : static_cast<unsigned char>(sig.mask[i]);
    // In the RIFF patterns bytes 4 to 7 are masked to zero and meet zeros in the pattern, so a
    // file of any length matches there.
    if ((static_cast<unsigned char>(data[i]) & mask) != static_cast<unsigned char>(sig.pattern[i])) return false;
  }
  return true;
}

bool IsHtml(std::string_view data) {
  data = SkipWhitespace(data);
  for (auto tag : kHtmlTags) {
    // Demands at least one byte beyond the tag, which makes the read of the next byte below valid.
    // Input that ends right after a tag is therefore not taken for HTML.
    if (data.size() <= tag.size()) continue;
    if (AsciiLower(data.substr(0, tag.size())) != AsciiLower(tag)) continue;
    // An opening comment needs no particular byte after it, unlike the element names.
    if (tag == "<!--") return true;
    char next = data[tag.size()];
    // Any other byte moves on to the next tag instead of giving up: "<body>" fails at "<B" because
    // an "o" follows, then succeeds at "<BODY".
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

// The caller must supply at least four bytes. Going through uint8_t stops bytes from 0x80 up being
// sign-extended; 00 00 00 18 gives 24.
uint32_t BigEndian32(std::string_view b) {
  return (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) | (uint32_t(uint8_t(b[2])) << 8) |
         uint32_t(uint8_t(b[3]));
}

// An ISO base media file whose brands include "mp4".
bool IsMp4(std::string_view data) {
  // Twelve bytes hold the box size, "ftyp" and the major brand, so the fixed reads below stay in
  // bounds.
  if (data.size() < 12) return false;
  uint32_t box = BigEndian32(data);
  // The whole box has to lie within the data, which Sniff has already cut to 512 bytes, so a
  // longer box is not recognised.
  if (data.size() < box || box % 4 != 0 || box < 12 || data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Compatible brands start at 16, after the four-byte minor version at 12. A box of 24 bytes has
  // two of them, at 16 and 20.
  for (uint32_t i = 16; i + 4 <= box; i += 4) {
    if (data.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// An EBML header whose document type is "webm".
bool IsWebm(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  // Looks for the document type's element ID near the start only; the bound also leaves room for
  // four bytes after the two of the ID.
  for (size_t i = 4; i + 6 <= std::min<size_t>(data.size(), 38); ++i) {
    // The first ID found settles the answer either way. Searching onward from it steps over the
    // length byte: with the ID at 9 and the length at 11, "webm" is found at 12.
    if (data.substr(i, 2) == "\x42\x82"sv) return data.find("webm", i + 2) != std::string_view::npos;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so do bytes from
// 0x80 up, which lets UTF-8 through.
bool LooksBinary(std::string_view data) {
  return std::any_of(data.begin(), data.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
  });
}

std::string_view Sniff(std::string_view data) {
  // Bytes past the first 512 have no influence on the type.
  data = data.substr(0, std::min<size_t>(data.size(), 512));
  if (IsHtml(data)) return "text/html; charset=utf-8";
  for (const auto& sig : kSignatures) {
    if (Matches(data, sig)) return sig.type;
  }
  if (IsMp4(data)) return "video/mp4";
  if (IsWebm(data)) return "video/webm";
  // Empty input has no binary byte and so ends up as plain text.
  return LooksBinary(data) ? kOctetStream : kPlainText;
}

}  // namespace

// Gives an empty string when the name has no dot or its extension is not in the table, which
// SniffMime takes as no opinion.
std::string ExtensionMime(std::string_view name) {
  // Built once, on the first call, and only read after that; the language makes this
  // initialisation safe for concurrent callers.
  static const std::map<std::string, std::string, std::less<>> kTypes = [] {
    std::map<std::string, std::string, std::less<>> m;
    auto add = [&](std::string_view type, std::initializer_list<std::string_view> extensions) {
      // emplace keeps an existing entry, so if an extension were listed twice the earlier type
      // would hold.
      for (auto e : extensions) m.emplace(std::string(e), std::string(type));
    };
    // "ts" is text here because SniffMime deals with binary ".ts" content before it asks this
    // table.
    add(kPlainText, {"c", "h", "sh", "ts", "py", "rs", "kt", "go", "js", "sql", "tsx", "txt", "log", "cpp", "yml",
                     "java", "yaml", "toml", "swift"});
    add("text/markdown; charset=utf-8", {"md"});
    add("text/csv; charset=utf-8", {"csv"});
    add("application/json", {"json"});
    add("application/pdf", {"pdf"});
    add("image/jpeg", {"jpg", "jpeg"});
    add("image/png", {"png"});
    add("image/gif", {"gif"});
    add("image/webp", {"webp"});
    add("image/heic", {"heic"});
    add("video/mp4", {"mp4", "m4v"});
    add("video/quicktime", {"mov"});
    add("video/x-msvideo", {"avi"});
    add("video/x-matroska", {"mkv"});
    add("video/webm", {"webm"});
    add("audio/mpeg", {"mp3"});
    add("audio/mp4", {"m4a"});
    add("audio/aac", {"aac"});
    add("audio/ogg", {"oga", "ogg", "opus"});
    add("audio/wav", {"wav"});
    add("audio/flac", {"flac"});
    add("audio/x-matroska", {"mka"});
    add("audio/x-ms-wma", {"wma"});
    add("video/x-ms-wmv", {"wmv"});
    add("video/mpeg", {"mpg", "mpeg"});
    add("video/mp2t", {"m2ts"});
    return m;
  }();
  // Only what follows the last dot counts: "b.tar.opus" looks up "opus", and "trailing." looks up
  // an empty key that is not in the table.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  auto found = kTypes.find(AsciiLower(name.substr(dot + 1)));
  return found == kTypes.end() ? "" : found->second;
}

// Specific types found in the bytes stand; the name can refine only a text or unknown verdict.
std::string SniffMime(std::string_view head, std::string_view name) {
  std::string_view sniffed = Sniff(head);
  // ".ts" names TypeScript as often as a recorded broadcast; only the bytes tell.
  if (sniffed == kOctetStream && AsciiLower(name).ends_with(".ts")) return "video/mp2t";
  // Matching on the prefix covers the UTF-16 text types as well as UTF-8. JSON text sniffs as
  // plain text, so under "data.json" it becomes application/json, while under "data" it stays
  // plain text.
  if (sniffed.starts_with("text/plain") || sniffed == kOctetStream) {
    std::string by_name = ExtensionMime(name);
    if (!by_name.empty()) return by_name;
  }
  return std::string(sniffed);
}

}  // namespace tallowmere::files
