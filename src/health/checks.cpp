/*
 * Turns the state of the machine, the database, the storage, the backups and the settings into
 * Check records with a status, a finding and, where something can be done, a hint. The checks do
 * not call one another and keep no state; what they share is the pool or store the caller passes
 * in. A null pool or a reading of zero gives kSkip, which keeps "not known" apart from "broken".
 * Limits on memory, temperature and free space are tested worst first and the first match returns,
 * so the order of the tests is part of the result. The backup check is split in two:
 * readBackupRuns collects the facts, and checkBackupRuns judges them against a time passed in.
 */
#include "health/checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <random>

#include "backup/backup.h"
#include "db/migrations.h"
#include "keys/keys.h"
#include "kernel/fs.h"
#include "update/update.h"
#include "users/users.h"

namespace tallowmere::health {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;
// A clock earlier than the build cannot be right: 2026-01-01T00:00:00Z.
constexpr int64_t kBuildFloorUnix = 1767225600;

// The views are copied into the Check, so callers may pass temporaries. Without a hint the field
// stays empty.
Check Make(std::string_view id, std::string_view name, std::string_view status, std::string detail,
           std::string hint = {}) {
  return {.id = std::string(id), .name = std::string(name), .status = std::string(status), .detail = std::move(detail),
          .hint = std::move(hint)};
}

// A name outside these three is shown as it came, so a new platform still gives a readable line.
std::string prettyOS(std::string_view os) {
  if (os == "linux") return "Linux";
  if (os == "darwin") return "macOS";
  if (os == "windows") return "Windows";
  return std::string(os);
}

// Formats in UTC, which is what lets callers end their format with a literal Z.
std::string Formatted(db::Instant t, const char* format) {
  const std::time_t seconds = static_cast<std::time_t>(t.UnixSeconds());
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  // strftime returns 0 when the text does not fit, which would give an empty string. The longest
  // format used here needs 20 of the 64 bytes.
  const size_t n = std::strftime(text, sizeof text, format, &tm);
  return std::string(text, n);
}

constexpr std::string_view kNoDB = "No database connection.";

}  // namespace

// 32-bit processors fail, the two 64-bit families pass, and a name not listed here, such as
// riscv64, gets a warning because it may still work.
Check checkPlatform(const System& s) {
  std::string base = fmt::format("{} on {}, {} processor(s)", prettyOS(s.os), s.arch, s.cpus);
  // With a model the line reads like "Raspberry Pi 5: Linux on arm64, 4 processor(s)"; without one
  // it starts at the system name.
  if (!s.model.empty()) base = s.model + ": " + base;
  constexpr std::string_view name = "Operating system and processor";
  if (s.arch == "386" || s.arch == "arm") {
    return Make("platform", name, kFail, base + ". This is a 32-bit system.",
                "Install the 64-bit operating system (Raspberry Pi OS 64-bit); the server needs it for files over 2 GB "
                "and for memory safety.");
  }
  if (s.arch == "amd64" || s.arch == "arm64") return Make("platform", name, kOK, base);
  return Make("platform", name, kWarn, base + " (untested processor family)");
}

Check checkMemory(const System& s) {
  constexpr std::string_view name = "Memory";
  // Zero stands for "could not be read". Without this test such a machine would fall into the
  // failure below.
  if (s.memory_total == 0) return Make("memory", name, kSkip, "Memory size could not be read on this platform.");
  std::string detail = fmt::format("{} installed, {} available", gib(s.memory_total), gib(s.memory_available));
  // The limits lie below the nominal sizes, because a system reports somewhat less than is fitted.
  // A 2 GB board that reports 1900 MiB gets the warning below and not this failure.
  if (s.memory_total < 1800 * kMiB) {
    return Make("memory", name, kFail, detail,
                "At least 2 GB is required; 4 GB or more is recommended for photo thumbnails and video.");
  }
  if (s.memory_total < 3800 * kMiB) {
    return Make("memory", name, kWarn, detail,
                "2 GB works for files and music; 4 GB or more is recommended for photo thumbnails and video.");
  }
  // Reached only when the installed size is sufficient. An available size of zero is taken as
  // unknown and does not warn.
  if (s.memory_available > 0 && s.memory_available < 256 * kMiB) {
    return Make("memory", name, kWarn, detail, "Less than 256 MB is free right now. Close other services on this machine.");
  }
  return Make("memory", name, kOK, detail);
}

