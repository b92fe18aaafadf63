/*
 * Keeps imports as rows of a table and runs them one at a time on a background thread. Create and
 * Resume queue a row and wake the thread; loop calls RunNext, which claims the oldest queued row,
 * runs a worker over its archives and lets finish write the end state. Updates of the state name
 * the states they may leave, so a change made meanwhile by another thread is not overwritten.
 * Cancel also sets a flag in memory, which reaches the running worker through a callback.
 */
#include "importer/importer.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <set>

#include "audit/audit.h"
#include "authz/capability.h"
#include "ids/ids.h"
#include "importer/archive.h"
#include "importer/sources.h"
#include "importer/worker.h"
#include "kernel/fs.h"

namespace tallowmere::importer {
namespace {

constexpr size_t kMaxArchives = 100;
constexpr int64_t kDuplicatesPage = 500;

// scanImport reads these columns by position, so a change here must be matched there. COALESCE
// turns the columns that may be null into empty text.
constexpr std::string_view kColumns =
    "id, user_id, target_id, archive_ids, source, COALESCE(detected,''), dedupe, state, archive_index, entry_index, "
    "total_entries, files_imported, bytes_imported, duplicates, skipped, failed, dated, COALESCE(current,''), "
    "COALESCE(message,''), created_at, updated_at, COALESCE(finished_at,'')";

std::string Select(std::string_view where) { return "SELECT " + std::string(kColumns) + " FROM imports " + std::string(where); }

Import scanImport(const db::Row& row) {
  Import im;
  im.ID = row.Text(0);
  im.userID = row.Text(1);
  im.TargetID = row.Text(2);
  boost::system::error_code ec;
  // A list that does not parse gives no archive ids instead of an error, and elements that are not
  // strings are dropped.
  boost::json::value ids = boost::json::parse(row.Text(3), ec);
  if (!ec && ids.is_array()) {
    for (const auto& id : ids.as_array()) {
      if (id.is_string()) im.ArchiveIDs.emplace_back(id.as_string());
    }
  }
  im.Source = row.Text(4);
  im.Detected = row.Text(5);
  im.Dedupe = row.Text(6);
  im.State = row.Text(7);
  im.ArchiveIndex = row.Int(8);
  im.EntryIndex = row.Int(9);
  im.TotalEntries = row.Int(10);
  im.FilesImported = row.Int(11);
  im.BytesImported = row.Int(12);
  im.Duplicates = row.Int(13);
  im.Skipped = row.Int(14);
  im.Failed = row.Int(15);
  im.Dated = row.Int(16);
  im.Current = row.Text(17);
  im.Message = row.Text(18);
  im.CreatedAt = row.Text(19);
  im.UpdatedAt = row.Text(20);
  im.FinishedAt = row.Text(21);
  return im;
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::ranges::find(allowed, value) != allowed.end();
}

}  // namespace

// Empty optional texts are left out instead of being sent as "", and the owner's id is not sent at
// all.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Import& im) {
  boost::json::object o;
  o["id"] = im.ID;
  o["target_id"] = im.TargetID;
  o["archive_ids"] = boost::json::value_from(im.ArchiveIDs);
  o["source"] = im.Source;
  if (!im.Detected.empty()) o["detected"] = im.Detected;
  o["dedupe"] = im.Dedupe;
  o["state"] = im.State;
  o["archive_index"] = im.ArchiveIndex;
  o["entry_index"] = im.EntryIndex;
  o["total_entries"] = im.TotalEntries;
  o["files_imported"] = im.FilesImported;
  o["bytes_imported"] = im.BytesImported;
  o["duplicates"] = im.Duplicates;
  o["skipped"] = im.Skipped;
  o["failed"] = im.Failed;
  o["dated"] = im.Dated;
  if (!im.Current.empty()) o["current"] = im.Current;
  if (!im.Message.empty()) o["message"] = im.Message;
  o["created_at"] = im.CreatedAt;
  o["updated_at"] = im.UpdatedAt;
  if (!im.FinishedAt.empty()) o["finished_at"] = im.FinishedAt;
  out = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const SkippedDuplicate& d) {
  boost::json::object o;
  o["path"] = d.Path;
  // Id and path appear together or not at all; Duplicates leaves both empty when it cannot resolve
  // the existing file.
  if (!d.ExistingID.empty()) {
    o["existing_id"] = d.ExistingID;
    o["existing_path"] = d.ExistingPath;
  }
  out = std::move(o);
}

