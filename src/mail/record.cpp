/*
 * Converts the stored mail settings to JSON text and back. Encoding cannot refuse a record;
 * decoding checks the type of each key it knows and returns at the first mismatch with an error
 * built by Malformed. Keys it does not know are ignored, and the password stays sealed in both
 * directions, only wrapped in base64.
 */
#include "mail/record.h"

#include <boost/json.hpp>

#include <fmt/core.h>

#include "kernel/base64.h"

namespace tallowmere::mail {
namespace {

namespace json = boost::json;

Error Malformed(std::string_view detail) { return Error::Msg(fmt::format("mail: stored settings: {}", detail)); }

// A missing key and a JSON null both read as empty text; a value of another type is an error that
// names the key.
Result<std::string> TextField(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(Malformed(fmt::format("{} is not text", key)));
  return std::string(v->get_string());
}

}  // namespace

std::string EncodeRecord(const StoredRecord& record) {
  // A Boost.JSON object keeps insertion order, so the order of these assignments is the order of
  // the keys in the text.
  json::object object;
  object["host"] = record.host;
  object["port"] = record.port;
  object["username"] = record.username;
  object["from"] = record.from;
  if (!record.password_enc.empty()) object["password_enc"] = EncodeBase64(record.password_enc);
  if (record.allow_insecure) object["allow_insecure"] = true;
  return json::serialize(object);
}

Result<StoredRecord> DecodeRecord(std::string_view text) {
  boost::system::error_code ec;
  json::value parsed = json::parse(text, ec);
  if (ec) return Fail(Malformed(ec.message()));
  const json::object* object = parsed.if_object();
  if (!object) return Fail(Malformed("not a JSON object"));

  StoredRecord record;
  record.host = TRY(TextField(*object, "host"));
  record.username = TRY(TextField(*object, "username"));
  record.from = TRY(TextField(*object, "from"));
  if (const json::value* port = object->if_contains("port"); port && !port->is_null()) {
    // Both 5.5 and "587" are refused, and so is an integer too large for int64_t, which the parser
    // stores as another kind.
    if (!port->is_int64()) return Fail(Malformed("port is not an integer"));
    record.port = port->get_int64();
  }
  std::string sealed = TRY(TextField(*object, "password_enc"));
  auto decoded = DecodeBase64(sealed);
  if (!decoded) return Fail(Malformed("password_enc is not base64"));
  record.password_enc = std::move(*decoded);
  if (const json::value* insecure = object->if_contains("allow_insecure"); insecure && !insecure->is_null()) {
    if (!insecure->is_bool()) return Fail(Malformed("allow_insecure is not a boolean"));
    record.allow_insecure = insecure->get_bool();
  }
  return record;
}

}  // namespace tallowmere::mail
