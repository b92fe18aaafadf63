/*
 * Stores the entries of an import's archives as files under a target folder, so that a stopped run
 * can go on where it ended. prepass must run first: it settles the source kind that mapPath needs
 * and gathers the photo metadata that metaFor looks up. mainPass then sends each entry through
 * entry, which receives the content and stages it, and save, which commits staged entries in
 * batches. The in-memory cursor and counts run ahead of the database and are set back when a batch
 * is dropped. soft decides whether an error costs one entry or ends the run.
 */
#include "importer/worker.h"

#include <algorithm>
#include <chrono>

#include "importer/sources.h"
#include "kernel/text.h"

namespace tallowmere::importer {
namespace {

using namespace std::chrono_literals;

const ErrorKind ErrLargerThanQuota{"the file is larger than the whole storage quota"};
const ErrorKind ErrLargerThanVolumes{"the file is larger than any storage volume"};
const ErrorKind ErrUnreadableName{"an entry's name cannot be read"};
const ErrorKind ErrPathTooLong{"an entry's path is deeper than 64 folders or longer than 16,384 bytes"};

constexpr auto kSaveEvery = 500ms;
// What a kept name costs beyond its bytes: the node of its map or set.
constexpr size_t kNameOverhead = 64;

// A new counter has to be added here, in counted, in setCounted and in saveProgress, or it would
// be lost when a batch is counted or set back.
tally Plus(tally a, const tally& b) {
  a.files += b.files;
  a.bytes += b.bytes;
  a.duplicates += b.duplicates;
  a.skipped += b.skipped;
  a.failed += b.failed;
  a.dated += b.dated;
  return a;
}

// "2,000,000" for 2000000.
std::string Grouped(int64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where a multiple of three digits is left: 1234567 has 7 digits, so before
    // indexes 1 and 4, giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Slashed(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string_view LastElement(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string Joined(std::span<const std::string> parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// The parts as the tree names them: valid text, whatever the archive held.
std::string SafePath(std::span<const std::string> parts) {
  std::vector<std::string> safe;
  for (const std::string& part : parts) safe.push_back(safeName(part));
  return Joined(safe);
}

// Reads at most `limit` bytes of another reader, and fails once the server
// stops: an entry of many gigabytes must not outlast a service stop.
class EntryContent final : public Reader {
 public:
  EntryContent(Reader& r, int64_t limit, std::stop_token stop) : r_(r), left_(limit), stop_(std::move(stop)) {}
  Result<size_t> Read(std::span<char> buffer) override {
    if (stop_.stop_requested()) return Fail(ErrInterrupted);
    if (left_ <= 0) return 0;
    const size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buffer.size())));
    const size_t n = TRY(r_.Read(buffer.first(want)));
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  Reader& r_;
  int64_t left_;
  std::stop_token stop_;
};

}  // namespace

worker::worker(WorkerDeps s, Import& im, authz::Subject subj, files::Node target, std::vector<source_archive> archives)
    : s_(std::move(s)), im_(im), subj_(std::move(subj)), target_(std::move(target)), archives_(std::move(archives)) {
  // The root of the folder cache: the recursion in folder ends at this key.
  folders_[""] = target_.id;
}

Status worker::prepass(std::stop_token stop) {
  int64_t count = 0;
  std::vector<std::string> names;
  for (auto& a : archives_) {
    TRY(walk(a, 0, [&](int64_t, const importer::entry& e) -> Status {
      if (stop.stop_requested()) return Fail(ErrInterrupted);
      if (++count > s_.limits.max_entries) {
        return Fail(Error::Msg("the archives hold more than " + Grouped(s_.limits.max_entries) +
                               " entries; import them in smaller groups"));
      }
      if (names.size() < s_.limits.kept_names) names.push_back(e.name);
      return {};
    }));
  }
  source_ = im_.Source == "auto" ? std::string(detectSource(names)) : im_.Source;
  (void)s_.db.Exec("UPDATE imports SET detected = ?, total_entries = ?, updated_at = ? WHERE id = ?", source_, count,
                   s_.now(), im_.ID);
  im_.Detected = source_;
  im_.TotalEntries = count;
  if (source_ == kSourceFolderArchive) return {};
  return collectSidecars(stop);
}

