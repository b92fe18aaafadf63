/*
 * Exercises the setup wizard against a migrated test database, temporary folders and a fake drive
 * environment. One fixture owns these parts and builds the service on demand, so a test can change
 * the configuration first or rebuild the service after a change. The tests call the service and
 * then compare its answers with the stored step data, the audit records and the folders on disk.
 * Some facts are planted directly in the database or the store, to tell an existing owner or
 * volume from a finished step.
 */
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>

#include "audit/audit.h"
#include "auth/password.h"
#include "blobs/blobs.h"
#include "blobs/test_drive.h"
#include "db/test_fixture.h"
#include "keys/kits.h"
#include "settings/settings.h"
#include "setup/setup.h"
#include "testutil/testutil.h"
#include "users/users.h"

namespace tallowmere::setup {
namespace {

namespace fs = std::filesystem;

// Members are built in the order of declaration and later ones use earlier ones: the ring needs
// dirs_, the accounts need the pool and the ring, the store needs the pool, data_dir_ and the
// drive. setup_ comes last and is therefore destroyed first, while what it points to still exists.
class WizardTest : public ::testing::Test {
 protected:
  // Listens on loopback by default, so a test of network addresses has to change cfg_.listen. The
  // body runs after the members are built, so the data folder appears only then.
  WizardTest() {
    fs::create_directories(data_dir_);
    cfg_.data_dir = data_dir_.string();
    cfg_.listen = "127.0.0.1:8080";
  }

  // Built on first use, so a test can change the configuration before.
  Service& setup() {
    // A later change to cfg_ or network_ takes effect only after setup_.reset(), which makes the
    // next call build both the checker and the service again.
    if (!setup_) {
      checker_ = health::Checker{.cfg = cfg_, .db = &pool_, .store = &store_, .version = "test"};
      setup_ = std::make_unique<Service>(Deps{.db = pool_, .auth = accounts_.get(), .ring = &ring_, .store = &store_,
                                              .health = &checker_, .config = cfg_, .network = network_});
    }
    return *setup_;
  }

  // Reads with setup access unless told otherwise; the argument matters only to code_required.
  // value() makes a failed status end the test loudly.
  Status Read(bool access = true) { return setup().GetStatus(access).value(); }
  // Reads the settings key directly, past the service. A step without stored data gives null,
  // which the tests use to show that a refusal wrote nothing.
  boost::json::value StepData(int step) {
    return settings::GetJSONValue(pool_, "setup.data." + std::to_string(step)).value_or(nullptr);
  }
  // Adds the volume through the store and not through AddStorage, so storage exists while steps 3
  // and 4 stay unmarked.
  fs::path Volume() {
    fs::path root = dirs_ / "volume";
    fs::create_directories(root);
    // An ASSERT can only be used in a function returning void, so this helper uses EXPECT and
    // still returns the path if adding fails.
    EXPECT_TRUE(store_.AddVolume({.root = root.string(), .allow_system_drive = true}));
    return root;
  }
  // Writes the user straight into the database, so there is an owner without a mark on step 5, a
  // session or a recovery kit. A failed ASSERT leaves only this helper, not the test that called
  // it.
  void AddOwner() {
    ASSERT_TRUE(users::Create(pool_, {.id = "owner-1", .username = "owner", .email = "", .display_name = "Owner",
                                      .password_hash = "x", .is_owner = true, .roles = {}}));
  }
  int64_t ActiveKits() { return keys::CountActiveKits(pool_).value(); }

