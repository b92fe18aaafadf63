// Import jobs: archives a user already stored, brought into one of their
// folders by a single background worker, one import at a time, continuing
// from a saved cursor after a pause, a failure that was resumed or a
// restart.
//
//   importer::Importer imports(pool, files, store, logger);
//   imports.Start();                   // after the job runner
//   auto im = TRY(imports.Create({.ArchiveIDs = {zip_id}, .TargetID = folder_id, .Subject = subject}));
//   imports.Stop();                    // before the database closes
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "authz/engine.h"
#include "blobs/blobs.h"
#include "db/db.h"
#include "files/files.h"
#include "kernel/error.h"
#include "log/log.h"

namespace tallowmere::importer {

inline const ErrorKind ErrNoImport{"importer: no such import"};
inline const ErrorKind ErrBadState{"importer: the import cannot do that in its current state"};
inline const ErrorKind ErrChooseAtLeast{"importer: choose at least one archive and a target folder"};
inline const ErrorKind ErrCancelled{"importer: cancelled"};
// Some archives were set aside; the message names each with its reason.
inline const ErrorKind ErrUnreadableArchive{"importer: an archive could not be read in full"};
// The target folder, or one above it, was moved to the trash.
inline const ErrorKind ErrTargetInTrash{"importer: the target folder is in the trash"};
// The worker was asked to stop (the server is stopping).
inline const ErrorKind ErrInterrupted{"importer: interrupted"};

struct Import {
  std::string ID{};
  std::string TargetID{};
  std::vector<std::string> ArchiveIDs{};
  std::string Source{};
  std::string Detected{};
  std::string Dedupe{};
  std::string State{};
  int64_t ArchiveIndex = 0;
  int64_t EntryIndex = 0;
  int64_t TotalEntries = 0;
  int64_t FilesImported = 0;
  int64_t BytesImported = 0;
  int64_t Duplicates = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
  int64_t Dated = 0;
  std::string Current{};
  std::string Message{};
  std::string CreatedAt{};
  std::string UpdatedAt{};
  std::string FinishedAt{};
  std::string userID{};  // not written to JSON
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Import& im);

// An entry passed over because its content was already there.
struct SkippedDuplicate {
  std::string Path{};          // where the entry would have gone, below the target
  std::string ExistingID{};    // the copy found; empty once the user may no longer see it
  std::string ExistingPath{};  // its folders and name below the user's view
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const SkippedDuplicate& d);

struct DuplicatePage {
  std::vector<SkippedDuplicate> Items{};
  int64_t NextCursor = 0;  // 0 after the last page
};

struct CreateInput {
  std::vector<std::string> ArchiveIDs{};
  std::string TargetID{};
  std::string Source{};
  std::string Dedupe{};
  authz::Subject Subject{};
  std::string IP{};
  std::string UserAgent{};
};

// What bounds one run's memory; the defaults are the product's.
struct Limits {
  int64_t max_entries = 2'000'000;   // over all archives of an import
  int64_t max_sidecars = 2'000'000;  // Takeout sidecars or iCloud dates
  size_t kept_names = 2'000;         // for detecting the export kind
  size_t sidecar_bytes = size_t{128} << 20;  // names kept for sidecar matching
  size_t folder_cache_bytes = size_t{32} << 20;
  // Files committed together with the cursor that covers them, after one
  // sync of their content: a crash takes back at most one batch.
  size_t batch_files = 256;
  int64_t batch_bytes = int64_t{256} << 20;
};

// Whether the error pauses an import until the user acts: space freed or
// the target folder restored.
bool isPause(const Error& error);
std::string pauseMessage(const Error& error);
std::string failMessage(const Error& error);

class Importer {
 public:
  using Clock = std::function<db::Instant()>;

  Importer(db::Pool& db, files::Service& files, blobs::Store& store, log::Logger logger = {}, Clock clock = {});
  ~Importer();
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  Result<Import> Create(const CreateInput& in);
  Result<Import> Get(std::string_view user_id, std::string_view id);
  // The newest 100.
  Result<std::vector<Import>> List(std::string_view user_id);
  // What the import passed over as duplicates, in the order met, 500 a
  // page after `cursor` (0 for the first).
  Result<DuplicatePage> Duplicates(const authz::Subject& s, std::string_view id, int64_t cursor);
  Result<Import> Resume(std::string_view user_id, std::string_view id);
  Result<Import> Cancel(std::string_view user_id, std::string_view id);

  // Queues the imports a previous process left running and starts the
  // worker thread. Once.
  void Start();
  // Stops the worker, which saves its cursor first, and joins it.
  void Stop();
  // Runs the oldest queued import; whether one was taken.
  Result<bool> RunNext(std::stop_token stop);

  void SetLimits(Limits limits) { limits_ = limits; }
  // How often the worker looks for queued imports without being woken.
  void SetTick(std::chrono::milliseconds tick) { tick_ = tick; }
  // Called once an import is claimed, before it runs; for tests that act
  // in that moment.
  void OnClaim(std::function<void(const std::string& id)> hook) { on_claim_ = std::move(hook); }

 private:
  Status run(std::stop_token stop, Import& im);
  void loop(std::stop_token stop);
  void poke();
  bool cancelled(const std::string& id);
  Result<bool> finish(std::stop_token stop, const Import& im, const Status& outcome);
  std::string NowText() const { return db::FormatTime(clock_()); }

  db::Pool& db_;
  files::Service& files_;
  blobs::Store& store_;
  log::Logger logger_;
  Clock clock_;
  Limits limits_{};
  std::chrono::milliseconds tick_ = std::chrono::seconds(60);
  std::function<void(const std::string&)> on_claim_{};

  std::mutex mu_;
  std::map<std::string, bool, std::less<>> cancel_;

  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  bool woken_ = false;  // one pending wake-up absorbs the next ones
  std::jthread worker_;
};

}  // namespace tallowmere::importer
