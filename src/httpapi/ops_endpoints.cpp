// The administrators' operations pages: the periodic jobs with their runs
// and an immediate run, the backup history, the signed updates and the
// alert recipient.
#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

#include "alerts/alerts.h"
#include "db/db.h"
#include "httpapi/json.h"
#include "httpapi/server.h"
#include "kernel/time_limit.h"
#include "jobs/jobs.h"
#include "mail/mail.h"
#include "settings/settings.h"
#include "update/update.h"

namespace tallowmere::httpapi {
namespace {

// Bounds the check alone; a client that leaves can end it sooner.
constexpr auto kUpdateCheckLimit = std::chrono::seconds(30);
// Check plus download; the client may leave meanwhile.
constexpr auto kUpdateDownloadLimit = std::chrono::minutes(15);
// HandleUpdatesCheck writes this setting and HandleUpdatesGet reads it back, so both must use the
// same key.
constexpr std::string_view kLastCheckKey = "updates.last";
constexpr std::string_view kNoUpdateService = "Updates are not configured for this build.";
// Nothing in the running server swaps its own executable.
constexpr std::string_view kApplyNext =
    "The update is verified and staged. Run `tallowmere update apply` as an administrator, then restart the "
    "service.";

// The body of PUT /api/v1/admin/alerts. An empty recipient is accepted and clears the stored one.
struct AlertsRequest {
  std::string recipient;
};
// Code that walks the description sees just the members listed here, so a new field has to be
// added to this list too.
BOOST_DESCRIBE_STRUCT(AlertsRequest, (), (recipient))

// Leaves out a member whose text is empty.
void PutText(boost::json::object& o, std::string_view key, std::string text) {
  if (!text.empty()) o[key] = std::move(text);
}

// boost::json::parse throws on malformed text, so this is for JSON the update functions have just
// written, not for client input.
boost::json::value Parsed(const std::string& json) { return boost::json::parse(json); }

// UTC. The floor to whole seconds keeps a fraction out of %S: 12:00:05.7 is written as 12:00:05Z.
std::string NowSeconds() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

}  // namespace

// Reads at most the 100 newest runs. COALESCE turns NULL into empty text; PutText then drops
// finished_at and detail, while result stays in the answer even when empty. Row positions follow
// the SELECT, so a changed column list needs changed indexes.
void Server::HandleAdminJobs(http::Request&, http::ResponseWriter& w) const {
  Result<std::vector<db::Row>> rows = deps_.db->QueryAll(
      "SELECT job, started_at, COALESCE(finished_at,''), COALESCE(result,''), COALESCE(detail,'') FROM job_runs "
      "ORDER BY started_at DESC LIMIT 100");
  if (!rows) return FileError(w, rows.error());
  boost::json::array runs;
  for (const db::Row& row : *rows) {
    boost::json::object run{{"job", row.Text(0)}, {"started_at", row.Text(1)}};
    PutText(run, "finished_at", row.Text(2));
    run["result"] = row.Text(3);
    PutText(run, "detail", row.Text(4));
    runs.push_back(std::move(run));
  }
  // The names come from the runner and not from the table, so a job that has never run is listed
  // as well.
  boost::json::array names;
  for (const std::string& name : deps_.jobs->Names()) names.push_back(boost::json::string(name));
  WriteJSON(w, 200, boost::json::object{{"runs", std::move(runs)}, {"jobs", std::move(names)}});
}

// Runs the job within the request and answers once it has ended, so the route has to stay off the
// loop.
void Server::HandleAdminJobRun(http::Request& req, http::ResponseWriter& w) const {
  const std::string name(req.PathValue("name"));
  // A client that leaves ends the run; the job closes what it began.
  const jobs::Outcome outcome = deps_.jobs->RunNow(req.StopToken(), name);
  // The unknown job is told by the error's identity, not its text: a job may fail with a message
  // that reads just like the runner's refusal and must still answer 500. A run skipped because the
  // job is busy carries no error and answers 200.
  if (outcome.err) {
    if (outcome.err->Is(jobs::ErrNoJob)) return WriteProblem(w, 404, "not_found", "No such job.");
    return WriteProblem(w, 500, "job_failed", fmt::format("{}: {}", outcome.summary, outcome.err->Message()));
  }
  WriteJSON(w, 200, boost::json::object{{"job", name}, {"summary", outcome.summary}, {"ran_at", NowSeconds()}});
}

// The 50 newest runs, with NULL handled as in the job list. The target inside a run is the one
// that run recorded; the outer target and interval are the present configuration, and the two can
// differ.
void Server::HandleAdminBackups(http::Request&, http::ResponseWriter& w) const {
  Result<std::vector<db::Row>> rows = deps_.db->QueryAll(
      "SELECT target, started_at, COALESCE(finished_at,''), COALESCE(result,''), blobs_copied, bytes_copied, "
      "blobs_total, COALESCE(detail,'') FROM backup_runs ORDER BY started_at DESC LIMIT 50");
  if (!rows) return FileError(w, rows.error());
  boost::json::array runs;
  for (const db::Row& row : *rows) {
    boost::json::object run{{"target", row.Text(0)}, {"started_at", row.Text(1)}};
    PutText(run, "finished_at", row.Text(2));
    run["result"] = row.Text(3);
    run["blobs_copied"] = row.Int(4);
    run["bytes_copied"] = row.Int(5);
    run["blobs_total"] = row.Int(6);
    PutText(run, "detail", row.Text(7));
    runs.push_back(std::move(run));
  }
  WriteJSON(w, 200,
            boost::json::object{{"runs", std::move(runs)},
                                {"target", deps_.config.storage.backup_target},
                                {"interval_hours", deps_.config.storage.backup_interval_hours}});
}

// Answers with or without an update service. Members without a value are left out, not sent as
// null: a last check that can't be read or a staged release that isn't there just shortens the
// view.
void Server::HandleUpdatesGet(http::Request&, http::ResponseWriter& w) const {
  boost::json::object view{
      {"enabled", deps_.updates != nullptr}, {"current", deps_.version}, {"platform", update::kPlatform}};
  if (!deps_.updates) {
    view["reason"] = "No update public key is configured for this build; updates are installed by hand.";
    return WriteJSON(w, 200, view);
  }
  if (Result<boost::json::value> last = settings::GetJSONValue(*deps_.db, kLastCheckKey)) {
    view["last_check"] = std::move(*last);
  }
  if (Result<update::Staged> pending = deps_.updates->Pending()) {
    view["pending"] = Parsed(update::StagedJSON(*pending));
  }
  // Read from the data directory, not from the update service.
  if (std::optional<std::string> reason = update::RollbackRequested(deps_.config.data_dir)) {
    view["rollback_requested"] = *reason;
  }
  WriteJSON(w, 200, view);
}

void Server::HandleUpdatesCheck(http::Request& req, http::ResponseWriter& w) const {
  if (!deps_.updates) return WriteProblem(w, 503, "unavailable", kNoUpdateService);
  // Ends at the time limit or when the client leaves, whichever comes first.
  TimeLimit limit(kUpdateCheckLimit, req.StopToken());
  Result<update::CheckStatus> status = deps_.updates->Check(limit.Token());
  if (!status) return WriteProblem(w, 502, "update_check_failed", status.error().Message());
  // The same text is stored and answered, so the page later shows exactly what this check
  // returned. A failed check returns before this and leaves the earlier result stored.
  const std::string json = update::StatusJSON(*status);
  (void)settings::Set(*deps_.db, kLastCheckKey, json);
  WriteJSON(w, 200, Parsed(json));
}

void Server::HandleUpdatesDownload(http::Request& req, http::ResponseWriter& w) const {
  if (!deps_.updates) return WriteProblem(w, 503, "unavailable", kNoUpdateService);
  // Takes no stop token, unlike the check, so a client that leaves doesn't break off the download.
  // The one limit covers both calls: a check of one minute leaves fourteen for the download.
  TimeLimit limit(kUpdateDownloadLimit);
  // Checks afresh instead of using the stored result, since Download needs the status itself.
  Result<update::CheckStatus> status = deps_.updates->Check(limit.Token());
  if (!status) return WriteProblem(w, 502, "update_check_failed", status.error().Message());
  if (!status->eligible) {
    return WriteProblem(w, 409, "update_not_eligible", "No update is available: " + status->reason);
  }
  Result<update::Staged> staged = deps_.updates->Download(limit.Token(), *status);
  if (!staged) return WriteProblem(w, 502, "update_download_failed", staged.error().Message());
  // Audited after staging has succeeded; the refusals above leave no entry.
  Audit(req, "update.staged", "server", "", {{"version", boost::json::value(staged->version)}, {"sha256", boost::json::value(staged->sha256)}});
  WriteJSON(w, 200, boost::json::object{{"pending", Parsed(update::StagedJSON(*staged))}, {"next", kApplyNext}});
}

void Server::HandleUpdatesDiscard(http::Request& req, http::ResponseWriter& w) const {
  if (deps_.updates) {
    Status discarded = deps_.updates->Discard();
    // Nothing staged counts as success, so a repeated DELETE also gets 204, and is audited again.
    // Without an update service the answer is 204 with no entry.
    if (!discarded && !discarded.error().Is(update::ErrNothingStaged)) {
      return WriteProblem(w, 500, "internal_error", "Something went wrong.");
    }
    Audit(req, "update.discarded", "server", "");
  }
  w.WriteHeader(204);
}

void Server::HandleAlertsGet(http::Request&, http::ResponseWriter& w) const {
  // The mail service may be absent. The alert service is not tested for null because its routes
  // are registered just when it exists.
  const bool mail_configured = deps_.mail && deps_.mail->Configured();
  WriteJSON(w, 200,
            boost::json::object{{"recipient", deps_.alerts->Recipient()},
                                {"enabled", deps_.alerts->Enabled()},
                                {"mail_configured", mail_configured}});
}

void Server::HandleAlertsPut(http::Request& req, http::ResponseWriter& w) const {
  AlertsRequest body;
  // On failure DecodeJSON has already written the answer, so nothing more may be sent.
  if (!DecodeJSON(w, req, body)) return;
  if (Status set = deps_.alerts->SetRecipient(body.recipient); !set) {
    return WriteProblem(w, 400, "invalid_alerts", set.error().Message());
  }
  // Records the text as the client sent it, while the view answered next shows the recipient as
  // the service now holds it.
  Audit(req, "alerts.recipient_set", "server", "", {{"recipient", boost::json::value(body.recipient)}});
  HandleAlertsGet(req, w);
}

void Server::HandleAlertsTest(http::Request& req, http::ResponseWriter& w) const {
  if (Status sent = deps_.alerts->SendTest(req.StopToken()); !sent) {
    // The prefix is cut for the page: "alerts: configure a mail server" becomes "configure a mail
    // server".
    return WriteProblem(w, 502, "alert_failed", WithoutPrefix(sent.error().Message(), "alerts: "));
  }
  WriteJSON(w, 200, boost::json::object{{"status", "sent"}, {"to", deps_.alerts->Recipient()}});
}

}  // namespace tallowmere::httpapi
