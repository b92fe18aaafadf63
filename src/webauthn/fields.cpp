/*
 * Reads typed members out of JSON objects and converts between bytes and padded base64. Each
 * reader fetches its member through one lookup that treats null as absent, then gives the empty
 * value, the converted value or an error naming the place and key. A Fields object only refers to
 * the JSON object and error kind it was given, so both must outlive it.
 */
#include "webauthn/fields.h"

#include <boost/json/parse.hpp>

#include "ids/encoding.h"
#include "kernel/text.h"

namespace tallowmere::webauthn {

// Fills the text up to a multiple of four: 2 characters get two signs, 3 get one. The outer modulo
// turns a would-be 4 into 0 when the length already fits.
std::string EncodeStdPadded(std::string_view bytes) {
  std::string text = ids::Base64Std(bytes);
  text.append((4 - text.size() % 4) % 4, '=');
  return text;
}

namespace {

// Insists on a whole number of groups of four, then strips up to two signs before decoding: "AQI="
// is decoded as "AQI". A third sign stays in the text for the decoder to judge.
std::optional<std::string> DecodeStdPadded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && text.size() > padding && text[text.size() - 1 - padding] == '=') ++padding;
  return ids::DecodeBase64Std(text.substr(0, text.size() - padding));
}

}  // namespace

const boost::json::value* Fields::Member(std::string_view key) const {
  const boost::json::value* value = object_.if_contains(key);
  return value && !value->is_null() ? value : nullptr;
}

Error Fields::Wrong(std::string_view key, std::string_view expected) const {
  return Error(kind_, where_ + ": " + Quote(key) + " is not " + std::string(expected));
}

Result<std::string> Fields::Text(std::string_view key) const {
  const boost::json::value* value = Member(key);
  if (!value) return std::string();
  if (!value->is_string()) return Fail(Wrong(key, "a text"));
  return std::string(value->get_string());
}

Result<bool> Fields::Bool(std::string_view key) const {
  const boost::json::value* value = Member(key);
  if (!value) return false;
  if (!value->is_bool()) return Fail(Wrong(key, "a boolean"));
  return value->get_bool();
}

Result<int64_t> Fields::Int(std::string_view key) const {
  const boost::json::value* value = Member(key);
  if (!value) return int64_t{0};
  if (value->is_int64()) return value->get_int64();
  // Boost.JSON keeps a number set from an unsigned type as uint64 even when it is small, so that
  // kind is accepted up to INT64_MAX. Doubles are refused, 1.0 included.
  if (value->is_uint64() && value->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(value->get_uint64());
  }
  return Fail(Wrong(key, "an integer"));
}

Result<std::string> Fields::Bytes(std::string_view key, Encoding encoding) const {
  // A member that is not a text fails here with Text's own error. An absent one goes on to the
  // decoder as an empty text.
  const std::string text = TRY(Text(key));
  std::optional<std::string> bytes =
      encoding == Encoding::kBase64Url ? ids::DecodeBase64Url(text) : DecodeStdPadded(text);
  if (!bytes) return Fail(Wrong(key, encoding == Encoding::kBase64Url ? "unpadded base64url" : "padded base64"));
  return *bytes;
}

Result<std::vector<std::string>> Fields::Texts(std::string_view key) const {
  const boost::json::value* value = Member(key);
  std::vector<std::string> texts;
  if (!value) return texts;
  if (!value->is_array()) return Fail(Wrong(key, "a list of texts"));
  for (const boost::json::value& item : value->get_array()) {
    // One item of another type fails the whole list, so a caller never gets part of it.
    if (!item.is_string()) return Fail(Wrong(key, "a list of texts"));
    texts.emplace_back(item.get_string());
  }
  return texts;
}

Result<boost::json::object> Fields::Object(std::string_view key) const {
  const boost::json::value* value = Member(key);
  if (!value) return boost::json::object();
  if (!value->is_object()) return Fail(Wrong(key, "an object"));
  // This is a copy. A caller that wraps it in another Fields has to keep it in a named variable
  // first.
  return value->get_object();
}

Result<boost::json::object> ParseObject(std::string_view json, const ErrorKind& kind, std::string_view where) {
  boost::system::error_code ec;
  // The overload with an error code reports bad syntax through ec and does not throw for it; the
  // value is looked at only once ec is clear.
  boost::json::value value = boost::json::parse(json, ec);
  if (ec || !value.is_object()) return Fail(Error(kind, std::string(where) + " is not a JSON object"));
  return std::move(value.get_object());
}

}  // namespace tallowmere::webauthn
