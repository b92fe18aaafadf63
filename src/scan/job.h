// The periodic malware scan: streams the queued files to the daemon, a batch
// a run, and records each verdict on the file tree. A file the daemon flags
// is quarantined and the alert recipient is told.
//
//   scan::Job job{.scanner = scanner, .files = tree, .db = pool, .logger = logger,
//                 .notifier = &alerts, .max_bytes = config.security.scan_max_bytes,
//                 .product = config.branding.product_name};
//   auto summary = job.Run(stop);  // "12 clean, 1 infected (quarantined)"
//
// A file stays queued, behind the others, when the daemon could not judge it
// (gone or silent): "error" is final and would leave the file downloadable
// unscanned, so it is kept for a definite answer from the daemon and for
// content that cannot be read. A file the daemon refuses for its own stream
// limit is "skipped", like one over the server's limit.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "db/db.h"
#include "files/files.h"
#include "kernel/error.h"
#include "log/log.h"
#include "scan/scanner.h"

namespace tallowmere::scan {

inline constexpr int64_t kDefaultMaxBytes = 100 * 1024 * 1024;
inline constexpr int kDefaultBatch = 50;

// Mails the server's alert recipient; the alerts service.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Status Notify(std::stop_token stop, std::string_view subject, std::string_view body) = 0;
};

struct Job {
  Scanner scanner{};
  files::Service& files;
  db::Pool& db;
  log::Logger logger{};
  Notifier* notifier = nullptr;  // optional
  int64_t max_bytes = 0;         // below 1: kDefaultMaxBytes
  int batch = 0;                 // 0 or less: kDefaultBatch
  std::string product{};         // the product name in the alert subject

  // One batch; gives the run's one-line summary. Fails when the daemon
  // cannot be reached or stops answering, leaving the files not yet judged
  // queued and the last-run time as it was.
  Result<std::string> Run(std::stop_token stop) const;
};

}  // namespace tallowmere::scan