// Both the count and the bytes of the kept names bound what is collected.
Status worker::collectSidecars(std::stop_token stop) {
  int64_t counter = 0;
  size_t bytes = 0;
  for (auto& a : archives_) {
    TRY(walk(a, 0, [&](int64_t, const importer::entry& e) -> Status {
      if (stop.stop_requested()) return Fail(ErrInterrupted);
      // Past a cap the walk goes on but takes in nothing more. A JSON file left out, or one that
      // does not parse as a sidecar, is not in sidecarFiles_, so the main pass treats it like
      // other entries.
      if (!e.open || counter >= s_.limits.max_sidecars || bytes >= s_.limits.sidecar_bytes) return {};
      const std::string name = Slashed(e.name);
      if (source_ == kSourceGoogleTakeout) {
        if (!AsciiLower(name).ends_with(".json") || e.size > static_cast<int64_t>(kMaxSidecarBytes)) return {};
        auto parts = mapPath(name, source_);
        if (!parts) return {};
        auto reader = e.open();
        if (!reader) return {};
        std::optional<photoMeta> meta = parseSidecar(**reader);
        if (!meta) return {};
        std::string key = folderKey(*parts);
        // The name is charged twice, for its map entry and for its place in sidecarFiles_: a key
        // of 12 bytes and a name of 40 cost 12 + 80 + 128 = 220.
        bytes += key.size() + 2 * name.size() + 2 * kNameOverhead;
        sidecars_[std::move(key)].Set(std::string(LastElement(name)), *meta);
        sidecarFiles_.insert(name);
        ++counter;
      } else if (source_ == kSourceICloud && isPhotoDetails(name)) {
        auto reader = e.open();
        if (!reader) return {};
        parsePhotoDetails(**reader, apple_);
        // One details file may add many names or repeat known ones, so the totals are taken anew
        // from the map instead of added up.
        counter = static_cast<int64_t>(apple_.size());
        bytes = 0;
        for (const auto& [file, meta] : apple_) bytes += file.size() + kNameOverhead;
      }
      return {};
    }));
  }
  return {};
}

Status worker::mainPass(std::stop_token stop) {
  TRY(targetOutsideTrash());
  // Read before the loop, since the visits move im_.EntryIndex; only the archive the cursor stands
  // in starts part-way.
  const int64_t first_from = im_.EntryIndex;
  const int64_t first = im_.ArchiveIndex;
  for (int64_t i = first; i < static_cast<int64_t>(archives_.size()); ++i) {
    Status walked = walk(
        archives_[static_cast<size_t>(i)], i == first ? first_from : 0, [&](int64_t k, const importer::entry& e) -> Status {
          if (stop.stop_requested()) return Fail(ErrInterrupted);
          if (s_.cancelled()) return Fail(ErrCancelled);
          TRY(entry(e, stop));
          // The cursor moves only once entry has returned without an error, so an entry that ends
          // the run is tried again by the next one. After entry 7 it stands at 8.
          im_.ArchiveIndex = i;
          im_.EntryIndex = k + 1;
          return save(false);
        });
    // What was staged before the error can still be committed; the walk's error is returned
    // whatever that save gives.
    if (!walked) {
      (void)save(true);
      return walked;
    }
    im_.ArchiveIndex = i + 1;
    im_.EntryIndex = 0;
  }
  TRY(save(true));
  return setAside();
}

Status worker::walk(source_archive& a, int64_t from, const EntryVisitor& visit) {
  if (!a.reader) return {};
  // Which side failed decides the result, so the visitor's outcome is noted apart from the
  // reader's.
  bool visit_failed = false;
  Status walked = a.reader->walk(from, [&](int64_t index, const importer::entry& e) -> Status {
    Status visited = visit(index, e);
    visit_failed = !visited;
    return visited;
  });
  if (walked || visit_failed) return walked;
  // mainPass walks an archive again that broke in prepass, for the entries before the damage; the
  // first reason is kept and logged once.
  if (!a.broken) {
    a.broken = walked.error().Wrap(a.name);
    s_.logger.Warn("import archive unreadable", {{"import", im_.ID}, {"err", a.broken->Message()}});
  }
  return {};
}

Status worker::setAside() const {
  std::string names;
  for (const source_archive& a : archives_) {
    if (!a.broken) continue;
    if (!names.empty()) names += "; ";
    names += a.broken->Message();
  }
  if (names.empty()) return {};
  return Fail(ErrUnreadableArchive, names);
}

