/*
 * Runs the setup command through its command line against a temporary configuration and database,
 * and checks the printed text, the error messages and whether issued codes can be redeemed. The
 * fixture writes a loopback configuration and migrates the database before each test; each run
 * then leaves its output in out_ for the checks. No server is started, so the tests that need to
 * look behind the output open the same database file themselves.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "cmd/commands.h"
#include "cmd/test_fixture.h"
#include "db/db.h"
#include "setup/setup.h"
#include "testutil/testutil.h"
#include "users/users.h"

namespace tallowmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two groups of four, without the look-alikes I, O, 0 and 1, so ordinary banner text is not taken
// for a code.
const std::regex kShownCode("[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}");

class SetupCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    testutil::WriteFile(config_, "data_dir = \"" + (dir_.path() / "data").string() + "\"\nlisten = \"127.0.0.1:1\"\n");
    ASSERT_TRUE(Run({"migrate", "-config", config_.string(), "up"}));
  }

  Status RunSetup(std::string word, Args flags = {}) {
    Args args = {"setup", std::move(word), "-config", config_.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    return Run(args);
  }

  // Each run replaces out_, so anything needed from an earlier run must be copied first.
  Status Run(const Args& args) { return RunCapturing(args, out_); }

  std::unique_ptr<db::Pool> Database() { return db::Open(dir_.path() / "data" / "metadata.db").value(); }

  std::string CodeIn(const std::string& text) {
    std::smatch m;
    return std::regex_search(text, m, kShownCode) ? m.str() : "";
  }

  // Gives a fixed text on success, so a command that wrongly succeeds shows up as a plain
  // mismatch.
  static std::string ErrorOf(const Status& s) { return s ? "<no error>" : s.error().Message(); }

  testutil::TempDir dir_;
  fs::path config_ = dir_.path() / "tallowmere.toml";
  std::string out_;
};

TEST_F(SetupCommandTest, UsageAndFlagsAreChecked) {
  EXPECT_EQ(ErrorOf(Run({"setup"})), "usage: setup code|open|status [-config PATH]");
  EXPECT_EQ(ErrorOf(RunSetup("again")), "usage: setup code|open|status [-config PATH]");
  EXPECT_NE(ErrorOf(RunSetup("open", {"-print", "-wait", "abc"})).find("invalid value \"abc\" for flag -wait"),
            std::string::npos);
}

TEST_F(SetupCommandTest, ANewCodeEndsTheLastOne) {
  ASSERT_TRUE(RunSetup("code"));
  EXPECT_NE(out_.find("FIRST-TIME SETUP"), std::string::npos);
  EXPECT_NE(out_.find("  Open this address in a browser on this computer:\n    http://127.0.0.1:1/setup\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("  To set up from another device, listen on the network: listen = \"0.0.0.0:1\" in the\n"
                      "  configuration file (or TALLOWMERE_LISTEN=0.0.0.0:1), then restart the server.\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("To print a new one:  tallowmere setup code"), std::string::npos);
  const std::string first = CodeIn(out_);
  ASSERT_FALSE(first.empty()) << out_;
  ASSERT_TRUE(RunSetup("code"));
  const std::string second = CodeIn(out_);

  auto db = Database();
  setup::Service setup({.db = *db});
  // Codes are random and could in theory be equal, in which case the first would rightly be
  // accepted. The failed try with the old code must not use up the new one.
  if (first != second) {
    EXPECT_TRUE(setup.RedeemCode(first, "", "").error().Is(setup::ErrCodeInvalid));
  }
  EXPECT_TRUE(setup.RedeemCode(second, "", ""));
}

TEST_F(SetupCommandTest, AServerOnTheNetworkIsSetUpFromAnyDeviceThere) {
  // Only the listen address changes; the data folder is the same, so the database migrated in
  // SetUp is still used.
  testutil::WriteFile(config_, "data_dir = \"" + (dir_.path() / "data").string() + "\"\nlisten = \"0.0.0.0:1\"\n");
  ASSERT_TRUE(RunSetup("code"));
  EXPECT_NE(out_.find("  Open one of these addresses in a browser on a device connected to the same network:\n"),
            std::string::npos)
      << out_;
  EXPECT_EQ(out_.find("another device"), std::string::npos) << out_;
}

TEST_F(SetupCommandTest, StatusIsPrintedAsIndentedJSON) {
  ASSERT_TRUE(RunSetup("status"));
  EXPECT_NE(out_.find("\"next_step\": 1"), std::string::npos) << out_;
  EXPECT_NE(out_.find("\"mail_configured\": false"), std::string::npos);
  EXPECT_NE(out_.find("\"code_required\": false"), std::string::npos);
}

TEST_F(SetupCommandTest, OpenPrintsTheWizardOrTheSignInPage) {
  ASSERT_TRUE(RunSetup("open", {"-print", "-wait", "1s"}));  // nothing listens: it goes on
  std::smatch m;
  // The nine characters are two groups of four and a dash. The whole output must match, so nothing
  // but the address and a line break may be printed.
  ASSERT_TRUE(std::regex_match(out_, m, std::regex("http://127\\.0\\.0\\.1:1/setup#code=([A-Z0-9-]{9})\n"))) << out_;

  auto db = Database();
  // With an owner in the database, the same commands change their answer: "open" gives the sign-in
  // page and "code" is refused.
  ASSERT_TRUE(users::Create(*db, {.id = "o", .username = "owner", .email = "", .display_name = "Owner",
                                  .password_hash = "x", .is_owner = true, .roles = {}}));
  ASSERT_TRUE(RunSetup("open", {"-print"}));
  EXPECT_EQ(out_, "http://127.0.0.1:1/login\n");
  EXPECT_EQ(ErrorOf(RunSetup("code")),
            "an owner account already exists; sign in as the owner and open /setup to continue or review the setup");
}

TEST_F(SetupCommandTest, OpenHandsTheAddressToTheDesktopOpener) {
  fs::path bin = dir_.path() / "bin";
  fs::path record = dir_.path() / "opened.txt";
  // The script writes to a ".part" file and then renames it, so the record appears only when
  // complete and the loop below cannot read half of it.
  testutil::WriteFile(bin / "xdg-open", "#!/bin/sh\necho \"$@\" > " + record.string() + ".part\nmv " +
                                            record.string() + ".part " + record.string() + "\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  {
    // The test's folder comes first so that its xdg-open is found; the system folders are needed
    // for the script's mv.
    ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    ASSERT_TRUE(RunSetup("open")) << out_;
    EXPECT_EQ(out_, "");
    // The command does not wait for the opener, so the record may appear later; this allows up to
    // 100 times 50 ms, or five seconds.
    for (int i = 0; i < 100 && !fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(record));
    EXPECT_FALSE(CodeIn(testutil::ReadFile(record)).empty());
    EXPECT_TRUE(testutil::ReadFile(record).starts_with("http://127.0.0.1:1/setup#code="));
  }
  // This folder does not exist, so the lookup of xdg-open fails and the command must report it.
  ScopedEnv empty("PATH", (dir_.path() / "nothing").string());
  EXPECT_NE(ErrorOf(RunSetup("open")).find("cannot open a browser: xdg-open"), std::string::npos);
}

}  // namespace
}  // namespace tallowmere::cmd
