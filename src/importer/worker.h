// One run of one import: a prepass that counts the entries, settles the
// export kind and collects sidecars, and a main pass that stores the
// entries from the saved cursor on. Only the importer service uses it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "importer/archive.h"
#include "importer/importer.h"
#include "importer/meta.h"

namespace tallowmere::importer {

struct WorkerDeps {
  db::Pool& db;
  files::Service& files;
  blobs::Store& store;
  const log::Logger& logger;
  const std::function<db::Instant()>& now;
  const Limits& limits;
  std::function<bool()> cancelled;
};

// One archive of the import. One that cannot be opened or read to its end
// is set aside with the reason; the others go on.
struct source_archive {
  std::string name{};                 // the archive node's, for messages
  std::unique_ptr<archive> reader{};  // none when it could not be opened
  std::optional<Error> broken{};      // named after the archive
};

// What a run has counted, as the import's row keeps it.
struct tally {
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t duplicates = 0;
  int64_t skipped = 0;
  int64_t failed = 0;
  int64_t dated = 0;
};

// An entry received but not committed: a file, or a duplicate to record.
struct staged_entry {
  int64_t archive = 0;  // the cursor before it
  int64_t index = 0;
  tally before{};       // the counts before it
  std::string path{};   // as `current` shows it
  std::optional<blobs::Pending> file{};
  std::string folder_id{};
  std::string name{};
  files::Meta meta{};
  std::string existing_id{};  // of a duplicate's copy
};

class worker {
 public:
  worker(WorkerDeps s, Import& im, authz::Subject subj, files::Node target, std::vector<source_archive> archives);

  Status prepass(std::stop_token stop);
  Status mainPass(std::stop_token stop);

 private:
  Status collectSidecars(std::stop_token stop);
  // Walks one archive; its own reading error sets it aside and ends the
  // walk without an error, one of `visit` is returned.
  Status walk(source_archive& a, int64_t from, const EntryVisitor& visit);
  // ErrUnreadableArchive naming every archive set aside; none when none was.
  Status setAside() const;
  // A stop while the content is received leaves the entry to the next run.
  Status entry(const importer::entry& e, std::stop_token stop);
  Result<std::string> folder(std::span<const std::string> parts);
  // Commits what is staged with the cursor and counts once a batch is full
  // or due, or with `force`.
  Status save(bool force);
  Status commitStaged(db::Instant now);
  Status saveProgress(db::Querier& q, db::Instant now);
  // The error that ends the batch at `at`: what came before it commits.
  void endBatchAt(size_t at, const tally& committed);
  // Aborts what is staged, leaving it to the next run.
  void dropStaged();
  void clearStaged();
  // A content already staged must be committed before the duplicate test.
  Status stage(staged_entry st, const std::string& sha256);
  Status targetOutsideTrash();
  // Counts a failed entry, unless its error ends the run.
  Status soft(Status status);
  static bool endsRun(const Error& err);
  void noteFailure(const Error& err);
  tally counted() const;
  void setCounted(const tally& t);
  Status neverFits(int64_t size);
  // The visible file already holding that content, if any.
  std::optional<std::string> duplicate(const std::string& folder_id, const std::string& name,
                                       const std::string& sha256);
  files::Meta metaFor(const importer::entry& e, std::string_view name, std::span<const std::string> parts);

  WorkerDeps s_;
  Import& im_;
  authz::Subject subj_;
  files::Node target_;
  std::vector<source_archive> archives_;
  std::string source_;
  std::unordered_map<std::string, std::string> folders_;
  size_t folder_bytes_ = 0;
  std::unordered_map<std::string, SidecarMap> sidecars_;
  std::set<std::string, std::less<>> sidecarFiles_;
  AppleDates apple_;
  db::Instant lastSave_{};
  std::vector<staged_entry> staged_;
  std::set<std::string, std::less<>> stagedContent_;
  int64_t stagedBytes_ = 0;
  blobs::SyncGroup synced_{};
};

}  // namespace tallowmere::importer
