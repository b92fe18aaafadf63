/*
 * Builds the server's services, wires them together and turns them into a table of periodic jobs.
 * BuildServices runs first, because BuildAppServices and PeriodicJobs use the pointers it fills
 * in; BuildAppServices must precede PeriodicJobs for the update and directory jobs to join the
 * table. Services that refer to one another live on the heap, so a Services may be moved after
 * BuildServices. Later, some jobs and the republish thread refer to the Services object itself,
 * which must then stay in place and outlive them. After an update, ConfirmUpdate either accepts
 * the new binary or requests a rollback.
 */
#include "cmd/services.h"

#include <fmt/format.h>

#include <charconv>

#include "backup/backup.h"
#include "blobs/disk.h"
#include "cmd/commands.h"
#include "cmd/host.h"
#include "kernel/text.h"
#include "settings/settings.h"

namespace tallowmere::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::hours kStaleTempAge{48};
constexpr int kScrubBatch = 200;
constexpr int kEncryptBatch = 200;

// Turns a Status into the form jobs::Outcome wants, where an empty err means the job succeeded.
std::optional<Error> ErrorOf(const Status& status) {
  if (status) return std::nullopt;
  return status.error();
}

// Logs what start-up should not hide: no volume at all, or volumes that
// need attention. A failing check shows again at the first periodic run.
void CheckVolumes(blobs::Store& storage, const log::Logger& logger) {
  Result<std::vector<blobs::Volume>> volumes = storage.CheckHealth();
  // Start-up goes on when the check itself fails; the volume-health job makes the same call and
  // returns the error as its outcome.
  if (!volumes) return;
  if (volumes->empty()) {
    logger.Warn("no storage volume configured; uploads will fail until one is added",
                {{"hint", "tallowmere storage add -path DIR"}});
  }
  for (const blobs::Volume& volume : *volumes) {
    if (volume.health == "good") continue;
    logger.Warn("storage volume needs attention", {{"label", volume.label},
                                                   {"state", volume.state},
                                                   {"health", volume.health},
                                                   {"detail", volume.health_detail}});
  }
}

// Volumes in poor health are counted in the summary but do not fail the job; only a failed check
// does. With three volumes of which one is not "good", the summary reads "3 volume(s), 1 need
// attention".
jobs::Outcome VolumeHealth(blobs::Store& storage) {
  Result<std::vector<blobs::Volume>> volumes = storage.CheckHealth();
  if (!volumes) return {.summary = "", .err = volumes.error()};
  size_t attention = 0;
  // The comparison yields 0 or 1, so the sum is the number of volumes whose health is anything but
  // "good".
  for (const blobs::Volume& volume : *volumes) attention += volume.health != "good";
  return {.summary = fmt::format("{} volume(s), {} need attention", volumes->size(), attention), .err = {}};
}

// A failed link clean-up shows as 0 and leaves the job's result alone.
jobs::Outcome TempCleanup(blobs::Store& storage, uploads::Service& uploads, links::Service& links,
                          auth::Service& accounts) {
  // The clean-ups do not depend on each other's results: a failure in one leaves the others to
  // run, and only the upload sessions' error reaches the outcome. In that case the summary still
  // gives the stale file count, with 0 for the sessions.
  const int stale = storage.CleanTemp(kStaleTempAge);
  Result<int64_t> sessions = uploads.Expire();
  const int64_t link_sessions = links.ExpireSessions().value_or(0);
  (void)accounts.ExpireDeviceCodes();
  return {.summary = fmt::format("{} stale temp file(s), {} expired upload session(s), {} expired link session(s)",
                                 stale, sessions.value_or(0), link_sessions),
          .err = sessions ? std::nullopt : std::optional<Error>(sessions.error())};
}

