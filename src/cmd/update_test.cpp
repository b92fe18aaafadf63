/*
 * Drives the update command from a signed release on a loopback server to a replaced executable,
 * and back again. The base fixture brings the server, the key pair and the data folder; SetUp adds
 * a config naming them and a copy of the built executable to be replaced. A test publishes with
 * Release(), then runs words through Update(), which points -binary at that copy and leaves the
 * output in out_. Download has to come before apply, and apply before rollback, as each works on
 * what the one before left on disk. The results are judged by running the binaries and looking at
 * the files, as well as by the printed text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "cmd/test_fixture.h"
#include "testutil/http_client.h"
#include "testutil/pebble.h"
#include "testutil/testutil.h"
#include "update/test_fixture.h"
#include "update/update.h"

namespace tallowmere::cmd {
namespace {

namespace fs = std::filesystem;

// What a release's executable does here: say its version like the real one.
std::string ScriptSaying(std::string_view version) {
  // A shell script is enough of a release: it can be installed and run, and it prints the same
  // form of line as the built executable, so VersionOf tells the two apart by number alone.
  return fmt::format("#!/bin/sh\necho tallowmere {}\n", version);
}

// The update command against a loopback release folder, replacing a copy
// of the built executable.
class UpdateCommandTest : public update::testing::ReleaseTest {
 protected:
  // A skip or fatal failure inside the base SetUp only returns from that function, so it has to be
  // tested for here before going on.
  void SetUp() override {
    ReleaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // copy_file does not create missing folders, so the parent comes first. The tests replace this
    // copy and leave the built executable alone.
    fs::create_directories(bin_.parent_path());
    fs::copy_file(testutil::ServerBinary(), bin_);
    fs::permissions(bin_, fs::perms(0755));
    WriteConfig(pair_.public_key);
  }

  // The key is a parameter so that a test can rewrite the config with an empty or malformed one
  // while everything else stays the same.
  void WriteConfig(const std::string& public_key) {
    testutil::WriteFile(config_, fmt::format("data_dir = \"{}\"\n[updates]\nmanifest_url = \"{}/manifest.json\"\n"
                                             "public_key = \"{}\"\n",
                                             data_.path().string(), server_.URL(), public_key));
  }

  // The same script text goes into the manifest and out as the asset, so the manifest describes
  // exactly the bytes that are served.
  void Release(std::string_view version) {
    const std::string script = ScriptSaying(version);
    Publish(update::testing::ManifestFor(version, AssetURL(), script), script);
  }

  // Runs through the program's dispatcher with the normal time limit.
  Status Update(const std::string& word) {
    return RunCapturing({"update", word, "-config", config_.string(), "-binary", bin_.string()}, out_);
  }

  // What the program at `path` answers to "version".
  static std::string VersionOf(const fs::path& path) {
    const fs::path answer = path.string() + ".answer";
    // The quotes keep paths with spaces whole. Error output lands in the same file, so an
    // unexpected message makes the version comparison fail and shows up in it.
    const std::string command = "'" + path.string() + "' version > '" + answer.string() + "' 2>&1";
    if (std::system(command.c_str()) != 0) return "<failed>";
    std::string text = testutil::ReadFile(answer);
    fs::remove(answer);
    return text;
  }

  static std::string ErrorOf(const Status& s) { return s ? "<no error>" : s.error().Message(); }

  testutil::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin" / "tallowmere";
  fs::path config_ = dir_.path() / "tallowmere.toml";
  std::string out_;
};

TEST_F(UpdateCommandTest, UsageAndFlagsAreChecked) {
  const std::string usage = "usage: update check|download|apply|rollback|discard [-config PATH] [-binary PATH]";
  EXPECT_EQ(ErrorOf(RunCapturing({"update"}, out_)), usage);
  EXPECT_EQ(ErrorOf(RunCapturing({"update", "install", "-config", config_.string()}, out_)), usage);
  // An unknown flag, and then a flag without its value, must each fail, whatever the wording.
  EXPECT_FALSE(RunCapturing({"update", "check", "-bogus"}, out_));
  EXPECT_FALSE(RunCapturing({"update", "apply", "-binary"}, out_));
  // The error has to name the config file that could not be read.
  EXPECT_NE(ErrorOf(RunCapturing({"update", "check", "-config", (dir_.path() / "none.toml").string()}, out_))
                .find("none.toml"),
            std::string::npos);
}

TEST_F(UpdateCommandTest, DownloadApplyAndRollBackTheExecutable) {
  Release("0.14.0");
  // The text after << is evaluated only when the assertion fails, so a passing run executes the
  // command once; a failing one runs it again to get the error. The same holds for the assertions
  // below.
  ASSERT_TRUE(Update("check")) << ErrorOf(Update("check"));
  boost::json::object status = boost::json::parse(out_).as_object();
  // 0.13.1 is the version of the built executable. The expectations in these tests rest on it, and
  // on the published versions being newer, so they must be changed together with it.
  EXPECT_EQ(status.at("current"), "0.13.1");
  EXPECT_EQ(status.at("available"), "0.14.0");
  EXPECT_EQ(status.at("eligible"), true);
  EXPECT_EQ(status.at("asset").at("url").as_string(), AssetURL());
  // Looks at the raw text, because parsing would hide whether each member stands on its own line,
  // indented by two spaces.
  EXPECT_NE(out_.find("\n  \"newer\": true,\n"), std::string::npos) << "indented: " << out_;
  EXPECT_TRUE(StagedFiles().empty()) << "a check stages nothing";

  ASSERT_TRUE(Update("download")) << ErrorOf(Update("download"));
  const fs::path staged = data_.path() / "updates" / "tallowmere-0.14.0";
  // Computed here from the script's text, so the digest printed by the command is checked against
  // an independent value.
  const std::string digest = update::testing::Hex(ids::Sha256(ScriptSaying("0.14.0")));
  EXPECT_EQ(out_, fmt::format("staged 0.14.0 at {} (sha256 {})\nnext: tallowmere update apply\n", staged.string(),
                              digest));
  EXPECT_EQ(testutil::ReadFile(staged), ScriptSaying("0.14.0"));

  ASSERT_TRUE(Update("apply")) << ErrorOf(Update("apply"));
  EXPECT_EQ(out_, fmt::format("installed 0.14.0 over {0} (previous kept at {0}.previous)\nrestart the service to "
                              "run it\n",
                              bin_.string()));
  // The new program answers at the installed path, and the old one stays runnable beside it for a
  // rollback.
  EXPECT_EQ(VersionOf(bin_), "tallowmere 0.14.0\n");
  EXPECT_EQ(VersionOf(bin_.string() + ".previous"), "tallowmere 0.13.1\n");
  // An update that is already installed gets its own error, distinct from having nothing staged.
  // After the rollback below, the same word reports "nothing staged".
  EXPECT_EQ(ErrorOf(Update("apply")), "update: the staged update was already applied");

  ASSERT_TRUE(Update("rollback")) << ErrorOf(Update("rollback"));
  EXPECT_EQ(out_, "restored the previous binary at " + bin_.string() + "; restart the service\n");
  EXPECT_EQ(VersionOf(bin_), "tallowmere 0.13.1\n");
  // The rollback moves the files: the rejected version is kept under ".failed" and ".previous" is
  // gone, so a second rollback has nothing to restore.
  EXPECT_EQ(VersionOf(bin_.string() + ".failed"), "tallowmere 0.14.0\n");
  EXPECT_FALSE(fs::exists(bin_.string() + ".previous"));
  EXPECT_EQ(ErrorOf(Update("rollback")), "update: no previous binary to roll back to");
  ASSERT_TRUE(Update("apply"));
  EXPECT_EQ(out_, "nothing staged\n");
}

TEST_F(UpdateCommandTest, ARequestedRollbackTakesThePlaceOfTheApply) {
  Release("0.14.0");
  ASSERT_TRUE(Update("download"));
  ASSERT_TRUE(Update("apply"));
  // Stands in for the service, which records such a request when its check after an update fails.
  ASSERT_TRUE(update::RequestRollback(data_.path(), "post-update health check failed after 0.14.0"));
  // Whatever is staged meanwhile is not installed.
  Release("0.15.0");
  ASSERT_TRUE(Update("download")) << ErrorOf(Update("download"));

  ASSERT_TRUE(Update("apply")) << ErrorOf(Update("apply"));
  // Apply ends in success here, and its output names the reason so that the operator sees why the
  // version went back.
  EXPECT_EQ(out_, "rollback requested (post-update health check failed after 0.14.0); rolling back instead of "
                  "applying\n");
  EXPECT_EQ(VersionOf(bin_), "tallowmere 0.13.1\n");
  // The request is used up by the rollback; if it stayed, the next apply would try to roll back
  // again instead of installing.
  EXPECT_FALSE(update::RollbackRequested(data_.path()));
  EXPECT_EQ(StagedFiles(), std::vector<std::string>{"tallowmere-0.14.0"}) << "the 0.15.0 stage is cleared";
}

TEST_F(UpdateCommandTest, NothingToTakeIsNoError) {
  // The same version as the running one, so the release is valid but not newer.
  Release("0.13.1");
  ASSERT_TRUE(Update("download"));
  EXPECT_EQ(out_, "nothing to download: already up to date\n");
  ASSERT_TRUE(Update("apply"));
  EXPECT_EQ(out_, "nothing staged\n");
  // Discarding with nothing staged succeeds silently, just as it does after a real download below.
  ASSERT_TRUE(Update("discard"));
  EXPECT_EQ(out_, "");

  Release("0.14.0");
  ASSERT_TRUE(Update("download"));
  ASSERT_TRUE(Update("discard"));
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(StagedFiles().empty());
  // Discard clears the staging folder only; the installed binary keeps its version.
  EXPECT_EQ(VersionOf(bin_), "tallowmere 0.13.1\n");
}

TEST_F(UpdateCommandTest, AnUnverifiedManifestStagesNothing) {
  const std::string script = ScriptSaying("0.14.0");
  const std::string manifest = update::testing::ManifestFor("0.14.0", AssetURL(), script);
  const update::KeyPair other = update::Keygen().value();
  // The signature is well formed and made over this very manifest, but with a key other than the
  // configured one, so only the check against the configured key can refuse it.
  Publish(manifest, script, update::Sign(other.private_key, manifest).value());
  for (const char* word : {"check", "download"}) {
    EXPECT_EQ(ErrorOf(Update(word)), "update: manifest signature invalid") << word;
  }
  EXPECT_TRUE(StagedFiles().empty());

  WriteConfig("");
  // The channel is expected to be off only when the build carries no key of its own, so the check
  // depends on how the tests were built.
  if (std::string_view(TALLOWMERE_UPDATE_PUBLIC_KEY).empty()) {
    EXPECT_EQ(ErrorOf(Update("check")), "update: channel disabled (no public key)");
  }
  // A malformed key gives an error about the key itself, not about the manifest's signature.
  WriteConfig("bm90IGEga2V5");
  EXPECT_EQ(ErrorOf(Update("download")), "update: public key is not a base64 Ed25519 key");
}

// A release server that accepts and never answers meets the command's own
// limit, not the client's minute per request.
TEST_F(UpdateCommandTest, FetchesEndAtTheTimeLimit) {
  const fs::path script = dir_.path() / "stall.py";
  // The script takes its port from the last argument. It keeps each accepted socket in `held`,
  // because Python would otherwise close a dropped one, and the client would see a closed
  // connection instead of a silent server.
  testutil::WriteFile(script, "import socket, sys\n"
                              "s = socket.socket()\n"
                              "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                              "s.bind(('127.0.0.1', int(sys.argv[-1])))\n"
                              "s.listen(16)\n"
                              "held = []\n"
                              "while True:\n"
                              "    held.append(s.accept()[0])\n");
  testutil::LoopbackServer stalling;
  ASSERT_TRUE(stalling.Start({"python3", script.string()})) << stalling.Log();
  testutil::WriteFile(config_, fmt::format("data_dir = \"{}\"\n[updates]\nmanifest_url = \"{}/manifest.json\"\n"
                                           "public_key = \"{}\"\n",
                                           data_.path().string(), stalling.URL(), pair_.public_key));
  for (const char* word : {"check", "download"}) {
    // Calls updateWithin directly, as the normal route would wait for 20 minutes. The expected
    // text also shows that the error of the cancelled request is replaced by the one naming the
    // limit.
    StringWriter out;
    Status s = updateWithin({word, "-config", config_.string(), "-binary", bin_.string()}, out,
                            std::chrono::milliseconds(300));
    EXPECT_EQ(ErrorOf(s), "update: time limit of 300ms passed") << word;
  }
  EXPECT_TRUE(StagedFiles().empty());
}

// Root replaces the binary of a service whose data folder nobody (the
// unprivileged account) owns: the service, run as nobody, finds the marker,
// runs its check, asks for the rollback, and root's next apply honours it.
TEST_F(UpdateCommandTest, RootsApplyLeavesTheSafetyNetToTheService) {
  // Changing the folder's owner and starting a process as another user both need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  SKIP_WITHOUT("setpriv");
  // The execute bit lets the unprivileged account pass through this folder to the config file
  // without being able to list it. The config itself is made readable for it further down.
  fs::permissions(dir_.path(), fs::perms(0711));
  // 65534 is the user and group number of nobody on common Linux systems; the ownership checks and
  // setpriv below use the same number.
  ASSERT_EQ(::chown(data_.path().c_str(), 65534, 65534), 0);
  const uint16_t port = testutil::FreePort();
  testutil::WriteFile(config_, fmt::format("data_dir = \"{}\"\nlisten = \"127.0.0.1:{}\"\n[updates]\n"
                                           "manifest_url = \"{}/manifest.json\"\npublic_key = \"{}\"\n",
                                           data_.path().string(), port, server_.URL(), pair_.public_key));
  fs::permissions(config_, fs::perms(0644));
  Release("0.14.0");
  const fs::path log = dir_.path() / "commands.log";
  // Each word runs in a process of its own, so a change of user made by one command ends with it
  // and the next starts as root again. The built executable does the work and not bin_, which is a
  // shell script once the release is installed.
  const auto as_root = [&](const std::string& word) {
    const std::string command = fmt::format("'{}' update {} -config '{}' -binary '{}' >> '{}' 2>&1",
                                            testutil::ServerBinary(), word, config_.string(), bin_.string(),
                                            log.string());
    return std::system(command.c_str());
  };
  ASSERT_EQ(as_root("download"), 0) << testutil::ReadFile(log);
  ASSERT_EQ(as_root("apply"), 0) << testutil::ReadFile(log);
  const fs::path updates = data_.path() / "updates";
  // Apply ran as root, yet its records must belong to the data folder's owner, or the service
  // could not read and clear them.
  for (const char* name : {"tallowmere-0.14.0", "pending.json", "just-updated"}) {
    struct stat st {};
    ASSERT_EQ(::stat((updates / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, 65534u) << name;
  }
  // Mode 0600 gives access to the owner alone, which is why the ownership checked above matters.
  EXPECT_EQ(testutil::ModeOf(updates / "just-updated"), 0600u);
  EXPECT_EQ(VersionOf(bin_), "tallowmere 0.14.0\n");

  // No volume: the storage check fails after the update.
  const fs::path server_log = dir_.path() / "server.log";
  testutil::ChildProcess service;
  // The built executable serves, since the installed script could not. The ids match the data
  // folder's owner, and clearing the groups keeps the process from holding on to root's.
  ASSERT_TRUE(service.Start({testutil::FindProgram("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups",
                             testutil::ServerBinary(), "serve", "-migrate", "-config", config_.string()},
                            {}, server_log));
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  bool answered = false;
  // Up to 600 tries with a pause of 100 milliseconds give the service at least a minute to start,
  // more when requests run into their one-second timeout. The loop ends early if the process
  // exits. An answer of any content counts, as health is expected to be bad here.
  for (int i = 0; i < 600 && !answered && service.Running(); ++i) {
    answered = askHealth(base, std::chrono::seconds(1)).has_value();
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  service.Stop();
  ASSERT_TRUE(answered) << testutil::ReadFile(server_log);
  // The marker must be gone, so that the check belongs to the first start after the update and is
  // not repeated at each one.
  EXPECT_FALSE(fs::exists(updates / "just-updated")) << testutil::ReadFile(server_log);
  EXPECT_EQ(update::RollbackRequested(data_.path()), "post-update health check failed after 0.14.0");

  // The same word that installed the update now undoes it, because the service has left a request
  // behind.
  ASSERT_EQ(as_root("apply"), 0) << testutil::ReadFile(log);
  EXPECT_EQ(VersionOf(bin_), "tallowmere 0.13.1\n");
}

// Without -binary the running executable replaces itself.
TEST_F(UpdateCommandTest, TheRunningExecutableIsTheDefault) {
  Release("0.14.0");
  const fs::path log = dir_.path() / "log.txt";
  // Here the copy runs the command itself, so download and apply both find their own path, and
  // apply replaces the file it was started from.
  for (const char* word : {"download", "apply"}) {
    const std::string command = fmt::format("'{}' update {} -config '{}' > '{}' 2>&1", bin_.string(), word,
                                            config_.string(), log.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << testutil::ReadFile(log);
  }
  // Each run truncates the log, so only the output of apply is left in it. The path it names is
  // the one read from the running process, as no -binary was given.
  EXPECT_EQ(testutil::ReadFile(log), fmt::format("installed 0.14.0 over {0} (previous kept at {0}.previous)\n"
                                                 "restart the service to run it\n",
                                                 bin_.string()));
  EXPECT_EQ(VersionOf(bin_), "tallowmere 0.14.0\n");
}

}  // namespace
}  // namespace tallowmere::cmd