Check checkTemperature(const System& s) {
  constexpr std::string_view name = "Processor temperature";
  // Zero means that no sensor was read, so it must be handled before the limits, where it would
  // pass as a cool processor.
  if (s.temperature_c == 0) return Make("temperature", name, kSkip, "No temperature sensor is readable on this platform.");
  std::string detail = fmt::format("{:.0f} °C", s.temperature_c);
  // The limits apply to the unrounded reading, while the detail shows whole degrees: 79.6 is
  // printed as 80 °C but gets the warning below.
  if (s.temperature_c >= 80) {
    return Make("temperature", name, kFail, detail,
                "The processor is throttling. Add the active cooler or a case fan and keep the air vents clear.");
  }
  if (s.temperature_c >= 70) {
    return Make("temperature", name, kWarn, detail, "Warm. An active cooler keeps a Raspberry Pi 5 below 60 °C under load.");
  }
  return Make("temperature", name, kOK, detail);
}

// A time before the floor fails in both modes. After that a fast run accepts the plausible time,
// while a full run answers kSkip, because whether the clock is synchronised is not known here.
Check checkClock(db::Instant now, bool fast) {
  constexpr std::string_view name = "Clock and time synchronisation";
  if (now.UnixSeconds() < kBuildFloorUnix) {
    return Make("clock", name, kFail,
                "The clock reads " + Formatted(now, "%Y-%m-%d") + ", which is before this software was built.",
                "Connect the machine to the internet so it can set its time, or set the time by hand. Sign-in codes "
                "and certificates fail with a wrong clock.");
  }
  const std::string reads = "The clock reads " + Formatted(now, "%Y-%m-%dT%H:%M:%SZ") + ".";
  if (fast) return Make("clock", name, kOK, reads);
  return Make("clock", name, kSkip, "Synchronisation state is not readable on this platform. " + reads);
}

// Not a pure read: it creates the folder if needed and writes a probe file into it. Writing is
// tried because permission bits alone do not show a full or read-only drive.
Check checkDataDir(const std::string& dir, const DiskStatFn& disk_stat) {
  constexpr std::string_view name = "State directory";
  if (dir.empty()) return Make("data_dir", name, kFail, "No data directory is configured.");
  if (Status made = MakeFolders(dir); !made) {
    return Make("data_dir", name, kFail, "Cannot create " + dir + ": " + made.error().Message());
  }
  std::random_device random;
  // Two random 32-bit words give 16 hex digits, so that two checks running at once do not collide
  // on one probe name.
  const std::filesystem::path probe = std::filesystem::path(dir) / fmt::format(".health-{:08x}{:08x}", random(), random());
  if (Status written = WritePartFile(probe, "", 0600); !written) {
    return Make("data_dir", name, kFail, "Cannot write to " + dir + ": " + written.error().Message(),
                "Check the folder's owner and permissions.");
  }
  std::error_code ignored;
  // The write has already answered the question. If the removal fails, an empty hidden file stays
  // behind and the result does not change.
  std::filesystem::remove(probe, ignored);
  Result<blobs::DiskUsage> usage = disk_stat(dir);
  // Unknown free space does not spoil the check, since the folder has just been shown to be
  // writable.
  if (!usage) return Make("data_dir", name, kOK, dir + " is writable.");
  std::string detail = fmt::format("{} is writable; {} free on its drive.", dir, gib(usage->free));
  // Below 512 MiB fails, from there up to 2 GiB warns. With 300 MiB free the result is a failure,
  // with 1 GiB a warning.
  if (usage->free < 512 * kMiB) {
    return Make("data_dir", name, kFail, detail, "The database and keys live here. Free at least 1 GB on this drive.");
  }
  if (usage->free < 2 * kGiB) {
    return Make("data_dir", name, kWarn, detail,
                "Less than 2 GB free on the system drive. Thumbnails and the database need room to grow.");
  }
  return Make("data_dir", name, kOK, detail);
}