// These are the conditions that somebody can lift from outside, such as a full quota. finish turns
// them into 'paused' and other errors, except a cancel, into 'failed'; Resume accepts both.
bool isPause(const Error& error) {
  return error.Is(files::ErrQuotaExceeded) || error.Is(blobs::ErrNoOnlineVolume) || error.Is(ErrTargetInTrash) ||
         error.Is(ErrReadOnlyDrive);
}

std::string pauseMessage(const Error& error) {
  if (error.Is(ErrTargetInTrash)) return "The target folder is in the trash. Restore it, then resume.";
  if (error.Is(files::ErrQuotaExceeded)) {
    return "Your storage quota is full. Free some space or ask for a larger quota, then resume.";
  }
  if (error.Is(ErrReadOnlyDrive)) {
    return "The storage volume is read-only. Ask the administrator to check the drive, then resume.";
  }
  // Of the kinds in isPause only ErrNoOnlineVolume is left here. A kind added there needs its own
  // branch above, or it gets this text.
  return "No storage volume has room. Ask the administrator to add space, then resume.";
}

std::string failMessage(const Error& error) {
  if (error.Is(ErrUnreadableArchive)) {
    return "These archives could not be read in full; what could be read was imported: " + error.Message() + ".";
  }
  // Denied and missing share one text, so the message does not tell which of the two it was.
  if (error.Is(authz::ErrDenied) || error.Is(files::ErrNotFound)) {
    return "An archive or the target folder is no longer available to you.";
  }
  return "The import stopped: " + error.Message();
}

Importer::Importer(db::Pool& db, files::Service& files, blobs::Store& store, log::Logger logger, Clock clock)
    : db_(db), files_(files), store_(store), logger_(std::move(logger)), clock_(std::move(clock)) {
  // An empty clock means the system's time. No thread runs yet; that takes Start.
  if (!clock_) clock_ = [] { return db::Instant(std::chrono::system_clock::now()); };
}

// The thread uses the members, so it must have ended before they are destroyed.
Importer::~Importer() { Stop(); }

// Everything is checked before the insert, so a refused request leaves no row. run checks the
// access rights again, because they can change while the import waits.
Result<Import> Importer::Create(const CreateInput& in) {
  if (in.ArchiveIDs.empty() || in.ArchiveIDs.size() > kMaxArchives || in.TargetID.empty()) {
    return Fail(ErrChooseAtLeast);
  }
  const std::string source = in.Source.empty() ? "auto" : in.Source;
  if (!OneOf(source, {"auto", kSourceICloud, kSourceFolderArchive, kSourceGoogleTakeout})) {
    return Fail(ErrChooseAtLeast);
  }
  const std::string dedupe = in.Dedupe.empty() ? "anywhere" : in.Dedupe;
  if (!OneOf(dedupe, {"anywhere", "folder"})) return Fail(ErrChooseAtLeast);
  std::set<std::string, std::less<>> seen;
  for (const std::string& id : in.ArchiveIDs) {
    // insert reports false for an id it already holds, so a list that names an archive twice is
    // refused.
    if (!seen.insert(id).second) return Fail(ErrChooseAtLeast);
    if (!files_.CheckCap(authz::kDownload, id, in.Subject)) return Fail(authz::ErrDenied);
    files::Node node = TRY(files_.Get(id, in.Subject));
    if (node.kind != "file") return Fail(ErrChooseAtLeast);
  }
  files::Node target = TRY(files_.Get(in.TargetID, in.Subject));
  if (target.kind != "folder") return Fail(files::ErrNotFolder);
  if (!files_.CheckCap(authz::kUpload, in.TargetID, in.Subject)) return Fail(authz::ErrDenied);

  const std::string id = ids::New();
  const std::string now = NowText();
  const std::string archive_ids = boost::json::serialize(boost::json::value_from(in.ArchiveIDs));
  // No state is given, so RunNext finds the row only because the column's default puts it in the
  // queue.
  TRY(db_.Exec("INSERT INTO imports (id, user_id, target_id, archive_ids, source, dedupe, created_at, updated_at) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
               id, in.Subject.user_id, in.TargetID, archive_ids, source, dedupe, now, now));
  (void)audit::Record(db_, audit::Event{.actor_user_id = in.Subject.user_id,
                                        .action = "import.create",
                                        .object_type = "import",
                                        .object_id = id,
                                        .ip = in.IP,
                                        .user_agent = in.UserAgent,
                                        .result = audit::kSuccess,
                                        .details = {{"archives", static_cast<int64_t>(in.ArchiveIDs.size())},
                                                    {"target", boost::json::value(in.TargetID)},
                                                    {"source", boost::json::value(source)}}});
  // Comes after the insert; woken earlier, the thread could find nothing and sleep for a whole
  // tick.
  poke();
  return Get(in.Subject.user_id, id);
}

