// Passkeys: the relying party, its ceremonies' challenges, registration,
// the passkey list and passkey sign-in.
#include <algorithm>
#include <boost/json/serialize.hpp>

#include "audit/audit.h"
#include "auth/internal.h"
#include "auth/service.h"
#include "ids/ids.h"
#include "users/fold.h"
#include "webauthn/webauthn.h"

namespace tallowmere::auth {
namespace {

// Runs the two passkey ceremonies, registration and sign-in, each as a begin call that stores a
// challenge and a finish call that spends it. Begin hands the caller a random id and the options
// for the browser; finish takes the id back with the authenticator's answer, deletes the challenge
// row and verifies the answer in one write transaction. Whether that transaction commits decides
// if a refused attempt uses up its challenge. The relying party is shared by all calls and can be
// swapped at run time, so a ceremony loads it once and keeps its own pointer.
constexpr size_t kHandleBytes = 64;
constexpr size_t kChallengeIdBytes = 24;
constexpr std::chrono::minutes kCeremonyLifetime{5};
constexpr int64_t kMaxPasskeys = 20;
constexpr size_t kMaxNameBytes = 60;
constexpr std::string_view kDefaultName = "Passkey";
constexpr std::string_view kRegister = "register";
constexpr std::string_view kLogin = "login";

// Seconds and nanoseconds are added before the cast, so a clock with coarser ticks loses only the
// part below one tick.
webauthn::Clock::time_point ClockTime(db::Instant t) {
  return webauthn::Clock::time_point(std::chrono::duration_cast<webauthn::Clock::duration>(
      std::chrono::seconds(t.UnixSeconds()) + std::chrono::nanoseconds(t.Nanos())));
}

// Trimming comes first, so a name of blanks counts as empty: "   " becomes "Passkey", while 70
// letters are cut to 60.
std::string PasskeyName(std::string_view name) {
  std::string_view trimmed = users::TrimSpace(name);
  return trimmed.empty() ? std::string(kDefaultName) : Truncate(trimmed, kMaxNameBytes);
}

// Callers can still test for ErrPasskeyVerify, because the cause survives only as detail text and
// its own error code is dropped.
Error VerifyRefusal(const Error& cause) { return Error(ErrPasskeyVerify).WithDetail(cause.Message()); }

}  // namespace

// The account in the form the relying party needs. The handle is a random value kept in the users
// row, separate from the user id, and it is what a sign-in is looked up by.
struct Service::WAUser {
  users::User u;
  std::string handle;
  std::vector<webauthn::Credential> creds;

