// Outgoing mail, the backup destination with an immediate backup, and the
// health report: the same handlers serve the wizard's owner and the
// administrators.
#include <boost/describe/class.hpp>
#include <boost/json/value_from.hpp>

#include "backup/backup.h"
#include "blobs/disk.h"
#include "db/db.h"
#include "health/health.h"
#include "httpapi/json.h"
#include "httpapi/server.h"
#include "jobs/jobs.h"
#include "kernel/text.h"
#include "mail/mail.h"
#include "setup/setup.h"

namespace tallowmere::httpapi {

namespace {

// A type of its own carries the description for the JSON decoder. The list of bases is left empty
// and the inherited fields are named directly, so the request is one flat object; a new field of
// mail::Settings must be added here before a client can send it.
struct MailRequest : mail::Settings {};
BOOST_DESCRIBE_STRUCT(MailRequest, (), (host, port, username, from, password, has_password, allow_insecure))

struct TestMailRequest {
  std::string to;
};
BOOST_DESCRIBE_STRUCT(TestMailRequest, (), (to))

struct BackupTargetRequest {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(BackupTargetRequest, (), (path))

std::string MailRefusal(const Error& err) { return WithoutPrefix(err.Message(), "mail: "); }

// The stored password is left out on purpose: the client learns from has_password whether there is
// one. allow_insecure appears only when it is true, so a reader must take its absence as false.
boost::json::object MailView(const mail::Settings& stored) {
  boost::json::object view{{"host", stored.host},
                           {"port", stored.port},
                           {"username", stored.username},
                           {"from", stored.from},
                           {"has_password", stored.has_password}};
  if (stored.allow_insecure) view["allow_insecure"] = true;
  return view;
}

void MailUnavailable(http::ResponseWriter& w) {
  WriteProblem(w, 503, "unavailable", "Mail is not available on this server.");
}

}  // namespace

void Server::HandleMailGet(http::Request&, http::ResponseWriter& w) const {
  if (!deps_.mail) return MailUnavailable(w);
  Result<mail::Settings> stored = deps_.mail->Get();
  if (!stored) return InternalError(w, "mail get", stored.error());
  WriteJSON(w, 200, boost::json::object{{"mail", MailView(*stored)}, {"configured", deps_.mail->Configured()}});
}

void Server::HandleMailPut(http::Request& req, http::ResponseWriter& w) const {
  if (!deps_.mail) return MailUnavailable(w);
  MailRequest body;
  if (!DecodeJSON(w, req, body)) return;
  // Host and port are copied first because Set takes the body by move, and the audit entry below
  // still needs them.
  const std::string host = body.host;
  const int64_t port = body.port;
  if (Status set = deps_.mail->Set(std::move(body)); !set) {
    return WriteProblem(w, 400, "invalid_mail", MailRefusal(set.error()));
  }
  // The entry is written only after the settings were accepted, and it names host and port but
  // never the password. The answer then comes from HandleMailGet, so the client sees what was
  // stored and not an echo of its request.
  Audit(req, "mail.configured", "server", "", {{"host", boost::json::value(host)}, {"port", boost::json::value(port)}});
  HandleMailGet(req, w);
}

// Without a mail service there is nothing to clear, so the request still succeeds with 204, unlike
// the other mail handlers, which answer 503.
void Server::HandleMailDelete(http::Request& req, http::ResponseWriter& w) const {
  if (deps_.mail) {
    if (Status cleared = deps_.mail->Clear(); !cleared) {
      return WriteProblem(w, 500, "internal_error", "Something went wrong.");
    }
    Audit(req, "mail.cleared", "server", "");
  }
  w.WriteHeader(204);
}

void Server::HandleMailTest(http::Request& req, http::ResponseWriter& w) const {
  if (!deps_.mail) return MailUnavailable(w);
  TestMailRequest body;
  if (!DecodeJSON(w, req, body)) return;
  const std::string& product = deps_.config.branding.product_name;
  // The message goes out within the request, and the stop token lets the sending end with it. The
  // client thus learns the real outcome instead of a mere promise to send.
  Status sent = deps_.mail->Send({std::string(TrimAsciiSpace(body.to))}, product + ": test message",
                                 "This is a test message from your " + product +
                                     " server.\n\nIf you received it, alerts and invitations will work.\n",
                                 req.StopToken());
  if (!sent) {
    // Missing settings are the caller's to mend and answer 400. Other failures answer 502 with the
    // mail error's own text, less its "mail: " prefix, so that the administrator can correct the
    // settings.
    if (sent.error().Is(mail::ErrNotConfigured)) {
      return WriteProblem(w, 400, "mail_not_configured", "Save the mail server settings first.");
    }
    return WriteProblem(w, 502, "mail_failed", MailRefusal(sent.error()));
  }
  Audit(req, "mail.test_sent", "server", "", {{"to", boost::json::value(body.to)}});
  WriteJSON(w, 200, boost::json::object{{"status", "sent"}});
}

void Server::HandleBackupGet(http::Request&, http::ResponseWriter& w) const {
  boost::json::object view{{"target", deps_.setup->BackupTarget()},
                           {"from_config", deps_.setup->BackupTargetFromConfig()},
                           {"interval_hours", deps_.config.storage.backup_interval_hours},
                           {"candidates", boost::json::value_from(deps_.setup->BackupCandidates())}};
  // The runner knows at once that a run goes on; its figures follow once
  // it got going.
  if (deps_.jobs && deps_.jobs->Running("backup")) {
    backup::ProgressView running = deps_.backup_progress ? deps_.backup_progress->View() : backup::ProgressView{};
    // Between the launch and the first figures the view would say that nothing runs. This
    // replacement keeps the answer in step with the job runner, and it also serves a server
    // without a progress tracker.
    if (!running.running) running = {.running = true, .target = deps_.setup->BackupTarget(), .phase = "database"};
    view["running"] = boost::json::value_from(running);
  }
  // Unfinished runs have no finished_at and are passed over; of the others the highest id is the
  // latest. If the query gives no row, last_run is simply missing and the rest of the view is
  // still answered.
  if (Result<db::Row> last = deps_.db->QueryRow(
          "SELECT result, COALESCE(detail,''), finished_at FROM backup_runs WHERE finished_at IS NOT NULL "
          "ORDER BY id DESC LIMIT 1")) {
    view["last_run"] = boost::json::object{{"result", last->Text(0)}, {"detail", last->Text(1)},
                                           {"finished_at", last->Text(2)}};
  }
  WriteJSON(w, 200, view);
}

void Server::HandleBackupPut(http::Request& req, http::ResponseWriter& w) const {
  BackupTargetRequest body;
  if (!DecodeJSON(w, req, body)) return;
  // Success can carry a warning: the destination is then set, and the text is passed on for the
  // user to judge. Only invalid input shows its message to the client; other errors become a plain
  // internal error.
  Result<std::string> warning = deps_.setup->SetBackupTarget(body.path);
  if (!warning) {
    if (warning.error().Is(setup::ErrInvalidInput)) {
      return WriteProblem(w, 400, "invalid_backup_target",
                          WithoutPrefix(warning.error().Message(), "setup: invalid input: "));
    }
    return InternalError(w, "backup target", warning.error());
  }
  WriteJSON(w, 200, boost::json::object{{"target", deps_.setup->BackupTarget()}, {"warning", *warning}});
}

void Server::HandleBackupDelete(http::Request&, http::ResponseWriter& w) const {
  // A destination from the configuration file cannot be cleared here, so this is checked before
  // the stored one is touched.
  if (deps_.setup->BackupTargetFromConfig()) {
    return WriteProblem(w, 400, "invalid_backup_target", "The backup destination is fixed in the configuration file.");
  }
  if (!deps_.setup->ClearBackupTarget()) return WriteProblem(w, 500, "internal_error", "Something went wrong.");
  w.WriteHeader(204);
}

void Server::HandleBackupRun(http::Request&, http::ResponseWriter& w) const {
  if (!deps_.jobs) return WriteProblem(w, 503, "unavailable", "The job runner is not active on this server.");
  // The destination is checked before the launch, so that a missing one is answered at once with
  // 400 instead of failing later in the background, where this request could no longer report it.
  if (deps_.setup->BackupTarget().empty()) {
    return WriteProblem(w, 400, "invalid_backup_target", "Choose a backup destination first.");
  }
  // A first backup of a large library takes hours: it goes on in the
  // background, with its progress in GET .../backup, until it ends.
  Result<bool> started = deps_.jobs->Launch("backup");
  // Launch has three outcomes: an error answers 502, false means that the job was busy and answers
  // 200 with the skipped summary, and true answers 202, since the backup has only begun.
  if (!started) return WriteProblem(w, 502, "backup_failed", started.error().Message());
  if (!*started) return WriteJSON(w, 200, boost::json::object{{"status", "ok"}, {"summary", jobs::kSkippedBusy}});
  WriteJSON(w, 202, boost::json::object{{"status", "started"}});
}

void Server::HandleAdminHealth(http::Request& req, http::ResponseWriter& w) const {
  if (!deps_.health) return WriteProblem(w, 503, "unavailable", "Health checks are not available on this server.");
  // Only the exact value "1" asks for the fast run; "true" or an absent parameter gives the full
  // one.
  const bool fast = req.Query("fast") == "1";
  WriteJSON(w, 200, boost::json::value_from(deps_.health->Run(req.StopToken(), false, fast)));
}

}  // namespace tallowmere::httpapi
