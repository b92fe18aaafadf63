/*
 * Runs the real service graph over a temporary data folder and checks what it logs, what its
 * periodic jobs report, and what changes in the database and on disk. The fixture keeps the
 * database, key ring, accounts, configuration and log for the whole test, while Build makes the
 * graph anew from them, so a second Build acts as a restart with other settings over the same
 * data. Tests mostly register a volume, build, prepare rows or files, then run one job by name.
 * Two plain tests cover the parsers of the test-only environment settings.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <utime.h>

#include <filesystem>
#include <sstream>

#include "auth/password.h"
#include "blobs/test_drive.h"
#include "cmd/services.h"
#include "media/media.h"
#include "db/test_fixture.h"
#include "ids/ids.h"
#include "settings/settings.h"
#include "testutil/testutil.h"

namespace tallowmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A migrated data folder with its key ring and accounts service, and a
// folder beside it for a volume on a drive of the test's own; the graph is
// built on demand.
class ServiceGraphTest : public testing::Test {
 protected:
  // The data folder has to exist before the database is opened inside it. The volume's folder is
  // only created here; it is unknown to the store until AddVolume registers it. The key ring is a
  // member initialised before this body runs, so its address can be handed to the accounts
  // service.
  ServiceGraphTest() {
    cfg_.data_dir = (dir_.path() / "data").string();
    fs::create_directories(cfg_.data_dir);
    fs::create_directories(volume_);
    pool_ = db::testing::OpenMigrated(fs::path(cfg_.data_dir) / "metadata.db");
    accounts_ = auth::Service::New(*pool_, {.argon2 = auth::kMinimumArgon2,
                                            .session_ttl = 12h,
                                            .login_max_failures = 5,
                                            .lockout_duration = 15min,
                                            .ring = &ring_,
                                            .now = {}})
                    .value();
  }

  // The new graph is complete before the assignment destroys the old one, so both exist for a
  // moment over the same pool. References taken from an earlier Build dangle afterwards. The log
  // is kept, so lines of the earlier start are still found unless log_seen_ is moved on.
  Services& Build() {
    services_ = std::make_unique<Services>(
        BuildServices(cfg_, *pool_, ring_, *accounts_, log::New(log_, "info", "json"), drive_.Env()));
    return *services_;
  }

  // Registers the folder through a short-lived store of its own, so it works before the first
  // Build; the graph learns of the volume from the database they share.
  void AddVolume() {
    blobs::Store store(*pool_, cfg_.data_dir, drive_.Env());
    ASSERT_TRUE(store.AddVolume({.root = volume_.string()}));
  }

  // A blob of `content` with no file pointing at it.
  blobs::Blob PutBlob(std::string content) {
    StringReader body(std::move(content));
    auto pending = services_->storage->Receive(body, 1 << 20, -1, "").value();
    // The blob is recorded within this write transaction, so it counts only once the commit below
    // has succeeded. The content itself was received before the transaction was opened.
    auto tx = pool_->BeginWrite().value();
    blobs::PutResult put = pending.Commit(tx).value();
    EXPECT_TRUE(tx.Commit());
    return put.blob;
  }

  // Runs the job on the calling thread with a stop token that is never triggered, so its interval
  // and first delay play no part. PeriodicJobs is called afresh each time, including whatever it
  // does while making the table. Build must have run before; an unknown name fails the test and
  // gives an empty outcome.
  jobs::Outcome RunJob(std::string_view name) {
    for (jobs::Job& job : PeriodicJobs(*services_, cfg_, *accounts_, log::New(log_, "info", "json"))) {
      if (job.name == name) return job.run(std::stop_token{});
    }
    ADD_FAILURE() << "no job " << name;
    return {};
  }

  // The log lines with this message, as JSON objects.
  std::vector<boost::json::object> Logged(std::string_view msg) const {
    std::vector<boost::json::object> lines;
    std::istringstream in(log_.str().substr(log_seen_));
    for (std::string line; std::getline(in, line);) {
      // Relies on the "json" format the loggers here are made with: a line that is not a JSON
      // object, or has no "msg", throws and ends the test.
      boost::json::object o = boost::json::parse(line).as_object();
      if (o.at("msg").as_string() == msg) lines.push_back(std::move(o));
    }
    return lines;
  }

  // Writes the row directly, without the accounts service. The name serves as both username and
  // display name, and the id is returned for use as a foreign key.
  std::string AddUser(const std::string& name) {
    const std::string id = ids::New();
    EXPECT_TRUE(pool_->Exec(
        "INSERT INTO users (id, username, display_name, password_hash, password_changed_at, created_at, updated_at) "
        "VALUES (?, ?, ?, 'x', ?, ?, ?)",
        id, name, name, db::Now(), db::Now(), db::Now()));
    return id;
  }

  // Members are destroyed from the bottom up: the graph goes first, while the pool, key ring,
  // accounts, drive and log it refers to are still alive, and the temporary folder goes last. Keep
  // services_ at the end and dir_ at the top.
  testutil::TempDir dir_;
  fs::path volume_ = dir_.path() / "volume";
  config::Config cfg_ = config::Default();
  keys::Ring ring_ = keys::Generate(dir_.path() / "keys").value();
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<auth::Service> accounts_;
  StringWriter log_;
  size_t log_seen_ = 0;  // Logged reads what came after
  blobs::testing::FakeDrive drive_;
  std::unique_ptr<Services> services_;
};

TEST_F(ServiceGraphTest, RegistersEachMaintenanceJobWithItsTimetable) {
  Build();
  struct Timetable {
    std::chrono::nanoseconds interval, first_run;
  };
  // Each entry is the interval followed by the first run, so "volume-health" has an interval of 15
  // minutes and an initial delay of 30 seconds. Entries are compared by position, so the order of
  // the table is checked as well.
  const std::vector<std::pair<std::string, Timetable>> expected = {
      {"volume-health", {15min, 30s}},  {"temp-cleanup", {1h, 60s}},      {"trash-retention", {6h, 2min}},
      {"integrity-scrub", {24h, 5min}}, {"backup", {24h, 10min}},       {"encrypt-existing", {10min, 2min}},
      {"malware-scan", {1min, 90s}},    {"version-prune", {24h, 7min}}, {"health-alerts", {1h, 3min}},
  };
  std::vector<jobs::Job> table = PeriodicJobs(*services_, cfg_, *accounts_, log::New(log_, "info", "json"));
  // Stops the test on a different length, as the loop below indexes both lists with the same
  // counter.
  ASSERT_EQ(table.size(), expected.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, expected[i].first) << i;
    EXPECT_EQ(table[i].interval, expected[i].second.interval) << table[i].name;
    EXPECT_EQ(table[i].initial_delay, expected[i].second.first_run) << table[i].name;
  }
}

// The test setting that speeds up the job timetable: unset leaves it as it
// is; anything but a whole number of at least 1 stops the server starting.
TEST(JobSpeedup, TakesAWholeNumberOfAtLeastOne) {
  // An unset variable arrives as null and gives 1, whereas one set to the empty string is refused
  // below.
  EXPECT_EQ(JobSpeedup(nullptr).value(), 1);
  EXPECT_EQ(JobSpeedup("1").value(), 1);
  EXPECT_EQ(JobSpeedup("20").value(), 20);
  // The parser has to use up the whole text, so "20x" and " 20" fail although they contain a
  // number. The last entry has twenty digits and is beyond the largest int64_t, about 9.2e18; it
  // must be refused, not clamped or wrapped.
  for (const char* bad : {"", "0", "-3", "2.5", "20x", " 20", "99999999999999999999"}) {
    Result<int64_t> speedup = JobSpeedup(bad);
    ASSERT_FALSE(speedup) << bad;
    EXPECT_EQ(speedup.error().Message(),
              fmt::format("TALLOWMERE_TEST_JOB_SPEEDUP: \"{}\" is not a whole number of at least 1", bad));
  }
}

// The test setting for the import's batch: unset keeps the product's size.
TEST(ImportBatchFiles, TakesAWholeNumberOfAtLeastOne) {
  // Compared with the default of importer::Limits rather than a literal, so the test still holds
  // when that default changes.
  EXPECT_EQ(ImportBatchFiles(nullptr).value(), importer::Limits{}.batch_files);
  EXPECT_EQ(ImportBatchFiles("8").value(), 8u);
  Result<size_t> zero = ImportBatchFiles("0");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "TALLOWMERE_TEST_IMPORT_BATCH_FILES: \"0\" is not a whole number of at least 1");
}

// Files that came while no scanner was configured are queued once one is,
// and a daemon that cannot be reached fails the run without judging them.
TEST_F(ServiceGraphTest, AConfiguredScannerQueuesEarlierFilesForItsJob) {
  AddVolume();
  Build();
  const std::string owner = AddUser("ilse");
  files::Node root = services_->files->EnsureRoot(owner).value();
  StringReader body("holiday notes");
  auto pending = services_->storage->Receive(body, 1 << 20, -1, "").value();
  authz::Subject subject;
  subject.user_id = owner;
  // The file is made while the graph has no scanner, which is why its scan status starts as "none"
  // and not "pending".
  files::Node file =
      services_->files->CreateFile(root.id, "notes.txt", pending, false, subject, "127.0.0.1", "test").value();
  auto status = [&] { return pool_->QueryRow("SELECT scan_status FROM nodes WHERE id = ?", file.id)->Text(0); };
  EXPECT_EQ(status(), "none");

  // The spaces around the address are deliberate: the error expected below is about reaching the
  // scanner, so they must not spoil the address. No daemon has made a socket at this path.
  cfg_.security.clamav = fmt::format(" unix:{} ", (dir_.path() / "no-daemon.sock").string());
  Build();
  // Set after Build and before RunJob, so the line found below comes from making or running the
  // jobs, not from building the graph.
  log_seen_ = log_.str().size();
  jobs::Outcome run = RunJob("malware-scan");
  auto queued = Logged("malware scanner configured; queued existing files");
  ASSERT_EQ(queued.size(), 1u) << log_.str();
  EXPECT_EQ(queued[0].at("files"), 1);
  EXPECT_EQ(status(), "pending");
  ASSERT_TRUE(run.err);
  EXPECT_TRUE(run.err->Message().starts_with("scan: cannot reach the scanner at")) << run.err->Message();
  // A failed run gives no verdict: the file is still queued, so a later run can scan it.
  EXPECT_EQ(status(), "pending");
}

// A missing scanner is a normal state: the job still exists and succeeds, and its summary gives
// the reason nothing was done.
TEST_F(ServiceGraphTest, WithoutAScannerTheScanJobSaysSoAndQueuesNothing) {
  AddVolume();
  Build();
  jobs::Outcome run = RunJob("malware-scan");
  EXPECT_FALSE(run.err);
  EXPECT_EQ(run.summary, "no scanner configured");
  EXPECT_TRUE(Logged("malware scanner configured; queued existing files").empty());
}

// The first Build finds no volume at all; the second finds one that is registered but has lost its
// marker file. The two states have separate warnings, and neither start may log the other's.
TEST_F(ServiceGraphTest, StartWarnsWithoutVolumesAndAboutVolumesNeedingAttention) {
  Build();
  auto none = Logged("no storage volume configured; uploads will fail until one is added");
  ASSERT_EQ(none.size(), 1u) << log_.str();
  EXPECT_EQ(none[0].at("level"), "WARN");
  EXPECT_EQ(none[0].at("hint"), "tallowmere storage add -path DIR");
  EXPECT_TRUE(Logged("storage volume needs attention").empty());

  AddVolume();
  // The volume's row stays in the database; only the marker that proves the right drive is mounted
  // is gone.
  fs::remove(volume_ / std::string(blobs::kMarkerName));
  // The first start's warning is still in the log and would make the next check fail if it were
  // not skipped.
  log_seen_ = log_.str().size();
  Build();
  EXPECT_TRUE(Logged("no storage volume configured; uploads will fail until one is added").empty());
  auto attention = Logged("storage volume needs attention");
  ASSERT_EQ(attention.size(), 1u) << log_.str();
  EXPECT_EQ(attention[0].at("label"), "volume");
  EXPECT_EQ(attention[0].at("state"), "degraded");
  EXPECT_EQ(attention[0].at("health"), "critical");
  EXPECT_EQ(attention[0].at("detail"),
            "volume is not mounted or its marker file is missing; files on it are temporarily unavailable");
}

// Sets up exactly one thing for each clean-up to find, next to something it must leave alone, then
// compares the summaries word for word.
TEST_F(ServiceGraphTest, JobsReportWhatTheyFoundAndDid) {
  AddVolume();
  Build();
  ASSERT_TRUE(Logged("encryption at rest is on for new files").empty()) << "off unless switched on";

  const fs::path stale = volume_ / "tmp" / "left-over";
  testutil::WriteFile(stale, "half an upload");
  // Dates the file 49 hours back, while "in-flight" keeps the present time. The two lie on either
  // side of the clean-up's age limit, so one goes and the other stays.
  const struct utimbuf old_times{.actime = std::time(nullptr) - 49 * 3600, .modtime = std::time(nullptr) - 49 * 3600};
  ASSERT_EQ(::utime(stale.c_str(), &old_times), 0);
  testutil::WriteFile(volume_ / "tmp" / "in-flight", "still arriving");

  const blobs::Blob blob = PutBlob("some content");
  const std::string uploader = AddUser("uploader");
  const std::string session = ids::New();
  // A resumable upload that expired a minute ago. No file is written for its temp_path, so the
  // clean-up also has to manage when that file is absent, and the count of stale files stays at 1.
  ASSERT_TRUE(pool_->Exec(
      "INSERT INTO upload_sessions (id, user_id, parent_id, name, size, chunk_size, volume_id, temp_path, created_at, "
      "updated_at, expires_at) VALUES (?, ?, ?, 'big.iso', 10, 8388608, ?, ?, ?, ?, ?)",
      session, uploader, services_->files->EnsureRoot(uploader).value().id,
      services_->storage->ListVolumes().value().at(0).id, "resumable-" + session, db::Now(), db::Now(),
      db::Instant::FromUnix(std::time(nullptr) - 60)));
  const std::string link = ids::New();
  ASSERT_TRUE(pool_->Exec(
      "INSERT INTO share_links (id, node_id, created_by, token_hash, token_enc, capabilities, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, x'00', 1, ?, ?)",
      link, services_->files->EnsureRoot(uploader).value().id, uploader, ids::New(), db::Now(), db::Now()));
  // The value is subtracted from the current time: 60 gives a session that ended a minute ago,
  // -3600 one that lasts another hour. Only the first may be counted, hence "1 expired link
  // session(s)".
  for (int ago : {60, -3600}) {
    ASSERT_TRUE(pool_->Exec(
        "INSERT INTO share_link_sessions (id, link_id, token_hash, created_at, expires_at) VALUES (?, ?, ?, ?, ?)",
        ids::New(), link, ids::New(), db::Now(), db::Instant::FromUnix(std::time(nullptr) - ago)));
  }
  struct Case {
    std::string job, summary, error;
  };
  // The jobs run in this order over the same data. The counts of "temp-cleanup" hold for its first
  // run only, since that run removes what it counts.
  const std::vector<Case> cases = {
      {"volume-health", "1 volume(s), 0 need attention", ""},
      {"temp-cleanup", "1 stale temp file(s), 1 expired upload session(s), 1 expired link session(s)", ""},
      {"trash-retention", "0 item(s) purged after 30 days", ""},
      {"integrity-scrub", "1 blob(s) checked", ""},
      {"encrypt-existing", "encryption off", ""},
      {"version-prune", "0 old version(s) removed", ""},
  };
  for (const Case& c : cases) {
    jobs::Outcome outcome = RunJob(c.job);
    EXPECT_EQ(outcome.summary, c.summary) << c.job;
    EXPECT_EQ(outcome.err ? outcome.err->Message() : "", c.error) << c.job;
  }
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(pool_->QueryRow("SELECT COUNT(*) FROM upload_sessions")->Int(0), 0);
  EXPECT_TRUE(fs::exists(volume_ / "tmp" / "in-flight")) << "young temporary files stay";

  // A damaged blob turns the scrub into a failed run.
  const fs::path file = volume_ / "blobs" / blob.sha256.substr(0, 2) / blob.sha256.substr(2, 2) / blob.sha256;
  // A blob's file lies two folders deep, named after its hash: one starting with "abcd" is under
  // blobs/ab/cd. Checking that it exists matters, because with a wrong path the next line would
  // create an unrelated file and the blob would stay intact.
  ASSERT_TRUE(fs::exists(file));
  testutil::WriteFile(file, "other content");
  jobs::Outcome scrub = RunJob("integrity-scrub");
  // The summary is the same as for the healthy run, since it counts blobs looked at; the damage
  // shows only in the error.
  EXPECT_EQ(scrub.summary, "1 blob(s) checked");
  ASSERT_TRUE(scrub.err);
  EXPECT_EQ(scrub.err->Message(), "1 corrupt, 0 missing");

  // Kept for the end, because without its marker the volume's files count as unavailable.
  fs::remove(volume_ / std::string(blobs::kMarkerName));
  EXPECT_EQ(RunJob("volume-health").summary, "1 volume(s), 1 need attention");
}

// The backup goes to the folder chosen in the setup wizard, else to the
// configured one, once there is one; the alert
// job runs the health checks even with no mail server to tell.
TEST_F(ServiceGraphTest, BackupAndHealthAlertJobsReportWhatTheyDid) {
  AddVolume();
  Build();
  PutBlob("worth keeping");
  // Having no destination is reported in the summary and not as an error.
  EXPECT_EQ(RunJob("backup").summary, "no backup destination configured");
  const fs::path target = dir_.path() / "backup";
  auto chosen = services_->setup->SetBackupTarget(target.string());  // as the wizard chooses one
  ASSERT_TRUE(chosen) << chosen.error().Message();
  jobs::Outcome backed_up = RunJob("backup");
  EXPECT_EQ(backed_up.summary, fmt::format("1 of 1 blobs copied to {}", target.string()));
  EXPECT_FALSE(backed_up.err);
  // The folder chosen in the wizard wins over the configured one, so it has to be cleared before
  // the configured target can take effect.
  ASSERT_TRUE(services_->setup->ClearBackupTarget());
  // Changed in the health checker's configuration and not in cfg_: the backup job takes the
  // configured target from there, as the refusal below shows.
  services_->health->cfg.storage.backup_target = "relative";
  jobs::Outcome refused = RunJob("backup");
  EXPECT_EQ(refused.summary, "");
  EXPECT_EQ(refused.err ? refused.err->Message() : "", "backup: target must be an absolute path");

  jobs::Outcome alerts = RunJob("health-alerts");
  EXPECT_FALSE(alerts.err);
  // Only the fixed beginning and end are compared, as the part between them depends on the health
  // found on the machine running the test.
  EXPECT_TRUE(alerts.summary.starts_with("health ")) << alerts.summary;
  EXPECT_TRUE(alerts.summary.ends_with("; alerts not configured (no mail server or recipient)")) << alerts.summary;
  EXPECT_EQ(services_->health->ffmpeg_path, services_->media->tools().FFmpeg) << "the media tools' lookup";
}

TEST_F(ServiceGraphTest, AFailedLinkCleanUpDoesNotFailTempCleanup) {
  AddVolume();
  Build();
  // With the table gone, the removal of expired link sessions fails in the database. The job must
  // count that as 0 and still succeed, so that the other two clean-ups are not reported as failed.
  ASSERT_TRUE(pool_->Exec("DROP TABLE share_link_sessions"));
  jobs::Outcome outcome = RunJob("temp-cleanup");
  EXPECT_EQ(outcome.summary, "0 stale temp file(s), 0 expired upload session(s), 0 expired link session(s)");
  // The text after << is evaluated only when the check fails, so the error is not dereferenced
  // while it is empty.
  EXPECT_FALSE(outcome.err) << outcome.err->Message();
}

// Three blobs take three paths: one is readable and gets sealed by the job, one has lost its file,
// and one is written after the switch and is sealed on arrival.
TEST_F(ServiceGraphTest, SwitchedOnEncryptionCoversNewAndExistingBlobs) {
  AddVolume();
  Build();
  PutBlob("written before the switch");
  const blobs::Blob lost = PutBlob("its file is lost");
  fs::remove(volume_ / "blobs" / lost.sha256.substr(0, 2) / lost.sha256.substr(2, 2) / lost.sha256);
  ASSERT_TRUE(settings::Set(*pool_, "storage.encrypt", "on"));

  Build();
  EXPECT_EQ(Logged("encryption at rest is on for new files").size(), 1u);
  EXPECT_TRUE(PutBlob("written after the switch").encrypted);
  jobs::Outcome outcome = RunJob("encrypt-existing");
  // The remaining blob and the unreadable one are the same, the one whose file was removed. It is
  // logged and left as it is, without failing the run. The third blob was already sealed, so it is
  // not counted.
  EXPECT_EQ(outcome.summary, "1 file(s) encrypted, 1 remaining, 1 unreadable");
  EXPECT_FALSE(outcome.err) << outcome.err->Message();
  std::vector<boost::json::object> skipped = Logged("blob file cannot be read; left unencrypted");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].at("blob").as_string(), lost.id);
  EXPECT_EQ(pool_->QueryRow("SELECT COUNT(*) FROM blobs WHERE enc_version = 0")->Int(0), 1);
}

TEST_F(ServiceGraphTest, SealedBlobsStayReadableAfterARestartWithEncryptionOff) {
  AddVolume();
  ASSERT_TRUE(settings::Set(*pool_, "storage.encrypt", "on"));
  Build();
  const blobs::Blob sealed = PutBlob("sealed while the switch was on");
  ASSERT_TRUE(sealed.encrypted);
  // Switching off affects new blobs only. What was sealed before stays sealed, so the restarted
  // store still needs the key to open it.
  ASSERT_TRUE(settings::Set(*pool_, "storage.encrypt", "off"));

  Build();
  EXPECT_FALSE(services_->storage->Encrypting());
  EXPECT_FALSE(PutBlob("written after the switch went off").encrypted);
  auto opened = services_->storage->Open(sealed.id);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(ReadAll(*opened->content, 1 << 20).value_or("error"), "sealed while the switch was on");
}

TEST_F(ServiceGraphTest, MediaToolsAreLoggedAndThumbnailsGoWithTheirPlainContent) {
  AddVolume();
  // None of these paths is expected to exist. The configured paths for ffmpeg and ffprobe are
  // reported as given, while the missing office program gets a log line of its own.
  cfg_.media.ffmpeg_path = "/opt/none/ffmpeg";
  cfg_.media.ffprobe_path = "/opt/none/ffprobe";
  cfg_.media.soffice_path = "/opt/none/soffice";
  Build();
  ASSERT_TRUE(services_->media);
  EXPECT_EQ(services_->media->tools().FFmpeg, "/opt/none/ffmpeg");
  EXPECT_EQ(Logged("LibreOffice not found: Word, Excel and PowerPoint files can be downloaded but not previewed").size(), 1u);
  std::vector<boost::json::object> tools = Logged("media tools");
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].at("ffprobe").as_string(), "/opt/none/ffprobe");

  // Writes a file at each place a thumbnail can have: the sizes 160 and 1280, and a ".sealed"
  // variant of the first. The content need not be a real picture, as only its presence is checked.
  auto thumbs = [&](const blobs::Blob& blob) {
    std::vector<fs::path> paths;
    for (int size : {160, 1280}) paths.push_back(media::ThumbnailPath(volume_, blob.sha256, size));
    paths.push_back(paths[0].string() + ".sealed");
    for (const fs::path& p : paths) testutil::WriteFile(p, "jpeg");
    return paths;
  };
  // True only when every path is gone, so a false result means that at least one is left.
  auto gone = [](const std::vector<fs::path>& paths) {
    return std::ranges::none_of(paths, [](const fs::path& p) { return fs::exists(p); });
  };
  const blobs::Blob deleted = PutBlob("a photo deleted for good");
  const std::vector<fs::path> of_deleted = thumbs(deleted);
  const blobs::Blob kept = PutBlob("a photo kept");
  const std::vector<fs::path> of_kept = thumbs(kept);
  {
    auto tx = pool_->BeginWrite().value();
    ASSERT_TRUE(services_->storage->Release(tx, deleted.id));
    // Release only marks the blob's end inside the transaction. Thumbnails may go only after the
    // commit, since files deleted earlier could not be brought back by a rollback.
    EXPECT_FALSE(gone(of_deleted)) << "a rollback must find them";
    ASSERT_TRUE(tx.Commit());
  }
  EXPECT_TRUE(gone(of_deleted));
  EXPECT_FALSE(gone(of_kept));

  ASSERT_TRUE(settings::Set(*pool_, "storage.encrypt", "on"));
  Build();
  // The count is 1 because the other blob was released above, leaving the kept one as the only
  // blob to seal.
  EXPECT_EQ(RunJob("encrypt-existing").summary, "1 file(s) encrypted, 0 remaining");
  EXPECT_TRUE(gone(of_kept)) << "sealing the content removes its plain thumbnails";
}

TEST_F(ServiceGraphTest, AdminAccessCountsEachUseOfTheLiveGrantOnly) {
  Build();
  const std::string admin = AddUser("admin"), owner = AddUser("owner"), other = AddUser("other");
  const std::string node = ids::New();
  auto grant = [&](std::string_view user, std::optional<std::string> node_id, db::Instant expires) {
    const std::string id = ids::New();
    EXPECT_TRUE(pool_->Exec(
        "INSERT INTO admin_access_grants (id, admin_id, user_id, node_id, reason, created_at, expires_at) "
        "VALUES (?, ?, ?, ?, 'support ticket', ?, ?)",
        id, admin, user, node_id, db::Now(), expires));
    return id;
  };
  const db::Instant now = db::Instant::FromUnix(std::time(nullptr));
  const std::string live = grant(owner, node, now + 1h);
  // Adding a negative duration puts the expiry a minute in the past, so this grant differs from
  // the live one in time as well as in owner.
  const std::string expired = grant(other, std::nullopt, now + -1min);
  auto uses = [&](const std::string& id) {
    return pool_->QueryRow("SELECT uses FROM admin_access_grants WHERE id = ?", id)->Int(0);
  };

  files::AdminAccess hook = AdminAccessHook(*accounts_);
  // Each successful call returns the granted node and adds one to the grant's uses, so two calls
  // give 2. A call that finds no live grant returns nothing and counts nothing.
  EXPECT_EQ(hook(admin, owner), node);
  EXPECT_EQ(hook(admin, owner), node);
  EXPECT_EQ(uses(live), 2);
  EXPECT_EQ(hook(admin, other), std::nullopt) << "an expired grant";
  EXPECT_EQ(uses(expired), 0);
  EXPECT_EQ(hook(owner, admin), std::nullopt) << "no grant that way round";

  // The grant would still run for almost an hour, so only the revocation can be what ends it.
  ASSERT_TRUE(pool_->Exec("UPDATE admin_access_grants SET revoked_at = ? WHERE id = ?", db::Now(), live));
  EXPECT_EQ(hook(admin, owner), std::nullopt) << "a revoked grant";
  EXPECT_EQ(uses(live), 2);
}

}  // namespace
}  // namespace tallowmere::cmd
