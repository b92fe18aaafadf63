// The server's service graph: every service built once, in dependency
// order, wired through the few hooks that let them call each other, and the
// periodic jobs that keep them tidy. A new service joins here in one place.
//
//   Services services = TRY(BuildServices(cfg, pool, ring, *accounts, logger));
//   for (jobs::Job& job : PeriodicJobs(services, cfg, *accounts, logger)) runner.Add(std::move(job));
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "alerts/alerts.h"
#include "backup/backup.h"
#include "auth/service.h"
#include "blobs/blobs.h"
#include "config/config.h"
#include "db/db.h"
#include "exposure/exposure.h"
#include "files/files.h"
#include "guard/accounts.h"
#include "guard/files.h"
#include "guard/guard.h"
#include "health/health.h"
#include "identity/directory.h"
#include "identity/identity.h"
#include "importer/importer.h"
#include "jobs/jobs.h"
#include "keys/keys.h"
#include "links/links.h"
#include "log/log.h"
#include "mail/mail.h"
#include "media/media.h"
#include "netcfg/netcfg.h"
#include "scan/job.h"
#include "scan/scanner.h"
#include "setup/setup.h"
#include "update/update.h"
#include "uploads/uploads.h"

namespace tallowmere::cmd {

// Members in the order they are built; each may use those above it, and
// they are destroyed in reverse.
struct Services {
  db::Pool* db = nullptr;
  std::unique_ptr<blobs::Store> storage;
  std::unique_ptr<files::Service> files;
  scan::Scanner scanner;
  std::unique_ptr<uploads::Service> uploads;
  std::unique_ptr<importer::Importer> importer;  // started by serve after the job runner
  std::unique_ptr<media::Service> media;
  std::unique_ptr<links::Service> links;
  std::unique_ptr<mail::Service> mail;
  std::unique_ptr<health::Checker> health;
  std::unique_ptr<setup::Service> setup;
  std::unique_ptr<alerts::Service> alerts;
  // The backup job's run as it goes, for the Backups page.
  std::unique_ptr<backup::Progress> backup_progress = std::make_unique<backup::Progress>();
  std::unique_ptr<guard::AccountsSuspender> suspender;
  std::unique_ptr<guard::Guard> guard;
  std::unique_ptr<guard::FileTreeGuard> file_guard;
  std::unique_ptr<update::Service> updates;  // null while the update channel is off
  std::unique_ptr<identity::Identity> identity;
  std::unique_ptr<identity::Publisher> directory;
  exposure::Checker exposure;
  // The effective network settings now, for the app addresses.
  std::function<netcfg::Effective()> network_settings;
  // Republishes the app addresses in the background after a network change.
  std::unique_ptr<std::jthread> republish;
};

// Builds and wires the services and logs the state of the storage volumes.
// `db`, `ring`, `accounts` and the logger's writer must outlive the result;
// `storage` gives the blob store its clock and drive figures (tests).
Services BuildServices(const config::Config& cfg, db::Pool& db, keys::Ring& ring, auth::Service& accounts,
                       const log::Logger& logger, blobs::Environment storage = {});

// Adds the update service, the server identity with its directory
// publisher and the exposure checker; fails when no identity can be derived.
Status BuildAppServices(Services& services, const config::Config& cfg, const keys::Ring& ring,
                        std::function<netcfg::Effective()> network_settings, const log::Logger& logger);

// The app addresses of the current network settings, published when due
// (always when forced). The summary is the job's.
Result<std::string> SyncDirectory(const Services& services, std::stop_token stop, bool force);
// Starts a republication of its own after a network change; a previous one
// still running is stopped first.
void RepublishInBackground(Services& services);

// A check of the fast health run that failed: its id and detail.
struct FailedCheck {
  std::string id;
  std::string detail;
};
// The fast health run, limited to "database", "master_key" and "storage".
using FastHealthCheck = std::function<std::vector<FailedCheck>()>;
FastHealthCheck PostUpdateCheck(const health::Checker& checker);
// After a fresh update, runs the fast check and asks for a rollback when
// it fails. Without a check the update is only logged.
void ConfirmUpdate(const config::Config& cfg, const FastHealthCheck& fast_check, const log::Logger& logger);

// The files service's administrator-access hook: the newest active grant of
// the administrator on the owner's files, whose use is counted.
files::AdminAccess AdminAccessHook(auth::Service& accounts);

// The periodic maintenance, in the order the runner is given it.
// With a scanner configured, files not yet queued for it are queued here.
std::vector<jobs::Job> PeriodicJobs(Services& services, const config::Config& cfg, auth::Service& accounts,
                                    const log::Logger& logger);

// How many times sooner the maintenance jobs run, from the text of the
// environment setting TALLOWMERE_TEST_JOB_SPEEDUP (null when unset: 1), so
// that a test of the real server sees their timetable in seconds.
Result<int64_t> JobSpeedup(const char* text);

// How many files an import commits together, from the text of the
// environment setting TALLOWMERE_TEST_IMPORT_BATCH_FILES (null when unset:
// the product's), so that a test of the real server crosses several batches
// with few files.
Result<size_t> ImportBatchFiles(const char* text);

}  // namespace tallowmere::cmd
