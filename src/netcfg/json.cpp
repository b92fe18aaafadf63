/*
 * Turns network settings into JSON objects and reads a stored record back. Both tag_invoke
 * overloads, which boost::json::value_from finds by argument-dependent lookup, go through
 * PutSettings, so a plain record and the effective settings open with the same keys in the same
 * order. SettingsFromJSON goes the other way for Settings alone and stops at the first value of a
 * wrong type.
 */
#include "netcfg/json.h"

#include <fmt/format.h>

#include <boost/json/value_from.hpp>

#include "kernel/text.h"

namespace tallowmere::netcfg {
namespace {

namespace json = boost::json;

// A boost::json object keeps insertion order, so the order of these lines is the key order of the
// output. The first five keys are written even when empty.
void PutSettings(json::object& out, const Settings& s) {
  out["mode"] = s.mode;
  out["http_listen"] = s.http_listen;
  out["https_listen"] = s.https_listen;
  out["domain"] = s.domain;
  out["acme_email"] = s.acme_email;
  if (!s.acme_directory.empty()) out["acme_directory"] = s.acme_directory;
  if (!s.local_names.empty()) out["local_names"] = json::value_from(s.local_names);
  if (!s.updated_at.empty()) out["updated_at"] = s.updated_at;
}

Error WrongType(std::string_view key, std::string_view expected) {
  return Error::Msg(fmt::format("{}: expected {}", Quote(key), expected));
}

// A null leaves `out` as it was, which for a fresh Settings means empty.
Status ReadText(const json::value& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  const json::string* text = v.if_string();
  if (!text) return Fail(WrongType(key, "a text"));
  out.assign(text->data(), text->size());
  return {};
}

Status ReadTexts(const json::value& v, std::string_view key, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  const json::array* array = v.if_array();
  if (!array) return Fail(WrongType(key, "a list of texts"));
  out.clear();
  for (const json::value& item : *array) {
    // The element is added before it is read, so a null inside the list becomes an empty text:
    // ["a", null] gives "a" and "".
    out.emplace_back();
    TRY(ReadText(item, key, out.back()));
  }
  return {};
}

}  // namespace

void tag_invoke(json::value_from_tag, json::value& out, const Settings& settings) {
  json::object& object = out.emplace_object();
  PutSettings(object, settings);
}

// Without this overload an Effective would convert to its Settings base and lose the keys added
// below.
void tag_invoke(json::value_from_tag, json::value& out, const Effective& eff) {
  json::object& object = out.emplace_object();
  PutSettings(object, eff);
  object["saved"] = eff.saved;
  if (!eff.public_url.empty()) object["public_url"] = eff.public_url;
  object["https_enabled"] = eff.https_enabled;
  object["hostname"] = eff.hostname;
}

// Checks types, not presence: {} decodes to a Settings with all members empty, which Validate then
// refuses for its mode.
Result<Settings> SettingsFromJSON(const json::value& v) {
  const json::object* object = v.if_object();
  if (!object) return Fail(Error::Msg("expected an object"));
  Settings s;
  // The pointers aim into `s`, so the loop fills it in place. A new text member needs an entry
  // here and a line in PutSettings, or it does not survive a round trip.
  const std::pair<std::string_view, std::string*> texts[] = {{"mode", &s.mode},
                                                             {"http_listen", &s.http_listen},
                                                             {"https_listen", &s.https_listen},
                                                             {"domain", &s.domain},
                                                             {"acme_email", &s.acme_email},
                                                             {"acme_directory", &s.acme_directory},
                                                             {"updated_at", &s.updated_at}};
  for (const auto& [key, target] : texts) {
    if (const json::value* field = object->if_contains(key)) TRY(ReadText(*field, key, *target));
  }
  if (const json::value* names = object->if_contains("local_names"))
    TRY(ReadTexts(*names, "local_names", s.local_names));
  return s;
}

}  // namespace tallowmere::netcfg