// Goes from cheap to costly: the connection, then the schema, then the scan of the file. Each step
// returns on a problem, so a database with pending updates is not scanned.
Check checkDatabase(db::Pool* db) {
  constexpr std::string_view name = "Database";
  if (db == nullptr) return Make("database", name, kSkip, std::string(kNoDB));
  if (Status ping = db->Ping(); !ping) {
    return Make("database", name, kFail, "The database does not open: " + ping.error().Message());
  }
  Result<db::MigrationStatus> status = db::GetStatus(*db);
  if (!status) return Make("database", name, kFail, "Migration state unreadable: " + status.error().Message());
  if (!status->pending.empty()) {
    return Make("database", name, kFail,
                fmt::format("{} schema update(s) have not been applied.", status->pending.size()),
                "Run `tallowmere migrate up` (the service does this at every start).");
  }
  // SQLite answers with the single row "ok", or with rows that describe problems. The first row is
  // enough to decide. quick_check leaves out the comparison of indexes with their tables, which
  // makes it faster than integrity_check.
  Result<db::Row> integrity = db->QueryRow("PRAGMA quick_check");
  const std::string text = integrity ? integrity->Text(0) : "";
  if (!integrity || text != "ok") {
    // The text reported by the scan comes first; the error of the query is used when there is no
    // text.
    return Make("database", name, kFail,
                "Integrity check reported: " + (!text.empty() ? text : integrity.error().Message()),
                "Restore the latest backup; the drive holding the state directory may be failing.");
  }
  return Make("database", name, kOK,
              fmt::format("Open, {} schema version(s) applied, integrity ok.", status->applied.size()));
}

Check checkMasterKey(const std::string& data_dir) {
  constexpr std::string_view name = "Encryption master key";
  Result<keys::Ring> ring = keys::Load(data_dir);
  if (!ring) {
    return Make("master_key", name, kFail, "No master key file: " + ring.error().Message(),
                "The server creates it at first start. If it was lost, recover it from the Owner Recovery Kit "
                "(`admin recover-owner -recovery-key`).");
  }
  // The id tells the operator which key is loaded; the key itself stays out of the report.
  return Make("master_key", name, kOK, "Present (id " + ring->ID() + ").");
}

Check checkOwner(db::Pool* db) {
  constexpr std::string_view name = "Owner account";
  if (db == nullptr) return Make("owner", name, kSkip, std::string(kNoDB));
  Result<int64_t> owners = users::CountOwners(*db);
  // A query that fails is reported as its own problem, so it is not mistaken for a server without
  // an owner.
  if (!owners) return Make("owner", name, kFail, owners.error().Message());
  if (*owners != 0) return Make("owner", name, kOK, "Created.");
  return Make("owner", name, kFail, "No owner account exists yet.", "Open the setup page in a browser to create it.");
}

Check checkRecoveryKit(db::Pool* db) {
  constexpr std::string_view name = "Owner Recovery Kit";
  if (db == nullptr) return Make("recovery_kit", name, kSkip, std::string(kNoDB));
  Result<db::Row> row =
      db->QueryRow("SELECT COUNT(*) FROM key_wrappers WHERE kind='recovery_kit' AND revoked_at IS NULL");
  // COUNT yields a row even for an empty table, so an error here means that the query itself
  // failed.
  if (!row) return Make("recovery_kit", name, kFail, row.error().Message());
  // Revoked kits are filtered out in the query, so a server whose only kit was revoked ends in the
  // failure below.
  if (row->Int(0) != 0) {
    return Make("recovery_kit", name, kOK, fmt::format("{} active kit(s). Keep the printed copy offline.", row->Int(0)));
  }
  return Make("recovery_kit", name, kFail, "No Recovery Kit has been issued.",
              "Without it a forgotten owner password or a lost key file cannot be recovered. Issue one in the setup "
              "wizard or with `admin recovery-kit`.");
}