jobs::Outcome TrashRetention(files::Service& files, int64_t days) {
  // The retention is passed as an age in hours, so 30 days becomes 720 hours. The count goes into
  // the summary even when the run ended in an error, so a partial purge is still reported.
  files::BatchRun run = files.PurgeTrash(std::chrono::hours(24 * days));
  return {.summary = fmt::format("{} item(s) purged after {} days", run.count, days), .err = ErrorOf(run.status)};
}

// Fails the job on damaged or missing blobs as well as on a scrub that could not finish. Wrong
// running totals are only logged, since they do not mean that content was lost.
jobs::Outcome IntegrityScrub(files::Service& files, const log::Logger& logger, std::stop_token stop) {
  files::ScrubReport report = files.Scrub(stop, kScrubBatch);
  std::optional<Error> err = ErrorOf(report.status);
  // The scrub's own error takes precedence; the counts become the error only when the scrub itself
  // succeeded. Two damaged blobs and one missing give "2 corrupt, 1 missing".
  if (!err && (!report.damaged.empty() || !report.missing.empty())) {
    err = Error::Msg(fmt::format("{} corrupt, {} missing", report.damaged.size(), report.missing.size()));
  }
  for (const blobs::Miscount& wrong : report.miscounted) {
    logger.Warn("running total mended", {{"total", wrong.what}, {"recorded", wrong.recorded}, {"counted", wrong.counted}});
  }
  return {.summary = fmt::format("{} blob(s) checked", report.checked), .err = std::move(err)};
}

// Encrypts blobs stored before encryption was switched on, one batch per run, and reports what
// remains for later runs. Unreadable blobs are logged one by one and counted in the summary, but
// do not set the job's error by themselves.
jobs::Outcome EncryptExisting(blobs::Store& storage, const log::Logger& logger, std::stop_token stop) {
  // With encryption off this is a normal, successful outcome, so the job can stay in the table
  // whatever the setting is.
  if (!storage.Encrypting()) return {.summary = "encryption off", .err = {}};
  blobs::Conversion run = storage.EncryptExisting(stop, kEncryptBatch);
  for (const blobs::Unreadable& blob : run.unreadable) {
    logger.Warn("blob file cannot be read; left unencrypted", {{"blob", blob.blob_id}, {"err", blob.error}});
  }
  std::string summary = fmt::format("{} file(s) encrypted, {} remaining", run.converted, run.remaining);
  // The third count appears only when there is something to report: "5 file(s) encrypted, 2
  // remaining" grows to "5 file(s) encrypted, 2 remaining, 1 unreadable".
  if (!run.unreadable.empty()) summary += fmt::format(", {} unreadable", run.unreadable.size());
  return {.summary = std::move(summary), .err = run.error};
}

jobs::Outcome MalwareScan(const scan::Job& job, std::stop_token stop) {
  Result<std::string> summary = job.Run(stop);
  if (!summary) return {.summary = "", .err = summary.error()};
  return {.summary = std::move(*summary), .err = {}};
}

// Files that arrived while no scanner was configured join the queue.
void QueueExistingFiles(Services& s, const log::Logger& logger) {
  // Without a scanner nothing is marked, so files do not pile up in a queue that no one works
  // through.
  if (!s.scanner.Configured()) return;
  if (Result<int64_t> queued = s.files->MarkPendingScan(); queued && *queued > 0) {
    logger.Info("malware scanner configured; queued existing files", {{"files", *queued}});
  }
}

jobs::Outcome VersionPrune(files::Service& files) {
  files::BatchRun run = files.PruneVersions();
  return {.summary = fmt::format("{} old version(s) removed", run.count), .err = ErrorOf(run.status)};
}

