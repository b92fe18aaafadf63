// Where a backup may go: never onto the data it protects, and only onto the
// drive that was chosen for it.
#include <sys/statfs.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstring>

#include "backup/backup.h"
#include "backup/layout.h"
#include "ids/ids.h"
#include "kernel/fs.h"
#include "settings/settings.h"

namespace tallowmere::backup {
namespace {

namespace fs = std::filesystem;

// Every destination chosen, by its path: {"<target>": {"id" (also in the
// marker), "filesystem"}}. A run to one destination leaves the others
// checked: a one-off backup to another drive must not unguard the usual one.
constexpr std::string_view kDriveKey = "backup.drive";

// Resolves links and dot segments, so that two spellings of one folder compare equal.
// weakly_canonical accepts a path whose last parts do not exist yet, as a new destination may not;
// when it fails, the cleaned path is compared as written.
fs::path Canonical(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(blobs::CleanPath(path), ec);
  return ec ? blobs::CleanPath(path) : blobs::CleanPath(resolved);
}

// Equality is tested before Inside, so the same folder is reported as kSame whatever Inside says
// of equal paths. With /data protected, /data/b is kInside; with /srv/data protected, /srv is
// kContains. An empty protected path conflicts with nothing.
std::optional<Overlap::Relation> RelationOf(const fs::path& destination, const fs::path& protected_path) {
  if (protected_path.empty()) return std::nullopt;
  if (Canonical(destination) == Canonical(protected_path)) return Overlap::Relation::kSame;
  if (blobs::Inside(destination, protected_path)) return Overlap::Relation::kInside;
  if (blobs::Inside(protected_path, destination)) return Overlap::Relation::kContains;
  return std::nullopt;
}

// The file system as the kernel names it: its type and id, which a drive
// keeps when it is plugged in again and an empty mount point lacks.
std::optional<std::string> FilesystemOf(const fs::path& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return std::nullopt;
  int words[2];
  // The id is copied as raw bytes because the C library does not offer portable names for its
  // fields; the build stops if the sizes ever differ.
  static_assert(sizeof(words) == sizeof(st.f_fsid));
  std::memcpy(words, &st.f_fsid, sizeof(words));
  // Both words are padded to eight digits so that they cannot run together: type 0xef53 with words
  // 1 and 2 gives "ef53:0000000100000002". The text is stored and later compared as it is, so a
  // change of format would make CheckDrive refuse drives chosen before it.
  return fmt::format("{:x}:{:08x}{:08x}", static_cast<unsigned long>(st.f_type), static_cast<unsigned>(words[0]),
                     static_cast<unsigned>(words[1]));
}

struct DriveRecord {
  std::string id{};
  std::string filesystem{};
};

// An unreadable or non-object setting reads as no records at all; Chosen is then false for the
// target.
boost::json::object ReadRecords(db::Pool& db) {
  Result<boost::json::value> json = settings::GetJSONValue(db, kDriveKey);
  if (!json || !json->is_object()) return {};
  return std::move(json->as_object());
}

// The key is the exact path text, so callers pass a path already through CleanPath, as Choose does
// when it saves.
std::optional<DriveRecord> ReadRecord(db::Pool& db, const fs::path& target) {
  const boost::json::object records = ReadRecords(db);
  const boost::json::value* record = records.if_contains(target.string());
  if (!record || !record->is_object()) return std::nullopt;
  return DriveRecord{.id = TextOf(record->as_object(), "id"), .filesystem = TextOf(record->as_object(), "filesystem")};
}

std::string HostName() {
  // The last byte is kept out of the call and stays zero, since gethostname may leave a truncated
  // name unterminated.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Run recognises this error code and enters the refusal in the run history, which it does not do
// for other drive errors.
Error NotConnected(const std::string& why) {
  return Error(ErrDriveNotConnected, "backup drive not connected: " + why);
}

// The id in the folder's marker; empty when there is none to read.
std::string MarkerID(const fs::path& target) {
  Result<std::optional<std::string>> text = ReadFileIfExists(target / kMarkerName);
  if (!text || !*text) return "";
  boost::system::error_code ec;
  boost::json::value marker = boost::json::parse(**text, ec);
  if (ec || !marker.is_object()) return "";
  return TextOf(marker.as_object(), "id");
}

const char* RelationText(Overlap::Relation relation) {
  switch (relation) {
    case Overlap::Relation::kSame:
      return "is";
    case Overlap::Relation::kInside:
      return "lies inside";
    case Overlap::Relation::kContains:
      return "contains";
  }
  // Reached only by a value outside the enumerators; a default label would hide a newly added one
  // from compiler warnings.
  return "";
}

}  // namespace

// A value of another type reads as missing too, so damaged JSON gives empty text instead of an
// exception.
std::string TextOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::optional<Overlap> FindOverlap(const fs::path& destination, const fs::path& data_dir,
                                   const std::vector<blobs::Volume>& volumes) {
  // The closest conflict first: a folder that holds both the data folder
  // and a volume is named by the volume.
  const std::optional<Overlap::Relation> data = RelationOf(destination, data_dir);
  if (data && *data != Overlap::Relation::kContains) {
    return Overlap{.relation = *data, .volume = false, .what = "the data folder " + data_dir.string()};
  }
  for (const blobs::Volume& v : volumes) {
    if (auto relation = RelationOf(destination, v.root_path)) {
      return Overlap{.relation = *relation,
                     .volume = true,
                     .what = fmt::format("storage volume \"{}\" ({})", v.label, v.root_path)};
    }
  }
  // Only kContains gets this far, once no volume has matched.
  if (data) return Overlap{.relation = *data, .volume = false, .what = "the data folder " + data_dir.string()};
  return std::nullopt;
}

Status CheckDestination(blobs::Store& store, const fs::path& destination) {
  const std::vector<blobs::Volume> volumes = TRY(store.ListVolumes());
  std::optional<Overlap> overlap = FindOverlap(destination, store.DataDir(), volumes);
  if (!overlap) return {};
  return Fail(Error(ErrOverlap, fmt::format("backup: the destination {} {} {}; choose a folder apart from the data "
                                            "it protects, on another drive",
                                            destination.string(), RelationText(overlap->relation), overlap->what)));
}

// The marker is written before the record. If saving the record fails, the folder carries an id
// that no record knows, and CheckDrive refuses it until it is chosen again. Each call makes a
// fresh id, so choosing a folder again replaces the id on both sides.
Status Choose(db::Pool& db, const fs::path& target_path) {
  const fs::path target = blobs::CleanPath(target_path);
  TRY(MakeFolders(target));
  const std::optional<std::string> filesystem = FilesystemOf(target);
  if (!filesystem) return Fail(FileError("statfs", target, errno));
  const std::string id = ids::New();
  const boost::json::object marker{{"server", HostName()}, {"id", id}, {"target", target.string()}};
  TRY(ReplaceFile(target, kMarkerName, boost::json::serialize(marker) + "\n", 0600));
  // All records share one setting, so the new one is added to those already read and the whole
  // object is written back.
  boost::json::object records = ReadRecords(db);
  records[target.string()] = boost::json::object{{"id", id}, {"filesystem", *filesystem}};
  return settings::SetJSONValue(db, kDriveKey, records);
}

bool Chosen(db::Pool& db, const fs::path& target) { return ReadRecord(db, blobs::CleanPath(target)).has_value(); }

// Creates nothing, so an unplugged drive's bare mount point is not filled with a backup. The id
// tells destinations apart; the file system check catches a marker that was copied to another
// drive.
Status CheckDrive(db::Pool& db, const fs::path& target_path) {
  const fs::path target = blobs::CleanPath(target_path);
  std::optional<DriveRecord> record = ReadRecord(db, target);
  if (!record) {
    return Fail(NotConnected(target.string() + " was never chosen as the backup destination"));
  }
  std::error_code ec;
  if (!fs::is_directory(target, ec)) return Fail(NotConnected(target.string() + " is missing"));
  const std::string id = MarkerID(target);
  if (id.empty()) return Fail(NotConnected(target.string() + " holds no backup marker of this server"));
  if (id != record->id) return Fail(NotConnected(target.string() + " holds the backups of another destination"));
  // A failed statfs gives no value, which never equals the recorded text, so it counts as another
  // drive.
  if (FilesystemOf(target) != record->filesystem) {
    return Fail(NotConnected(target.string() + " is on another drive than the one chosen"));
  }
  return {};
}

}  // namespace tallowmere::backup
