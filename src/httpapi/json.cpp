/*
 * Turns parsed JSON into plain C++ values, reads the first JSON value of a request body, and
 * writes large answers in pieces. ReadJSONValue feeds a stream parser buffer by buffer until one
 * value is complete, and the FromJSON overloads then copy its leaves into the target. JSONStream
 * appends escaped text to one buffer, which SendFull hands to the response writer once it holds 16
 * KiB. Begin and End calls must pair up, since a stack of flags decides where commas go, and
 * Finish must come last to send the rest.
 */
#include "httpapi/json.h"

#include <algorithm>
#include <array>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <cstring>
#include <cmath>

namespace tallowmere::httpapi {

// The null test comes first in these overloads, as if_string gives no pointer for null either and
// would have it refused as a wrong type.
Status FromJSON(const boost::json::value& v, std::string& out) {
  if (v.is_null()) return {};
  const boost::json::string* s = v.if_string();
  if (!s) return Fail(ErrJSONShape, "expected a string");
  out.assign(s->data(), s->size());
  return {};
}

Status FromJSON(const boost::json::value& v, bool& out) {
  if (v.is_null()) return {};
  const bool* b = v.if_bool();
  if (!b) return Fail(ErrJSONShape, "expected true or false");
  out = *b;
  return {};
}

Status FromJSON(const boost::json::value& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return Fail(ErrJSONShape, "expected a number");
  // Integers count as numbers here, so 2 becomes 2.0; those beyond 2^53 may be rounded.
  out = v.to_number<double>();
  return {};
}

Status FromJSON(const boost::json::value& v, boost::json::value& out) {
  // Null is copied like anything else, so a free-form member can tell null from its former value.
  out = v;
  return {};
}

namespace {

// A number beyond a double's range parses as infinity, which serializes to
// a text no parser reads back. The parser's depth limit bounds the recursion.
bool AllNumbersFinite(const boost::json::value& v) {
  if (const double* d = v.if_double()) return std::isfinite(*d);
  if (const boost::json::array* a = v.if_array()) {
    return std::all_of(a->begin(), a->end(), [](const boost::json::value& e) { return AllNumbersFinite(e); });
  }
  if (const boost::json::object* o = v.if_object()) {
    return std::all_of(o->begin(), o->end(), [](const auto& member) { return AllNumbersFinite(member.value()); });
  }
  return true;
}

constexpr size_t kPiece = 16 * 1024;

// Whether any byte is a control character, a quote or a backslash; eight
// bytes a step, as most texts of a page are short and hold none.
bool NeedsEscape(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  // Subtracting one turns a zero byte into 0xFF, whose high bit survives the masks; ~x drops bytes
  // that had that bit before. A borrow can mark a wrong neighbour only when a lower byte really
  // matched, so the yes or no stays right.
  const auto any_zero = [](uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, text.data() + i, 8);
    // The same trick with 0x20: 0x1F - 0x20 wraps to 0xFF and is caught, 0x20 gives 0 and passes,
    // and UTF-8 bytes from 0x80 up are masked out.
    const bool below_space = ((x - kOnes * 0x20) & ~x & kHighs) != 0;
    if (below_space || any_zero(x ^ (kOnes * '"')) || any_zero(x ^ (kOnes * '\\'))) return true;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\') return true;
  }
  return false;
}

// As Boost.JSON's serializer escapes: the quote, the backslash and control
// characters; every other byte goes out as it is.
void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  if (!NeedsEscape(text)) {
    out.append(text);
    out += '"';
    return;
  }
  // Start of the run not copied yet. For a"b the quote at 1 appends a, then the escape, and sets
  // this to 2; the append after the loop adds b.
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

}  // namespace

JSONStream::JSONStream(http::ResponseWriter& w, int status) : w_(w) {
  http::Headers& h = w.Header();
  // The length is unknown when the status is handed over, so one set earlier must not stay.
  h.Del("Content-Length");
  h.Set("Content-Type", "application/json");
  w.WriteHeader(status);
  out_.reserve(kPiece + 1024);
}

// Writes the comma a key or value needs. In {"a":1,"b":2} the first key finds the flag false and
// sets it, the 1 only clears after_key_, and the second key finds the flag true and adds the
// comma. A value outside any container needs none.
void JSONStream::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (filled_.empty()) return;
  if (filled_.back()) out_ += ',';
  filled_.back() = true;
}

void JSONStream::SendFull() {
  if (out_.size() < kPiece) return;
  // After a failed write the buffer is still emptied, so callers can go on to the end without
  // checks and without piling up text.
  if (!failed_) failed_ = !w_.Write(out_);
  out_.clear();
}

void JSONStream::BeginObject() {
  BeforeValue();
  out_ += '{';
  filled_.push_back(false);
}

void JSONStream::EndObject() {
  out_ += '}';
  filled_.pop_back();
  SendFull();
}

void JSONStream::BeginArray() {
  BeforeValue();
  out_ += '[';
  filled_.push_back(false);
}

void JSONStream::EndArray() {
  out_ += ']';
  filled_.pop_back();
  SendFull();
}

void JSONStream::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += ':';
  after_key_ = true;
}

void JSONStream::Value(std::string_view text) {
  BeforeValue();
  AppendQuoted(out_, text);
  SendFull();
}

// INT64_MIN takes 20 characters, so to_chars always has room. Numbers and booleans stay buffered
// until a text value, a closing bracket or Finish sends them.
void JSONStream::Value(int64_t n) {
  BeforeValue();
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out_.append(digits, end);
}

void JSONStream::Value(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void JSONStream::Value(double x) {
  BeforeValue();
  // Rare in a page: the serializer's own shortest form.
  out_ += boost::json::serialize(boost::json::value(x));
}

void JSONStream::Finish() {
  out_ += '\n';
  if (!failed_) failed_ = !w_.Write(out_);
  out_.clear();
}

Result<boost::json::value> ReadJSONValue(Reader& body) {
  boost::json::stream_parser parser;
  std::array<char, 4096> buffer;
  boost::system::error_code ec;
  while (!parser.done()) {
    const size_t n = TRY(body.Read(buffer));
    // The end of the body completes a bare number such as 12, which might have had more digits;
    // for a value cut off it sets an error.
    if (n == 0) {
      parser.finish(ec);
    } else {
      parser.write_some(buffer.data(), n, ec);
    }
    if (ec) return Fail(Error::Msg("json: " + ec.message()));
  }
  boost::json::value value = parser.release();
  if (!AllNumbersFinite(value)) return Fail(Error::Msg("json: a number is beyond the range of a double"));
  return value;
}

}  // namespace tallowmere::httpapi