// The tools are found once; installing one later takes a restart.
std::unique_ptr<media::Service> BuildMedia(const config::Config& cfg, Services& s, keys::Ring& ring,
                                           const log::Logger& logger) {
  // The storage, the files service and the database pointer must already be set in s, because they
  // are dereferenced below. A tool that is not found costs features, not the start: the service is
  // built either way.
  media::Tools tools = media::FindTools(cfg.media.ffmpeg_path, cfg.media.ffprobe_path);
  tools.Soffice = media::FindSoffice(cfg.media.soffice_path);
  if (tools.Soffice.empty()) {
    logger.Info("LibreOffice not found: Word, Excel and PowerPoint files can be downloaded but not previewed");
  }
  // The paths are logged here because the tools are moved into the service further down and must
  // not be read after that.
  if (!tools.FFmpeg.empty()) {
    logger.Info("media tools", {{"ffmpeg", tools.FFmpeg}, {"ffprobe", tools.FFprobe}});
  } else {
    logger.Warn("ffmpeg not found: video posters, remuxing and audio conversion are disabled; direct play still works");
  }
  auto service = media::Service::New(*s.db, *s.storage, *s.files, std::move(tools), cfg.media.workers,
                                     cfg.media.streams);
  service->SetRing(&ring);
  service->SetLogger(logger);
  // Conversions a crash cut short left their work folders behind.
  service->RemoveStaleWorkFolders();
  // A photo deleted for good, or sealed later, leaves no plain copy behind.
  s.storage->SetDerivedCleanup([](const std::filesystem::path& root, std::string_view sha256) {
    media::RemoveThumbnails(root, sha256);
    media::RemovePreviews(root, sha256);
  });
  return service;
}

// The backup destination is the one chosen at run time through the setup
// service (its hook is set by BuildServices), else the configuration's; the
// backup job asks the checker too.
std::unique_ptr<health::Checker> BuildHealth(const config::Config& cfg, Services& s) {
  auto checker = std::make_unique<health::Checker>();
  checker->cfg = cfg;
  checker->db = s.db;
  checker->store = s.storage.get();
  // Read from the finished media service, so BuildMedia has to run before this. The mail hooks
  // below likewise need s.mail to exist; they refer to the mail service itself rather than to s,
  // so they stay valid when s is moved.
  checker->ffmpeg_path = s.media->tools().FFmpeg;
  checker->version = kVersion;
  checker->mail_configured = [&mail = *s.mail](std::stop_token) { return mail.Configured(); };
  checker->mail_failure = [&mail = *s.mail](std::stop_token) -> std::optional<health::MailFailure> {
    std::optional<mail::DeliveryFailure> failed = mail.LastFailure();
    if (!failed) return std::nullopt;
    return health::MailFailure{.at = failed->at, .reason = failed->error};
  };
  return checker;
}

// Runs one backup and reports how far it got. A run can carry both a result and an error, in which
// case the summary shows the copied blobs and the job still counts as failed.
jobs::Outcome Backup(db::Pool& db, blobs::Store& storage, const std::string& target, const backup::RunOptions& options,
                     std::stop_token stop) {
  // Marks the progress as finished on every way out, including the early return without a
  // destination and an exception, so that a reader of it does not see a backup that seems to go on
  // forever. A null progress is allowed and skipped.
  struct Finished {
    backup::Progress* progress;
    ~Finished() {
      if (progress) progress->Finish();
    }
  } finished{options.progress};
  // A missing destination is not an error: a server that has no backup set up would otherwise show
  // a failing job at each interval.
  if (target.empty()) return {.summary = "no backup destination configured", .err = {}};
  backup::RunOutcome run = backup::Run(stop, db, storage, target, options);
  if (!run.result) return {.summary = "", .err = std::move(run.err)};
  // Of 1200 blobs with 40 new ones, a run would report "40 of 1200 blobs copied to" and the
  // target.
  return {.summary = fmt::format("{} of {} blobs copied to {}", run.result->blobs_copied, run.result->blobs_total,
                                 run.result->target),
          .err = std::move(run.err)};
}

// Without a verification key the server runs on without updates.
std::unique_ptr<update::Service> BuildUpdates(const config::Config& cfg, const keys::Ring& ring,
                                              const log::Logger& logger) {
  Result<std::unique_ptr<update::Service>> service = updateService(cfg, ring.ID());
  if (!service) {
    logger.Info("update channel off", {{"reason", service.error().Message()}});
    return nullptr;
  }
  return std::move(*service);
}

