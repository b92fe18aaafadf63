// The first-run wizard's endpoints and who may reach them: before any owner
// exists, a browser that redeemed the console's setup code (cookie
// "tm_setup"); afterwards only the owner's own session.
#include <boost/describe/class.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "auth/password.h"
#include "auth/service.h"
#include "blobs/blobs.h"
#include "db/time.h"
#include "http/blocking.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/json.h"
#include "httpapi/server.h"
#include "kernel/strconv.h"
#include "setup/setup.h"
#include "users/users.h"

namespace tallowmere::httpapi {

namespace {

// Setting, reading and clearing the setup cookie share this one name. A browser drops a cookie
// only when name and path match those it was stored with, so a change here would leave cookies
// already handed out unread and uncleared.
constexpr char kSetupCookie[] = "tm_setup";

struct SetupCodeRequest {
  std::string code;
};
BOOST_DESCRIBE_STRUCT(SetupCodeRequest, (), (code))

struct StorageRequest : setup::StorageInput {};
// The type adds no fields of its own; it lists the inherited ones for Boost.Describe, and the
// decoded body can still be passed to AddStorage as it is. A new input field has to be added to
// this list as well.
BOOST_DESCRIBE_STRUCT(StorageRequest, (), (path, label, allocation_gib, allow_system_drive))

struct OwnerRequest : setup::OwnerInput {};
BOOST_DESCRIBE_STRUCT(OwnerRequest, (), (username, email, display_name, password))

std::string SetupCookie(std::string_view value, std::string_view lifetime, bool secure) {
  // The lifetime is a whole attribute, not a number, and the Secure part brings its own separator
  // so that leaving it out leaves no gap. SetupCookie("abc", "Max-Age=60", true) gives
  // "tm_setup=abc; Path=/; Max-Age=60; HttpOnly; Secure; SameSite=Lax".
  return fmt::format("{}={}; Path=/; {}; HttpOnly; {}SameSite=Lax", kSetupCookie, value, lifetime,
                     secure ? "Secure; " : "");
}

// The wizard's step number of the path, or none for anything but 1 to 15.
std::optional<int> WizardStep(std::string_view text) {
  // Two characters at most keep n at 99 or below, so the sum cannot overflow before the range
  // check. A leading zero passes: "07" is step 7.
  if (text.empty() || text.size() > 2) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "12", n goes from 0 to 1, then to 1 * 10 + 2 = 12.
    n = n * 10 + (c - '0');
  }
  // "0", "00" and numbers past the last step are made of digits and get through the loop, so they
  // are stopped here.
  if (n < 1 || n > setup::kSteps) return std::nullopt;
  return n;
}

// What a caller without setup access may learn of the wizard.
setup::Status Reduced(const setup::Status& full) {
  // Step 0 lies outside the wizard's range and so names no step. A field not listed here takes its
  // default, so one added to the status later stays hidden from these callers until it is copied
  // on purpose.
  return {.owner_exists = full.owner_exists,
          .completed = full.completed,
          .next_step = 0,
          .code_required = full.code_required};
}

}  // namespace