// One kind of second factor is enough for kOK. Having none is a warning and not a failure, since
// signing in still works.
Check checkOwnerMFA(db::Pool* db) {
  constexpr std::string_view name = "Owner second factor";
  if (db == nullptr) return Make("owner_mfa", name, kSkip, std::string(kNoDB));
  auto count = [db](std::string_view sql) {
    Result<db::Row> row = db->QueryRow(sql);
    return row ? row->Int(0) : 0;
  };
  // An authenticator app counts once confirmed_at is set; an enrolment that was started and left
  // unfinished does not.
  const int64_t apps = count(
      "SELECT COUNT(*) FROM totp_credentials t JOIN users u ON u.id = t.user_id WHERE u.is_owner = 1 AND "
      "t.confirmed_at IS NOT NULL");
  const int64_t passkeys =
      count("SELECT COUNT(*) FROM webauthn_credentials w JOIN users u ON u.id = w.user_id WHERE u.is_owner = 1");
  if (apps > 0 && passkeys > 0) return Make("owner_mfa", name, kOK, "Authenticator app and passkey enrolled.");
  if (apps > 0) return Make("owner_mfa", name, kOK, "Authenticator app enrolled.");
  if (passkeys > 0) return Make("owner_mfa", name, kOK, "Passkey enrolled.");
  return Make("owner_mfa", name, kWarn, "The owner signs in with a password only.",
              "Turn on an authenticator app under Account. The owner account can change every setting, so it deserves "
              "a second factor.");
}

namespace {

// What is wrong with a volume in words a person can act on: the volume
// check's own finding, the folder that is gone, the reserve it keeps.
std::string VolumeCondition(const blobs::Volume& v) {
  std::error_code ec;
  // The overload with an error code does not throw. It also returns false when the path cannot be
  // examined, for example for lack of permission, and ec then holds the reason. For a folder that
  // is simply absent ec stays clear, so the text for ENOENT is used instead.
  if (!std::filesystem::exists(v.root_path, ec)) {
    return fmt::format("the folder {} is missing ({}); its files are unavailable", v.root_path,
                       ec ? ec.message() : std::strerror(ENOENT));
  }
  std::string condition = v.health_detail;
  // Explains why a volume can be critical while its drive still shows free space. The note is left
  // out when the volume is not online, where the reserve is not the point.
  if (v.health == "critical" && v.state == "online" && v.reserved_bytes > 0) {
    condition += fmt::format(" ({} is kept free in reserve)", gib(v.reserved_bytes));
  }
  return condition;
}

// `names` as "\"a\", \"b\" and 3 more".
std::string FirstNames(const std::vector<backup::Unrestored>& blobs, size_t shown) {
  std::string text;
  for (size_t i = 0; i < std::min(shown, blobs.size()); ++i) {
    if (i > 0) text += ", ";
    // A blob without a name is shown by the first 12 characters of its hash, unquoted, which sets
    // it apart from a real file name.
    text += blobs[i].name.empty() ? blobs[i].sha256.substr(0, 12) : "\"" + blobs[i].name + "\"";
  }
  // With 5 blobs and 3 shown, the text ends in " and 2 more".
  if (blobs.size() > shown) text += fmt::format(" and {} more", blobs.size() - shown);
  return text;
}

}  // namespace

