// The administrators' security page: encryption at rest and its switch, the
// malware scanner's state with an immediate scan, and the quarantine.
#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include <chrono>
#include <stop_token>
#include <string>

#include "auth/records.h"
#include "blobs/blobs.h"
#include "files/files.h"
#include "http/blocking.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/json.h"
#include "httpapi/server.h"
#include "kernel/time_limit.h"
#include "jobs/jobs.h"
#include "kernel/text.h"
#include "scan/scanner.h"
#include "settings/settings.h"

namespace tallowmere::httpapi {
namespace {

constexpr auto kVersionProbeLimit = std::chrono::seconds(5);
constexpr auto kScanNowLimit = std::chrono::minutes(10);
// Must equal the name the job was added to the runner under, since RunNow finds it by this string.
constexpr char kScanJob[] = "malware-scan";
constexpr char kEncryptSetting[] = "storage.encrypt";

struct EncryptionRequest {
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(EncryptionRequest, (), (enabled))

bool ScannerConfigured(const scan::Scanner* scanner) { return scanner && scanner->Configured(); }

std::string EncryptionNote(bool enabled) {
  if (enabled) {
    return "New files are encrypted from now on. Existing files are converted in the background by the "
           "encrypt-existing job; progress shows here.";
  }
  return "New files are stored unencrypted from now on. Files already encrypted stay encrypted.";
}

}  // namespace

// The device sign-in routes are always registered, the administrators' routes only with a file
// service. The first registration that fails ends the method with its error.
Status Server::SecurityRoutes() {
  TRY(mux_.Handle("POST /api/v1/auth/device/start", http::Blocking(RateLimited(Bind(&Server::HandleDeviceStart)))));
  TRY(mux_.Handle("POST /api/v1/auth/device/poll", PublicLimited(Bind(&Server::HandleDevicePoll))));
  // The rate limit stands outside the session check, so requests with a bad session spend the
  // budget too.
  TRY(mux_.Handle("GET /api/v1/me/devices/pending", RateLimited(Authenticated(Bind(&Server::HandleDeviceLookup)))));
  TRY(mux_.Handle("POST /api/v1/me/devices/approve",
                  http::Blocking(RateLimited(Authenticated(Bind(&Server::HandleDeviceApprove))))));
  TRY(mux_.Handle("POST /api/v1/me/devices/deny",
                  http::Blocking(RateLimited(Authenticated(Bind(&Server::HandleDeviceDeny))))));
  // The handlers below use deps_.files without a check; this return keeps them from being reached
  // with a null one.
  if (!deps_.files) return {};
  // The page asks the daemon and the scan waits for it: off the loop.
  auto admin = [this](Endpoint endpoint) { return http::Blocking(Authenticated(RequireAdmin(Bind(endpoint)))); };
  // Without a session these routes answer 401, for a user who is no administrator 403, both before
  // the handler runs. The handlers may therefore dereference PrincipalOf.
  TRY(mux_.Handle("GET /api/v1/admin/security", admin(&Server::HandleSecurityGet)));
  TRY(mux_.Handle("PUT /api/v1/admin/security/encryption", admin(&Server::HandleEncryptionPut)));
  TRY(mux_.Handle("POST /api/v1/admin/security/scan/run", admin(&Server::HandleScanRun)));
  TRY(mux_.Handle("GET /api/v1/admin/security/quarantine", admin(&Server::HandleQuarantineList)));
  TRY(mux_.Handle("POST /api/v1/admin/security/quarantine/{id}/release", admin(&Server::HandleQuarantineRelease)));
  TRY(mux_.Handle("DELETE /api/v1/admin/security/quarantine/{id}", admin(&Server::HandleQuarantineDelete)));
  return {};
}

// A part that fails is left out or replaced by an error text, so the page still gets its 200 and
// the parts that worked.
void Server::HandleSecurityGet(http::Request& req, http::ResponseWriter& w) const {
  boost::json::object answer;
  if (Result<blobs::EncryptionStats> stats = deps_.files->Store().Stats()) {
    answer["encryption"] = boost::json::value_from(*stats);
  }
  boost::json::object scanning;
  const bool configured = ScannerConfigured(deps_.scanner);
  scanning["configured"] = configured;
  scanning["address"] = configured ? std::string(TrimAsciiSpace(deps_.scanner->addr)) : "";
  if (configured) {
    // A copy, because the deadline is for this probe alone: set on the shared scanner it would
    // also reach scans and other requests that use it.
    scan::Scanner probe = *deps_.scanner;
    probe.deadline = std::chrono::steady_clock::now() + kVersionProbeLimit;
    Result<std::string> version = probe.Version(req.StopToken());
    // Exactly one of version and error goes with reachable. Without a scanner all three are
    // missing, which tells that case from a daemon that is down.
    scanning["reachable"] = version.has_value();
    if (version) {
      scanning["version"] = *version;
    } else {
      scanning["error"] = version.error().Message();
    }
  }
  if (Result<files::ScanSummary> summary = deps_.files->ScanStats()) {
    scanning["files"] = boost::json::value_from(*summary);
  }
  scanning["last_run"] = scan::LastRun(*deps_.db);
  answer["scanning"] = std::move(scanning);
  WriteJSON(w, 200, answer);
}

// The checks come before any change, and the setting, the store and the audit row follow in that
// order, so a refusal or a failed write switches nothing and records nothing.
void Server::HandleEncryptionPut(http::Request& req, http::ResponseWriter& w) const {
  EncryptionRequest body;
  if (!DecodeJSON(w, req, body)) return;
  if (!PrincipalOf(req)->user.is_owner) {
    return WriteProblem(w, 403, "forbidden", "Only the owner can change encryption at rest.");
  }
  // Only switching on needs the ring. Switching off works without one, and SetEncryption then gets
  // a null ring.
  if (body.enabled && !deps_.ring) return WriteProblem(w, 503, "unavailable", "No key ring is loaded.");
  // Written before the store is switched: the other way round, a failed write would leave the
  // store in a mode that is not stored.
  if (Status stored = settings::Set(*deps_.db, kEncryptSetting, body.enabled ? "on" : "off"); !stored) {
    return InternalError(w, "encryption setting", stored.error());
  }
  blobs::Store& store = deps_.files->Store();
  store.SetEncryption(deps_.ring, body.enabled);
  Audit(req, "security.encryption_changed", "server", "", {{"enabled", body.enabled}});
  // The switch is done by now, so failing statistics do not fail the request; the answer then has
  // the store's mode and default counts.
  const blobs::EncryptionStats stats = store.Stats().value_or(blobs::EncryptionStats{.enabled = store.Encrypting()});
  WriteJSON(w, 200,
            boost::json::object{{"encryption", boost::json::value_from(stats)}, {"note", EncryptionNote(body.enabled)}});
}

void Server::HandleScanRun(http::Request&, http::ResponseWriter& w) const {
  if (!ScannerConfigured(deps_.scanner)) {
    return WriteProblem(w, 400, "scanner_not_configured", "Configure security.clamav in the configuration file first.");
  }
  if (!deps_.jobs) return WriteProblem(w, 503, "unavailable", "The job runner is not active.");
  // Marking comes first so that the run finds the files. When it fails, queued reads 0 and the
  // scan runs all the same.
  const int64_t queued = deps_.files->MarkPendingScan().value_or(0);
  // The scan goes on when the client leaves; only its own limit ends it.
  TimeLimit limit(kScanNowLimit);
  const jobs::Outcome outcome = deps_.jobs->RunNow(limit.Token(), kScanJob);
  if (outcome.err) return WriteProblem(w, 502, "scan_failed", outcome.err->Message());
  WriteJSON(w, 200, boost::json::object{{"queued", queued}, {"summary", outcome.summary}});
}

void Server::HandleQuarantineList(http::Request&, http::ResponseWriter& w) const {
  Result<std::vector<files::ScanItem>> items = deps_.files->Quarantined();
  if (!items) return FileError(w, items.error());
  WriteJSON(w, 200, boost::json::object{{"items", boost::json::value_from(*items)}});
}

// The service writes the audit row itself, hence the client's address and user agent; a file not
// in quarantine ends in FileError, as 404.
void Server::HandleQuarantineRelease(http::Request& req, http::ResponseWriter& w) const {
  const auth::Client client = ClientOf(req);
  Status released =
      deps_.files->ReleaseQuarantine(PrincipalOf(req)->user.id, req.PathValue("id"), client.ip, client.user_agent);
  if (!released) return FileError(w, released.error());
  w.WriteHeader(204);
}

// Takes only files still in quarantine: one that was released answers 404 and is kept.
void Server::HandleQuarantineDelete(http::Request& req, http::ResponseWriter& w) const {
  const auth::Client client = ClientOf(req);
  Status deleted =
      deps_.files->AdminDeleteQuarantined(PrincipalOf(req)->user.id, req.PathValue("id"), client.ip, client.user_agent);
  if (!deleted) return FileError(w, deleted.error());
  w.WriteHeader(204);
}

}  // namespace tallowmere::httpapi