  db::testing::MigratedDb db_;
  db::Pool& pool_ = *db_.pool;
  testutil::TempDir dirs_;
  fs::path data_dir_ = dirs_ / "data";
  keys::Ring ring_ = keys::Generate(dirs_.path()).value();
  std::unique_ptr<auth::Service> accounts_ =
      auth::Service::New(pool_, {.argon2 = auth::kMinimumArgon2, .session_ttl = std::chrono::hours(12),
                                 .login_max_failures = 5, .lockout_duration = std::chrono::minutes(15),
                                 .ring = &ring_})
          .value();
  blobs::testing::FakeDrive drive_;
  blobs::Store store_{pool_, data_dir_, drive_.Env()};
  config::Config cfg_;
  std::function<netcfg::Effective()> network_;
  health::Checker checker_;
  std::unique_ptr<Service> setup_;
};

// Covers the empty state and the exact JSON shape. The member names are compared as an ordered
// list, so adding or moving one in the converter breaks this test. completed_at and backup_target
// are missing from the list because empty values are left out.
TEST_F(WizardTest, AFreshServerStartsAtStepOne) {
  Status without = Read(false);
  EXPECT_FALSE(without.owner_exists);
  EXPECT_TRUE(without.code_required);
  EXPECT_FALSE(Read(true).code_required);
  boost::json::object json = boost::json::value_from(without).as_object();
  std::vector<std::string> keys;
  for (const auto& m : json) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"owner_exists", "completed", "next_step", "done", "storage_configured",
                                            "mail_configured", "mfa_enrolled", "recovery_kit_issued", "code_required",
                                            "data", "step_names"}));
  EXPECT_EQ(json["next_step"], 1);
  EXPECT_EQ(json["done"], boost::json::array{});
  EXPECT_EQ(json["data"], boost::json::object{});
  EXPECT_EQ(json["step_names"].as_array().size(), 15u);
  EXPECT_EQ(json["step_names"].as_array()[4], "Administrator account");
}

// Step 5 counts as finished through the owner alone: after marks for 1 to 4 the next step is 6,
// and after 6 to 15 it is 16, one past the end.
TEST_F(WizardTest, TheNextStepSkipsAnOwnerMadeElsewhere) {
  AddOwner();
  EXPECT_EQ(Read().next_step, 1);
  for (int n = 1; n <= 4; ++n) ASSERT_TRUE(settings::Set(pool_, "setup.done." + std::to_string(n), db::Now()));
  EXPECT_EQ(Read().next_step, 6);
  for (int n = 6; n <= 15; ++n) ASSERT_TRUE(settings::Set(pool_, "setup.done." + std::to_string(n), db::Now()));
  Status all = Read();
  EXPECT_EQ(all.next_step, 16);
  EXPECT_EQ(all.done.size(), 14u);  // step 5 was never marked
}