// The last check is kept for the administrators; a failed check stores
// nothing.
jobs::Outcome UpdateCheck(const update::Service& updates, db::Pool& db, std::stop_token stop) {
  Result<update::CheckStatus> status = updates.Check(std::move(stop));
  if (!status) return {.summary = "", .err = status.error()};
  (void)settings::Set(db, "updates.last", update::StatusJSON(*status));
  // A check that worked but found nothing to install is a success; its reason becomes the summary.
  if (!status->eligible) return {.summary = status->reason, .err = {}};
  return {.summary = "update " + status->available + " available", .err = {}};
}

}  // namespace

Status BuildAppServices(Services& s, const config::Config& cfg, const keys::Ring& ring,
                        std::function<netcfg::Effective()> network_settings, const log::Logger& logger) {
  s.updates = BuildUpdates(cfg, ring, logger);
  s.identity = std::make_unique<identity::Identity>(TRY(identity::Identity::New(ring)));
  // The publisher keeps raw pointers to the identity and the database, so both must outlive it.
  // The identity is on the heap, so moving s does not break the pointer.
  s.directory = std::make_unique<identity::Publisher>(
      identity::Publisher{.id = s.identity.get(), .db = s.db, .base_url = cfg.apps.directory_url});
  logger.Info("cloud key for the phone and TV apps",
              {{"cloud_key", s.identity->CloudID()}, {"directory", s.directory->Enabled()}});
  s.exposure = exposure::Checker{.echo_url = cfg.network.ip_echo_url};
  // SyncDirectory calls this each time it runs, so it sees the settings in effect then. It is also
  // called from the republish thread and must tolerate that.
  s.network_settings = std::move(network_settings);
  return {};
}

// Gathers the addresses afresh for each call, from the machine's interfaces and the current
// network settings, and hands them to the publisher. Needs s.directory and s.network_settings,
// both set by BuildAppServices.
Result<std::string> SyncDirectory(const Services& s, std::stop_token stop, bool force) {
  const std::vector<std::string> addresses = identity::Addresses(identity::InterfaceAddrs(), s.network_settings());
  return s.directory->Sync(std::move(stop), addresses, force);
}

// Publishes once without holding up the caller; the result is dropped because the app-directory
// job tries again every 30 minutes.
void RepublishInBackground(Services& s) {
  if (!s.directory) return;
  // Destroying the jthread requests a stop and then waits for it, so a publisher that is slow to
  // notice the stop token delays shutdown. The thread uses s by reference throughout.
  s.republish = std::make_unique<std::jthread>([&s](std::stop_token stop) { (void)SyncDirectory(s, stop, false); });
}

// Returns a function that runs the health checks and keeps the failures that justify undoing an
// update. It holds a reference to the checker, which must outlive it.
FastHealthCheck PostUpdateCheck(const health::Checker& checker) {
  return [&checker] {
    std::vector<FailedCheck> failed;
    for (const health::Check& check : checker.Run({}, false, true).checks) {
      // Only outright failures of these three count. A failure elsewhere, or a lesser status here,
      // is left out of the list and so cannot lead ConfirmUpdate to request a rollback.
      const bool vital = check.id == "database" || check.id == "master_key" || check.id == "storage";
      if (vital && check.status == health::kFail) failed.push_back({check.id, check.detail});
    }
    return failed;
  };
}