  webauthn::User ForParty() const { return {handle, u.username, u.display_name, creds}; }
};

// What TakeChallenge read from the row before deleting it. Registration must compare user_id with
// the signed-in user itself, as TakeChallenge does not.
struct Service::TakenChallenge {
  std::string user_id;  // empty for a sign-in
  webauthn::Ceremony ceremony;
};

boost::json::object PasskeyBegin::ToJSON() const {
  return {{"challenge_id", challenge_id}, {"options", options}};
}

// last_used_at appears only after a first sign-in. Keys keep their insertion order, so moving
// these lines changes the serialized text.
boost::json::object PasskeyInfo::ToJSON() const {
  boost::json::object o{{"id", id}, {"name", name}, {"created_at", db::FormatTime(created_at)}};
  if (!last_used_at.IsZero()) o["last_used_at"] = db::FormatTime(last_used_at);
  o["backup_eligible"] = backup_eligible;
  o["backed_up"] = backed_up;
  return o;
}

// The new relying party is built completely before it is stored, so a refused configuration leaves
// the earlier one answering.
Status Service::ConfigurePasskeys(std::string_view rp_id, std::string_view display_name,
                                  const std::vector<std::string>& origins) {
  if (rp_id.empty() || origins.empty()) return Fail(Error::Msg("auth: passkey RPID and origins are required"));
  auto party = webauthn::RelyingParty::New({std::string(rp_id), std::string(display_name), origins});
  if (!party) return Fail(party.error().Wrap("auth"));
  relying_party_.store(std::move(*party));
  return {};
}

void Service::DisablePasskeys() { relying_party_.store(nullptr); }

bool Service::PasskeysConfigured() const { return relying_party_.load() != nullptr; }

// Returns a shared pointer, so a ceremony in progress keeps its relying party alive even if
// ConfigurePasskeys or DisablePasskeys replaces it meanwhile.
Result<std::shared_ptr<const webauthn::RelyingParty>> Service::CurrentRelyingParty() const {
  std::shared_ptr<const webauthn::RelyingParty> party = relying_party_.load();
  if (!party) return Fail(ErrPasskeysNotConfigured);
  return party;
}

// Works on the pool or inside a transaction, whichever q is. Only the start of a registration
// passes create as true; elsewhere a user without a handle has no passkey to use, and the call
// fails with ErrPasskeyNotFound.
Result<Service::WAUser> Service::LoadWAUser(db::Querier& q, const users::User& user, bool create) {
  // COALESCE makes a NULL handle read as an empty blob, so one empty() check covers both.
  constexpr std::string_view kHandleQuery = "SELECT COALESCE(webauthn_handle, X'') FROM users WHERE id = ?";
  std::string handle = TRY(q.QueryRow(kHandleQuery, user.id)).Bytes(0);
  if (handle.empty()) {
    if (!create) return Fail(ErrPasskeyNotFound);
    // Only the first of two concurrent registrations sets the handle; both
    // read back the one that stands.
    const std::string fresh = ids::RandomBytes(kHandleBytes);
    TRY(q.Exec("UPDATE users SET webauthn_handle = ? WHERE id = ? AND COALESCE(length(webauthn_handle), 0) = 0",
               db::Blob{fresh}, user.id));
    handle = TRY(q.QueryRow(kHandleQuery, user.id)).Bytes(0);
  }
  WAUser wa{user, std::move(handle), {}};
  for (const db::Row& row : TRY(q.QueryAll("SELECT credential_json FROM webauthn_credentials WHERE user_id = ?",
                                           user.id))) {
    auto record = webauthn::Credential::FromJSON(row.Text(0));
    // One record that does not decode fails the whole load, and with it the user's ceremonies,
    // unlike ListPasskeys, which tolerates it.
    if (!record) return Fail(record.error().Wrap("auth: credential record"));
    wa.creds.push_back(std::move(*record));
  }
  return wa;
}

// The table gets only the hash of the id; the id itself goes back to the caller and cannot be read
// from the database later. The result of the sweep at the end is dropped, so a failed cleanup does
// not fail the ceremony.
Result<std::string> Service::StoreChallenge(std::string_view user_id, std::string_view purpose,
                                            const webauthn::Ceremony& ceremony) {
  const std::string challenge_id = ids::Secret(kChallengeIdBytes);
  const db::Instant now = Now();
  TRY(db_.Exec("INSERT INTO webauthn_challenges (id, user_id, purpose, session_json, created_at, expires_at) "
               "VALUES (?, ?, ?, ?, ?, ?)",
               ids::Hash(challenge_id), Nullable(user_id), purpose, ceremony.ToJSON(), now,
               now + kCeremonyLifetime));
  // The sweep keeps rows that expired within this second for the next one.
  (void)db_.Exec("DELETE FROM webauthn_challenges WHERE expires_at < ?", TextBefore(now));
  return challenge_id;
}

// Deletes the row inside the caller's transaction, so the challenge is spent only if the caller
// commits. Returning early without a commit rolls the delete back and leaves the challenge usable.
// Matching on purpose keeps a registration challenge from finishing a sign-in, and the reverse.
Result<Service::TakenChallenge> Service::TakeChallenge(db::Querier& tx, std::string_view challenge_id,
                                                       std::string_view purpose) {
  // Bounds the input before it is hashed.
  if (challenge_id.empty() || challenge_id.size() > kMaxTokenBytes) return Fail(ErrPasskeyChallenge);
  const std::string id = ids::Hash(challenge_id);
  auto row = tx.QueryRow(
      "SELECT COALESCE(user_id, ''), session_json, expires_at FROM webauthn_challenges WHERE id = ? AND purpose = ?",
      id, purpose);
  if (!row) return Fail(row.error().Is(db::ErrNoRows) ? Error(ErrPasskeyChallenge) : row.error());
  TRY(tx.Exec("DELETE FROM webauthn_challenges WHERE id = ?", id));
  // The end is exclusive: a challenge stored at 12:00:00 expires at 12:05:00 and is already
  // refused at that instant.
  if (!(Now() < row->Time(2))) return Fail(ErrPasskeyChallenge);
  return TakenChallenge{row->Text(0), TRY(webauthn::Ceremony::FromJSON(row->Text(1)))};
}

// Commits on purpose although the attempt failed: the commit makes the challenge's deletion and
// the failure row last. If the commit itself fails, that error is returned in place of the
// refusal. The transaction is finished afterwards, so callers must return at once.
Error Service::RefusePasskey(db::Tx& tx, const Error& cause, audit::Event event) {
  event.result = audit::kFailure;
  RecordBestEffort(tx, event);
  if (Status committed = tx.Commit(); !committed) return committed.error();
  return VerifyRefusal(cause);
}

// LoadWAUser may write the handle here, outside any transaction, so it stays set even if the
// ceremony is never finished.
Result<PasskeyBegin> Service::BeginPasskeyRegistration(const users::User& user) {
  auto party = TRY(CurrentRelyingParty());
  WAUser wa = TRY(LoadWAUser(db_, user, true));
  // With 20 stored credentials, 20 >= 20 refuses the next one; deleting one makes room again.
  if (std::ssize(wa.creds) >= kMaxPasskeys) return Fail(ErrPasskeyLimit);
  webauthn::Begun begun = party->BeginRegistration(wa.ForParty(), ClockTime(Now()));
  std::string challenge_id = TRY(StoreChallenge(user.id, kRegister, begun.ceremony));
  return PasskeyBegin{std::move(challenge_id), std::move(begun.options)};
}

Result<PasskeyInfo> Service::FinishPasskeyRegistration(const users::User& user, std::string_view challenge_id,
                                                       std::string_view name, std::string_view response_json,
                                                       const Client& client) {
  auto party = TRY(CurrentRelyingParty());
  const std::string passkey_name = PasskeyName(name);
  auto tx = TRY(db_.BeginWrite());
  TakenChallenge taken = TRY(TakeChallenge(tx, challenge_id, kRegister));
  // Returns without a commit, so another user's attempt does not use up the challenge of the user
  // it belongs to.
  if (taken.user_id != user.id) return Fail(ErrPasskeyChallenge);
  WAUser wa = TRY(LoadWAUser(tx, user, false));
  const db::Instant now = Now();

  auto credential = party->FinishRegistration(wa.ForParty(), taken.ceremony, response_json, ClockTime(now));
  if (!credential) {
    return Fail(RefusePasskey(tx, credential.error(),
                              {.actor_user_id = user.id, .action = "passkey.register", .ip = client.ip,
                               .user_agent = client.user_agent}));
  }
  // The signature has been accepted, but a passkey here must also prove user verification. The
  // commit spends the challenge; no audit row is written on this path.
  if (!credential->flags.user_verified) {
    TRY(tx.Commit());
    return Fail(Error(ErrPasskeyVerify).WithDetail("user verification required"));
  }

  PasskeyInfo info{.id = ids::New(),
                   .name = passkey_name,
                   .created_at = now,
                   .last_used_at = {},
                   .backup_eligible = credential->flags.backup_eligible,
                   .backed_up = credential->flags.backup_state};
  auto inserted = tx.Exec(
      "INSERT INTO webauthn_credentials (id, user_id, credential_id, name, credential_json, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      info.id, user.id, db::Blob{credential->id}, info.name, boost::json::serialize(credential->ToJSON()), now);
  if (!inserted) {
    // Uniqueness is left to the database, so two transactions cannot both pass a check and then
    // insert the same credential. Other database errors are passed on unchanged.
    if (inserted.error().Is(db::ErrUnique)) {
      return Fail(Error(ErrPasskeyVerify).WithDetail("credential already registered"));
    }
    return Fail(inserted.error());
  }
  RecordBestEffort(tx, {.actor_user_id = user.id,
                        .action = "passkey.register",
                        .object_type = "passkey",
                        .object_id = info.id,
                        .ip = client.ip,
                        .user_agent = client.user_agent,
                        .result = audit::kSuccess,
                        .details = {{"backup_eligible", info.backup_eligible}}});
  TRY(tx.Commit());
  return info;
}

// The query breaks ties on created_at by id, and the later sort is stable, so passkeys created at
// the same instant keep that order.
Result<std::vector<PasskeyInfo>> Service::ListPasskeys(std::string_view user_id) {
  auto rows = TRY(db_.QueryAll(
      "SELECT id, name, created_at, COALESCE(last_used_at, ''), credential_json FROM webauthn_credentials "
      "WHERE user_id = ? ORDER BY created_at, id",
      user_id));
  std::vector<PasskeyInfo> passkeys;
  for (const db::Row& row : rows) {
    // A record that does not decode still lists, without its backup flags.
    auto record = webauthn::Credential::FromJSON(row.Text(4));
    const webauthn::Flags flags = record ? record->flags : webauthn::Flags{};
    passkeys.push_back({.id = row.Text(0),
                        .name = row.Text(1),
                        .created_at = row.Time(2),
                        .last_used_at = row.Time(3),
                        .backup_eligible = flags.backup_eligible,
                        .backed_up = flags.backup_state});
  }
  // Stored texts order like instants only across whole seconds.
  std::stable_sort(passkeys.begin(), passkeys.end(),
                   [](const PasskeyInfo& a, const PasskeyInfo& b) { return a.created_at < b.created_at; });
  return passkeys;
}

// Matching on user_id as well means someone else's passkey gives the same ErrPasskeyNotFound as
// one that does not exist. The user's handle is left in place for later registrations.
Status Service::DeletePasskey(const Principal& principal, std::string_view passkey_id, const Client& client) {
  auto tx = TRY(db_.BeginWrite());
  db::ExecResult deleted = TRY(
      tx.Exec("DELETE FROM webauthn_credentials WHERE id = ? AND user_id = ?", passkey_id, principal.user.id));
  if (deleted.rows_affected == 0) return Fail(ErrPasskeyNotFound);
  RecordBestEffort(tx, {.actor_user_id = principal.user.id,
                        .actor_session_id = principal.session.id,
                        .action = "passkey.delete",
                        .object_type = "passkey",
                        .object_id = std::string(passkey_id),
                        .ip = client.ip,
                        .user_agent = client.user_agent,
                        .result = audit::kSuccess});
  return tx.Commit();
}

// No user is known yet, so the challenge is stored without one; the handle in the answer names the
// account later.
Result<PasskeyBegin> Service::BeginPasskeyLogin() {
  auto party = TRY(CurrentRelyingParty());
  webauthn::Begun begun = party->BeginDiscoverableLogin(ClockTime(Now()));
  std::string challenge_id = TRY(StoreChallenge("", kLogin, begun.ceremony));
  return PasskeyBegin{std::move(challenge_id), std::move(begun.options)};
}

Result<IssuedSession> Service::FinishPasskeyLogin(std::string_view challenge_id, std::string_view response_json,
                                                  const LoginInput& input) {
  // Checked before the challenge is taken, so a wrong profile does not cost the caller the
  // ceremony.
  if (!IsClientProfile(input.client_profile)) return Fail(InvalidProfile(input.client_profile));
  auto party = TRY(CurrentRelyingParty());
  const Client client{input.ip, input.user_agent};
  // The same instant serves the verification, the lock check, last_used_at and the new session.
  const db::Instant now = Now();
  auto tx = TRY(db_.BeginWrite());
  TakenChallenge taken = TRY(TakeChallenge(tx, challenge_id, kLogin));

  std::optional<users::User> found;
  // Called during verification to turn the handle from the answer into a user with its
  // credentials. It reads through tx, and it copies the user into found, since the library's
  // result supplies only the credential used below.
  webauthn::Resolver resolve = [&](std::string_view, std::string_view handle) -> Result<webauthn::User> {
    auto owner = tx.QueryRow("SELECT id FROM users WHERE webauthn_handle = ?", db::Blob{handle});
    if (!owner) return Fail(Error(ErrPasskeyVerify, "unknown user handle"));
    auto user = users::GetByID(tx, owner->Text(0));
    if (!user) return Fail(Error(ErrPasskeyVerify, "user not found"));
    auto wa = LoadWAUser(tx, *user, false);
    if (!wa) return Fail(Error(ErrPasskeyVerify, wa.error().Message()));
    found = *user;
    return wa->ForParty();
  };
  auto asserted = party->FinishDiscoverableLogin(resolve, taken.ceremony, response_json, ClockTime(now));
  if (!asserted) {
    // Recorded without an actor, because an answer that failed verification does not prove whose
    // account it was.
    return Fail(RefusePasskey(tx, asserted.error(),
                              {.action = "auth.passkey_login", .ip = client.ip, .user_agent = client.user_agent}));
  }
  // Relies on a successful login having gone through resolve, which sets found before it returns a
  // user.
  const users::User& user = *found;
  // Account state is checked only after the passkey has verified, so a caller without a valid one
  // does not learn that the account is disabled or locked. Both refusals commit to spend the
  // challenge and write no audit row.
  if (user.status != users::kStatusActive) {
    TRY(tx.Commit());
    return Fail(ErrAccountDisabled);
  }
  // A zero locked_until means no lock, and a lock ending at 12:05:00 no longer holds at 12:05:00.
  if (!user.locked_until.IsZero() && now < user.locked_until) {
    TRY(tx.Commit());
    return Fail(ErrAccountLocked);
  }
  const webauthn::Credential& credential = asserted->credential;
  // Must come before the UPDATE: returning here leaves the stored record and its sign counter as
  // they were.
  if (credential.authenticator.clone_warning) {
    RecordBestEffort(tx, {.actor_user_id = user.id,
                          .action = "auth.passkey_login",
                          .ip = client.ip,
                          .user_agent = client.user_agent,
                          .result = audit::kDenied,
                          .details = {{"reason", "clone_warning"}}});
    TRY(tx.Commit());
    return Fail(Error(ErrPasskeyVerify).WithDetail("authenticator clone detected"));
  }

  // Saves the credential with its new sign counter, which the next sign-in is compared against.
  // Without this a repeated counter would go unnoticed.
  TRY(tx.Exec("UPDATE webauthn_credentials SET credential_json = ?, last_used_at = ? WHERE credential_id = ?",
              boost::json::serialize(credential.ToJSON()), now, db::Blob{credential.id}));
  TRY(users::RecordLoginSuccess(tx, user.id));
  // The session is created directly, with no pending second-factor step, since the passkey stands
  // in for both factors.
  IssuedSession issued = TRY(CreateSession(tx, user.id, now, input.client_profile, client));
  RecordBestEffort(tx, {.actor_user_id = user.id,
                        .actor_session_id = issued.session.id,
                        .action = "auth.passkey_login",
                        .ip = client.ip,
                        .user_agent = client.user_agent,
                        .result = audit::kSuccess,
                        .details = {{"client_profile", JSON(input.client_profile)}}});
  // The token leaves this method only after the commit, so a caller never holds one whose session
  // was rolled back.
  TRY(tx.Commit());
  return issued;
}

}  // namespace tallowmere::auth