// Runs a table of answers through SaveStep. Each row names either the full error message or the
// exact JSON that must be stored, so dropped members, defaults and member order are all checked.
TEST_F(WizardTest, StepAnswersAreCheckedAndStored) {
  // Set before the first call to setup(), so the service is built with this destination, and step
  // 11 passes without a skip.
  cfg_.storage.backup_target = "/srv/backups";
  struct Case {
    int step;
    std::string answer;
    std::string refusal;  // empty: accepted
    std::string stored;   // the step data, when accepted
  } cases[] = {
      {6, R"({"acknowledged":false})", "setup: invalid input: acknowledge the security step", ""},
      {6, "not json", "setup: invalid input: acknowledge the security step", ""},
      {6, R"({"ACKNOWLEDGED":true})", "", R"({"totp":false,"passkeys":0})"},
      {7, "[]", "setup: invalid input", ""},
      {7, R"({"lan_url":""})", "", R"({"lan_url":"","listen":"127.0.0.1:8080"})"},
      {8, R"({"mode":"Direct"})", "setup: invalid input: mode must be local, vpn or direct", ""},
      {8, R"({"Mode":"vpn","other":1})", "", R"({"mode":"vpn"})"},
      {9, R"({"acknowledged":"yes"})", "setup: invalid input: acknowledge the HTTPS step", ""},
      {9, R"({"acknowledged":true})", "", R"({"public_url":"","acknowledged":true})"},
      {10, R"({"skipped":"yes"})", "setup: invalid input: configure a mail server or skip the step", ""},
      {10, R"({"skipped":true})", "", R"({"skipped":true})"},
      {11, R"({"skipped":false})", "", R"({"skipped":false,"target":"/srv/backups"})"},
      {12, R"({"passed":true,"detail":")" + std::string(600, 'x') + R"("})", "",
       R"({"passed":true,"skipped":false,"detail":")" + std::string(500, 'x') + R"("})"},
      {13, R"({"detail":")" + std::string(499, 'x') + R"(é"})", "",
       R"({"passed":false,"skipped":false,"detail":")" + std::string(499, 'x') + R"("})"},
      {14, "17", "setup: invalid input", ""},
  };
  // The rows share one service and one database, and several rows use the same step. The shortened
  // trace names the failing row without printing 600 letters.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 40));
    // Clears what an accepted row may have stored for the same step. Otherwise the null check
    // after a refusal could meet older data.
    ASSERT_TRUE(settings::Delete(pool_, "setup.data." + std::to_string(c.step)));
    auto saved = setup().SaveStep(c.step, c.answer);
    if (c.refusal.empty()) {
      ASSERT_TRUE(saved) << saved.error().Message();
      EXPECT_EQ(boost::json::serialize(StepData(c.step)), c.stored);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_TRUE(saved.error().Is(ErrInvalidInput));
      EXPECT_EQ(saved.error().Message(), c.refusal);
      EXPECT_TRUE(StepData(c.step).is_null());
    }
  }
  // The range ends just outside 6 and 14 are included: 5 and 15 belong to CreateOwner and
  // Complete, and 0 and 16 are no steps at all.
  for (int step : {0, 1, 5, 15, 16}) EXPECT_TRUE(setup().SaveStep(step, "{}").error().Is(ErrUnknownStep)) << step;
}

// The same unskipped answer is refused without a destination and accepted with one. In the second
// call "{}" is enough, because the target comes from the service and not from the answer.
TEST_F(WizardTest, TheBackupStepNeedsADestinationOrASkip) {
  EXPECT_EQ(setup().SaveStep(11, R"({"skipped":false})").error().Message(),
            "setup: invalid input: choose a backup destination or skip the step");
  ASSERT_TRUE(setup().SetBackupTarget((dirs_ / "backups").string()));
  ASSERT_TRUE(setup().SaveStep(11, "{}"));
  EXPECT_EQ(StepData(11).at("target"), boost::json::value((dirs_ / "backups").string()));
}

