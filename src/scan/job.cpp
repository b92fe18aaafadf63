/*
 * Works through a batch of queued files and records what the scanner says of each. Run lists the
 * files, pings the daemon and gives the items in turn to one BatchRun, whose tally becomes the
 * summary. ScanOne sorts the outcomes: what concerns the file is recorded and the run goes on,
 * while a failing daemon or a stop comes back as an error and ends it. The last-run time is
 * written only after a finished batch or an empty queue.
 */
#include "scan/job.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <vector>

#include "settings/settings.h"

namespace tallowmere::scan {
namespace {

// Remembers whether the content itself failed, which the scanner's error
// alone does not tell apart from a failing daemon.
class WatchedReader final : public Reader {
 public:
  explicit WatchedReader(Reader& in) : in_(in) {}
  Result<size_t> Read(std::span<char> buffer) override {
    auto n = in_.Read(buffer);
    if (!n) failed_ = true;
    return n;
  }
  bool failed() const { return failed_; }

 private:
  Reader& in_;
  bool failed_ = false;
};

struct Tally {
  int clean = 0;
  int infected = 0;
  int skipped = 0;
  int errors = 0;

  // The clean count is given even when it is 0, the others only above it: "0 clean, 3 skipped".
  std::string Summary() const {
    std::string out = fmt::format("{} clean", clean);
    if (infected > 0) out += fmt::format(", {} infected (quarantined)", infected);
    if (skipped > 0) out += fmt::format(", {} skipped", skipped);
    if (errors > 0) out += fmt::format(", {} error(s)", errors);
    return out;
  }
};

void SetLastRun(db::Pool& db) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  (void)settings::Set(db, kLastRunKey, db::FormatTime(db::Instant(now)));
}

// An answer from the daemon about this content, as opposed to a daemon that
// could not give one.
bool IsDefinite(const Error& error) { return error.Is(ErrScannerError) || error.Is(ErrUnexpectedReply); }

class BatchRun {
 public:
  BatchRun(const Job& job, std::stop_token stop) : job_(job), stop_(std::move(stop)) {}

  // An error ends the run: the daemon is gone or the run was stopped.
  Status ScanOne(const files::ScanItem& item) {
    const int64_t limit = job_.max_bytes < 1 ? kDefaultMaxBytes : job_.max_bytes;
    // A file of exactly the limit is still scanned. The size comes from the listing, so a larger
    // file is skipped without being opened.
    if (item.size > limit) {
      Skipped(item.node_id, item.blob_id, fmt::format("larger than the scan limit ({} bytes)", limit));
      return {};
    }
    auto opened = job_.files.OpenForScan(item.node_id);
    if (!opened) return Failed(item.node_id, item.blob_id, opened.error());
    WatchedReader content(*opened->content);
    auto verdict = job_.scanner.Scan(stop_, content);
    (void)opened->content->Close();
    if (verdict) {
      // Recorded under the blob that was opened, not the one listed: the file may have been
      // replaced in between, and the verdict holds only for the content read.
      Judged(item, opened->blob_id, *verdict);
      return {};
    }
    const Error& error = verdict.error();
    // IsDefinite must not match ErrStreamTooLarge, or the branch below would never run and such
    // files would end as "error".
    if (content.failed() || IsDefinite(error)) return Failed(item.node_id, opened->blob_id, error);
    if (error.Is(ErrStreamTooLarge)) {
      WarnDaemonLimit(limit);
      Skipped(item.node_id, opened->blob_id, "larger than the scanner's stream limit");
      return {};
    }
    // Asked before the postponement, so a stopped run does not move the file back in the queue.
    if (stop_.stop_requested()) return Fail(ErrCancelled);
    // The daemon failing on this file must not keep it first in the queue.
    (void)job_.files.PostponeScan(item.node_id);
    return Fail(error);
  }

  const Tally& tally() const { return tally_; }

 private:
  // Returns success although the file failed, so that the run goes on to the next one.
  Status Failed(const std::string& node_id, const std::string& blob_id, const Error& error) {
    (void)job_.files.RecordScan(node_id, blob_id, "error", error.Message());
    ++tally_.errors;
    return {};
  }

  void Skipped(const std::string& node_id, const std::string& blob_id, const std::string& reason) {
    (void)job_.files.RecordScan(node_id, blob_id, "skipped", reason);
    ++tally_.skipped;
  }

  void WarnDaemonLimit(int64_t limit) {
    // One run uses one BatchRun, so the warning appears once however many files hit the limit.
    if (warned_limit_) return;
    warned_limit_ = true;
    job_.logger.Warn("scanner stream limit is below the scan limit",
                     {{"scan_max_bytes", limit}});
  }

  void Judged(const files::ScanItem& item, const std::string& blob_id, const Verdict& verdict) {
    if (verdict.clean) {
      (void)job_.files.RecordScan(item.node_id, blob_id, "clean", "");
      ++tally_.clean;
      return;
    }
    (void)job_.files.RecordScan(item.node_id, blob_id, "infected", verdict.signature);
    ++tally_.infected;
    job_.logger.Warn("file quarantined",
                     {{"node", item.node_id}, {"name", item.name}, {"signature", verdict.signature}});
    // The verdict is already recorded here, so a missing notifier or a failed mail does not undo
    // the quarantine.
    if (!job_.notifier) return;
    (void)job_.notifier->Notify(
        stop_, fmt::format("[{}] File quarantined: {}", job_.product, item.name),
        fmt::format("The malware scanner flagged \"{}\" ({}).\n\nThe file has been quarantined: nobody can open or "
                    "download it. Review it under Administration \u2192 Security, where you can delete it or release "
                    "it if it is a false positive.\n",
                    item.name, verdict.signature));
  }

  // Borrowed from Run, which outlives the batch.
  const Job& job_;
  std::stop_token stop_;
  Tally tally_;
  bool warned_limit_ = false;
};

}  // namespace

Result<std::string> Job::Run(std::stop_token stop) const {
  if (!scanner.Configured()) return std::string("no scanner configured");
  const std::vector<files::ScanItem> pending = TRY(files.PendingScans(batch > 0 ? batch : kDefaultBatch));
  if (pending.empty()) {
    // An empty queue counts as a completed run, though the daemon was not asked.
    SetLastRun(db);
    return std::string("nothing pending");
  }
  // A daemon that is down fails the run here, before a file is opened or postponed.
  TRY(scanner.Ping(stop));
  BatchRun run(*this, stop);
  for (const auto& item : pending) {
    if (stop.stop_requested()) return Fail(ErrCancelled);
    TRY(run.ScanOne(item));
  }
  SetLastRun(db);
  return run.tally().Summary();
}

}  // namespace tallowmere::scan