// Ties each path to its handler and wraps it from the inside out: first the access check, then the
// rate limit where there is one, then Blocking. The handlers do no access check of their own,
// apart from the status, so the wrapper chosen here decides who gets in.
Status Server::SetupRoutes() {
  // Without a setup service nothing is registered, the admin mail and backup routes included, and
  // that still counts as success. The setup handlers rely on this and use deps_.setup without a
  // null check.
  if (!deps_.setup) return {};
  // Not open to everyone: while no owner exists a valid setup session is enough, and after that
  // only the owner passes.
  auto open = [this](Endpoint endpoint) { return SetupAccess(Bind(endpoint), false); };
  auto owner = [this](Endpoint endpoint) { return SetupAccess(Bind(endpoint), true); };
  // Authenticated is the outer wrapper and runs before RequireAdmin. The mail and backup handlers
  // are shared with the owner's setup routes, so they must not assume that the caller is the
  // owner.
  auto admin = [this](Endpoint endpoint) { return Authenticated(RequireAdmin(Bind(endpoint))); };
  // Every route but the status reads the drives, hashes, mails or writes.
  using http::Blocking;
  // Has no access wrapper because the page needs it before anyone has signed in; the handler
  // itself decides how much to tell.
  TRY(mux_.Handle("GET /api/v1/setup/status", Blocking(Bind(&Server::HandleSetupStatus))));
  // Cannot sit behind SetupAccess, since this is the call that hands out the cookie SetupAccess
  // looks for.
  TRY(mux_.Handle("POST /api/v1/setup/code", Blocking(RateLimited(Bind(&Server::HandleSetupCode)))));
  TRY(mux_.Handle("GET /api/v1/setup/hardware", Blocking(open(&Server::HandleSetupHardware))));
  TRY(mux_.Handle("GET /api/v1/setup/storage", Blocking(open(&Server::HandleSetupStorage))));
  TRY(mux_.Handle("POST /api/v1/setup/storage", Blocking(open(&Server::HandleSetupStorageAdd))));
  TRY(mux_.Handle("POST /api/v1/setup/storage/keep", Blocking(open(&Server::HandleSetupStorageKeep))));
  // The limiter is outside the access check, so requests that the check would refuse pass through
  // it too.
  TRY(mux_.Handle("POST /api/v1/setup/owner", Blocking(RateLimited(open(&Server::HandleSetupOwner)))));
  TRY(mux_.Handle("GET /api/v1/setup/network", Blocking(open(&Server::HandleSetupNetwork))));
  TRY(mux_.Handle("POST /api/v1/setup/recovery-kit",
                  Blocking(RateLimited(owner(&Server::HandleSetupRecoveryKit)))));
  // HandleSetupStep reads this segment by the name "n", so the two must stay the same.
  TRY(mux_.Handle("POST /api/v1/setup/steps/{n}", Blocking(owner(&Server::HandleSetupStep))));
  TRY(mux_.Handle("GET /api/v1/setup/mail", Blocking(owner(&Server::HandleMailGet))));
  TRY(mux_.Handle("PUT /api/v1/setup/mail", Blocking(owner(&Server::HandleMailPut))));
  TRY(mux_.Handle("DELETE /api/v1/setup/mail", Blocking(owner(&Server::HandleMailDelete))));
  TRY(mux_.Handle("POST /api/v1/setup/mail/test", Blocking(RateLimited(owner(&Server::HandleMailTest)))));
  TRY(mux_.Handle("GET /api/v1/setup/backup", Blocking(owner(&Server::HandleBackupGet))));
  TRY(mux_.Handle("PUT /api/v1/setup/backup", Blocking(owner(&Server::HandleBackupPut))));
  TRY(mux_.Handle("DELETE /api/v1/setup/backup", Blocking(owner(&Server::HandleBackupDelete))));
  TRY(mux_.Handle("POST /api/v1/setup/backup/run", Blocking(owner(&Server::HandleBackupRun))));
  TRY(mux_.Handle("GET /api/v1/setup/report", Blocking(owner(&Server::HandleSetupReport))));
  TRY(mux_.Handle("POST /api/v1/setup/complete", Blocking(owner(&Server::HandleSetupComplete))));
  TRY(mux_.Handle("POST /api/v1/setup/reopen", Blocking(owner(&Server::HandleSetupReopen))));
  TRY(mux_.Handle("GET /api/v1/admin/health", Blocking(admin(&Server::HandleAdminHealth))));
  TRY(mux_.Handle("GET /api/v1/admin/mail", Blocking(admin(&Server::HandleMailGet))));
  TRY(mux_.Handle("PUT /api/v1/admin/mail", Blocking(admin(&Server::HandleMailPut))));
  TRY(mux_.Handle("DELETE /api/v1/admin/mail", Blocking(admin(&Server::HandleMailDelete))));
  TRY(mux_.Handle("POST /api/v1/admin/mail/test", Blocking(RateLimited(admin(&Server::HandleMailTest)))));
  TRY(mux_.Handle("GET /api/v1/admin/backup", Blocking(admin(&Server::HandleBackupGet))));
  TRY(mux_.Handle("PUT /api/v1/admin/backup", Blocking(admin(&Server::HandleBackupPut))));
  TRY(mux_.Handle("DELETE /api/v1/admin/backup", Blocking(admin(&Server::HandleBackupDelete))));
  TRY(mux_.Handle("POST /api/v1/admin/backup/run", Blocking(admin(&Server::HandleBackupRun))));
  return {};
}