Status worker::save(bool force) {
  const db::Instant now = s_.now();
  const bool full = staged_.size() >= s_.limits.batch_files || stagedBytes_ >= s_.limits.batch_bytes;
  if (!force && !full && now - lastSave_ < kSaveEvery) return {};
  lastSave_ = now;
  if (!force) {
    // What is staged goes to the next run, into the restored folder.
    if (Status outside = targetOutsideTrash(); !outside) {
      dropStaged();
      return outside;
    }
  }
  return commitStaged(now);
}

void worker::dropStaged() {
  // The cursor and counts return to those before the first staged entry, so the next run meets the
  // whole batch again.
  if (!staged_.empty()) endBatchAt(0, {});
  clearStaged();
}

// Aborting a committed file does nothing.
void worker::clearStaged() {
  for (staged_entry& st : staged_) {
    if (st.file) st.file->Abort();
  }
  staged_.clear();
  stagedContent_.clear();
  stagedBytes_ = 0;
}

// The files' content and blob links are on disk before the transaction
// that names them and moves the cursor past them: after a crash the
// cursor never covers a file that is not there, nor leaves one to be
// stored twice.
Status worker::commitStaged(db::Instant now) {
  std::optional<Error> ended;
  tally committed{};
  size_t at = 0;
  Status written = [&]() -> Status {
    TRY(s_.store.SyncGrouped(synced_));
    auto tx = TRY(s_.db.BeginWrite());
    for (; at < staged_.size(); ++at) {
      staged_entry& st = staged_[at];
      if (!st.file) {
        TRY(tx.Exec("INSERT INTO import_duplicates (import_id, path, existing_id) VALUES (?, ?, ?)", im_.ID, st.path,
                    st.existing_id));
        continue;
      }
      // A file that fails takes back only its own rows.
      TRY(tx.Exec("SAVEPOINT import_entry"));
      auto made = s_.files.CreateFileIn(tx, st.folder_id, st.name, *st.file, subj_, "", "importer", st.meta);
      if (!made) TRY(tx.Exec("ROLLBACK TO import_entry"));
      // Rolling back to a savepoint leaves it in place, so the release is needed in both cases.
      TRY(tx.Exec("RELEASE import_entry"));
      if (made) {
        ++committed.files;
        committed.bytes += st.file->Size();
        if (st.meta.taken_at) ++committed.dated;
        continue;
      }
      st.file->Abort();
      // An error that ends the run stops the batch here and leaves the entries from `at` on to the
      // next run; another error is only counted, and the batch goes on.
      if (endsRun(made.error())) {
        ended = made.error();
        break;
      }
      ++committed.failed;
      noteFailure(made.error());
    }
    if (ended) {
      endBatchAt(at, committed);
    } else {
      setCounted(Plus(counted(), committed));
    }
    TRY(saveProgress(tx, now));
    return tx.Commit();
  }();
  if (!written) {
    dropStaged();
    return written;
  }
  clearStaged();
  if (ended) return Fail(*ended);
  return {};
}

// `before` holds the counts from when the entry was staged, without the files then still
// uncommitted, so `committed` is added: with 10 files in `before` and 2 stored from this batch,
// the count is 12. `at` must lie within staged_.
void worker::endBatchAt(size_t at, const tally& committed) {
  const staged_entry& st = staged_[at];
  im_.ArchiveIndex = st.archive;
  im_.EntryIndex = st.index;
  im_.Current = st.path;
  setCounted(Plus(st.before, committed));
}

// The condition on the state leaves a row alone that is no longer running. An empty path or
// message is stored as NULL.
Status worker::saveProgress(db::Querier& q, db::Instant now) {
  TRY(q.Exec(
      "UPDATE imports SET archive_index = ?, entry_index = ?, files_imported = ?, bytes_imported = ?, duplicates = ?, "
      "skipped = ?, failed = ?, dated = ?, current = ?, message = ?, updated_at = ? WHERE id = ? AND state = 'running'",
      im_.ArchiveIndex, im_.EntryIndex, im_.FilesImported, im_.BytesImported, im_.Duplicates, im_.Skipped, im_.Failed,
      im_.Dated, im_.Current.empty() ? std::nullopt : std::optional<std::string>(im_.Current),
      im_.Message.empty() ? std::nullopt : std::optional<std::string>(im_.Message), now, im_.ID));
  return {};
}