Result<Import> Importer::Get(std::string_view user_id, std::string_view id) {
  // The owner is part of the condition, so another user's import looks just like one that does not
  // exist.
  auto row = db_.QueryRow(Select("WHERE id = ? AND user_id = ?"), id, user_id);
  if (!row) return Fail(row.error().Is(db::ErrNoRows) ? Error(ErrNoImport) : row.error());
  return scanImport(*row);
}

Result<std::vector<Import>> Importer::List(std::string_view user_id) {
  auto rows = TRY(db_.QueryAll(Select("WHERE user_id = ? ORDER BY created_at DESC LIMIT 100"), user_id));
  std::vector<Import> out;
  out.reserve(rows.size());
  for (const db::Row& row : rows) out.push_back(scanImport(row));
  return out;
}

Result<DuplicatePage> Importer::Duplicates(const authz::Subject& s, std::string_view id, int64_t cursor) {
  // Needed for its check alone: the query below does not ask for the owner, so this call keeps
  // other users' imports out.
  TRY(Get(s.user_id, id));
  auto rows = TRY(db_.QueryAll(
      "SELECT seq, path, COALESCE(existing_id, '') FROM import_duplicates WHERE import_id = ? AND seq > ? "
      "ORDER BY seq LIMIT ?",
      id, cursor, kDuplicatesPage + 1));
  DuplicatePage page;
  // One row more than a page was requested, so 501 rows mean that more follow. The extra one is
  // dropped and the 500th row's seq becomes the cursor, after which the next call continues.
  if (static_cast<int64_t>(rows.size()) > kDuplicatesPage) {
    rows.pop_back();
    page.NextCursor = rows.back().Int(0);
  }
  for (const db::Row& row : rows) {
    SkippedDuplicate d{.Path = row.Text(1)};
    // The path is looked up with the caller's rights. If that fails, the duplicate is still
    // listed, but without its existing file.
    if (auto path = files_.Path(row.Text(2), s); !row.Text(2).empty() && path) {
      d.ExistingID = row.Text(2);
      for (const files::Node& n : *path) {
        // The root's name is left out: root, "Photos" and "a.jpg" give "Photos/a.jpg".
        if (n.is_root) continue;
        if (!d.ExistingPath.empty()) d.ExistingPath += '/';
        d.ExistingPath += n.name;
      }
    }
    page.Items.push_back(std::move(d));
  }
  return page;
}

Result<Import> Importer::Resume(std::string_view user_id, std::string_view id) {
  // The position and the counters are not reset, so the next run starts with what the last one
  // saved.
  auto changed = TRY(db_.Exec(
      "UPDATE imports SET state = 'queued', message = NULL, updated_at = ? WHERE id = ? AND user_id = ? AND state IN "
      "('paused', 'failed')",
      NowText(), id, user_id));
  // No row changed for one of two reasons: there is no such import, which Get reports, or its
  // state does not allow this.
  if (changed.rows_affected == 0) {
    TRY(Get(user_id, id));
    return Fail(ErrBadState);
  }
  poke();
  return Get(user_id, id);
}