// Gives the signed-in owner, or none for every other case: no token, a failed authentication,
// another user, or a session with the "tv" profile. Callers cannot tell these apart and go on to
// their other checks.
std::optional<auth::Principal> Server::OwnerPrincipal(const http::Request& req) const {
  const std::string token = PresentedToken(req);
  if (token.empty() || !deps_.auth) return std::nullopt;
  Result<auth::Principal> principal = deps_.auth->Authenticate(token);
  if (!principal || !principal->user.is_owner || principal->session.client_profile == "tv") return std::nullopt;
  return std::move(*principal);
}

// The cookie alone proves nothing; its token is checked with the setup service. Whether an owner
// exists is left to the callers.
bool Server::ValidSetupSession(const http::Request& req) const {
  const std::optional<std::string> token = req.CookieValue(kSetupCookie);
  return token && deps_.setup->ValidSession(*token);
}

// Answers the access question without writing a response. The flag is the answer; the principal is
// set only for an owner, so a setup session gives an empty principal with true.
std::pair<std::optional<auth::Principal>, bool> Server::HasSetupAccess(const http::Request& req) const {
  if (std::optional<auth::Principal> owner = OwnerPrincipal(req)) return {std::move(owner), true};
  // A setup session that outlived an owner created on the console opens
  // nothing more.
  if (!ValidSetupSession(req)) return {std::nullopt, false};
  // A count that fails is treated as no access, whereas SetupAccess answers the same failure with
  // an internal error.
  Result<int64_t> owners = users::CountOwners(*deps_.db);
  return {std::nullopt, owners && *owners == 0};
}

// Wraps a handler so that it runs only for the owner or, unless owner_only is set, for a setup
// session while there is no owner. The returned handler keeps a pointer to this server, which must
// outlive it.
http::Handler Server::SetupAccess(http::Handler next, bool owner_only) const {
  return [this, next = std::move(next), owner_only](http::Request& req, http::ResponseWriter& w) {
    if (std::optional<auth::Principal> owner = OwnerPrincipal(req)) {
      // Nothing is written after this check, so true has to mean that the refusal has already been
      // sent. It must also come before the next line, which moves the owner away.
      if (RefusedWhileSuspended(req, w, owner->session)) return;
      SetPrincipal(req, std::make_shared<const auth::Principal>(std::move(*owner)));
      return next(req, w);
    }
    Result<int64_t> owners = users::CountOwners(*deps_.db);
    if (!owners) return InternalError(w, "setup access", owners.error());
    // Comes before the cookie is looked at, so a setup session loses its access as soon as an
    // owner exists.
    if (*owners > 0) return WriteProblem(w, 401, "owner_required", "Sign in as the owner to continue the setup.");
    // A 403 and not a 401, because with no owner there is no account to sign in with. Even a valid
    // setup session ends here.
    if (owner_only) return WriteProblem(w, 403, "owner_required", "Create the owner account first.");
    // No principal is set on this path, so handlers registered with owner_only false must work
    // without one.
    if (ValidSetupSession(req)) return next(req, w);
    WriteProblem(w, 401, "setup_code_required", "Enter the setup code shown on the server.");
  };
}

void Server::HandleSetupStatus(http::Request& req, http::ResponseWriter& w) const {
  // Only the flag matters here; it picks both what GetStatus is asked for and whether its result
  // is cut down before it is sent.
  const bool access = HasSetupAccess(req).second;
  Result<setup::Status> status = deps_.setup->GetStatus(access);
  if (!status) return InternalError(w, "setup status", status.error());
  WriteJSON(w, 200,
            boost::json::object{{"status", boost::json::value_from(access ? *status : Reduced(*status))},
                                {"product_name", deps_.config.branding.product_name},
                                {"version", deps_.version},
                                {"code_available", deps_.setup->HasValidCode()}});
}