void ConfirmUpdate(const config::Config& cfg, const FastHealthCheck& fast_check, const log::Logger& logger) {
  std::optional<std::string> version = update::JustUpdated(cfg.data_dir);
  // On an ordinary start there is no freshly applied update, and the health checks are not run at
  // all.
  if (!version) return;
  if (!fast_check) {
    logger.Warn("update applied; no health checker to confirm it", {{"version", *version}});
    return;
  }
  // All failures are logged before the decision, so the log shows the causes ahead of the rollback
  // request. An empty list means the update stands.
  const std::vector<FailedCheck> failed = fast_check();
  for (const FailedCheck& check : failed) {
    logger.Error("post-update check failed", {{"check", check.id}, {"detail", check.detail}});
  }
  if (failed.empty()) {
    logger.Info("update applied and healthy", {{"version", *version}});
    return;
  }
  if (Status requested = update::RequestRollback(cfg.data_dir, "post-update health check failed after " + *version);
      !requested) {
    logger.Error("rollback request not written", {{"err", requested.error()}});
    return;
  }
  logger.Warn("rollback requested; the update helper restores the previous binary");
}

// Lets an administrator into another account's files only under an active grant, answering with
// the node the grant covers. A failed lookup gives the same answer as no grant, so a database
// error denies access instead of opening it.
files::AdminAccess AdminAccessHook(auth::Service& accounts) {
  return [&accounts](std::string_view admin_id, std::string_view owner_id) -> std::optional<std::string> {
    Result<std::optional<auth::AccessGrant>> grant = accounts.ActiveGrant(admin_id, owner_id);
    if (!grant || !*grant) return std::nullopt;
    // A lost count must not take the granted access away.
    (void)accounts.RecordGrantUse((*grant)->id);
    return (*grant)->node_id;
  };
}

// The order matters: storage comes first, then files, then what is built on both. Where two
// services need each other, one is built first and gets the other through a setter or hook
// afterwards, as with files and uploads, or health and setup.
Services BuildServices(const config::Config& cfg, db::Pool& db, keys::Ring& ring, auth::Service& accounts,
                       const log::Logger& logger, blobs::Environment storage) {
  Services s;
  s.db = &db;
  s.storage = std::make_unique<blobs::Store>(db, blobs::CleanPath(cfg.data_dir), std::move(storage));
  // The ring is always there: blobs sealed while the switch was on must
  // stay readable after it goes off.
  const bool encrypt = settings::GetOr(db, "storage.encrypt", "off") == "on";
  s.storage->SetEncryption(&ring, encrypt);
  if (encrypt) logger.Info("encryption at rest is on for new files");
  // Runs after SetEncryption, so the store already has the key ring, and before any job could
  // start a new conversion.
  if (int recovered = s.storage->RecoverConversions(); recovered > 0) {
    logger.Warn("interrupted encryption undone; those files are plain again", {{"files", recovered}});
  }

  // Nothing is being received before the server listens: what a simple
  // upload left is a crash's leftover, taking the drive's reserve.
  if (int leftovers = s.storage->RemoveUploadTemps(); leftovers > 0) {
    logger.Info("unfinished uploads removed", {{"files", leftovers}});
  }

  s.files = std::make_unique<files::Service>(db, *s.storage);
  s.files->SetVersionPolicy({.keep = static_cast<int>(cfg.storage.versions_keep),
                             .age = cfg.VersionsRetention()});
  s.files->default_quota_bytes = cfg.storage.default_quota_bytes;
  s.files->SetLogger(logger);

  s.scanner = scan::Scanner{.addr = std::string(TrimAsciiSpace(cfg.security.clamav)),
                            .timeout = scan::kDefaultTimeout,
                            .dial = {}};
  // Set before uploads can arrive, so that new files follow the scanner setting from the start.
  // Older files are queued later, by PeriodicJobs.
  s.files->SetScanOnUpload(s.scanner.Configured());

  CheckVolumes(*s.storage, logger);
  // No backup runs before the job runner starts: an open row is a stopped one.
  if (int interrupted = backup::CloseInterrupted(db); interrupted > 0) {
    logger.Warn("interrupted backup runs closed as failed", {{"runs", interrupted}});
  }

  s.uploads = std::make_unique<uploads::Service>(db, *s.storage, *s.files, cfg.storage.max_upload_bytes);
  // Uploads are built on the files service, yet files must know the uploads' reservations; this
  // closes the circle once both exist.
  s.files->SetReservations(s.uploads.get());
  if (auto reopened = s.uploads->ReopenInterrupted(); reopened && *reopened > 0) {
    logger.Info("interrupted upload completions reopened", {{"sessions", *reopened}});
  }
  s.importer = std::make_unique<importer::Importer>(db, *s.files, *s.storage, logger);

  s.media = BuildMedia(cfg, s, ring, logger);
  s.links = std::make_unique<links::Service>(db, *s.files, ring, auth::Argon2FromConfig(cfg.security.argon2));
  // Days become hours here: a setting of 30 gives 720 hours.
  s.links->access_retention = std::chrono::hours(24) * cfg.security.link_access_retention_days;

  s.mail = std::make_unique<mail::Service>(db, &ring);
  // Needs the media, mail and storage services built above. Setup takes the checker's pointer
  // next, and only then can the checker be given its backup hook.
  s.health = BuildHealth(cfg, s);
  s.setup = std::make_unique<setup::Service>(setup::Deps{.db = db, .auth = &accounts, .ring = &ring,
                                                         .store = s.storage.get(), .health = s.health.get(),
                                                         .mail = s.mail.get(), .config = cfg});
  // Captures the setup service itself, not s, so the hook survives the return of s by value.
  s.health->backup_target = [&setup = *s.setup](std::stop_token) { return setup.BackupTarget(); };
  s.alerts = std::make_unique<alerts::Service>(db, s.mail.get(), *s.health, cfg.branding.product_name);

  s.suspender = std::make_unique<guard::AccountsSuspender>(accounts);
  // The guard needs both the suspender and the alerts, so it comes after them; the files service
  // gets its adapter last, when the guard behind it is complete.
  s.guard = guard::Guard::New(db, guard::DefaultThresholds(), s.suspender.get(), s.alerts.get(), logger,
                              cfg.branding.product_name);
  s.file_guard = std::make_unique<guard::FileTreeGuard>(*s.guard);
  s.files->SetGuard(s.file_guard.get());
  s.files->SetAdminAccess(AdminAccessHook(accounts));
  return s;
}

