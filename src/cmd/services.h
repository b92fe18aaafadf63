// The server's service graph: every service built once, in dependency
// order, wired through the few hooks that let them call each other, and the
// periodic jobs that keep them tidy. A new service joins here in one place.
//
//   Services services = TRY(BuildServices(cfg, pool, ring, *accounts, logger));
//   for (jobs::Job& job : PeriodicJobs(services, cfg, *accounts, logger)) runner.Add(std::move(job));
#pragma once

#include <memory>
#include <vector>

#include "alerts/alerts.h"
#include "auth/service.h"
#include "blobs/blobs.h"
#include "config/config.h"
#include "db/db.h"
#include "files/files.h"
#include "guard/accounts.h"
#include "guard/files.h"
#include "guard/guard.h"
#include "health/health.h"
#include "importer/importer.h"
#include "jobs/jobs.h"
#include "keys/keys.h"
#include "links/links.h"
#include "log/log.h"
#include "mail/mail.h"
#include "media/media.h"
#include "scan/job.h"
#include "scan/scanner.h"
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
  std::unique_ptr<alerts::Service> alerts;
  std::unique_ptr<guard::AccountsSuspender> suspender;
  std::unique_ptr<guard::Guard> guard;
  std::unique_ptr<guard::FileTreeGuard> file_guard;
};

// Builds and wires the services and logs the state of the storage volumes.
// `db`, `ring`, `accounts` and the logger's writer must outlive the result.
Services BuildServices(const config::Config& cfg, db::Pool& db, keys::Ring& ring, auth::Service& accounts,
                       const log::Logger& logger);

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

}  // namespace tallowmere::cmd