// Takes the worst finding over all volumes as the status and lists each volume in the detail.
// Files a restore could not bring back are added afterwards.
Check checkStorage(blobs::Store* store, db::Pool* db) {
  constexpr std::string_view name = "Storage volumes";
  if (store == nullptr) return Make("storage", name, kSkip, "No storage service.");
  Result<std::vector<blobs::Volume>> volumes = store->CheckHealth();
  if (!volumes) return Make("storage", name, kFail, volumes.error().Message());
  // Handled apart because the loop below would leave the status at kOK for an empty list.
  if (volumes->empty()) {
    return Make("storage", name, kFail, "No storage volume is configured; uploads fail.",
                "Choose the drive that holds your files in the setup wizard or under Administration → Storage.");
  }
  std::string status(kOK);
  std::string detail;
  for (const blobs::Volume& v : *volumes) {
    if (!detail.empty()) detail += "; ";
    // Good volumes get no condition text, though one that is not online still lowers the status
    // below.
    const std::string condition = v.health == "good" ? "" : VolumeCondition(v);
    detail += fmt::format("{}: {}, {}{} used of {}", v.label, v.health, condition.empty() ? "" : condition + "; ",
                          gib(v.used_bytes), gib(v.allocation_cap));
    // A failure sticks: a critical volume sets kFail whatever came before, and the warning branch
    // leaves kFail alone. Critical then warning and warning then critical both end in kFail.
    if (v.health == "critical") {
      status = kFail;
    } else if ((v.health == "warning" || v.state != "online") && status != kFail) {
      status = kWarn;
    }
  }
  detail += ".";
  std::string hint;
  if (status != kOK) hint = "Open Administration → Storage for the plain-language explanation and the next step.";
  // Without a database the list is empty, so the storage result rests on the volumes alone.
  const std::vector<backup::Unrestored> missing = db ? backup::StillUnrestored(*db) : std::vector<backup::Unrestored>{};
  if (!missing.empty()) {
    detail += fmt::format(" {} file(s) could not be restored from the backup and are missing: {}.", missing.size(),
                          FirstNames(missing, 3));
    // Missing files raise kOK to a warning but do not soften a failure. A hint already set for a
    // volume is kept, as the drive comes before uploading files again.
    if (status == kOK) status = kWarn;
    if (hint.empty()) hint = "Upload those files again from another copy, or delete them to clear this warning.";
  }
  return Make("storage", name, status, detail, std::move(hint));
}

// Answers kSkip on both paths; what differs is the text. Only a full run with a store points the
// reader to smartctl.
Check checkSMART(bool fast, bool has_store) {
  constexpr std::string_view name = "Drive self-test (S.M.A.R.T.)";
  if (!fast && has_store) {
    return Make("smart", name, kSkip,
                "Drive self-test data is not read by this server; check the drives with smartctl (package "
                "smartmontools).");
  }
  return Make("smart", name, kSkip, "Not checked in this run.");
}

Check checkTLS(std::string_view public_url, std::string_view listen, const netcfg::Effective* effective) {
  constexpr std::string_view name = "Encryption in transit (HTTPS)";
  // The effective settings replace both arguments together, so the address and the listener come
  // from the same source.
  if (effective != nullptr) {
    public_url = effective->public_url;
    listen = effective->http_listen;
  }
  // An HTTPS public address settles the check, whatever the listener is bound to.
  if (public_url.starts_with("https://")) {
    return Make("tls", name, kOK, "Public address is HTTPS (" + std::string(public_url) + ").");
  }
  // Splits at the last colon because IPv6 addresses contain colons: "[::1]:8080" gives "[::1]",
  // and the next step strips the brackets. ":8080" leaves an empty host, which means all
  // interfaces and ends in the warning.
  const size_t colon = listen.rfind(':');
  std::string_view host = colon == std::string_view::npos ? std::string_view{} : listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // These spellings are compared as text and nothing is resolved, so a different host name gets
  // the warning.
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") {
    return Make("tls", name, kOK,
                "Listening on this machine only (" + std::string(listen) + "); nothing crosses the network unencrypted.");
  }
  return Make("tls", name, kWarn,
              "Listening on the network (" + std::string(listen) +
                  ") without HTTPS: traffic on your home network is readable by other devices on it.",
              "Keep the server on your home network only, or turn on HTTPS under Administration → Network; a VPN "
              "such as Tailscale or WireGuard is the safe way to reach it from outside.");
}