Result<Import> Importer::Cancel(std::string_view user_id, std::string_view id) {
  const std::string now = NowText();
  auto changed = TRY(db_.Exec(
      "UPDATE imports SET state = 'cancelled', current = NULL, updated_at = ?, finished_at = ? WHERE id = ? AND "
      "user_id = ? AND state IN ('queued', 'running', 'paused', 'failed')",
      now, now, id, user_id));
  if (changed.rows_affected == 0) {
    TRY(Get(user_id, id));
    return Fail(ErrBadState);
  }
  {
    std::lock_guard lock(mu_);
    // Set after the row is changed. The row stops an import that is still waiting from being
    // claimed, and the flag reaches one that is already running.
    cancel_[std::string(id)] = true;
  }
  return Get(user_id, id);
}

// A row still 'running' at this point was left by a run that was cut off, so it is queued again.
// This must happen before the thread starts, or it could requeue an import the thread has just
// claimed.
void Importer::Start() {
  (void)db_.Exec("UPDATE imports SET state = 'queued', updated_at = ? WHERE state = 'running'", NowText());
  worker_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void Importer::Stop() {
  // Makes a second call harmless, as when the destructor follows an explicit Stop.
  if (!worker_.joinable()) return;
  worker_.request_stop();
  worker_.join();
}

void Importer::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Result<bool> taken = RunNext(stop);
    if (!taken && !stop.stop_requested()) logger_.Warn("import", {{"err", taken.error().Message()}});
    // After an import the queue is looked at again at once, until it is empty. An error waits
    // below instead, so a failing database is not asked without pause.
    if (taken && *taken && !stop.stop_requested()) continue;
    std::unique_lock lock(wake_mu_);
    // Ends on a poke, on a stop request through the token, or after tick_. woken_ remembers a poke
    // that came while the thread was busy, so it is not lost.
    wake_cv_.wait_for(lock, stop, tick_, [this] { return woken_; });
    woken_ = false;
  }
}

void Importer::poke() {
  {
    std::lock_guard lock(wake_mu_);
    woken_ = true;
  }
  wake_cv_.notify_one();
}

bool Importer::cancelled(const std::string& id) {
  std::lock_guard lock(mu_);
  auto found = cancel_.find(id);
  return found != cancel_.end() && found->second;
}

// False means that nothing was queued. True means that a row was dealt with in some way, even if
// it paused or failed, and that loop should look for the next one.
Result<bool> Importer::RunNext(std::stop_token stop) {
  auto row = db_.QueryRow(Select("WHERE state = 'queued' ORDER BY created_at LIMIT 1"));
  if (!row) {
    if (row.error().Is(db::ErrNoRows)) return false;
    return Fail(row.error());
  }
  Import im = scanImport(*row);
  // Cleared before the claim: a cancel after it must stay seen.
  {
    std::lock_guard lock(mu_);
    cancel_.erase(im.ID);
  }
  auto claimed =
      TRY(db_.Exec("UPDATE imports SET state = 'running', updated_at = ? WHERE id = ? AND state = 'queued'", NowText(),
                   im.ID));
  // The import left the queue between the select and the claim, for instance by a cancel, so it is
  // not run.
  if (claimed.rows_affected == 0) return true;
  im.State = "running";
  if (on_claim_) on_claim_(im.ID);
  const Status outcome = run(stop, im);
  return finish(stop, im, outcome);
}

