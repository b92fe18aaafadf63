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

// "2,000,000" for 2000000.
std::string Grouped(int64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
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
        bytes += key.size() + 2 * name.size() + 2 * kNameOverhead;
        sidecars_[std::move(key)].Set(std::string(LastElement(name)), *meta);
        sidecarFiles_.insert(name);
        ++counter;
      } else if (source_ == kSourceICloud && isPhotoDetails(name)) {
        auto reader = e.open();
        if (!reader) return {};
        parsePhotoDetails(**reader, apple_);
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
  const int64_t first_from = im_.EntryIndex;
  const int64_t first = im_.ArchiveIndex;
  for (int64_t i = first; i < static_cast<int64_t>(archives_.size()); ++i) {
    Status walked = walk(
        archives_[static_cast<size_t>(i)], i == first ? first_from : 0, [&](int64_t k, const importer::entry& e) -> Status {
          if (stop.stop_requested()) return Fail(ErrInterrupted);
          if (s_.cancelled()) return Fail(ErrCancelled);
          TRY(entry(e, stop));
          im_.ArchiveIndex = i;
          im_.EntryIndex = k + 1;
          return save(false);
        });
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
  bool visit_failed = false;
  Status walked = a.reader->walk(from, [&](int64_t index, const importer::entry& e) -> Status {
    Status visited = visit(index, e);
    visit_failed = !visited;
    return visited;
  });
  if (walked || visit_failed) return walked;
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
  if (!force && now - lastSave_ < kSaveEvery) return {};
  lastSave_ = now;
  if (!force) TRY(targetOutsideTrash());
  TRY(s_.db.Exec(
      "UPDATE imports SET archive_index = ?, entry_index = ?, files_imported = ?, bytes_imported = ?, duplicates = ?, "
      "skipped = ?, failed = ?, dated = ?, current = ?, updated_at = ? WHERE id = ? AND state = 'running'",
      im_.ArchiveIndex, im_.EntryIndex, im_.FilesImported, im_.BytesImported, im_.Duplicates, im_.Skipped, im_.Failed,
      im_.Dated, im_.Current.empty() ? std::nullopt : std::optional<std::string>(im_.Current), now, im_.ID));
  return {};
}

Status worker::entry(const importer::entry& e, std::stop_token stop) {
  const std::string name = Slashed(e.name);
  if (name.empty()) return soft(Fail(ErrUnreadableName));
  auto mapped = mapPath(name, source_);
  if (!mapped) {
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
  if (Status room = s_.files.CheckQuotaHeadroom(target_.owner_id, e.size); !room) return soft(room);
  EntryContent limited(**content, e.size + 1, std::move(stop));
  auto pending = s_.store.Receive(limited, e.size, e.size, "");
  if (!pending) return soft(Fail(pending.error()));
  const std::string node_name = safeName(parts.back());
  if (auto existing = duplicate(*folder_id, node_name, pending->SHA256())) {
    pending->Abort();
    ++im_.Duplicates;
    TRY(s_.db.Exec("INSERT INTO import_duplicates (import_id, path, existing_id) VALUES (?, ?, ?)", im_.ID,
                   im_.Current, *existing));
    return {};
  }
  const files::Meta meta = metaFor(e, name, parts);
  auto node = s_.files.CreateFile(*folder_id, node_name, *pending, false, subj_, "", "importer", meta);
  if (!node) return soft(Fail(node.error()));
  ++im_.FilesImported;
  im_.BytesImported += pending->Size();
  if (meta.taken_at) ++im_.Dated;
  return {};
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
  if (any_online) return Fail(ErrLargerThanVolumes);
  return {};
}

Result<std::string> worker::folder(std::span<const std::string> parts) {
  const std::string key = Joined(parts);
  if (auto cached = folders_.find(key); cached != folders_.end()) return cached->second;
  const std::string parent = TRY(folder(parts.first(parts.size() - 1)));
  files::Node made = TRY(s_.files.EnsureFolder(parent, safeName(parts.back()), subj_, "", "importer"));
  if (folder_bytes_ > s_.limits.folder_cache_bytes) {
    // EnsureFolder finds the folders again.
    folders_.clear();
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
  if (im_.Dedupe != "folder") return s_.files.VisibleFileWithContent(target_.owner_id, sha256, subj_);
  auto existing = s_.files.ChildByName(folder_id, name);
  if (!existing || existing->trashed || existing->kind != "file" || existing->sha256 != sha256) return std::nullopt;
  if (!s_.files.CheckCap(authz::kView, existing->id, subj_)) return std::nullopt;
  return existing->id;
}

files::Meta worker::metaFor(const importer::entry& e, std::string_view name, std::span<const std::string> parts) {
  files::Meta meta;
  meta.source = source_;
  if (!e.mod.IsZero() && e.mod >= db::Instant::FromUnix(63072000) && e.mod < s_.now() + 24h) meta.modified_at = e.mod;
  const std::string base(LastElement(name));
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

Status worker::soft(Status status) {
  if (status) return status;
  const Error& err = status.error();
  if (isPause(err) || err.Is(ErrInterrupted) || err.Is(authz::ErrDenied)) return status;
  ++im_.Failed;
  im_.Message = "Some files could not be imported (last: " + err.Message() + ").";
  (void)s_.db.Exec("UPDATE imports SET message = ? WHERE id = ?", im_.Message, im_.ID);
  return {};
}

}  // namespace tallowmere::importer
