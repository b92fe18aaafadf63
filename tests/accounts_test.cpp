// A newcomer's first steps on the real executable: migrate, create the
// keys and the owner on the console, start the server and sign in.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/migrations.h"
#include "server_process.h"
#include "testutil/testutil.h"

// Drives the executable in two ways: RunTallowmere runs one console command and waits for its
// exit, while ServerProcess keeps a server running that the tests query over HTTP. In the two
// console tests, commands and servers are handed the same configuration file, so what one process
// leaves in the data folder is what the next one finds. Those tests therefore go in a fixed order,
// migrate, init-keys, create-owner, and check for exit status 0 before moving on. The last test
// needs no accounts and starts a server on a new folder directly.
extern char** environ;

namespace tallowmere::testing {
namespace {

namespace fs = std::filesystem;

// The status stays -1 when the process could not be spawned and is also -1 when a signal ended it,
// so a check against 0 catches both. Only standard output is captured.
struct Finished {
  int status = -1;
  std::string out;
};

// Runs the executable with `input` on standard input and waits for it.
Finished RunTallowmere(const fs::path& work, std::vector<std::string> words, const std::string& input = "") {
  // The names are fixed, so each run in the same folder overwrites the files of the one before;
  // runs must not overlap.
  const fs::path in = work / "stdin", out = work / "stdout";
  testutil::WriteFile(in, input);
  words.insert(words.begin(), testutil::ServerBinary());
  std::vector<char*> argv;
  // The pointers lead into the strings of `words`, which must not be changed or resized from here
  // until the spawn.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With files instead of pipes the child cannot block on a full pipe while the parent sits in
  // waitpid, and its input ends with an end of file.
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  Finished finished;
  // posix_spawn returns an error number rather than -1, and it takes the path as given without
  // searching PATH.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  finished.out = testutil::ReadFile(out);
  return finished;
}

// Serializing through Boost.JSON escapes the values, so a quote in a password still gives a valid
// body.
std::string LoginBody(std::string_view login, std::string_view password, std::string_view profile) {
  return boost::json::serialize(
      boost::json::object{{"login", login}, {"password", password}, {"client_profile", profile}});
}

// A data folder under a configuration with the cheapest password hashes.
struct ConsoleFolder {
  ConsoleFolder() {
    testutil::WriteFile(config, "data_dir = \"" + data.string() +
                                    "\"\n[security.argon2]\nmemory_kib = 32768\ntime = 2\nthreads = 1\n");
  }
  // This member has to stay first: `data` and `config` are initialized from its path, in
  // declaration order, before the constructor body writes the file. The tests also unpack the
  // three by position.
  testutil::TempDir dir;
  fs::path data = dir.path() / "data";
  std::string config = (dir.path() / "tallowmere.toml").string();
};

TEST(Accounts, NewcomerCreatesTheOwnerOnTheConsoleAndSignsIn) {
  ASSERT_FALSE(testutil::ServerBinary().empty()) << "TALLOWMERE_BINARY is not set";
  ConsoleFolder folder;
  auto& [dir, data, config] = folder;
  const std::string password = "our family photos since 1998";

  Finished migrated = RunTallowmere(dir.path(), {"migrate", "-config", config, "up"});
  ASSERT_EQ(migrated.status, 0);
  // The expected count is half the number of embedded entries: 12 entries would mean "applied 6
  // migration(s)". The path in the message also shows that data_dir was taken from the
  // configuration.
  EXPECT_EQ(migrated.out, fmt::format("applied {} migration(s) to {}\n", db::EmbeddedMigrations().size() / 2,
                                      (data / "metadata.db").string()));
  Finished keys = RunTallowmere(dir.path(), {"admin", "init-keys", "-config", config});
  ASSERT_EQ(keys.status, 0);
  EXPECT_NE(keys.out.find("OWNER RECOVERY KIT"), std::string::npos);
  // The newline only ends the input line; the sign-in below sends the password without it.
  Finished owner = RunTallowmere(dir.path(), {"admin", "create-owner", "-config", config, "-username", "margit",
                                              "-password-stdin"},
                                 password + "\n");
  ASSERT_EQ(owner.status, 0);
  EXPECT_TRUE(owner.out.starts_with("owner created: margit (")) << owner.out;

  ServerProcess server(data, {"-config", config});
  ASSERT_TRUE(server.Start()) << server.Log();
  EXPECT_EQ(server.Log().find("create-owner"), std::string::npos) << "the owner exists";

  Response login = server.Fetch("/api/v1/auth/login", {.method = "POST", .body = LoginBody("margit", password, "web")});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string cookie = login.Header("set-cookie");
  ASSERT_TRUE(cookie.starts_with("tm_session=")) << cookie;
  // "tm_session=" is 11 characters long. For "tm_session=abc; Path=/" the semicolon is at 14, so
  // 14 - 11 = 3 characters are taken, "abc".
  const std::string token = cookie.substr(11, cookie.find(';') - 11);
  Response me = server.Fetch("/api/v1/me", {.headers = {"Cookie: tm_session=" + token}});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(JsonOf(me).at("user").at("username"), "margit");
  EXPECT_EQ(JsonOf(me).at("user").at("is_owner"), true);

  // The same user signs in again under another profile and gets the token in the JSON body, so two
  // sessions are now open side by side.
  Response phone =
      server.Fetch("/api/v1/auth/login", {.method = "POST", .body = LoginBody("margit", password, "phone")});
  ASSERT_EQ(phone.status, 200);
  const std::string bearer = "Authorization: Bearer " + std::string(JsonOf(phone).at("token").as_string());
  // The 200 before the logout proves that the token worked, so the 401 after it can be put down to
  // the logout.
  EXPECT_EQ(server.Fetch("/api/v1/me", {.headers = {bearer}}).status, 200);
  EXPECT_EQ(server.Fetch("/api/v1/auth/logout", {.method = "POST", .headers = {bearer}}).status, 204);
  EXPECT_EQ(server.Fetch("/api/v1/me", {.headers = {bearer}}).status, 401);
  EXPECT_EQ(server.Fetch("/api/v1/me", {.headers = {"Cookie: tm_session=" + token}}).status, 200)
      << "signing out one session leaves the other";
}

TEST(Accounts, ALostKeyFileStopsTheServerUntilTheRecoveryKitRestoresIt) {
  ASSERT_FALSE(testutil::ServerBinary().empty()) << "TALLOWMERE_BINARY is not set";
  ConsoleFolder folder;
  auto& [dir, data, config] = folder;
  ASSERT_EQ(RunTallowmere(dir.path(), {"migrate", "-config", config, "up"}).status, 0);
  Finished keys = RunTallowmere(dir.path(), {"admin", "init-keys", "-config", config});
  ASSERT_EQ(keys.status, 0);
  std::smatch kit;
  // `kit` holds iterators into `keys.out`, so `keys` must stay alive and unchanged until `kit[1]`
  // is read for the recovery.
  ASSERT_TRUE(std::regex_search(keys.out, kit, std::regex("Recovery key:  (\\S+)\n")));
  ASSERT_EQ(RunTallowmere(dir.path(),
                          {"admin", "create-owner", "-config", config, "-username", "margit", "-password-stdin"},
                          "our family photos since 1998\n")
                .status,
            0);
  const fs::path key_file = data / "master.key";
  // Renamed rather than deleted, so that the recovered file can be compared with the original
  // bytes.
  fs::rename(key_file, dir.path() / "master.key.lost");

  ServerProcess refused(data, {"-config", config});
  EXPECT_FALSE(refused.Start(std::chrono::seconds(10)));
  // Exit status 1 tells a server that gave up with an error from one that was merely slow to
  // start.
  EXPECT_EQ(refused.Wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(refused.Log().find("error: " + key_file.string() +
                               " is missing, but this data folder holds user accounts of the master key it was made "
                               "with, so no new key is made; restore the file from a backup, or from the Owner "
                               "Recovery Kit with `tallowmere admin recover-owner -recovery-key KEY -password-stdin`"),
            std::string::npos)
      << refused.Log();
  EXPECT_FALSE(fs::exists(key_file));

  Finished recovered = RunTallowmere(
      dir.path(), {"admin", "recover-owner", "-config", config, "-recovery-key", kit[1].str(), "-password-stdin"},
      "a brand new family passphrase\n");
  ASSERT_EQ(recovered.status, 0) << recovered.out;
  // Equal bytes show that recovery brings back the old master key and does not make a new one.
  EXPECT_EQ(testutil::ReadFile(key_file), testutil::ReadFile(dir.path() / "master.key.lost"));
  ServerProcess server(data, {"-config", config});
  EXPECT_TRUE(server.Start()) << server.Log();
}

TEST(Accounts, OversizedInputOverTheWireIsRefusedAndTheServerGoesOn) {
  ASSERT_FALSE(testutil::ServerBinary().empty()) << "TALLOWMERE_BINARY is not set";
  testutil::TempDir dir;
  ServerProcess server(dir.path() / "data");
  ASSERT_TRUE(server.Start()) << server.Log();

  // The login name alone is 70,000 bytes. The answer must be 400, not the 401 of a failed sign-in.
  Response big = server.Fetch("/api/v1/auth/login",
                              {.method = "POST", .body = LoginBody(std::string(70'000, 'a'), "x", "web")});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(JsonOf(big).at("type"), "urn:tallowmere:error:bad_request");

  Response huge_token = server.Fetch("/api/v1/me", {.headers = {"Authorization: Bearer " + std::string(1 << 20, 'a')}});
  // The server answers 431 and closes while the client may still be sending.
  EXPECT_TRUE(huge_token.status == 431 || huge_token.status == 0) << huge_token.status;
  // A token of 4,000 characters still passes as a header and is judged as a credential, hence 401
  // and not 431.
  Response long_token = server.Fetch("/api/v1/me", {.headers = {"Authorization: Bearer " + std::string(4000, 'a')}});
  EXPECT_EQ(long_token.status, 401);
  EXPECT_EQ(server.Fetch("/healthz").status, 200);
}

}  // namespace
}  // namespace tallowmere::testing
