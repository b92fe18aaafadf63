/*
 * Writes audit events and reads back the ones that concern a user. Record checks the event, turns
 * empty texts into NULL and the details into JSON, and inserts one row through the caller's
 * querier, so it shares that caller's transaction. AboutUser turns the NULLs back into plain texts
 * and puts the rows in order by their instants.
 */
#include "audit/audit.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "kernel/text.h"

namespace tallowmere::audit {
namespace {

constexpr size_t kMaxUserAgentBytes = 512;

// The view points into the caller's text, which must live until the statement has run.
std::optional<std::string_view> NullIfEmpty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> DetailsJSON(const std::map<std::string, boost::json::value>& details) {
  if (details.empty()) return std::nullopt;
  boost::json::object object;
  // The map iterates in key order, which gives the stored JSON its sorted keys.
  for (const auto& [key, value] : details) object.emplace(key, value);
  return boost::json::serialize(object);
}

}  // namespace

Status Record(db::Querier& q, const Event& event) {
  if (event.action.empty()) return Fail(Error::Msg("audit: action is required"));
  // An event whose result was left out has "" here and is refused, so nothing is written for it.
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

Result<std::vector<StoredEvent>> AboutUser(db::Querier& q, std::string_view user_id, int limit) {
  // ?1 is bound once and used three times. Node rows are matched by who owns the node at the time
  // of the query, so acts on a node that has changed hands show up for its new owner.
  auto rows = TRY_CTX(
      q.Query("SELECT ts, COALESCE(actor_user_id, ''), action, COALESCE(object_type, ''), COALESCE(object_id, ''), "
              "COALESCE(ip, ''), result, COALESCE(details, '{}') FROM audit_events "
              "WHERE (actor_user_id = ?1 OR (object_type = 'user' AND object_id = ?1) OR "
              "(object_type = 'node' AND object_id IN (SELECT id FROM nodes WHERE owner_id = ?1))) "
              "AND action NOT LIKE 'auth.session_issued' ORDER BY ts DESC, id DESC LIMIT ?2",
              user_id, limit),
      "audit: query");
  std::vector<StoredEvent> events;
  // An empty row ends the loop; an error returns at once and drops the events gathered so far.
  while (auto row = TRY_CTX(rows.Next(), "audit: query")) {
    events.push_back({.at = row->Text(0),
                      .actor_user_id = row->Text(1),
                      .action = row->Text(2),
                      .object_type = row->Text(3),
                      .object_id = row->Text(4),
                      .ip = row->Text(5),
                      .result = row->Text(6),
                      .details = row->Text(7)});
  }
  // Text order slips within one second; the instants decide.
  std::ranges::stable_sort(events, [](const StoredEvent& a, const StoredEvent& b) {
    // As text, "10:00:30Z" sorts after "10:00:30.5Z" because "Z" is greater than ".", though it is
    // the earlier instant. Equal instants keep the query's order, higher id first.
    return db::CompareTimeText(a.at, b.at) > 0;
  });
  return events;
}

}  // namespace tallowmere::audit
