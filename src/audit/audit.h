// The append-only audit log. Record normally runs on the caller's open
// transaction, so that an audited change and its row commit or roll back
// together:
//
//   TRY(audit::Record(tx, {.actor_user_id = user.id, .action = "auth.login", .ip = ip,
//                          .result = audit::kSuccess, .details = {{"profile", "web"}}}));
#pragma once

#include <boost/json/value.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "kernel/error.h"

namespace tallowmere::audit {

inline constexpr char kSuccess[] = "success";
inline constexpr char kFailure[] = "failure";
inline constexpr char kDenied[] = "denied";

// One audited event. Empty texts are stored as NULL.
struct Event {
  std::string actor_user_id{};
  std::string actor_session_id{};
  std::string action{};  // required: area and event, as "auth.login"
  std::string object_type{};
  std::string object_id{};
  std::string ip{};
  std::string user_agent{};  // cut to 512 bytes
  std::string result{};      // kSuccess, kFailure or kDenied
  // Stored as one JSON object with sorted keys, NULL when empty. Never put a
  // password, token or key here: the log is kept forever.
  std::map<std::string, boost::json::value> details{};
};

// Writes the event with the current time.
Status Record(db::Querier& q, const Event& event);

// A stored row as its user reads it back; absent texts read as "".
struct StoredEvent {
  std::string at;
  std::string actor_user_id;
  std::string action;
  std::string object_type;
  std::string object_id;
  std::string ip;
  std::string result;
  std::string details;  // "{}" when the row has none
};

// What a user may see of the log about themselves, newest first, at most
// `limit` rows: their own acts, acts on their account and acts on nodes they
// own. Session issues are left out; every sign-in would drown the rest.
Result<std::vector<StoredEvent>> AboutUser(db::Querier& q, std::string_view user_id, int limit);

}  // namespace tallowmere::audit
