/*
 * Loads the configuration in layers: defaults, the TOML file, environment variables, then
 * validation of the result, so a later source wins. The file is parsed whole; Matcher sorts its
 * keys by the schema from FieldsOf, and the decoders write straight into the Config being built.
 * These decoders hold references into that Config, so it must stay in place while they are used. A
 * bad value of a known key is reported with its position, ahead of unknown keys.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <concepts>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "config/config.h"
#include "kernel/io.h"
#include "kernel/strconv.h"
#include "kernel/text.h"

namespace tallowmere::config {
namespace {

// ---- Values: one decoder per field type; messages name no key.

std::string_view TypeName(const toml::node& node) {
  // There is no default label, so a compiler can point out a node type without a case.
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

Error Expected(std::string_view wanted, const toml::node& node) {
  // An integer given for a text reads "expected a string, found integer"; DecodeDocument puts the
  // path, position and key in front.
  return Error::Msg(fmt::format("expected {}, found {}", wanted, TypeName(node)));
}

Status DecodeValue(const toml::node& node, std::string& out) {
  // Null for another type: nothing is converted, so listen = 8080 is refused.
  const auto* text = node.as_string();
  if (text == nullptr) return Fail(Expected("a string", node));
  out = text->get();
  return {};
}

Status DecodeValue(const toml::node& node, int64_t& out) {
  // A float is refused too, even 1.0.
  const auto* number = node.as_integer();
  if (number == nullptr) return Fail(Expected("an integer", node));
  out = number->get();
  return {};
}

template <std::unsigned_integral U>
Status DecodeValue(const toml::node& node, U& out) {
  const auto* number = node.as_integer();
  if (number == nullptr) return Fail(Expected("an integer", node));
  const int64_t value = number->get();
  // The sign is tested first, as the cast would turn -1 into a huge number. For uint8_t, 255
  // passes and 256 is refused.
  if (value < 0 || static_cast<uint64_t>(value) > std::numeric_limits<U>::max()) {
    return Fail(Error::Msg(
        fmt::format("{} is out of range for an unsigned {}-bit integer", value, std::numeric_limits<U>::digits)));
  }
  out = static_cast<U>(value);
  return {};
}

Status DecodeValue(const toml::node& node, std::optional<bool>& out) {
  const auto* flag = node.as_boolean();
  if (flag == nullptr) return Fail(Expected("a boolean", node));
  // Reached only when the key is in the file; otherwise the optional stays empty and the policy is
  // "auto".
  out = flag->get();
  return {};
}

Status DecodeValue(const toml::node& node, std::vector<std::string>& out) {
  const auto* list = node.as_array();
  if (list == nullptr) return Fail(Expected("an array of strings", node));
  // Filled aside, so a bad element leaves out as it was. On success the list replaces the old one
  // instead of extending it.
  std::vector<std::string> texts;
  for (size_t i = 0; i < list->size(); ++i) {
    std::string& text = texts.emplace_back();
    // Elements count from 0. The reference is used before the next emplace_back, which may move
    // the strings.
    TRY_CTX(DecodeValue((*list)[i], text), fmt::format("element {}", i));
  }
  out = std::move(texts);
  return {};
}

Status DecodeValue(const toml::node& node, Duration& out) {
  const auto* text = node.as_string();
  // This refuses a TOML integer; a text without a unit is refused by UnmarshalText.
  if (text == nullptr) return Fail(Expected("a duration text such as \"12h\"", node));
  return out.UnmarshalText(text->get());
}

// ---- The schema: every key of the file and where its value goes.

using Decoder = std::function<Status(const toml::node&)>;
using Fields = std::map<std::string, Decoder, std::less<>>;

template <typename T>
Fields::value_type Bind(std::string key, T& field) {
  // The type of the field picks the DecodeValue overload, so a type without one does not compile.
  // The field is captured by reference and must outlive the decoder.
  return {std::move(key), [&field](const toml::node& node) { return DecodeValue(node, field); }};
}

// A new field of Config can be set from the file only once it is bound here; until then its key is
// reported as unknown.
Fields FieldsOf(Config& c) {
  Security& s = c.security;
  return {
      Bind("data_dir", c.data_dir),
      Bind("listen", c.listen),
      Bind("public_url", c.public_url),
      Bind("branding.product_name", c.branding.product_name),
      Bind("branding.support_url", c.branding.support_url),
      Bind("security.session_ttl", s.session_ttl),
      Bind("security.login_max_failures", s.login_max_failures),
      Bind("security.lockout_duration", s.lockout_duration),
      Bind("security.secure_cookies", s.secure_cookies),
      Bind("security.trusted_proxies", s.trusted_proxies),
      Bind("security.argon2.memory_kib", s.argon2.memory_kib),
      Bind("security.argon2.time", s.argon2.time),
      Bind("security.argon2.threads", s.argon2.threads),
      Bind("security.login_rate_per_minute", s.login_rate_per_minute),
      Bind("security.passkeys.rp_id", s.passkeys.rp_id),
      Bind("security.passkeys.origins", s.passkeys.origins),
      Bind("security.clamav", s.clamav),
      Bind("security.scan_max_bytes", s.scan_max_bytes),
      Bind("security.link_access_retention_days", s.link_access_retention_days),
      Bind("storage.max_simple_upload_bytes", c.storage.max_simple_upload_bytes),
      Bind("storage.max_upload_bytes", c.storage.max_upload_bytes),
      Bind("storage.default_quota_bytes", c.storage.default_quota_bytes),
      Bind("storage.trash_retention_days", c.storage.trash_retention_days),
      Bind("storage.backup_target", c.storage.backup_target),
      Bind("storage.backup_interval_hours", c.storage.backup_interval_hours),
      Bind("storage.backup_rehash_days", c.storage.backup_rehash_days),
      Bind("storage.versions_keep", c.storage.versions_keep),
      Bind("storage.versions_days", c.storage.versions_days),
      Bind("media.ffmpeg_path", c.media.ffmpeg_path),
      Bind("media.ffprobe_path", c.media.ffprobe_path),
      Bind("media.workers", c.media.workers),
      Bind("media.streams", c.media.streams),
      Bind("media.soffice_path", c.media.soffice_path),
      Bind("network.ip_echo_url", c.network.ip_echo_url),
      Bind("network.min_transfer_rate", c.network.min_transfer_rate),
      Bind("network.max_connections_per_address", c.network.max_connections_per_address),
      Bind("network.max_connections_per_proxy", c.network.max_connections_per_proxy),
      Bind("updates.manifest_url", c.updates.manifest_url),
      Bind("updates.public_key", c.updates.public_key),
      Bind("updates.channel", c.updates.channel),
      Bind("updates.check_interval_hours", c.updates.check_interval_hours),
      Bind("apps.directory_url", c.apps.directory_url),
      Bind("log.level", c.log.level),
      Bind("log.format", c.log.format),
  };
}

// The tables that hold fields: every dotted prefix of a field's key.
std::set<std::string, std::less<>> SectionsOf(const Fields& fields) {
  std::set<std::string, std::less<>> sections;
  for (const auto& [key, decoder] : fields) {
    // "security.argon2.time" gives "security" and "security.argon2"; a key without a dot gives
    // nothing.
    for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
      sections.insert(key.substr(0, dot));
    }
  }
  return sections;
}

// ---- The document: matched against the schema in the order it is written.

struct Position {
  // The defaulted comparison goes by member order, so line has to stay ahead of column.
  toml::source_index line = 0;
  toml::source_index column = 0;
  friend auto operator<=>(const Position&, const Position&) = default;
};

Position PositionOf(const toml::source_region& region) { return {region.begin.line, region.begin.column}; }

struct Occurrence {
  Position position;
  std::string key;
  // Points into the parsed document, which has to outlive this record.
  const toml::node* node;
  bool is_section;  // a section's name given a value that is not a table
};

// Divides the document's keys into known and unknown ones. A toml::table iterates by key and not
// by place in the file, so positions are recorded and the lists sorted when they are asked for.
class Matcher {
 public:
  explicit Matcher(const Fields& fields) : fields_(fields), sections_(SectionsOf(fields)) {}

  void Match(const toml::table& table, const std::string& prefix) {
    for (const auto& [name, node] : table) {
      const std::string key = prefix.empty() ? std::string(name.str()) : prefix + "." + std::string(name.str());
      if (fields_.contains(key)) {
        known_.push_back({PositionOf(node.source()), key, &node, false});
      } else if (!sections_.contains(key)) {
        // The position is that of the key, not of the value. An unknown table is not entered, so
        // it is reported once and not again for its contents.
        unknown_.push_back({PositionOf(name.source()), key, &node, false});
      } else if (const toml::table* inner = node.as_table()) {
        Match(*inner, key);
      } else {
        // A section given as a plain value, such as storage = 5, is kept as known so that it is
        // reported as a wrong type.
        known_.push_back({PositionOf(node.source()), key, &node, true});
      }
    }
  }

  std::vector<Occurrence> Known() const { return Sorted(known_); }
  std::vector<Occurrence> Unknown() const { return Sorted(unknown_); }

 private:
  static std::vector<Occurrence> Sorted(std::vector<Occurrence> list) {
    std::ranges::sort(list, {}, &Occurrence::position);
    return list;
  }

  // Held by reference: the map must outlive the Matcher.
  const Fields& fields_;
  const std::set<std::string, std::less<>> sections_;
  std::vector<Occurrence> known_;
  std::vector<Occurrence> unknown_;
};

Error AtPosition(std::string_view path, Position where, std::string_view message) {
  return Error::Msg(fmt::format("config: {}:{}:{}: {}", path, where.line, where.column, message));
}

Status DecodeDocument(const toml::table& document, std::string_view path, Config& c) {
  const Fields fields = FieldsOf(c);
  Matcher matcher(fields);
  matcher.Match(document, "");
  // Stops at the first bad value in file order. Fields before it are already written, so c is
  // partly changed on failure; Load then returns the error and drops it.
  for (const Occurrence& found : matcher.Known()) {
    const Status decoded =
        found.is_section ? Fail(Expected("a table", *found.node)) : fields.find(found.key)->second(*found.node);
    if (!decoded) return Fail(AtPosition(path, found.position, found.key + ": " + decoded.error().Message()));
  }
  const std::vector<Occurrence> unknown = matcher.Unknown();
  if (unknown.empty()) return {};
  std::vector<std::string_view> keys;
  // The views point into the strings of unknown, which lives until the message is built.
  for (const Occurrence& u : unknown) keys.push_back(u.key);
  return Fail(Error::Msg(fmt::format("config: unknown keys: {}", fmt::join(keys, ", "))));
}

Result<std::string> ReadConfigFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Msg(fmt::format("open {}: {}", path, std::strerror(errno))));
  FdReader reader(fd);
  // The result is kept instead of returned at once, so the descriptor is closed after a failed
  // read too.
  Result<std::string> text = ReadAll(reader, std::numeric_limits<size_t>::max());
  ::close(fd);
  if (!text) return Fail(text.error().Wrap(path));
  return text;
}

Status DecodeFile(const std::string& path, Config& c) {
  const std::string text = TRY_CTX(ReadConfigFile(path), "config");
  try {
    // The parser reports bad syntax by throwing; the catch below turns that into a Status with the
    // same position format as a bad value.
    const toml::table document = toml::parse(text, path);
    return DecodeDocument(document, path, c);
  } catch (const toml::parse_error& e) {
    return Fail(AtPosition(path, PositionOf(e.source()), e.description()));
  }
}

// ---- The environment.

constexpr std::string_view kEnvPrefix = "TALLOWMERE_";

// Set and not empty.
std::optional<std::string> EnvValue(std::string_view suffix) {
  const std::string name = std::string(kEnvPrefix) + std::string(suffix);
  const char* value = std::getenv(name.c_str());
  // An empty variable counts as unset, so it cannot clear a value that the file has set.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return value;
}

// These five settings are the ones the environment can replace; a variable that is unset leaves
// its field alone.
Status ApplyEnv(Config& c) {
  if (auto v = EnvValue("DATA_DIR")) c.data_dir = *v;
  if (auto v = EnvValue("LISTEN")) c.listen = *v;
  if (auto v = EnvValue("PUBLIC_URL")) c.public_url = *v;
  if (auto v = EnvValue("LOG_LEVEL")) c.log.level = *v;
  if (auto v = EnvValue("SECURE_COOKIES")) {
    const std::optional<bool> secure = ParseBool(*v);
    if (!secure) {
      return Fail(
          Error::Msg(fmt::format("config: {}SECURE_COOKIES: parsing {}: not a boolean", kEnvPrefix, Quote(*v))));
    }
    c.security.secure_cookies = secure;
  }
  return {};
}

}  // namespace

Result<Config> Load(std::string_view path) {
  Config c = Default();
  // With an empty path no file is opened, and the defaults go straight on to the environment.
  if (!path.empty()) TRY(DecodeFile(std::string(path), c));
  TRY(ApplyEnv(c));
  // Comes last, so that the merged record is judged: a relative data_dir in the file does no harm
  // when DATA_DIR replaces it with an absolute one.
  TRY(c.Validate());
  return c;
}

}  // namespace tallowmere::config
