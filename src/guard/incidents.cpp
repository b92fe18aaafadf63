/*
 * Reads stored incidents back, closes them and turns them into JSON. Incidents runs one query for
 * the listing and sorts its rows again by instant. Resolve works on the same table and then on
 * windows_, the map that the counting uses, in that order: the rows are closed first and the
 * window is forgotten under mu_ afterwards.
 */
#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "guard/guard.h"

namespace tallowmere::guard {

namespace json = boost::json;

namespace {

constexpr int64_t kListedIncidents = 200;

// An empty ?1 matches every user. The LEFT JOIN keeps incidents whose session row is gone, while
// the plain JOIN needs the user to exist.
constexpr char kSelectIncidents[] =
    "SELECT i.id, i.user_id, COALESCE(u.display_name, u.username), i.session_id, s.client_profile, i.kind, "
    "i.counts, i.action, i.created_at, i.resolved_at, i.resolution "
    "FROM guard_incidents i JOIN users u ON u.id = i.user_id LEFT JOIN sessions s ON s.id = i.session_id "
    "WHERE (?1 = '' OR i.user_id = ?1) AND (?2 = 0 OR (i.resolved_at IS NULL AND i.action = 'suspend')) "
    "ORDER BY i.created_at DESC LIMIT ?3";

// All or nothing: one member that is not a signed 64-bit integer, such as 1.5 or "3", discards the
// whole set. The error_code overload reports malformed text without throwing.
std::optional<Counts> DecodeCounts(std::string_view text) {
  boost::system::error_code ec;
  json::value parsed = json::parse(text, ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  Counts counts;
  for (const auto& [name, count] : parsed.get_object()) {
    if (!count.is_int64()) return std::nullopt;
    counts[std::string(name)] = count.get_int64();
  }
  return counts;
}

// The indexes follow the column order of kSelectIncidents; change the two together.
Incident IncidentFrom(const db::Row& row) {
  return Incident{.id = row.Text(0),
                  .user_id = row.Text(1),
                  .user_name = row.Text(2),
                  .session_id = row.Text(3),
                  .profile = row.Text(4),
                  .kind = row.Text(5),
                  .counts = DecodeCounts(row.Text(6)),
                  .action = row.Text(7),
                  .created_at = row.Time(8),
                  .resolved_at = row.Time(9),
                  .resolution = row.Text(10)};
}

void PutUnlessEmpty(json::object& out, std::string_view key, std::string_view text) {
  if (!text.empty()) out[key] = text;
}

}  // namespace

Result<std::vector<Incident>> Guard::Incidents(std::string_view user_id, bool open_only) {
  auto rows = TRY(db_.Query(kSelectIncidents, user_id, open_only, kListedIncidents));
  std::vector<Incident> incidents;
  while (auto row = TRY(rows.Next())) incidents.push_back(IncidentFrom(*row));
  // Text order puts "...:00Z" after "...:00.5Z"; within one second only the
  // instants tell which incident is newer.
  std::ranges::stable_sort(incidents, std::ranges::greater{}, &Incident::created_at);
  return incidents;
}

// Closes open throttle incidents along with the suspension, since the action is not part of the
// condition.
Status Guard::Resolve(std::string_view user_id, std::string_view session_id, std::string_view resolution) {
  if (resolution != kThisWasMe && resolution != kBlocked) return Fail(ErrBadResolution);
  TRY(db_.Exec(
      "UPDATE guard_incidents SET resolved_at = ?, resolution = ? "
      "WHERE user_id = ? AND session_id = ? AND resolved_at IS NULL",
      Now(), resolution, user_id, session_id));
  // Reached after the update has succeeded: on a failure TRY returns earlier and the window, with
  // its suspended mark, stays. The lock is not held during the update.
  std::lock_guard lock(mu_);
  // Either resolution drops the window. An unknown session is no error, as erasing a missing key
  // does nothing.
  windows_.erase(std::string(session_id));
  return {};
}

void tag_invoke(json::value_from_tag, json::value& out, const Incident& incident) {
  json::object object;
  object["id"] = incident.id;
  object["user_id"] = incident.user_id;
  PutUnlessEmpty(object, "user_name", incident.user_name);
  PutUnlessEmpty(object, "session_id", incident.session_id);
  PutUnlessEmpty(object, "client_profile", incident.profile);
  object["kind"] = incident.kind;
  // Counts that did not decode appear as an explicit null, whereas empty texts are left out.
  object["counts"] = incident.counts ? json::value_from(*incident.counts) : json::value(nullptr);
  object["action"] = incident.action;
  object["created_at"] = db::FormatTime(incident.created_at);
  if (!incident.resolved_at.IsZero()) object["resolved_at"] = db::FormatTime(incident.resolved_at);
  PutUnlessEmpty(object, "resolution", incident.resolution);
  out = std::move(object);
}

}  // namespace tallowmere::guard