// Takes the cursor and path from im_, so it must run before mainPass moves the cursor past the
// entry.
Status worker::stage(staged_entry st, const std::string& sha256) {
  st.archive = im_.ArchiveIndex;
  st.index = im_.EntryIndex;
  st.path = im_.Current;
  if (st.file) {
    stagedContent_.insert(sha256);
    stagedBytes_ += st.file->Size();
  }
  staged_.push_back(std::move(st));
  return {};
}

Status worker::entry(const importer::entry& e, std::stop_token stop) {
  const std::string name = Slashed(e.name);
  if (name.empty()) return soft(Fail(ErrUnreadableName));
  auto mapped = mapPath(name, source_);
  if (!mapped) {
    // mapPath gives nothing both for a path over the limits and for one it leaves out otherwise;
    // the first counts as failed, the second as skipped.
    if (tooLongToMap(name)) return soft(Fail(ErrPathTooLong));
    ++im_.Skipped;
    return {};
  }
  const std::vector<std::string>& parts = *mapped;
  if (e.isDir) {
    Result<std::string> made = folder(parts);
    return made ? Status{} : soft(Fail(made.error()));
  }
  const bool rule_skip =
      !e.open || sidecarFiles_.contains(name) ||
      (source_ == kSourceGoogleTakeout &&
       std::ranges::find(takeoutSkip, AsciiLower(parts.back())) != takeoutSkip.end()) ||
      (source_ == kSourceICloud && isPhotoDetails(name));
  if (rule_skip) {
    ++im_.Skipped;
    return {};
  }
  im_.Current = SafePath(parts);
  Result<std::string> folder_id = folder(std::span(parts).first(parts.size() - 1));
  if (!folder_id) return soft(Fail(folder_id.error()));
  auto content = e.open();
  if (!content) return soft(Fail(content.error()));
  if (Status never = neverFits(e.size); !never) return soft(never);
  // Staged files have no rows yet, so their bytes are added to the request: with 300 MB staged, a
  // 50 MB entry asks for 350 MB.
  if (Status room = s_.files.CheckQuotaHeadroom(target_.owner_id, stagedBytes_ + e.size); !room) return soft(room);
  // One byte beyond the stated size is let through, so that the receiver can notice an entry
  // longer than it claims: for 100 bytes, up to 101.
  EntryContent limited(**content, e.size + 1, std::move(stop));
  auto pending = s_.store.ReceiveGrouped(limited, e.size, e.size, synced_);
  if (!pending) return soft(Fail(pending.error()));
  const std::string sha256 = pending->SHA256();
  // The duplicate test sees only what is committed.
  if (stagedContent_.contains(sha256)) {
    // A second copy of a staged content commits the batch first, so that duplicate can find the
    // earlier one. The cursor has not passed this entry, so a failed commit does not lose it.
    if (Status committed = commitStaged(s_.now()); !committed) {
      pending->Abort();
      return committed;
    }
  }
  // The counts are taken after that commit and before Duplicates is raised, so setting the batch
  // back does not count this entry twice.
  staged_entry st{.before = counted(), .folder_id = *folder_id, .name = safeName(parts.back())};
  if (auto existing = duplicate(*folder_id, st.name, sha256)) {
    pending->Abort();
    ++im_.Duplicates;
    st.existing_id = *existing;
    return stage(std::move(st), sha256);
  }
  st.meta = metaFor(e, name, parts);
  st.file = std::move(*pending);
  return stage(std::move(st), sha256);
}

// Checked as often as progress is saved: a trashed folder takes nothing in.
Status worker::targetOutsideTrash() {
  const std::vector<files::Node> path = TRY(s_.files.Path(target_.id, subj_));
  if (std::ranges::any_of(path, &files::Node::trashed)) return Fail(ErrTargetInTrash);
  return {};
}

// A size above the owner's whole quota or above every online volume would
// pause the import at this entry on every resume.
Status worker::neverFits(int64_t size) {
  if (auto usage = s_.files.GetUsage(target_.owner_id); usage && usage->limit_bytes > 0 && size > usage->limit_bytes) {
    return Fail(ErrLargerThanQuota);
  }
  auto volumes = s_.store.ListVolumes();
  if (!volumes) return {};
  bool any_online = false;
  for (const blobs::Volume& v : *volumes) {
    if (v.state != "online") continue;
    any_online = true;
    if (v.allocation_cap >= size) return {};
  }
  // With no volume online there is no cap to judge by, so the entry passes on. With online caps of
  // 2 and 4 GB, a 5 GB entry fails.
  if (any_online) return Fail(ErrLargerThanVolumes);
  return {};
}