void Server::HandleSetupCode(http::Request& req, http::ResponseWriter& w) const {
  SetupCodeRequest body;
  if (!DecodeJSON(w, req, body)) return;
  const auth::Client client = ClientOf(req);
  Result<std::string> token = deps_.setup->RedeemCode(body.code, client.ip, client.user_agent);
  if (!token) {
    // Both refusals are 401 but carry different codes, so the page can tell a mistyped code from
    // one that has to be printed anew.
    if (token.error().Is(setup::ErrCodeInvalid)) {
      return WriteProblem(w, 401, "setup_code_invalid",
                          "That code is not right. It is printed on the server's screen or log as two groups of "
                          "four characters.");
    }
    if (token.error().Is(setup::ErrNoValidCode)) {
      return WriteProblem(w, 401, "setup_code_expired",
                          "No setup code is valid right now. On the server run `tallowmere setup code` (or restart "
                          "the service) to print a new one.");
    }
    return InternalError(w, "setup code", token.error());
  }
  // Max-Age takes whole seconds. It comes from the same constant as the session's lifetime, so the
  // two change together.
  const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(setup::kSessionLifetime);
  w.Header().Add("Set-Cookie", SetupCookie(*token, fmt::format("Max-Age={}", lifetime.count()), CookieSecure(req)));
  WriteJSON(w, 200, boost::json::object{{"status", "ok"}});
}

void Server::HandleSetupHardware(http::Request& req, http::ResponseWriter& w) const {
  WriteJSON(w, 200, boost::json::value_from(deps_.setup->Hardware(req.StopToken())));
}

void Server::HandleSetupStorage(http::Request&, http::ResponseWriter& w) const {
  Result<setup::StorageView> view = deps_.setup->Storage();
  if (!view) return InternalError(w, "setup storage", view.error());
  WriteJSON(w, 200, boost::json::value_from(*view));
}

void Server::HandleSetupStorageAdd(http::Request& req, http::ResponseWriter& w) const {
  StorageRequest body;
  if (!DecodeJSON(w, req, body)) return;
  Result<blobs::Volume> volume = deps_.setup->AddStorage(body);
  if (!volume) {
    const Error& err = volume.error();
    // Only these errors pass their message on to the caller as a 400; unexpected ones go to
    // InternalError instead.
    if (err.Is(blobs::ErrInvalidRoot) || err.Is(setup::ErrInvalidInput)) {
      return WriteProblem(w, 400, "invalid_volume", err.Message());
    }
    if (err.Is(blobs::ErrVolumeExists)) return WriteProblem(w, 409, "duplicate_volume", "That folder is already a volume.");
    return InternalError(w, "setup add storage", err);
  }
  WriteJSON(w, 201, boost::json::value_from(*volume));
}

void Server::HandleSetupStorageKeep(http::Request&, http::ResponseWriter& w) const {
  if (Status kept = deps_.setup->SkipStorage(); !kept) {
    return WriteProblem(w, 400, "invalid_volume", kept.error().Message());
  }
  w.WriteHeader(204);
}

void Server::HandleSetupOwner(http::Request& req, http::ResponseWriter& w) const {
  OwnerRequest body;
  if (!DecodeJSON(w, req, body)) return;
  const auth::Client client = ClientOf(req);
  Result<setup::OwnerResult> made = deps_.setup->CreateOwner(client.ip, client.user_agent, body);
  if (!made) return OwnerRefused(req, w, made.error());
  // The new owner is signed in at once with the session that CreateOwner made. Both cookies must
  // be added before WriteJSON, since headers go out ahead of the body.
  SetSessionCookie(req, w, auth::IssuedSession{.session = made->session, .token = made->token});
  // With an owner in place the setup cookie opens nothing more, and Max-Age=0 makes the browser
  // drop it. Add leaves other Set-Cookie headers in place.
  w.Header().Add("Set-Cookie", SetupCookie("", "Max-Age=0", CookieSecure(req)));
  WriteJSON(w, 201,
            boost::json::object{{"user", made->user.Public()},
                                {"kit_issued", made->kit_issued},
                                {"kit_id", made->kit_id},
                                {"recovery_key", made->recovery_key},
                                {"issued_at", db::Now()},
                                {"session",
                                 {{"id", made->session.id}, {"expires_at", db::FormatTime(made->session.expires_at)}}}});
}

