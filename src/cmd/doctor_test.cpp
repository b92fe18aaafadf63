/*
 * Runs the doctor command in-process against a temporary data folder and compares the printed text
 * or JSON with the returned status. A fake drive supplies the disk figures, so the State directory
 * check does not depend on the machine. Tests that need a database first create one through `run`
 * with `migrate up`; the others leave the folder without one.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>

#include "blobs/test_drive.h"
#include "cmd/commands.h"
#include "testutil/testutil.h"

namespace tallowmere::cmd {
namespace {

namespace fs = std::filesystem;

class DoctorCommandTest : public testing::Test {
 protected:
  // `extra` goes after `data_dir` because it may open a TOML table: a key written below a
  // [security] header would belong to that table.
  void WriteConfig(const std::string& data_dir, const std::string& extra = "") {
    testutil::WriteFile(config_, "data_dir = \"" + data_dir + "\"\n" + extra);
  }

  // On the test's own drive: the answers never follow the machine's free space.
  Status Doctor(Args flags = {}) {
    // Each call replaces `out_`, so expectations about one run must come before the next.
    Args args = {"-config", config_.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    StringWriter out;
    Status result = cmdDoctor(args, out, drive_.Env());
    out_ = out.str();
    return result;
  }

  // Must stay ahead of `config_` and `data_`, whose initialisers read it; members are initialised
  // in declaration order.
  testutil::TempDir dir_;
  fs::path config_ = dir_.path() / "tallowmere.toml";
  fs::path data_ = dir_.path() / "data";
  blobs::testing::FakeDrive drive_;
  std::string out_;
};

TEST_F(DoctorCommandTest, AnEmptyDataFolderIsCheckedWithoutADatabase) {
  WriteConfig(data_.string());
  Status result = Doctor({"-fast"});
  // The doctor must not create a database as a side effect of looking for one.
  EXPECT_FALSE(fs::exists(data_ / "metadata.db"));
  for (const char* line : {"tallowmere ", "\nproduct name     ", "\ndata_dir         " , "\npublic_url       (not set)\n",
                           "\nsecure_cookies   auto\n", "\npasskeys         rp_id=localhost origins=[",
                           "\nsystem           linux amd64, ", "\nOK    State directory", "\nSKIP  Database",
                           "\nsuggested argon2 for this machine: memory_kib=", "\noverall: "}) {
    EXPECT_NE(out_.find(line), std::string::npos) << line << "\n" << out_;
  }
  EXPECT_EQ(out_.find("No owner yet"), std::string::npos);
  EXPECT_EQ(out_.find("support_url"), std::string::npos) << "none is configured";
  // Ties the verdict to the status without fixing either: success is expected exactly when the
  // text lacks "overall: FAIL".
  EXPECT_EQ(static_cast<bool>(result), out_.find("overall: FAIL") == std::string::npos);

  // Less free space on the fake drive turns the same check from OK to WARN on the second run.
  drive_.usage.free = blobs::testing::kGiB;
  (void)Doctor({"-fast"});
  EXPECT_NE(out_.find("\nWARN  State directory"), std::string::npos) << out_;
}

TEST_F(DoctorCommandTest, TheSupportAddressIsNamed) {
  WriteConfig(data_.string(), "[branding]\nsupport_url = \"https://help.example.org/fernholt\"\n");
  (void)Doctor({"-fast"});
  // One search string spans both lines, so it also proves that they are adjacent and in this
  // order.
  EXPECT_NE(out_.find("\nproduct name     Fernholt\nsupport_url      https://help.example.org/fernholt\n"),
            std::string::npos)
      << out_;
}

TEST_F(DoctorCommandTest, AMigratedServerWithoutAnOwnerSaysHowToStart) {
  WriteConfig(data_.string(), "[security]\nsecure_cookies = true\n");
  StringReader in("");
  StringWriter out, err;
  ASSERT_TRUE(run({"migrate", "-config", config_.string(), "up"}, in, out, err));
  Status result = Doctor({"-fast"});
  EXPECT_NE(out_.find("\nsecure_cookies   always\n"), std::string::npos);
  EXPECT_NE(out_.find("\nNo owner yet: run `tallowmere setup code` and open the address it prints.\n"),
            std::string::npos) << out_;
  // No owner and no volume are failing checks.
  EXPECT_NE(out_.find("\nFAIL  "), std::string::npos);
  // Six blanks, an empty 38-column name and the arrow: the start of a hint line from
  // `ChecksReport`.
  EXPECT_NE(out_.find("\n      " + std::string(38, ' ') + " -> "), std::string::npos);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "one or more checks failed");
}

TEST_F(DoctorCommandTest, JSONIsTheReportAlone) {
  WriteConfig(data_.string());
  StringReader in("");
  StringWriter out, err;
  ASSERT_TRUE(run({"migrate", "-config", config_.string(), "up"}, in, out, err));
  Status result = Doctor({"-json", "-fast"});
  boost::system::error_code ec;
  // Parsing the whole output fails if any report text stands before or after the JSON; the final
  // newline is allowed.
  boost::json::value report = boost::json::parse(out_, ec);
  ASSERT_FALSE(ec) << out_;
  EXPECT_EQ(report.at("status"), "fail");
  // A lower bound, so adding checks does not break the test.
  EXPECT_GE(report.at("checks").as_array().size(), 17u);
  EXPECT_FALSE(result);
}

}  // namespace
}  // namespace tallowmere::cmd