// For a/b/c it first settles a/b, then a, down to the cached empty key, and makes the missing
// folders on the way back up. The cache keys are the archive's own parts, while the folders
// themselves get names from safeName.
Result<std::string> worker::folder(std::span<const std::string> parts) {
  const std::string key = Joined(parts);
  if (auto cached = folders_.find(key); cached != folders_.end()) return cached->second;
  const std::string parent = TRY(folder(parts.first(parts.size() - 1)));
  files::Node made = TRY(s_.files.EnsureFolder(parent, safeName(parts.back()), subj_, "", "importer"));
  if (folder_bytes_ > s_.limits.folder_cache_bytes) {
    // EnsureFolder finds the folders again.
    folders_.clear();
    // Without the root entry the next lookup would recurse past an empty span.
    folders_[""] = target_.id;
    folder_bytes_ = 0;
  }
  folder_bytes_ += key.size() + made.id.size() + kNameOverhead;
  folders_[key] = made.id;
  return made.id;
}

// Only what the importing user may see counts: in a folder shared with
// them, the owner's other files stay unsaid.
std::optional<std::string> worker::duplicate(const std::string& folder_id, const std::string& name,
                                             const std::string& sha256) {
  // In "folder" mode only a file of the same name and content in the destination folder is a
  // duplicate; the same content under another name is stored again.
  if (im_.Dedupe != "folder") return s_.files.VisibleFileWithContent(target_.owner_id, sha256, subj_);
  auto existing = s_.files.ChildByName(folder_id, name);
  if (!existing || existing->trashed || existing->kind != "file" || existing->sha256 != sha256) return std::nullopt;
  if (!s_.files.CheckCap(authz::kView, existing->id, subj_)) return std::nullopt;
  return existing->id;
}

files::Meta worker::metaFor(const importer::entry& e, std::string_view name, std::span<const std::string> parts) {
  files::Meta meta;
  meta.source = source_;
  // 63072000 seconds are 730 days, so a time before 1 January 1972 UTC, or a day or more ahead of
  // now, is left unset.
  if (!e.mod.IsZero() && e.mod >= db::Instant::FromUnix(63072000) && e.mod < s_.now() + 24h) meta.modified_at = e.mod;
  const std::string base(LastElement(name));
  // Apple dates are found by file name alone, whatever folder the entry is in; Takeout sidecars
  // only under the entry's own folderKey, built as in collectSidecars.
  if (source_ == kSourceICloud) {
    if (auto found = apple_.find(base); found != apple_.end()) meta.taken_at = found->second.taken;
  } else if (source_ == kSourceGoogleTakeout) {
    auto folder_sidecars = sidecars_.find(folderKey(parts));
    if (folder_sidecars != sidecars_.end() && !folder_sidecars->second.empty()) {
      if (auto key = matchSidecar(folder_sidecars->second, base)) {
        if (const photoMeta* m = folder_sidecars->second.Find(*key)) {
          meta.taken_at = m->taken;
          meta.latitude = m->lat;
          meta.longitude = m->lon;
        }
      }
    }
  }
  return meta;
}

// ErrCancelled is not listed, since mainPass returns it without going through soft. A new error
// that must stop the run from inside entry has to be added here.
bool worker::endsRun(const Error& err) {
  return isPause(err) || err.Is(ErrInterrupted) || err.Is(authz::ErrDenied);
}

// Saved with the progress.
void worker::noteFailure(const Error& err) {
  im_.Message = "Some files could not be imported (last: " + err.Message() + ").";
}

Status worker::soft(Status status) {
  // An ordinary failure becomes a success, so the walk goes on and the cursor passes the entry,
  // which is not tried again.
  if (status || endsRun(status.error())) return status;
  ++im_.Failed;
  noteFailure(status.error());
  return {};
}

tally worker::counted() const {
  return {.files = im_.FilesImported,
          .bytes = im_.BytesImported,
          .duplicates = im_.Duplicates,
          .skipped = im_.Skipped,
          .failed = im_.Failed,
          .dated = im_.Dated};
}

void worker::setCounted(const tally& t) {
  im_.FilesImported = t.files;
  im_.BytesImported = t.bytes;
  im_.Duplicates = t.duplicates;
  im_.Skipped = t.skipped;
  im_.Failed = t.failed;
  im_.Dated = t.dated;
}

}  // namespace tallowmere::importer
