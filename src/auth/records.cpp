/*
 * Renders the account records as JSON for clients and decides whether an access grant was in force
 * at a given moment. Optional texts go through one helper that leaves the key out when empty,
 * while flags and counts are always written, even when false or 0. Boost.JSON keeps keys in
 * insertion order, so the order of the assignments is the order in the output.
 */
#include "auth/records.h"

#include <algorithm>

namespace tallowmere::auth {
namespace {

void PutIfNotEmpty(boost::json::object& object, std::string_view key, std::string_view value) {
  if (!value.empty()) object[key] = value;
}

}  // namespace

// The match is exact and case-sensitive: "Web" and "" are not profiles.
bool IsClientProfile(std::string_view profile) {
  return std::find(kClientProfiles.begin(), kClientProfiles.end(), profile) != kClientProfiles.end();
}

boost::json::object SessionInfo::ToJSON() const {
  boost::json::object view;
  view["id"] = id;
  view["client_profile"] = client_profile;
  PutIfNotEmpty(view, "ip", ip);
  PutIfNotEmpty(view, "user_agent", user_agent);
  view["created_at"] = db::FormatTime(created_at);
  view["last_seen_at"] = db::FormatTime(last_seen_at);
  view["expires_at"] = db::FormatTime(expires_at);
  view["current"] = current;
  view["suspended"] = suspended;
  PutIfNotEmpty(view, "suspend_reason", suspend_reason);
  return view;
}

boost::json::object SecondFactorStatus::ToJSON() const {
  boost::json::object view;
  // A test compares the serialized text of this object, so moving a line here changes its result.
  view["totp_enabled"] = totp_enabled;
  view["recovery_codes_left"] = recovery_codes_left;
  view["passkey_count"] = passkey_count;
  view["totp_pending_enrollment"] = totp_pending_enrollment;
  view["recovery_codes_total"] = recovery_codes_total;
  return view;
}

boost::json::object TOTPEnrollment::ToJSON() const { return {{"secret", secret}, {"uri", uri}}; }

boost::json::object Invitation::ToJSON() const {
  boost::json::object view;
  view["id"] = id;
  PutIfNotEmpty(view, "email", email);
  view["role"] = role;
  view["invited_by"] = invited_by;
  PutIfNotEmpty(view, "note", note);
  view["created_at"] = db::FormatTime(created_at);
  view["expires_at"] = db::FormatTime(expires_at);
  // A zero instant means not accepted, so the key is omitted instead of showing a meaningless
  // date.
  if (!accepted_at.IsZero()) view["accepted_at"] = db::FormatTime(accepted_at);
  PutIfNotEmpty(view, "user_id", user_id);
  view["revoked"] = revoked;
  view["status"] = status;
  return view;
}

bool AccessGrant::Covers(std::string_view actor, db::Instant at) const {
  if (actor != admin_id || at < created_at) return false;
  // The grant ends at the earlier of expiry and revocation, and the end itself is outside. Created
  // 10:00, expiring 11:00 and revoked 10:20, it covers 10:19 but not 10:20. The revocation time is
  // used, not the `revoked` flag, so actions before a revocation stay covered.
  const db::Instant end = revoked_at.IsZero() ? expires_at : std::min(expires_at, revoked_at);
  return at < end;
}

boost::json::object AccessGrant::ToJSON() const {
  boost::json::object view;
  view["id"] = id;
  view["admin_id"] = admin_id;
  PutIfNotEmpty(view, "admin_name", admin_name);
  view["user_id"] = user_id;
  PutIfNotEmpty(view, "user_name", user_name);
  PutIfNotEmpty(view, "node_id", node_id);
  view["reason"] = reason;
  view["created_at"] = db::FormatTime(created_at);
  view["expires_at"] = db::FormatTime(expires_at);
  view["revoked"] = revoked;
  view["uses"] = uses;
  return view;
}

boost::json::object DeviceRequest::ToJSON() const {
  boost::json::object view;
  view["user_code"] = user_code;
  view["client_profile"] = client_profile;
  PutIfNotEmpty(view, "device_name", device_name);
  PutIfNotEmpty(view, "ip", ip);
  view["requested_at"] = db::FormatTime(requested_at);
  view["expires_at"] = db::FormatTime(expires_at);
  view["status"] = status;
  return view;
}

}  // namespace tallowmere::auth