// Gathers what checkBackupRuns judges. A part that cannot be read keeps its default, so one failed
// query does not hide the other facts.
BackupRuns readBackupRuns(db::Pool& db, const std::string& destination) {
  BackupRuns runs;
  // With no successful run the field stays unset, which is later reported as no completed backup.
  if (Result<db::Row> good = db.QueryRow(
          "SELECT finished_at FROM backup_runs WHERE result='success' ORDER BY finished_at DESC LIMIT 1")) {
    runs.last_good_finished_at = good->Text(0);
  }
  // Runs still in progress have no finished_at and are left out, so a backup under way does not
  // mask the result of the one before it. COALESCE turns a NULL detail into empty text.
  if (Result<db::Row> latest = db.QueryRow(
          "SELECT result, COALESCE(detail,'') FROM backup_runs WHERE finished_at IS NOT NULL ORDER BY finished_at "
          "DESC LIMIT 1")) {
    runs.latest_result = latest->Text(0);
    runs.latest_detail = latest->Text(1);
  }
  // Never chosen: the first run adopts it, so there is nothing to miss yet.
  if (backup::Chosen(db, destination)) {
    if (Status drive = backup::CheckDrive(db, destination); !drive) runs.drive_error = drive.error().Message();
  }
  backup::CopyChecks copies = backup::ReadCopyChecks(db, destination);
  runs.covered_at = std::move(copies.covered_at);
  runs.unrepaired = std::move(copies.unrepaired);
  return runs;
}

// The first match decides, in this order: the drive, damaged copies, no success yet, a failed
// latest run, then age. The drive comes first because the other findings matter little while it is
// absent.
Check checkBackupRuns(const std::string& destination, const BackupRuns& runs, int64_t interval_hours,
                      db::Instant now) {
  constexpr std::string_view name = "Backup";
  // An interval of zero or less counts as 24 hours; otherwise the age test below would warn about
  // any backup.
  const std::chrono::hours interval(interval_hours > 0 ? interval_hours : 24);
  if (!runs.drive_error.empty()) {
    std::string reason = runs.drive_error;
    // toupper is undefined for negative values, and a plain char can be negative for bytes of
    // UTF-8 text, hence the cast.
    if (!reason.empty()) reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
    return Make("backup", name, kFail, reason + ".",
                "Connect the backup drive so that " + destination +
                    " is on it again. If you moved to a new drive, choose the destination again under "
                    "Administration → Backups.");
  }
  if (!runs.unrepaired.empty()) {
    std::string hashes;
    // Lists at most three hashes, cut to 12 characters; with 5 damaged copies the list ends in "
    // and 2 more".
    for (size_t i = 0; i < std::min<size_t>(3, runs.unrepaired.size()); ++i) {
      hashes += (i ? ", " : "") + runs.unrepaired[i].substr(0, 12);
    }
    if (runs.unrepaired.size() > 3) hashes += fmt::format(" and {} more", runs.unrepaired.size() - 3);
    return Make("backup", name, kFail,
                fmt::format("{} backup copy(ies) are damaged and the live files cannot replace them: {}.",
                            runs.unrepaired.size(), hashes),
                "The backup drive may be failing, and so may the storage drive: run the integrity check under "
                "Administration → Storage and consider a new backup drive.");
  }
  // Must come before the age is computed, which dereferences this optional.
  if (!runs.last_good_finished_at) {
    return Make("backup", name, kWarn, "Destination " + destination + " is set but no backup has completed yet.",
                "Run the first backup from Administration → Backups and wait for it to finish.");
  }
  const std::chrono::nanoseconds age = now - db::ParseTime(*runs.last_good_finished_at);
  // A failed latest run outranks the age, so it is reported even when an earlier success is still
  // recent.
  if (runs.latest_result == "failure") {
    return Make("backup", name, kFail, "The latest backup failed: " + runs.latest_detail,
                "Check that the backup drive is connected and has free space.");
  }
  // Twice the interval leaves room for one missed or slow run: at 24 hours, a backup 47 hours old
  // passes and one 49 hours old warns.
  if (age > 2 * std::chrono::nanoseconds(interval)) {
    return Make("backup", name, kWarn,
                fmt::format("The last good backup is {} old (expected every {}).", humanDuration(age),
                            humanDuration(interval)),
                "Check that the backup drive is connected.");
  }
  std::string detail = fmt::format("Last good backup {} ago to {}.", humanDuration(age), destination);
  // Empty until a full round of re-hashing has finished. That is normal for a new destination, so
  // it changes the text and not the status.
  if (!runs.covered_at.empty()) {
    detail += fmt::format(" Every copy in it was re-hashed, the last full round finishing {} ago.",
                          humanDuration(now - db::ParseTime(runs.covered_at)));
  } else {
    detail += " Its copies are being re-hashed a slice per run; no full round has finished yet.";
  }
  return Make("backup", name, kOK, std::move(detail));
}

