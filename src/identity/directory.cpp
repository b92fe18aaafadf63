/*
 * Publishes the server's addresses to the directory through signed POST requests and keeps the
 * outcome in the settings. Sync and SetEnabled both end in Send, which builds, signs and posts the
 * body; Sync then stores a JSON record that the next run compares against. Publisher itself holds
 * no state between calls. While publication is off, Sync turns to a withdrawal that is still owed.
 */
#include "identity/directory.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <map>

#include "kernel/base64.h"
#include "kernel/text.h"
#include "settings/settings.h"

namespace tallowmere::identity {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kEnabledKey = "directory.enabled";
constexpr std::string_view kLastKey = "directory.last";
// A withdrawal the directory has not confirmed yet.
constexpr std::string_view kWithdrawalKey = "directory.withdrawal";
// Six days: an unchanged publication is sent again once its record is that old.
constexpr auto kRefresh = std::chrono::seconds(518'400);
constexpr size_t kErrorBody = 300;

struct Last {
  std::vector<std::string> addrs;
  db::Instant at;
  std::string error;
};

// Each field is checked on its own, so a missing or wrongly typed one keeps its default while the
// others still load. Without a usable record the result is an empty Last.
Last ReadLast(db::Pool& db) {
  Result<json::value> value = settings::GetJSONValue(db, kLastKey);
  Last last;
  if (!value || !value->is_object()) return last;
  const json::object& o = value->as_object();
  if (const json::value* addrs = o.if_contains("addrs"); addrs && addrs->is_array()) {
    for (const json::value& a : addrs->as_array()) {
      if (a.is_string()) last.addrs.emplace_back(a.as_string());
    }
  }
  if (const json::value* at = o.if_contains("at"); at && at->is_string()) last.at = db::ParseTime(at->as_string());
  if (const json::value* error = o.if_contains("error"); error && error->is_string()) last.error = error->as_string();
  return last;
}

void WriteLast(db::Pool& db, const Last& last) {
  json::object o{{"addrs", json::value_from(last.addrs)}, {"at", db::FormatTime(last.at)}};
  // The key is left out after a success, and ReadLast takes its absence as no error.
  if (!last.error.empty()) o["error"] = last.error;
  (void)settings::Set(db, kLastKey, json::serialize(o));
}

}  // namespace

db::Instant Publisher::Now() const { return now ? now() : db::Instant(std::chrono::system_clock::now()); }

bool Publisher::Enabled() const { return settings::GetOr(*db, kEnabledKey, "off") == "on"; }

DirectoryStatus Publisher::CurrentStatus() const {
  DirectoryStatus status{.enabled = Enabled()};
  if (!settings::Get(*db, kLastKey)) return status;
  Last last = ReadLast(*db);
  // Going through whole Unix seconds drops the fraction, so 09:00:00.5 is shown as 09:00:00.
  if (!last.at.IsZero()) status.last_published = db::FormatTime(db::Instant::FromUnix(last.at.UnixSeconds()));
  status.last_error = last.error;
  status.published = last.addrs;
  return status;
}

Status Publisher::SetEnabled(std::stop_token stop, bool on, const std::vector<std::string>& addresses) const {
  // Stored before anything is sent, because Sync asks Enabled() and would otherwise take the
  // withdrawal path.
  TRY(settings::Set(*db, kEnabledKey, on ? "on" : "off"));
  if (on) {
    // A publication replaces any withdrawal still owed.
    (void)settings::Delete(*db, kWithdrawalKey);
    // Forced, so switching on sends even when the record is fresh and the addresses are the same.
    Result<std::string> synced = Sync(std::move(stop), addresses, true);
    if (!synced) return Fail(synced.error());
    return {};
  }
  (void)settings::Delete(*db, kLastKey);
  // Publication stays off even if this request fails; the marker set below is what makes a later
  // Sync send it again.
  if (Status withdrawn = Send(std::move(stop), true, {}); !withdrawn) {
    (void)settings::Set(*db, kWithdrawalKey, "pending");
    return withdrawn;
  }
  return {};
}

Result<std::string> Publisher::RetryWithdrawal(std::stop_token stop) const {
  if (settings::GetOr(*db, kWithdrawalKey, "") != "pending") return std::string("directory off");
  // A failure returns here and leaves the marker in place for the next run.
  TRY(Send(std::move(stop), true, {}));
  (void)settings::Delete(*db, kWithdrawalKey);
  return std::string("withdrawn");
}

Result<std::string> Publisher::Sync(std::stop_token stop, const std::vector<std::string>& addresses, bool force) const {
  if (!Enabled()) return RetryWithdrawal(std::move(stop));
  Last last = ReadLast(*db);
  // Vectors compare in order, so the same addresses in another order count as a change. A recorded
  // error rules out the shortcut, however recent the last success is.
  if (!force && last.error.empty() && last.addrs == addresses && Now() - last.at < kRefresh) {
    return std::string("unchanged");
  }
  Status sent = Send(std::move(stop), false, addresses);
  if (sent) {
    last = {.addrs = addresses, .at = Now(), .error = ""};
  } else {
    // Only the error changes: the addresses and the time go on describing the last success.
    last.error = sent.error().Message();
  }
  WriteLast(*db, last);
  if (!sent) return Fail(sent.error());
  return fmt::format("published {} address(es)", addresses.size());
}

Status Publisher::Send(std::stop_token stop, bool withdraw, const std::vector<std::string>& addresses) const {
  if (base_url.empty()) return Fail(Error::Msg("directory address not configured"));
  // Keys in sorted order, as the directory verifies the exact bytes.
  json::object body;
  // A Boost.JSON object serializes in insertion order, so a new key must be inserted at its
  // alphabetical place. "addrs" and "delete" exclude each other.
  if (!withdraw) body["addrs"] = json::value_from(addresses);
  if (withdraw) body["delete"] = true;
  body["id"] = id->CloudID();
  body["pub"] = id->PublicKeyB64();
  body["ts"] = Now().UnixSeconds();
  body["v"] = 1;
  // This one string is both signed and sent; serializing a second time for the request could let
  // the two drift apart.
  const std::string bytes = json::serialize(body);
  const std::string signature = EncodeBase64(TRY(id->Sign(bytes)));
  std::string base = base_url;
  // The path below starts with a slash, so one at the end of the base would be doubled.
  if (base.ends_with('/')) base.pop_back();
  outbound::Request request{.method = "POST",
                            .url = base + "/api/directory/" + id->CloudID(),
                            .headers = {{"Content-Type", "application/json"}, {"X-Signature", signature}},
                            .body = bytes};
  Result<outbound::Answer> answer = client.value_or(outbound::Client{.timeout = 15s}).Fetch(request, kErrorBody, stop);
  if (!answer) return Fail(Error::Wrapped("directory unreachable: " + answer.error().Message(), answer.error()));
  if (answer->status >= 200 && answer->status <= 299) return {};
  // Trimming comes after the cut to kErrorBody: of three blanks and 400 letters, 297 letters
  // remain.
  return Fail(Error::Msg(fmt::format("directory answered {}: {}", answer->status, TrimAsciiSpace(answer->body))));
}

}  // namespace tallowmere::identity