// The end state a run leaves; none when the server stops or the import was
// cancelled.
Result<bool> Importer::finish(std::stop_token stop, const Import& im, const Status& outcome) {
  // On a stop the row stays 'running' whatever the outcome, and the next Start queues it again.
  // After a cancel the row already has its end state.
  if (stop.stop_requested() || (!outcome && outcome.error().Is(ErrCancelled))) return true;
  const std::string now = NowText();
  if (!outcome && isPause(outcome.error())) {
    TRY(db_.Exec("UPDATE imports SET state = 'paused', message = ?, updated_at = ? WHERE id = ? AND state = 'running'",
                 pauseMessage(outcome.error()), now, im.ID));
    return true;
  }
  if (!outcome) {
    logger_.Warn("import failed", {{"import", im.ID}, {"err", outcome.error().Message()}});
    TRY(db_.Exec("UPDATE imports SET state = 'failed', message = ?, updated_at = ? WHERE id = ? AND state = 'running'",
                 failMessage(outcome.error()), now, im.ID));
    return true;
  }
  auto done = db_.Exec(
      "UPDATE imports SET state = 'done', current = NULL, updated_at = ?, finished_at = ? WHERE id = ? AND "
      "state = 'running'",
      now, now, im.ID);
  (void)audit::Record(db_, audit::Event{.actor_user_id = im.userID,
                                        .action = "import.finish",
                                        .object_type = "import",
                                        .object_id = im.ID,
                                        .result = audit::kSuccess,
                                        .details = {{"files", im.FilesImported},
                                                    {"bytes", im.BytesImported},
                                                    {"duplicates", im.Duplicates},
                                                    {"failed", im.Failed}}});
  // Checked only here, so a failed update does not keep the audit record from being attempted.
  if (!done) return Fail(done.error());
  return true;
}

namespace {

// The archives' readers, open for one run and closed after it.
struct OpenReaders {
  // Held by pointer, so a content keeps its address while the vector grows; the archive readers go
  // on using it.
  std::vector<std::unique_ptr<blobs::Content>> readers;
  ~OpenReaders() {
    for (auto& r : readers) (void)r->Close();
  }
};

// An archive that cannot be opened is set aside under its name.
source_archive OpenSource(files::Service& files, const std::string& id, const authz::Subject& subj, OpenReaders& open) {
  source_archive out;
  auto node = files.Get(id, subj);
  // The id stands in for the name when the node cannot be read, so that the error still says which
  // archive it concerns.
  out.name = node ? node->name : id;
  auto opened = files.OpenContent(id);
  if (!opened) {
    out.broken = opened.error().Wrap(out.name);
    return out;
  }
  // Stored before openArchive is called, since the reader made from it must not outlive the
  // content.
  open.readers.push_back(std::move(opened->content));
  auto reader = openArchive(*open.readers.back(), opened->node.size);
  if (reader) out.reader = std::move(*reader);
  else out.broken = reader.error().Wrap(out.name);
  return out;
}

}  // namespace

Status Importer::run(std::stop_token stop, Import& im) {
  authz::Subject subj;
  subj.user_id = im.userID;
  // Groups and rights are looked up anew for each run, so a resumed import works with what its
  // owner may do now.
  subj.groups = TRY(files_.GroupsOf(im.userID));
  subj.profile = "web";
  files::Node target = TRY(files_.Get(im.TargetID, subj));
  if (!files_.CheckCap(authz::kUpload, im.TargetID, subj)) return Fail(authz::ErrDenied);
  // Declared before the archives and the worker because locals are destroyed in reverse order: the
  // readers go first, then the contents they read from.
  OpenReaders open;
  std::vector<source_archive> archives;
  for (const std::string& id : im.ArchiveIDs) {
    if (!files_.CheckCap(authz::kDownload, id, subj)) return Fail(authz::ErrDenied);
    archives.push_back(OpenSource(files_, id, subj, open));
    // Only logged here. The archive is still handed to the worker together with its error, and the
    // others are imported.
    if (archives.back().broken) {
      logger_.Warn("import archive unreadable", {{"import", im.ID}, {"err", archives.back().broken->Message()}});
    }
  }
  worker w(WorkerDeps{db_, files_, store_, logger_, clock_, limits_, [this, id = im.ID] { return cancelled(id); }}, im,
           subj, std::move(target), std::move(archives));
  // An error in the first pass ends the run before the main pass begins, and RunNext hands it to
  // finish like one from the main pass.
  TRY(w.prepass(stop));
  return w.mainPass(stop);
}

}  // namespace tallowmere::importer