Check checkBackup(const std::string& destination, db::Pool* db, int64_t interval_hours, db::Instant now) {
  // Tested before the pool, so a missing destination is reported even without a database.
  if (destination.empty()) {
    return Make("backup", "Backup", kWarn, "No backup destination is configured.",
                "Plug in a second drive and choose it in the setup wizard or under Administration → Backups. One copy "
                "of your files is no copy.");
  }
  if (db == nullptr) return Make("backup", "Backup", kSkip, std::string(kNoDB));
  return checkBackupRuns(destination, readBackupRuns(*db, destination), interval_hours, now);
}

// An empty callback means the caller did not ask for this check, while a callback that returns
// false means there is no mail server. The stop token is handed on to both callbacks.
Check checkMail(const std::function<bool(std::stop_token)>& configured,
                const std::function<std::optional<MailFailure>(std::stop_token)>& last_failure, std::stop_token stop) {
  constexpr std::string_view name = "Outgoing e-mail";
  if (!configured) return Make("mail", name, kSkip, "Not checked.");
  if (!configured(stop)) {
    return Make("mail", name, kWarn, "No mail server is configured; alerts and invitations cannot be sent.",
                "Optional. Add one in the setup wizard or under Administration → E-mail.");
  }
  // last_failure may itself be empty, and calling an empty std::function throws; in that case no
  // failure is assumed.
  if (std::optional<MailFailure> failed = last_failure ? last_failure(stop) : std::nullopt) {
    return Make("mail", name, kWarn,
                fmt::format("A mail server is configured, but the last delivery failed at {}: {}", failed->at,
                            failed->reason),
                "Check the server's settings under Administration → E-mail and send a test message; alerts do not "
                "reach you until a delivery succeeds.");
  }
  return Make("mail", name, kOK, "A mail server is configured for alerts and invitations.");
}

// Judges by the path alone and does not run the program. Its absence is a warning, because photos
// and most music work without it.
Check checkMediaTools(const std::string& ffmpeg_path) {
  constexpr std::string_view name = "Video and audio tools (FFmpeg)";
  if (!ffmpeg_path.empty()) return Make("media_tools", name, kOK, "Found at " + ffmpeg_path + ".");
  return Make("media_tools", name, kWarn,
              "FFmpeg was not found. Photos and most music play; video posters, conversion of unsupported audio and "
              "MKV playback are off.",
              "Install it with `sudo apt install ffmpeg` and restart the service.");
}

// Describes the update settings and answers kSkip on each path; the update channel's state does
// not affect the health result.
Check checkUpdates(const std::string& version, const config::UpdatesConfig& updates) {
  const std::string running = "Running version " + (version.empty() ? std::string("dev") : version) + ". ";
  // The same test the server makes before it runs the update job.
  auto channel = update::Service::New({.public_key = updates.public_key});
  // Must come before the general failure test below, which would otherwise report a key that was
  // not set as a malformed one.
  if (!channel && channel.error().Is(update::ErrChannelDisabled)) {
    return Make("updates", "Software updates", kSkip,
                running + "Signed update checks are off: this build has no release key and updates.public_key is "
                          "not set.");
  }
  if (!channel) {
    return Make("updates", "Software updates", kSkip,
                running + "Signed update checks are off: updates.public_key is not a base64 Ed25519 key.");
  }
  // The channel was opened just to validate the key. The name and interval are quoted from the
  // settings, with an empty name shown as "stable".
  return Make("updates", "Software updates", kSkip,
              running + fmt::format("The server checks the signed \"{}\" release channel every {} hour(s); "
                                    "`tallowmere update check` checks now.",
                                    updates.channel.empty() ? "stable" : updates.channel,
                                    updates.check_interval_hours));
}

}  // namespace tallowmere::health
