// The JSON forms of the manifest, the check status and the pending record.
#include <fmt/format.h>

#include <boost/json.hpp>

#include "db/time.h"
#include "update/json.h"

namespace tallowmere::update {
namespace {

namespace json = boost::json;

// Two-space indentation, keys in insertion order.
void Indented(const json::value& v, std::string& out, int depth) {
  // Members sit one level deeper than their braces: at depth 0 the keys get two spaces and the
  // closing brace none, at depth 1 four and two.
  const std::string pad(2 * (depth + 1), ' ');
  // An empty object, like an array or a scalar, falls through to the one-line form at the end.
  if (v.is_object() && !v.as_object().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [key, value] : v.as_object()) {
      if (!first) out += ",\n";
      first = false;
      // Serialising the key as a JSON value adds the quotes and escapes special characters in it.
      out += pad + json::serialize(json::value(key)) + ": ";
      Indented(value, out, depth + 1);
    }
    out += "\n" + std::string(2 * depth, ' ') + "}";
    return;
  }
  out += json::serialize(v);
}

json::object AssetObject(const Asset& asset) {
  return {{"url", asset.url}, {"sha256", asset.sha256}, {"size", asset.size}};
}

// A field of the wrong type makes the whole document unreadable, as a
// strict decoder would say.
const json::value* Field(const json::object& o, std::string_view key, json::kind kind) {
  const json::value* v = o.if_contains(key);
  // An explicit null counts as an absent field, so callers fall back to their default instead of
  // failing.
  if (v == nullptr || v->is_null()) return nullptr;
  // The parser stores an integer above the int64 range as uint64. It passes here so that Integer's
  // conversion can reject it as out of range; 9223372036854775808 fails there, while 5.0 is a
  // double and fails here.
  if (v->kind() != kind && !(kind == json::kind::int64 && v->is_uint64())) {
    throw std::invalid_argument(fmt::format("{}: wrong type", key));
  }
  return v;
}

std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = Field(o, key, json::kind::string);
  return v ? std::string(v->as_string()) : std::string();
}

int64_t Integer(const json::object& o, std::string_view key) {
  const json::value* v = Field(o, key, json::kind::int64);
  return v ? v->to_number<int64_t>() : 0;
}

bool Boolean(const json::object& o, std::string_view key) {
  const json::value* v = Field(o, key, json::kind::bool_);
  return v && v->as_bool();
}

const json::object& AsObject(const json::value& v) {
  if (!v.is_object()) throw std::invalid_argument("not an object");
  return v.as_object();
}

// Turns the exceptions of the parser and of the field readers into a failed Result, so none of
// them leaves this file's parse functions. The result type follows from what the reader returns.
template <typename F>
auto Decode(std::string_view text, F&& read) -> Result<decltype(read(std::declval<const json::object&>()))> {
  try {
    // The parsed document is a temporary that dies with this statement, so the reader must copy
    // out what it keeps and hold no reference into it.
    return read(AsObject(json::parse(text)));
  } catch (const std::exception& e) {
    return Fail(Error::Msg(e.what()));
  }
}

}  // namespace

// Fields at their empty or zero default are left out, which ParseManifest reads back as the same
// default. The assets key is written even when the map is empty.
std::string ManifestJSON(const Manifest& m) {
  json::object o{{"version", m.version}, {"channel", m.channel}, {"published", m.published}};
  if (!m.min_version.empty()) o["min_version"] = m.min_version;
  if (m.rollout_percent != 0) o["rollout_percent"] = m.rollout_percent;
  if (!m.notes.empty()) o["notes"] = m.notes;
  json::object assets;
  for (const auto& [platform, asset] : m.assets) assets[platform] = AssetObject(asset);
  o["assets"] = std::move(assets);
  return json::serialize(o);
}

// The two flags are written even when false, while the texts and the asset appear only when set; a
// missing reason therefore means that no rule refused the release.
std::string StatusJSON(const CheckStatus& s) {
  json::object o{{"current", s.current}};
  if (!s.available.empty()) o["available"] = s.available;
  o["newer"] = s.newer;
  o["eligible"] = s.eligible;
  if (!s.reason.empty()) o["reason"] = s.reason;
  if (!s.notes.empty()) o["notes"] = s.notes;
  if (!s.published.empty()) o["published"] = s.published;
  if (s.asset) o["asset"] = AssetObject(*s.asset);
  o["checked_at"] = db::FormatTime(s.checked_at);
  return json::serialize(o);
}

std::string StagedJSON(const Staged& s) {
  json::object o{{"version", s.version},
                 {"path", s.path},
                 {"sha256", s.sha256},
                 {"platform", s.platform},
                 {"staged_at", db::FormatTime(s.staged_at)},
                 {"manifest", s.manifest},
                 {"signature", s.signature},
                 {"applied", s.applied},
                 {"applied_at", db::FormatTime(s.applied_at)}};
  if (!s.previous_binary.empty()) o["previous_binary"] = s.previous_binary;
  std::string out;
  // Indented writes no final newline, since it also runs for nested values; the caller adds it
  // once.
  Indented(o, out, 0);
  return out + "\n";
}

Result<Manifest> ParseManifest(std::string_view text) {
  return Decode(text, [](const json::object& o) {
    Manifest m{.version = Text(o, "version"),
               .channel = Text(o, "channel"),
               .published = Text(o, "published"),
               .min_version = Text(o, "min_version"),
               .rollout_percent = Integer(o, "rollout_percent"),
               .notes = Text(o, "notes"),
               .assets = {}};
    // A manifest without assets still parses, with an empty map; the platform rule of the update
    // check then refuses it.
    if (const json::value* assets = Field(o, "assets", json::kind::object)) {
      for (const auto& [platform, value] : assets->as_object()) {
        const json::object& a = AsObject(value);
        // One entry that is not an object, or one field of the wrong type, fails the whole
        // manifest, even for a platform this server does not use. Missing fields become empty or
        // 0.
        m.assets[std::string(platform)] = {.url = Text(a, "url"), .sha256 = Text(a, "sha256"), .size = Integer(a, "size")};
      }
    }
    return m;
  });
}

Result<Staged> ParseStaged(std::string_view text) {
  return Decode(text, [](const json::object& o) {
    return Staged{.version = Text(o, "version"),
                  .path = Text(o, "path"),
                  .sha256 = Text(o, "sha256"),
                  .platform = Text(o, "platform"),
                  .staged_at = db::ParseTime(Text(o, "staged_at")),
                  .manifest = Text(o, "manifest"),
                  .signature = Text(o, "signature"),
                  .applied = Boolean(o, "applied"),
                  .applied_at = db::ParseTime(Text(o, "applied_at")),
                  .previous_binary = Text(o, "previous_binary")};
  });
}

}  // namespace tallowmere::update