// Builds the job table; each entry gives a name, an interval, a second duration and the function
// to run. The functions refer to the services, to s or to accounts, so all of these must outlive
// the table and whatever runs it. Calling this also queues existing files for scanning.
std::vector<jobs::Job> PeriodicJobs(Services& s, const config::Config& cfg, auth::Service& accounts,
                                    const log::Logger& logger) {
  blobs::Store& storage = *s.storage;
  files::Service& files = *s.files;
  const int64_t trash_days = cfg.storage.trash_retention_days;
  std::vector<jobs::Job> table;
  table.push_back({"volume-health", 15min, 30s, [&storage](std::stop_token) { return VolumeHealth(storage); }});
  uploads::Service& uploads = *s.uploads;
  links::Service& links = *s.links;
  table.push_back({"temp-cleanup", 1h, 60s, [&storage, &uploads, &links, &accounts](std::stop_token) {
                     return TempCleanup(storage, uploads, links, accounts);
                   }});
  table.push_back({"trash-retention", 6h, 2min,
                   [&files, trash_days](std::stop_token) { return TrashRetention(files, trash_days); }});
  table.push_back({"integrity-scrub", 24h, 5min,
                   [&files, logger](std::stop_token stop) { return IntegrityScrub(files, logger, stop); }});
  db::Pool& db = *s.db;
  // An interval of 0 or less falls back to 24 hours. The backup options below get the corrected
  // value too, so the schedule and the backup work with the same interval.
  const std::chrono::hours backup_every(cfg.storage.backup_interval_hours > 0 ? cfg.storage.backup_interval_hours : 24);
  const health::Checker& checker = *s.health;
  // The progress pointer is read once, here, and copied into the job. s.backup_progress must
  // therefore be set before this call, or the backups run without reporting progress, and must not
  // be replaced afterwards.
  const backup::RunOptions backup_options{.choose = false,
                                          .rehash_days = cfg.storage.backup_rehash_days,
                                          .interval_hours = backup_every.count(),
                                          .progress = s.backup_progress.get()};
  // The destination is asked for at the start of each run, so a change made while the server is
  // running applies from the next backup.
  table.push_back({"backup", backup_every, 10min, [&db, &storage, &checker, backup_options](std::stop_token stop) {
                     return Backup(db, storage, checker.BackupDestination(stop), backup_options, stop);
                   }});
  table.push_back({"encrypt-existing", 10min, 2min,
                   [&storage, logger](std::stop_token stop) { return EncryptExisting(storage, logger, stop); }});
  table.push_back({"malware-scan", 1min, 90s,
                   [job = scan::Job{.scanner = s.scanner,
                                    .files = files,
                                    .db = *s.db,
                                    .logger = logger,
                                    .notifier = s.alerts.get(),
                                    .max_bytes = cfg.security.scan_max_bytes,
                                    .batch = 0,
                                    .product = cfg.branding.product_name}](std::stop_token stop) {
                     return MalwareScan(job, stop);
                   }});
  // Runs once per table, before the table is returned, so older files are already marked when the
  // scan job first runs.
  QueueExistingFiles(s, logger);
  table.push_back({"version-prune", 24h, 7min, [&files](std::stop_token) { return VersionPrune(files); }});
  alerts::Service& alerts = *s.alerts;
  table.push_back({"health-alerts", 1h, 3min, [&alerts](std::stop_token stop) { return alerts.Run(stop); }});
  // BuildUpdates leaves this null when the update channel is off, and then there is no update job.
  // The function goes through s on each run, so s must not be moved once the table exists.
  if (s.updates) {
    table.push_back({"update-check", cfg.UpdateCheckInterval(), 4min,
                     [&s](std::stop_token stop) { return UpdateCheck(*s.updates, *s.db, std::move(stop)); }});
  }
  if (s.directory) {
    table.push_back({"app-directory", 30min, 45s, [&s](std::stop_token stop) -> jobs::Outcome {
                       Result<std::string> summary = SyncDirectory(s, std::move(stop), false);
                       if (!summary) return {.summary = "", .err = summary.error()};
                       return {.summary = std::move(*summary), .err = {}};
                     }});
  }
  return table;
}

