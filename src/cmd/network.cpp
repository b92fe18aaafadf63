// The network command: the effective network settings, tunnel mode behind
// a reverse proxy, and going back to the configuration file. A running
// server picks a change up through the change stamp.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "cmd/commands.h"
#include "netcfg/netcfg.h"

namespace tallowmere::cmd {
namespace {

constexpr std::string_view kNetworkUsage =
    "usage: network status | tunnel -domain HOST [-port N] | reset [-config PATH]\n\n"
    "  status   print the effective network settings\n"
    "  tunnel   run behind a Cloudflare Tunnel (or another reverse proxy on this machine):\n"
    "           keep the plain listener local and publish https://HOST\n"
    "  reset    forget the saved network settings (the configuration file applies again)\n"
    "The running server picks the change up within a few seconds.";

Status Tunnel(const Opened& opened, const std::string& domain_flag, int port, Writer& out) {
  const std::string domain = netcfg::NormalDomain(domain_flag);
  if (domain.empty()) return Fail(Error::Msg("network tunnel: -domain is required"));
  // Supplies the listeners that the new settings carry over: the HTTPS one in each case, the plain
  // one when no port was given.
  const netcfg::Effective eff = TRY(netcfg::Load(*opened.db, opened.cfg));
  netcfg::Settings next{.mode = std::string(netcfg::kModeProxy),
                        .http_listen = port > 0 ? fmt::format("127.0.0.1:{}", port) : eff.http_listen,
                        .https_listen = eff.https_listen,
                        .domain = domain};
  // Saved before the stamp is touched, so a server that notices the stamp finds the new settings.
  // A failed touch is ignored because the settings are already stored.
  TRY(netcfg::Save(*opened.db, next));
  (void)netcfg::Touch(*opened.db);
  return out.Write(
      fmt::format("tunnel mode saved: public address https://{}, local listener {}\n", domain, next.http_listen));
}

}  // namespace

Status cmdNetwork(const Args& args, Writer& out) {
  // Must come first: front() on an empty list is undefined.
  if (args.empty()) return Fail(Error::Msg(std::string(kNetworkUsage)));
  const std::string& word = args.front();
  // The flags are declared for every word, so `status` accepts -domain and -port too and ignores
  // them.
  FlagSet flags("network " + word);
  std::string& config_path = configFlag(flags);
  std::string& domain = flags.String("domain", "", "public host name served by the tunnel");
  int& port = flags.Int("port", 0, "local plain port (default: the configured listener)");
  TRY(flags.Parse(Args(args.begin() + 1, args.end())));
  Opened opened = TRY(openMigrated(config_path));

  if (word == "status") {
    const netcfg::Effective eff = TRY(netcfg::Load(*opened.db, opened.cfg));
    return out.Write(IndentedJSON(boost::json::value_from(eff)) + "\n");
  }
  if (word == "tunnel") return Tunnel(opened, domain, port, out);
  if (word == "reset") {
    // Deleting a row that is not there succeeds, so a reset can be repeated.
    TRY(opened.db->Exec("DELETE FROM settings WHERE key = ?", netcfg::kSettingsKey));
    (void)netcfg::Touch(*opened.db);
    return out.Write("network settings reset to the configuration file\n");
  }
  // An unknown word gets here only after the configuration and database were opened.
  return Fail(Error::Msg(std::string(kNetworkUsage)));
}

// `depth` is the nesting level of the value itself. At depth 1 its members are indented by 4
// spaces and its closing bracket by 2. The opening bracket gets no indent, since the caller has
// already written the indent and any key before it.
std::string IndentedJSON(const boost::json::value& value, int depth) {
  const std::string inner(2 * (depth + 1), ' ');
  const std::string outer(2 * depth, ' ');
  if (const boost::json::object* object = value.if_object(); object && !object->empty()) {
    std::string text = "{\n";
    for (auto it = object->begin(); it != object->end(); ++it) {
      // The comma goes before each member but the first, so none trails.
      if (it != object->begin()) text += ",\n";
      // Serialized as a JSON string, which adds the quotes and escapes the key needs.
      text += inner + boost::json::serialize(boost::json::value(it->key())) + ": " +
              IndentedJSON(it->value(), depth + 1);
    }
    return text + "\n" + outer + "}";
  }
  if (const boost::json::array* array = value.if_array(); array && !array->empty()) {
    std::string text = "[\n";
    for (size_t i = 0; i < array->size(); ++i) {
      if (i > 0) text += ",\n";
      text += inner + IndentedJSON((*array)[i], depth + 1);
    }
    return text + "\n" + outer + "]";
  }
  // Scalars and empty containers stay on one line, the latter as {} or [].
  return boost::json::serialize(value);
}

}  // namespace tallowmere::cmd
