#include "audit/audit.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <optional>

#include "kernel/text.h"

namespace tallowmere::audit {
namespace {

constexpr size_t kMaxUserAgentBytes = 512;

std::optional<std::string_view> NullIfEmpty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> DetailsJSON(const std::map<std::string, boost::json::value>& details) {
  if (details.empty()) return std::nullopt;
  boost::json::object object;
  for (const auto& [key, value] : details) object.emplace(key, value);
  return boost::json::serialize(object);
}

}  // namespace

Status Record(db::Querier& q, const Event& event) {
  if (event.action.empty()) return Fail(Error::Msg("audit: action is required"));
  if (event.result != kSuccess && event.result != kFailure && event.result != kDenied) {
    return Fail(Error::Msg("audit: invalid result " + Quote(event.result)));
  }
  // Cut on a character boundary, so that the stored text stays valid UTF-8.
  std::string user_agent = CutUTF8(event.user_agent, kMaxUserAgentBytes);
  TRY_CTX(q.Exec("INSERT INTO audit_events (ts, actor_user_id, actor_session_id, action, object_type, object_id,"
                 " ip, user_agent, result, details) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 db::Now(), NullIfEmpty(event.actor_user_id), NullIfEmpty(event.actor_session_id), event.action,
                 NullIfEmpty(event.object_type), NullIfEmpty(event.object_id), NullIfEmpty(event.ip),
                 NullIfEmpty(user_agent), event.result, DetailsJSON(event.details)),
          "audit: insert");
  return {};
}

}  // namespace tallowmere::audit