// Turns a failed CreateOwner into an answer. The errors with a clear cause come first and return
// without logging; whatever is left is logged, then sorted by whether an account exists by now.
void Server::OwnerRefused(const http::Request& req, http::ResponseWriter& w, const Error& err) const {
  if (err.Is(setup::ErrOwnerAccountExists) || err.Is(users::ErrOwnerExists)) {
    return WriteProblem(w, 409, "owner_exists", "An owner account already exists. Sign in to continue the setup.");
  }
  if (err.Is(auth::ErrWeakPassword)) {
    return WriteProblem(w, 400, "weak_password",
                        "Choose a longer password: at least 12 characters, not a common one. A short sentence works "
                        "well.");
  }
  if (err.Is(users::ErrTaken)) return WriteProblem(w, 409, "invalid_user", err.Message());
  deps_.logger->Error("setup owner", {{"err", err}});
  // Every refusal of the input comes before the account is made, so an owner
  // now means that only the Recovery Kit or the session failed.
  if (Result<int64_t> owners = users::CountOwners(*deps_.db); owners && *owners > 0) {
    w.Header().Add("Set-Cookie", SetupCookie("", "Max-Age=0", CookieSecure(req)));
    return WriteProblem(w, 500, "owner_created",
                        "The owner account was created, but signing it in failed. Sign in with the new account to "
                        "continue the setup.");
  }
  // Reached when there is still no owner, and also when the count itself failed.
  WriteProblem(w, 400, "bad_request", "The account could not be created: " + err.Message());
}

void Server::HandleSetupNetwork(http::Request& req, http::ResponseWriter& w) const {
  setup::NetworkView view = deps_.setup->Network();
  if (!req.Host().empty()) {
    view.urls.insert(view.urls.begin(), (ViaHTTPS(req) ? "https://" : "http://") + req.Host() + "/");
  }
  WriteJSON(w, 200, boost::json::value_from(view));
}

void Server::HandleSetupRecoveryKit(http::Request& req, http::ResponseWriter& w) const {
  // The pair holds the key first and the id second, the reverse of the order in the JSON below.
  Result<std::pair<std::string, std::string>> kit = deps_.setup->IssueRecoveryKit(UserIdOf(req), ClientIP(req));
  if (!kit) return InternalError(w, "setup recovery kit", kit.error());
  WriteJSON(w, 201, boost::json::object{{"kit_id", kit->second}, {"recovery_key", kit->first}, {"issued_at", db::Now()}});
}

void Server::HandleSetupStep(http::Request& req, http::ResponseWriter& w) const {
  // Checked before the body is read, so a bad step number gets a 404 whatever was sent with it.
  const std::optional<int> step = WizardStep(req.PathValue("n"));
  if (!step) return WriteProblem(w, 404, "not_found", "No such step.");
  boost::json::value answer;
  // Any JSON value is accepted at this point and written out again as text for SaveStep, which can
  // still refuse it as invalid input.
  if (!DecodeJSON(w, req, answer)) return;
  Status saved = deps_.setup->SaveStep(*step, boost::json::serialize(answer));
  if (!saved) {
    if (saved.error().Is(setup::ErrInvalidInput) || saved.error().Is(setup::ErrUnknownStep)) {
      return WriteProblem(w, 400, "invalid_step", saved.error().Message());
    }
    // Logged here and not through InternalError so that the step number is recorded too.
    deps_.logger->Error("setup step", {{"step", *step}, {"err", saved.error()}});
    return WriteProblem(w, 500, "internal_error", "Something went wrong.");
  }
  w.WriteHeader(204);
}

void Server::HandleSetupReport(http::Request& req, http::ResponseWriter& w) const {
  Result<setup::FinalReport> report = deps_.setup->Report(req.StopToken());
  if (!report) return InternalError(w, "setup report", report.error());
  WriteJSON(w, 200, boost::json::value_from(*report));
}

void Server::HandleSetupComplete(http::Request& req, http::ResponseWriter& w) const {
  Status done = deps_.setup->Complete(UserIdOf(req), ClientIP(req));
  if (!done) {
    // Both errors mean that a required part is not done yet, so they share one answer.
    if (done.error().Is(setup::ErrStepsIncomplete) || done.error().Is(setup::ErrNoOwner)) {
      return WriteProblem(w, 400, "setup_incomplete", "Storage and the owner account must be set up before finishing.");
    }
    return InternalError(w, "setup complete", done.error());
  }
  w.WriteHeader(204);
}

void Server::HandleSetupReopen(http::Request& req, http::ResponseWriter& w) const {
  if (!deps_.setup->Reopen()) return WriteProblem(w, 500, "internal_error", "Something went wrong.");
  // Written only once the reopening has succeeded, so a failed attempt leaves no such entry.
  Audit(req, "setup.reopened", "server", "");
  w.WriteHeader(204);
}

}  // namespace tallowmere::httpapi