namespace {

// Reads a whole number of at least 1, with the unset value standing in for a null text. That value
// is returned unchecked.
Result<int64_t> WholeNumberSetting(std::string_view name, const char* text, int64_t unset) {
  if (text == nullptr) return unset;
  const std::string_view digits(text);
  int64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The whole text must be used up: "12" gives 12, while "12x" stops early and is refused. So are
  // "0", "-5", a leading space or plus sign, and a number too large for 64 bits.
  if (ec != std::errc{} || end != digits.data() + digits.size() || number < 1) {
    return Fail(Error::Msg(fmt::format("{}: \"{}\" is not a whole number of at least 1", name, digits)));
  }
  return number;
}

}  // namespace

// Without a setting the factor is 1, which leaves the pace as it is.
Result<int64_t> JobSpeedup(const char* text) { return WholeNumberSetting("TALLOWMERE_TEST_JOB_SPEEDUP", text, 1); }

// Unset, it uses the importer's own default, so the two cannot drift apart. A number read from
// text is at least 1, so the cast never meets a negative one from there.
Result<size_t> ImportBatchFiles(const char* text) {
  const int64_t files = TRY(WholeNumberSetting("TALLOWMERE_TEST_IMPORT_BATCH_FILES", text,
                                               static_cast<int64_t>(importer::Limits{}.batch_files)));
  return static_cast<size_t>(files);
}

}  // namespace tallowmere::cmd