// Follows storage from refusal to success. The missing drive is reported by the folder's parent,
// since only the last part of the path may be created.
TEST_F(WizardTest, StorageIsAddedOrKept) {
  struct Case {
    std::string path;
    std::string refusal;
  } refused[] = {
      {"   ", "setup: invalid input: choose a folder"},
      {"/no-such-drive-here/photos/library",
       "setup: invalid input: the drive at /no-such-drive-here/photos is not mounted or not reachable"},
  };
  for (const Case& c : refused) EXPECT_EQ(setup().AddStorage({.path = c.path}).error().Message(), c.refusal);
  // Neither refused path has left a volume behind, so there is still nothing to keep.
  EXPECT_EQ(setup().SkipStorage().error().Message(), "setup: invalid input: no volume exists yet");

  fs::path root = dirs_ / "library";  // its parent exists: the drive is there
  auto added = setup().AddStorage({.path = root.string(), .label = "Photos", .allocation_gib = 2,
                                   .allow_system_drive = true});
  ASSERT_TRUE(added) << added.error().Message();
  // The folder did not exist, so AddStorage made it and limited it to its owner.
  EXPECT_EQ(testutil::ModeOf(root) & 0777, 0700u);
  EXPECT_EQ(StepData(3).at("label"), "Photos");
  // An allocation of 2 GiB has to be recorded in bytes, as 2,147,483,648.
  EXPECT_EQ(StepData(4).at("allocation_cap_bytes"), 2 * 1'073'741'824LL);
  EXPECT_TRUE(Read().storage_configured);

  // Keeping the existing storage replaces the data of steps 3 and 4, so the label and the cap
  // checked above give way to the "kept" members.
  ASSERT_TRUE(setup().SkipStorage());
  EXPECT_EQ(StepData(3).at("kept"), boost::json::value(added->root_path));
  EXPECT_EQ(StepData(4).at("kept"), true);
}

// Covers the whole path of a first owner: account, kit, web session, stored step data and audit
// record, and then the refusal of a second owner.
TEST_F(WizardTest, CreatingTheOwnerIssuesAKitAndASessionAndEndsTheCode) {
  ASSERT_TRUE(setup().IssueCode());
  std::string token = setup().RedeemCode(settings::GetOr(pool_, "none", ""), "", "").value_or("");
  // Plants a setup session, so the check further down shows that CreateOwner removed it and not
  // merely that there was none.
  ASSERT_TRUE(settings::Set(pool_, kSessionKey, "{}"));

  auto made = setup().CreateOwner("192.0.2.1", "browser", {.username = "Ada", .email = "ada@example.org",
                                                            .display_name = "Ada", .password = "correct horse battery"});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(made->kit_issued);
  EXPECT_FALSE(made->recovery_key.empty());
  // The key must be usable in the form shown to the user, so it is parsed again and not just
  // checked for being non-empty.
  EXPECT_TRUE(keys::ParseRecoveryKey(made->recovery_key));
  EXPECT_TRUE(accounts_->Authenticate(made->token));
  EXPECT_EQ(made->session.client_profile, "web");
  EXPECT_FALSE(settings::Get(pool_, kCodeKey));
  EXPECT_FALSE(settings::Get(pool_, kSessionKey));
  // The step's data tells that a kit was issued but holds neither the key nor the password.
  EXPECT_EQ(boost::json::serialize(StepData(5)), R"({"username":"Ada","kit_issued":true})");
  EXPECT_EQ(pool_.QueryRow("SELECT count(*) FROM audit_events WHERE action = 'keys.recovery_kit_issued'")->Int(0), 1);
  Status status = Read();
  EXPECT_TRUE(status.recovery_kit_issued);
  // Creating the owner finishes only step 5; steps 1 to 4 are still open, so the wizard goes back
  // to the first one.
  EXPECT_EQ(status.next_step, 1);

  // The owner count is checked before the account is created, so a second owner is refused even
  // with valid input.
  auto again = setup().CreateOwner("", "", {.username = "bob", .email = "", .display_name = "Bob",
                                            .password = "correct horse battery"});
  EXPECT_TRUE(again.error().Is(ErrOwnerAccountExists));
  EXPECT_TRUE(setup().IssueCode().error().Is(ErrOwnerAccountExists));

  // A further kit on request leaves the first one active.
  auto more = setup().IssueRecoveryKit(made->user.id, "192.0.2.1");
  ASSERT_TRUE(more);
  EXPECT_EQ(ActiveKits(), 2);
}

TEST_F(WizardTest, AnOwnerWhoseSessionFailsKeepsNoUnheldKit) {
  // The trigger makes SQLite refuse each new session row, so the account and the kit succeed and
  // only the last stage fails.
  ASSERT_TRUE(pool_.Exec("CREATE TRIGGER refuse_sessions BEFORE INSERT ON sessions BEGIN SELECT RAISE(FAIL, 'full'); END"));
  auto made = setup().CreateOwner("", "", {.username = "ada", .email = "", .display_name = "Ada",
                                           .password = "correct horse battery"});
  ASSERT_FALSE(made);
  // The account survives the failure, but its kit must be revoked: the key was in the answer that
  // never arrived, so nobody could use it.
  EXPECT_EQ(users::CountOwners(pool_).value(), 1);
  EXPECT_EQ(ActiveKits(), 0);
  EXPECT_FALSE(Read().recovery_kit_issued);
}

TEST_F(WizardTest, NoKitWhenOneIsActiveOrThereIsNoRing) {
  keys::RecoveryKey key = keys::NewRecoveryKey().value();
  // Inserts an active kit beforehand. CreateOwner must then leave the key and the kit id empty, as
  // the older kit is still valid.
  ASSERT_TRUE(keys::InsertKit(pool_, {.id = "kit-1", .wrapper = ring_.Wrap(key.bytes, {32768, 1, 1}).value(),
                                      .label = "initial", .created_by = "console", .created_at = db::Now()}));
  auto made = setup().CreateOwner("", "", {.username = "ada", .email = "", .display_name = "Ada",
                                           .password = "correct horse battery"});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_FALSE(made->kit_issued);
  EXPECT_TRUE(made->recovery_key.empty());
  EXPECT_TRUE(made->kit_id.empty());

  // Built with nothing but the database, so the ring pointer is null and the request must end in
  // an error and not in a crash.
  Service ringless({.db = pool_});
  EXPECT_EQ(ringless.IssueRecoveryKit("u", "").error().Message(), "setup: no key ring");
}

// Goes from refused destinations to an accepted one on the same drive and, when run as root, to
// one on a second drive.
TEST_F(WizardTest, BackupDestinationsAwayFromTheFilesAreAccepted) {
  fs::path volume = Volume();
  fs::create_directories(dirs_ / "elsewhere");
  // The link gives the volume a path that looks unrelated. The case using it fails if overlap is
  // judged by the text of the path alone.
  fs::create_symlink(volume, dirs_ / "elsewhere" / "link");
  struct Case {
    std::string path;
    std::string refusal;
  } refused[] = {
      {"  ", "choose a folder"},
      {".", "choose a folder"},
      {"backups", "use a full path"},
      {data_dir_.string(), "the backup must not live inside the state directory"},
      {(data_dir_ / "sub").string() + "/", "the backup must not live inside the state directory"},
      {dirs_.path().string(), "the backup must not live inside a storage volume (a failed drive would take both)"},
      {(volume / "b").string(), "the backup must not live inside a storage volume (a failed drive would take both)"},
      {(dirs_ / "elsewhere" / "link" / "b").string(),
       "the backup must not live inside a storage volume (a failed drive would take both)"},
  };
  for (const Case& c : refused) {
    auto set = setup().SetBackupTarget(c.path);
    ASSERT_FALSE(set) << c.path;
    EXPECT_EQ(set.error().Message(), "setup: invalid input: " + c.refusal) << c.path;
  }
  // After the whole table nothing may be saved, which shows that the setting is written only at
  // the end of a successful call.
  EXPECT_FALSE(settings::Get(pool_, kBackupTargetKey));
  EXPECT_EQ(setup().BackupTarget(), "");

  fs::path target = dirs_ / "elsewhere" / "backups";
  // Spaces around the path and the slash at its end must be gone from the saved value, which is
  // compared with the plain path below.
  auto same = setup().SetBackupTarget(" " + target.string() + "/ ");
  ASSERT_TRUE(same) << same.error().Message();
  // Target and volume lie in the same temporary folder and so share a device. The warning comes
  // with a success: the destination is saved all the same.
  EXPECT_NE(same->find("same drive as your files"), std::string::npos);
  EXPECT_EQ(setup().BackupTarget(), target.string());
  EXPECT_EQ(testutil::ModeOf(target) & 0777, 0700u);
  EXPECT_EQ(fs::directory_iterator(target)->path().filename(), ".tallowmere-backup");
  // A single entry also shows that the file used to test writing has been removed again.
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1) << "only the drive's marker";
  ASSERT_TRUE(setup().ClearBackupTarget());
  EXPECT_EQ(setup().BackupTarget(), "");

  // Another drive draws no warning.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a second drive needs root";
  fs::path drive = dirs_ / "drive";
  fs::create_directories(drive);
  // A tmpfs mount has a device number of its own, so it stands for a second drive without extra
  // hardware.
  ASSERT_EQ(::mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  // The result is kept until after the unmount that follows, so a failed assertion cannot leave
  // the mount behind when the temporary folders are removed.
  auto other = setup().SetBackupTarget((drive / "backups").string());
  ::umount(drive.c_str());
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(*other, "");
}

// With a destination in the configuration, the typed one is refused and the configured one stays
// in force.
TEST_F(WizardTest, AConfiguredDestinationCannotBeChanged) {
  cfg_.storage.backup_target = "/srv/backups";
  auto set = setup().SetBackupTarget((dirs_ / "b").string());
  EXPECT_EQ(set.error().Message(), "setup: invalid input: the backup destination is fixed in the configuration file");
  EXPECT_EQ(setup().BackupTarget(), "/srv/backups");
  EXPECT_TRUE(setup().BackupTargetFromConfig());
}

// The refusals come in the order of the checks: first the missing owner, then the missing storage.
// After that, completion succeeds although most steps are still open.
TEST_F(WizardTest, CompletionNeedsAnOwnerAndStorageAndReopeningKeepsTheAnswers) {
  EXPECT_TRUE(setup().Complete("", "").error().Is(ErrNoOwner));
  AddOwner();
  auto early = setup().Complete("owner-1", "");
  EXPECT_EQ(early.error().Message(), "setup: required steps are not finished: storage");
  EXPECT_TRUE(early.error().Is(ErrStepsIncomplete));
  EXPECT_FALSE(Read().completed);
  // The refused attempts must not have recorded step 15, since the checks come before the first
  // write.
  EXPECT_TRUE(StepData(15).is_null());

  Volume();
  ASSERT_TRUE(setup().SaveStep(8, R"({"mode":"local"})"));
  ASSERT_TRUE(setup().Complete("owner-1", "192.0.2.1"));
  Status done = Read();
  EXPECT_TRUE(done.completed);
  EXPECT_FALSE(done.completed_at.empty());
  // Only the steps handled through the service are marked. The owner and the volume were planted
  // directly, so 3, 4 and 5 are missing although their facts are in place.
  EXPECT_EQ(done.done, (std::vector<int>{8, 15}));
  EXPECT_EQ(pool_.QueryRow("SELECT count(*) FROM audit_events WHERE action = 'setup.completed'")->Int(0), 1);

  ASSERT_TRUE(setup().Reopen());
  Status reopened = Read();
  EXPECT_FALSE(reopened.completed);
  EXPECT_TRUE(reopened.done.empty());
  // The next step is 1 again because the marks are gone, while the chosen mode checked below is
  // still stored for the form.
  EXPECT_EQ(reopened.next_step, 1);
  EXPECT_EQ(reopened.data.at("8"), (boost::json::object{{"mode", "local"}}));
}

// Looks at three listeners in turn: loopback only, all addresses over HTTP, and HTTPS after a
// change at run time.
TEST_F(WizardTest, TheNetworkViewShowsAddressesThatAnswer) {
  NetworkView loopback = setup().Network();
  EXPECT_TRUE(loopback.loopback_only);
  EXPECT_EQ(loopback.urls, std::vector<std::string>{"http://127.0.0.1:8080/"});

  cfg_.listen = ":8080";
  // The service was built with the loopback address, so it has to be dropped for the new listen
  // value to count.
  setup_.reset();
  NetworkView wide = setup().Network();
  EXPECT_FALSE(wide.loopback_only);
  ASSERT_FALSE(wide.urls.empty());
  EXPECT_EQ(wide.urls[0], "http://" + wide.mdns_name + ":8080/");
  EXPECT_TRUE(wide.mdns_name.ends_with(".local"));
  // One URL for the .local name plus one for each address. This holds on machines with any number
  // of interfaces, including none.
  EXPECT_EQ(wide.urls.size(), wide.addresses.size() + 1);

  // After a run-time switch to HTTPS the configured plain port no longer answers.
  network_ = [] {
    netcfg::Effective eff;
    eff.mode = "https-local";
    eff.http_listen = ":8080";
    eff.https_listen = ":8443";
    eff.https_enabled = true;
    return eff;
  };
  // network_ is passed on when the service is built, so a new one is needed here too. cfg_.listen
  // still says ":8080", and the view must ignore it.
  setup_.reset();
  NetworkView tls = setup().Network();
  EXPECT_EQ(tls.port, "8443");
  EXPECT_EQ(tls.urls[0], "https://" + tls.mdns_name + ":8443/");
}

TEST_F(WizardTest, TheHardwareStepIsMarkedUnlessACheckFails) {
  health::Report good = setup().Hardware();
  EXPECT_EQ(good.checks.size(), 5u);
  // The result depends on the machine that runs the test, so this ties the two facts together:
  // data is missing exactly when the report has failed.
  EXPECT_EQ(StepData(1).is_null(), good.status == health::kFail);
  if (good.status != health::kFail) {
    EXPECT_EQ(StepData(1).at("status"), boost::json::value(good.status));
  }

  // A failing run does not erase an earlier mark, so the traces of the first run are removed by
  // hand before the second.
  ASSERT_TRUE(settings::Delete(pool_, "setup.data.1"));
  ASSERT_TRUE(settings::Delete(pool_, "setup.done.1"));
  testutil::WriteFile(dirs_ / "not-a-folder", "x");
  // A plain file where the state directory should be forces a failure on any machine.
  cfg_.data_dir = (dirs_ / "not-a-folder").string();
  setup_.reset();
  health::Report bad = setup().Hardware();
  EXPECT_EQ(bad.status, health::kFail);
  EXPECT_TRUE(StepData(1).is_null());
  EXPECT_EQ(Read().next_step, 1);
}

// Of the four saved steps, only the direct mode and the failed download test may add a risk; the
// passed and the skipped test add none.
TEST_F(WizardTest, TheReportListsRisksInOrder) {
  ASSERT_TRUE(setup().SaveStep(8, R"({"mode":"direct"})"));
  ASSERT_TRUE(setup().SaveStep(12, R"({"passed":true})"));
  ASSERT_TRUE(setup().SaveStep(13, R"({"passed":false,"skipped":false,"detail":"x"})"));
  ASSERT_TRUE(setup().SaveStep(14, R"({"skipped":true})"));
  FinalReport report = setup().Report().value();

  // How many health checks warn or fail depends on the machine, so they are counted from the
  // report itself and serve as the offset of the wizard's own risks.
  size_t health_risks = 0;
  for (const health::Check& check : report.health.checks) {
    if (check.status == health::kFail || check.status == health::kWarn) ++health_risks;
  }
  ASSERT_EQ(report.risks.size(), health_risks + 2);
  const Risk& exposure = report.risks[health_risks];
  EXPECT_EQ(exposure.severity, "high");
  EXPECT_EQ(exposure.title, "Direct exposure requested");
  EXPECT_EQ(exposure.detail.find("not available"), std::string::npos);  // HTTPS modes exist
  const Risk& download = report.risks[health_risks + 1];
  EXPECT_EQ(download.severity, "medium");
  EXPECT_EQ(download.title, "Test download failed");
  EXPECT_EQ(download.detail, "x");
  EXPECT_EQ(report.choices.at("8"), (boost::json::object{{"mode", "direct"}}));
  // Asking for the report does not complete the setup.
  EXPECT_FALSE(report.completed);
  // No owner yet, so the owner check is a health risk, titled and ranked as its check.
  auto owner = std::ranges::find(report.health.checks, std::string("Owner account"), &health::Check::name);
  ASSERT_NE(owner, report.health.checks.end());
  auto risk = std::ranges::find(report.risks, owner->name, &Risk::title);
  ASSERT_NE(risk, report.risks.end());
  // A failed check must rank as high and a warning as medium, with the check's hint as the action,
  // so the test holds for either outcome.
  EXPECT_EQ(risk->severity, owner->status == health::kFail ? "high" : "medium");
  EXPECT_EQ(risk->action, owner->hint);
}

}  // namespace
}  // namespace tallowmere::setup
