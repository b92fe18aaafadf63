// The setup wizard's endpoints and the owner's and administrators' mail and
// backup endpoints on the real server: who may reach what, the console code
// over the wire, bad input, a test mail through a real SMTP server and a
// backup into a real folder.
#include <boost/json.hpp>

#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/time.h"
#include "mail/smtp_server_fixture.h"
#include "server_process.h"
#include "settings/settings.h"
#include "testutil/testutil.h"

namespace tallowmere::testing {
namespace {

namespace fs = std::filesystem;

// Takes what follows the last colon of the problem's "type", so a type ending in ":owner_exists"
// gives "owner_exists". Without a colon, rfind gives npos, npos + 1 wraps to 0 and the whole text
// comes back.
std::string ProblemCode(const Response& r) {
  const std::string type = TextOf(JsonOf(r), "type");
  return type.substr(type.rfind(':') + 1);
}

// The code that `setup code` prints, "" when it printed none.
std::string ConsoleCode(const fs::path& data, const std::string& config) {
  std::string out;
  // The command works on the server's own data folder and config, so a code it prints can be
  // redeemed through Call. A failed command and output without a code both end as "", which
  // callers check before use.
  if (RunCommand(data, {"setup", "code", "-config", config}, &out) != 0) return "";
  std::smatch found;
  return std::regex_search(out, found, std::regex("Setup code:  ([A-Z0-9]{4}-[A-Z0-9]{4})")) ? found[1].str() : "";
}

// The value a Set-Cookie header gives `name`, or nothing.
std::optional<std::string> CookieSet(const Response& r, std::string_view name) {
  for (const auto& [header, value] : r.headers) {
    // Header names compare without regard to case. The "=" belongs to the prefix so that a longer
    // cookie name starting the same way does not match. The first match wins, and its value is
    // returned whole, attributes included, so callers cut it at the first ';'.
    if (strcasecmp(header.c_str(), "Set-Cookie") != 0 || !value.starts_with(std::string(name) + "=")) continue;
    return value;
  }
  return std::nullopt;
}

// `Base` is ::testing::Test, or the SMTP server's fixture.
template <class Base>
class SetupApiOn : public Base {
 protected:
  // Only writes the config. No server runs yet, so a test can first prepare the data folder with
  // console commands and then call Start.
  void SetUp() override {
    Base::SetUp();
    // A skip inside Base::SetUp only leaves that function, so it has to be asked for here or the
    // rest of the setup would still run.
    if (Base::IsSkipped()) return;
    ASSERT_FALSE(testutil::ServerBinary().empty()) << "TALLOWMERE_BINARY is not set";
    // The login limit of 1000 a minute leaves room for the several sign-ins of one test, and the
    // Argon2 values fix the cost of each password hash at 32 MiB and two passes.
    testutil::WriteFile(config_, "data_dir = \"" + data_.string() +
                                     "\"\n[security]\nlogin_rate_per_minute = 1000\n"
                                     "[security.argon2]\nmemory_kib = 32768\ntime = 2\nthreads = 1\n");
  }

  // Runs with -migrate, so it also works on a data folder that no command has touched. The
  // assertion leaves only this function when the server does not come up; the calling test goes
  // on.
  void Start() {
    server_ = std::make_unique<ServerProcess>(data_, std::vector<std::string>{"-migrate", "-config", config_});
    ASSERT_TRUE(server_->Start()) << server_->Log();
  }

  // Sends every request as JSON from a page of the same origin, adding both headers after the
  // caller's own. A body of std::nullopt and an empty string are passed on as different things.
  Response Call(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
                std::optional<std::string> body = std::nullopt) {
    headers.push_back("Content-Type: application/json");
    headers.push_back("Sec-Fetch-Site: same-origin");
    return server_->Fetch(path, {.method = method, .headers = std::move(headers), .body = std::move(body)});
  }

  // A session's bearer header for `login`.
  std::string SignIn(const std::string& login, const std::string& profile) {
    // The password is fixed, so every account a test signs in with must have been created with
    // kOwnerPassword.
    Response r = Call("POST", "/api/v1/auth/login", {},
                      boost::json::serialize(boost::json::object{
                          {"login", login}, {"password", kOwnerPassword}, {"client_profile", profile}}));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and is only allowed
    // in functions returning void.
    EXPECT_EQ(r.status, 200) << r.body;
    // Kept under a key such as "margit/desktop", so a test can find that session's row in the
    // database. Signing in again with the same login and profile replaces the entry.
    session_ids_[login + "/" + profile] = TextOf(JsonOf(r), "session_id");
    return "Authorization: Bearer " + TextOf(JsonOf(r), "token");
  }

  // The setup session's cookie after redeeming a fresh console code.
  std::string SetupSession() {
    // Needs a started server: the code comes from the console command, but it is redeemed over
    // HTTP.
    const std::string code = ConsoleCode(data_, config_);
    EXPECT_FALSE(code.empty());
    Response r = Call("POST", "/api/v1/setup/code", {}, boost::json::serialize(boost::json::object{{"code", code}}));
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string cookie = CookieSet(r, "tm_setup").value_or("");
    // Turns the Set-Cookie value into a request header: "tm_setup=abc; Path=/; ..." becomes
    // "Cookie: tm_setup=abc".
    return "Cookie: " + cookie.substr(0, cookie.find(';'));
  }

  boost::json::object StatusSeenWith(const std::string& header) {
    Response r = Call("GET", "/api/v1/setup/status", {header});
    EXPECT_EQ(r.status, 200) << r.body;
    // The object is returned by value because the parsed answer is a temporary. If "status" is
    // missing or no object, as_object throws and the test fails here.
    return JsonOf(r)["status"].as_object();
  }

  // Brings the schema up and then makes the keys, stopping at the first command that fails. Tests
  // call it before CreateOwnerOnConsole and before Start.
  void PrepareOwner() {
    for (std::vector<std::string> command : {std::vector<std::string>{"migrate", "-config", config_, "up"},
                                             {"admin", "init-keys", "-config", config_}}) {
      ASSERT_EQ(RunCommand(data_, command), 0) << command[0];
    }
  }
  // The password goes in on standard input, ended by a newline, and not as an argument. Tests use
  // this both before the server starts and while it runs.
  void CreateOwnerOnConsole() {
    std::string out;
    ASSERT_EQ(RunCommand(data_,
                         {"admin", "create-owner", "-config", config_, "-username", "margit", "-password-stdin"},
                         &out, std::string(kOwnerPassword) + "\n"),
              0)
        << out;
  }

  // Must stay the first member: data_ and config_ are built from its path, and members are
  // initialised in the order they are declared. Destruction runs the other way, so server_ goes
  // before the folder it works in.
  testutil::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  std::string config_ = (dir_.path() / "tallowmere.toml").string();
  std::unique_ptr<ServerProcess> server_;
  std::map<std::string, std::string> session_ids_;
};

using SetupApi = SetupApiOn<::testing::Test>;

// Starts from an empty data folder and walks one setup session from the printed code to the owner
// account. The steps build on each other: the code is used up by wrong tries, a new one opens the
// session, and the owner step closes it.
TEST_F(SetupApi, TheConsoleCodeOpensASetupSessionAndTheOwnerStepEndsIt) {
  Start();
  // The header is a dummy that only fills StatusSeenWith's parameter, so this is the status for a
  // caller without a session. It says that a code is needed and how many steps there are, but no
  // answers and no progress: next_step is 0.
  boost::json::object reduced = StatusSeenWith("X-None: 1");
  EXPECT_EQ(reduced["code_required"], true);
  EXPECT_EQ(reduced["next_step"], 0);
  EXPECT_TRUE(reduced["done"].as_array().empty());
  EXPECT_TRUE(reduced["data"].as_object().empty());
  EXPECT_EQ(reduced["step_names"].as_array().size(), 15u);

  const std::string code = ConsoleCode(data_, config_);
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(JsonOf(Call("GET", "/api/v1/setup/status"))["code_available"], true);
  auto redeem = [&](const std::string& typed) {
    return Call("POST", "/api/v1/setup/code", {}, boost::json::serialize(boost::json::object{{"code", typed}}));
  };
  // Nine wrong tries are answered as invalid and the tenth as expired. From then on the right code
  // is refused too, which shows that the count belongs to the code and not to the text typed.
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(ProblemCode(redeem("WRNG-CODE")), "setup_code_invalid") << "try " << i;
  EXPECT_EQ(ProblemCode(redeem("WRNG-CODE")), "setup_code_expired") << "the tenth wrong try ends the code";
  Response right = redeem(code);
  EXPECT_EQ(right.status, 401);
  EXPECT_EQ(ProblemCode(right), "setup_code_expired");

  // Running the command again gives a usable code after the first one ended. It is typed in lower
  // case to show that case does not matter.
  const std::string fresh = ConsoleCode(data_, config_);
  std::string lower = fresh;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  Response redeemed = redeem(lower);
  ASSERT_EQ(redeemed.status, 200) << redeemed.body;
  const std::string cookie = CookieSet(redeemed, "tm_setup").value_or("");
  // The whole cookie is matched, so a changed attribute fails the test. 7200 seconds are two
  // hours.
  EXPECT_TRUE(std::regex_match(cookie, std::regex("tm_setup=[^;]+; Path=/; Max-Age=7200; HttpOnly; SameSite=Lax")))
      << cookie;
  const std::string session = "Cookie: " + cookie.substr(0, cookie.find(';'));

  boost::json::object full = StatusSeenWith(session);
  EXPECT_EQ(full["code_required"], false);
  // 1 where the caller without a session saw 0. EachCallerReachesOnlyItsRoutes uses this
  // difference to tell the full status from the reduced one.
  EXPECT_EQ(full["next_step"], 1);
  EXPECT_EQ(Call("GET", "/api/v1/setup/hardware", {session}).status, 200);
  // A setup session reads the hardware page but cannot save step 6 before there is an owner.
  Response owner_only = Call("POST", "/api/v1/setup/steps/6", {session}, "{}");
  EXPECT_EQ(owner_only.status, 403);
  EXPECT_EQ(TextOf(JsonOf(owner_only), "detail"), "Create the owner account first.");

  // Only the first of repeated cookies counts, and a huge one is refused
  // whole; neither lets anyone in.
  EXPECT_EQ(ProblemCode(Call("GET", "/api/v1/setup/hardware", {"Cookie: tm_setup=forged; " + session.substr(8)})),
            "setup_code_required");
  // A value of 1 MiB. Only "not 200" is asked for, together with no new setup cookie and a server
  // that still answers the next request.
  Response huge = Call("GET", "/api/v1/setup/hardware", {"Cookie: tm_setup=" + std::string(1 << 20, 'a')});
  EXPECT_NE(huge.status, 200);
  EXPECT_FALSE(CookieSet(huge, "tm_setup"));
  EXPECT_EQ(Call("GET", "/healthz").status, 200) << "the server still answers";

  const std::string owner = R"({"username":"margit","email":"margit@example.org","display_name":"Margit",)"
                            R"("password":")" + std::string(kOwnerPassword) + R"("})";
  // Cuts the closing brace off the valid body and appends one more member with a new brace, so the
  // unknown "admin" is the only thing wrong with it.
  Response extra = Call("POST", "/api/v1/setup/owner", {session}, owner.substr(0, owner.size() - 1) + R"(,"admin":1})");
  EXPECT_EQ(ProblemCode(extra), "bad_request");
  EXPECT_EQ(StatusSeenWith(session)["owner_exists"], false) << "an unknown member creates nothing";

  // The answer carries the recovery key but no token: the new owner's session arrives as the
  // tm_session cookie, while Max-Age=0 makes the browser drop tm_setup.
  Response made = Call("POST", "/api/v1/setup/owner", {session}, owner);
  ASSERT_EQ(made.status, 201) << made.body;
  boost::json::object body = JsonOf(made);
  EXPECT_EQ(body["kit_issued"], true);
  EXPECT_FALSE(TextOf(body, "recovery_key").empty());
  EXPECT_FALSE(body.contains("token"));
  EXPECT_EQ(TextOf(body["user"].as_object(), "username"), "margit");
  EXPECT_EQ(CookieSet(made, "tm_setup").value_or(""), "tm_setup=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  const std::string signed_in = CookieSet(made, "tm_session").value_or("");
  ASSERT_FALSE(signed_in.empty());
  const std::string owner_cookie = "Cookie: " + signed_in.substr(0, signed_in.find(';'));
  // The two codes tell the sessions apart. The owner's cookie gets through and meets the existing
  // owner, while the old setup session is no longer let in at all.
  EXPECT_EQ(ProblemCode(Call("POST", "/api/v1/setup/owner", {owner_cookie}, owner)), "owner_exists");
  EXPECT_EQ(ProblemCode(Call("POST", "/api/v1/setup/owner", {session}, owner)), "owner_required");
}

// Sends each of the nine routes as each of six callers and compares the answer with a table. The
// callers are prepared first, in an order that matters.
TEST_F(SetupApi, EachCallerReachesOnlyItsRoutes) {
  PrepareOwner();
  Start();
  // Opened before the owner exists, so the table can show what such a session may still do
  // afterwards: no more than a caller without a cookie.
  const std::string setup_session = SetupSession();
  CreateOwnerOnConsole();  // the session outlives the console's owner
  const std::string owner = SignIn("margit", "phone");
  // A second session of the same user under another profile, so that suspending it leaves the
  // "phone" session working.
  const std::string suspended = SignIn("margit", "desktop");
  const std::string tv = SignIn("margit", "tv");
  Response admin_made = Call("POST", "/api/v1/admin/users", {owner},
                             R"({"username":"ilse","password":")" + std::string(kOwnerPassword) + R"(","role":"admin"})");
  ASSERT_EQ(admin_made.status, 201) << admin_made.body;
  const std::string admin = SignIn("ilse", "phone");
  {
    // The suspension is written straight into the sessions table of the running server. The block
    // closes this connection before the requests begin.
    auto pool = db::Open(data_ / "metadata.db");
    ASSERT_TRUE(pool) << pool.error().Message();
    ASSERT_TRUE((*pool)->Exec("UPDATE sessions SET suspended_at = ? WHERE id = ?", db::Now(),
                              session_ids_["margit/desktop"]));
  }

  // An empty body means that none is sent. owner_answer is the status for any caller who is let
  // in, not only for the owner.
  struct Route {
    std::string method, path, body;
    int owner_answer;
  };
  const std::vector<Route> routes = {
      {"GET", "/api/v1/setup/hardware", "", 200},
      {"GET", "/api/v1/setup/network", "", 200},
      {"POST", "/api/v1/setup/steps/7", R"({"lan_url":""})", 204},
      {"GET", "/api/v1/setup/report", "", 200},
      {"GET", "/api/v1/setup/mail", "", 200},
      {"GET", "/api/v1/setup/backup", "", 200},
      {"GET", "/api/v1/admin/health?fast=1", "", 200},
      {"GET", "/api/v1/admin/mail", "", 200},
      {"GET", "/api/v1/admin/backup", "", 200},
  };
  // The answer of each caller; "owner" stands for the route's own answer.
  struct Caller {
    std::string name, header;
    // write_answer replaces the other two for requests other than GET; empty means no difference.
    // Only the suspended owner has one: it reads like the owner, but its POST gets
    // "session_suspended".
    std::string setup_answer, admin_answer, write_answer;  // problem codes, or "owner"
    bool full_status;
  };
  const std::vector<Caller> callers = {
      {"no cookie", "X-None: 1", "owner_required", "unauthenticated", "", false},
      {"setup session", setup_session, "owner_required", "unauthenticated", "", false},
      {"owner", owner, "owner", "owner", "", true},
      {"suspended owner", suspended, "owner", "owner", "session_suspended", true},
      {"tv owner", tv, "owner_required", "forbidden", "", false},
      {"other administrator", admin, "owner_required", "owner", "", false},
  };
  for (const Caller& caller : callers) {
    EXPECT_EQ(StatusSeenWith(caller.header)["next_step"] != 0, caller.full_status) << caller.name;
    for (const Route& route : routes) {
      Response r = Call(route.method, route.path, {caller.header}, route.body.empty() ? std::nullopt
                                                                                      : std::optional(route.body));
      // The path picks the column and the method may then override it. The suspended owner's POST
      // to steps/7 first gets "owner" from setup_answer and then "session_suspended"; the tv
      // owner's GET of admin/mail stays "forbidden".
      std::string expected = route.path.starts_with("/api/v1/admin/") ? caller.admin_answer : caller.setup_answer;
      if (route.method != "GET" && !caller.write_answer.empty()) expected = caller.write_answer;
      if (expected == "owner") {
        EXPECT_EQ(r.status, route.owner_answer) << caller.name << " " << route.path << ": " << r.body;
      } else {
        EXPECT_EQ(ProblemCode(r), expected) << caller.name << " " << route.path << ": " << r.body;
      }
    }
  }
}

// All requests come from the signed-in owner, so each refusal is about the input or the state and
// not about rights. Nothing here may succeed, since the end of the test checks that the settings
// are still untouched.
TEST_F(SetupApi, BadInputIsRefusedAndStoresNothing) {
  PrepareOwner();
  CreateOwnerOnConsole();
  Start();
  const std::string owner = SignIn("margit", "phone");
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
  };
  const fs::path cut = dir_.path() / "cut";
  const std::string nul_path = R"({"path":")" + cut.string() + R"(\u0000/etc"})";
  // Bodies of the wrong shape give "bad_request", and well-formed values that are not acceptable
  // give the code of their setting: port "25" as text is a bad_request, port 70000 is
  // invalid_mail. The long lan_url has 66560 characters.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/setup/steps/0", "{}", 404, "not_found"},
      {"POST", "/api/v1/setup/steps/16", "{}", 404, "not_found"},
      {"POST", "/api/v1/setup/steps/x", "{}", 404, "not_found"},
      {"POST", "/api/v1/setup/steps/3", "{}", 400, "invalid_step"},
      {"POST", "/api/v1/setup/steps/7", "", 400, "bad_request"},
      {"POST", "/api/v1/setup/steps/8", R"({"mode":"Direct"})", 400, "invalid_step"},
      {"POST", "/api/v1/setup/steps/7", R"({"lan_url":")" + std::string(65 << 10, 'a') + R"("})", 400, "bad_request"},
      {"POST", "/api/v1/setup/storage", R"({"path":7})", 400, "bad_request"},
      {"POST", "/api/v1/setup/storage", R"({"path":"/tmp/v","size":1})", 400, "bad_request"},
      {"POST", "/api/v1/setup/storage", nul_path, 400, "invalid_volume"},
      {"PUT", "/api/v1/setup/mail", R"({"host":"127.0.0.1","port":0,"from":"a@example.org"})", 400, "invalid_mail"},
      {"PUT", "/api/v1/admin/mail", R"({"host":"127.0.0.1","port":70000,"from":"a@example.org"})", 400,
       "invalid_mail"},
      {"PUT", "/api/v1/admin/mail", R"({"host":"smtp.example.org\r\nRCPT TO:<x@y>","port":25,"from":"a@example.org"})",
       400, "invalid_mail"},
      {"PUT", "/api/v1/admin/mail", R"({"host":"127.0.0.1","port":"25","from":"a@example.org"})", 400, "bad_request"},
      {"PUT", "/api/v1/admin/mail", R"({"host":"127.0.0.1","port":25,"sender":"a@example.org"})", 400, "bad_request"},
      {"POST", "/api/v1/admin/mail/test", R"({"to":"x@example.org"})", 400, "mail_not_configured"},
      {"PUT", "/api/v1/admin/backup", R"({"path":"relative/folder"})", 400, "invalid_backup_target"},
      {"PUT", "/api/v1/admin/backup", nul_path, 400, "invalid_backup_target"},
      {"PUT", "/api/v1/admin/backup", R"({"path":["/tmp"]})", 400, "bad_request"},
      {"POST", "/api/v1/admin/backup/run", "", 400, "invalid_backup_target"},
      {"POST", "/api/v1/setup/complete", "", 400, "setup_incomplete"},
  };
  for (const Case& c : cases) {
    Response r = Call(c.method, c.path, {owner}, c.body);
    // Only 80 characters of the body go into the message, which keeps the very long one out of the
    // log.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 80) << ": " << r.body;
    EXPECT_EQ(ProblemCode(r), c.code) << c.method << " " << c.path << " " << c.body.substr(0, 80);
  }
  EXPECT_EQ(TextOf(JsonOf(Call("POST", "/api/v1/setup/steps/3", {owner}, "{}")), "detail"), "setup: unknown step");
  EXPECT_EQ(TextOf(JsonOf(Call("PUT", "/api/v1/admin/backup", {owner}, R"({"path":"relative"})")), "detail"),
            "use a full path");

  // The same things the cases tried to set are read back: no step data, no backup target and the
  // mail view's defaults with port 587.
  boost::json::object status = StatusSeenWith(owner);
  EXPECT_TRUE(status["data"].as_object().empty()) << boost::json::serialize(status);
  EXPECT_FALSE(status.contains("backup_target"));
  boost::json::object mail = JsonOf(Call("GET", "/api/v1/admin/mail", {owner}));
  EXPECT_EQ(mail["configured"], false);
  EXPECT_EQ(TextOf(mail["mail"].as_object(), "host"), "");
  EXPECT_EQ(mail["mail"].as_object()["port"], 587);
  EXPECT_FALSE(fs::exists(cut)) << "no folder made where the NUL would cut the path";
}

// Uploads one letter, holds the backup at that letter's blob to look at a run in progress, then
// lets it finish and checks the copy. The health check and the end of the wizard follow on the
// same server because they need the volume prepared here.
TEST_F(SetupApi, ABackupRunCopiesTheBlobsIntoTheChosenFolder) {
  const fs::path volume = dir_.path() / "volume", backup = dir_.path() / "backup";
  ASSERT_EQ(PrepareOwnedData(data_, config_, "margit", kOwnerPassword, volume), "");
  // Plain blobs, so that the letter can be found in the copy.
  {
    auto pool = db::Open(data_ / "metadata.db");
    ASSERT_TRUE(pool) << pool.error().Message();
    // Has to be stored before the upload, because the test later puts the plain letter in the
    // blob's place and searches the copy for the same text.
    ASSERT_TRUE(settings::Set(**pool, "storage.encrypt", "off"));
  }
  Start();
  const std::string owner = SignIn("margit", "phone");
  const std::string root = TextOf(JsonOf(Call("GET", "/api/v1/nodes/root", {owner})), "id");
  ASSERT_EQ(Call("PUT", "/api/v1/uploads/simple?parent=" + root + "&name=letter.txt", {owner}, "Dear Ilse").status,
            201);

  // Set through the setup route and read back through the admin route, which shows that both work
  // on one target.
  Response set = Call("PUT", "/api/v1/setup/backup", {owner},
                      boost::json::serialize(boost::json::object{{"path", backup.string()}}));
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(TextOf(JsonOf(set), "target"), backup.string());
  EXPECT_NE(TextOf(JsonOf(set), "warning").find("same drive"), std::string::npos) << "one temporary drive for both";
  boost::json::object view = JsonOf(Call("GET", "/api/v1/admin/backup", {owner}));
  EXPECT_EQ(TextOf(view, "target"), backup.string());
  EXPECT_EQ(view["from_config"], false);
  EXPECT_TRUE(view["candidates"].is_array());

  for (const auto& drive : view["candidates"].as_array()) {
    EXPECT_NE(TextOf(drive.as_object(), "mount_point"), "/") << "the system drive holds the data folder";
  }

  // The letter's blob file as a pipe: the run waits at it until the test
  // writes the letter, and goes on in the background meanwhile.
  auto db = db::Open(data_ / "metadata.db").value();
  // The letter is the only blob, so the query needs no filter. The variable db does not get in the
  // way of db::Row, as a name before "::" is looked up only among namespaces and types.
  const db::Row blob = db->QueryRow("SELECT b.sha256, v.root_path FROM blobs b JOIN volumes v ON v.id = b.volume_id")
                           .value();
  const std::string sha = blob.Text(0);
  // Blobs lie two folders deep by the start of their hash: "ab12cd..." is at
  // blobs/ab/12/ab12cd....
  const fs::path file = fs::path(blob.Text(1)) / "blobs" / sha.substr(0, 2) / sha.substr(2, 2) / sha;
  // mkfifo fails on an existing name, so the file has to go first. Opening a pipe for reading
  // blocks until someone opens it for writing, which is what holds the run.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << std::strerror(errno);
  // Whatever fails below, a run waiting at the pipe gets its bytes, so the
  // server can stop.
  struct Release {
    fs::path fifo;
    bool done = false;
    ~Release() {
      // With O_NONBLOCK, opening a pipe that nobody reads fails at once instead of hanging the
      // test. Once done is set, nothing is opened. As a local, this runs before the fixture's
      // server_ is destroyed.
      if (int fd = done ? -1 : ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) {
        (void)!::write(fd, "Dear Ilse", 9);
        ::close(fd);
      }
    }
  } release{file};
  Response run = Call("POST", "/api/v1/admin/backup/run", {owner});
  ASSERT_EQ(run.status, 202) << run.body;
  EXPECT_EQ(TextOf(JsonOf(run), "status"), "started");
  auto backup_view = [&] { return JsonOf(Call("GET", "/api/v1/setup/backup", {owner})); };
  boost::json::object running;
  // Asks again without a pause, at most 2000 times. "running" is there only during a run, and
  // earlier phases are passed over so that the counts below are settled.
  for (int tries = 0; tries < 2000 && running.empty(); ++tries) {
    const boost::json::object now = backup_view();
    if (const auto* r = now.if_contains("running"); r && r->as_object().at("phase") == "copying") {
      running = r->as_object();
    }
  }
  ASSERT_FALSE(running.empty()) << "the run shows while it goes on";
  EXPECT_EQ(running["blobs_done"], 0) << "the one blob is still being copied";
  EXPECT_EQ(running["blobs_total"], 1);
  EXPECT_EQ(running["bytes_total"], 9);
  EXPECT_EQ(TextOf(running, "target"), backup.string());
  // A second start during a run is no error: it answers 200 with a summary, where the first got
  // 202.
  Response again = Call("POST", "/api/v1/admin/backup/run", {owner});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(TextOf(JsonOf(again), "summary"), "skipped: already running");
  // Gives the waiting reader its nine bytes and lets the run go on. done is set only afterwards,
  // so a failure before this point still releases the pipe.
  testutil::WriteFile(file, "Dear Ilse");
  release.done = true;
  boost::json::object ended;
  // Waits until "running" is gone and "last_run" is there. If that does not happen within the
  // tries, the assertion below prints the last view.
  for (int tries = 0; tries < 2000 && !ended.contains("last_run"); ++tries) {
    boost::json::object now = backup_view();
    if (!now.contains("running")) ended = now;
  }
  ASSERT_TRUE(ended.contains("last_run")) << ended;
  EXPECT_EQ(TextOf(ended["last_run"].as_object(), "result"), "success");
  EXPECT_EQ(TextOf(ended["last_run"].as_object(), "detail"), "1 of 1 blobs copied, 9 bytes");
  bool found = false;
  // Looks for the content and not for a name, so the test does not depend on how the backup
  // arranges its files.
  for (const auto& entry : fs::recursive_directory_iterator(backup)) {
    found = found || (entry.is_regular_file() && testutil::ReadFile(entry.path()) == "Dear Ilse");
  }
  EXPECT_TRUE(found) << "the letter's blob lies in the backup folder";

  EXPECT_EQ(Call("DELETE", "/api/v1/admin/backup", {owner}).status, 204);
  EXPECT_EQ(ProblemCode(Call("POST", "/api/v1/setup/backup/run", {owner})), "invalid_backup_target");

  // Only "1" selects the fast run, which leaves the drives' self-test out.
  auto smart = [&](const std::string& query) {
    Response r = Call("GET", "/api/v1/admin/health" + query, {owner});
    EXPECT_EQ(r.status, 200) << r.body;
    const boost::json::object report = JsonOf(r);
    for (const auto& check : report.at("checks").as_array()) {
      if (TextOf(check.as_object(), "id") == "smart") return TextOf(check.as_object(), "detail");
    }
    return std::string();
  };
  EXPECT_EQ(smart("?fast=1"), "Not checked in this run.");
  EXPECT_NE(smart("?fast=true"), "Not checked in this run.");
  EXPECT_NE(smart(""), "Not checked in this run.");

  // BadInputIsRefusedAndStoresNothing gets "setup_incomplete" from the same call, with an owner
  // but no volume.
  EXPECT_EQ(Call("POST", "/api/v1/setup/complete", {owner}).status, 204) << "with a volume and the owner";
  EXPECT_EQ(StatusSeenWith(owner)["completed"], true);
  EXPECT_EQ(Call("POST", "/api/v1/setup/reopen", {owner}).status, 204);
  boost::json::object reopened = StatusSeenWith(owner);
  EXPECT_EQ(reopened["completed"], false);
  EXPECT_TRUE(reopened["done"].as_array().empty());
  // Reopening resets "completed" and leaves "done" empty, yet the data of step 15 still says that
  // the wizard was finished once. The key is text because JSON object keys are strings.
  EXPECT_EQ(reopened["data"].as_object()["15"].as_object()["completed"], true) << "the answers stay";
}

// The mail settings and a test message through a real SMTP server.
using SetupMail = SetupApiOn<mail::SmtpServerTest>;

// Runs on the SMTP fixture, so Received shows what really left the server. The setup and admin
// routes are used in turn because both act on the same settings.
TEST_F(SetupMail, TheOwnerSavesTheMailServerAndATestMessageArrives) {
  PrepareOwner();
  CreateOwnerOnConsole();
  Start();
  const std::string owner = SignIn("margit", "phone");
  const std::string with_password =
      R"({"host":"127.0.0.1","port":)" + std::to_string(PlainPort()) +
      R"(,"username":"mailer","password":"correct horse battery","from":"server@example.org","allow_insecure":true})";
  Response saved = Call("PUT", "/api/v1/setup/mail", {owner}, with_password);
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The first 'password"' in the answer must be the end of 'has_password"', four characters in,
  // after "has_". If neither is there, npos + 4 wraps to 3 and the check fails as well.
  EXPECT_EQ(saved.body.find("password\""), saved.body.find("has_password\"") + 4) << "only has_password: " << saved.body;
  EXPECT_EQ(JsonOf(saved)["mail"].as_object()["has_password"], true);
  EXPECT_EQ(JsonOf(saved)["configured"], true);
  Response view = Call("GET", "/api/v1/admin/mail", {owner});
  EXPECT_EQ(view.body.find("correct horse"), std::string::npos);
  EXPECT_EQ(JsonOf(view)["mail"].as_object()["allow_insecure"], true);

  // An empty password keeps the stored one, with which the mail goes out.
  const std::string kept = R"({"host":"127.0.0.1","port":)" + std::to_string(PlainPort()) +
                           R"(,"username":"mailer","from":"server@example.org","allow_insecure":true})";
  Response resaved = Call("PUT", "/api/v1/admin/mail", {owner}, kept);
  ASSERT_EQ(resaved.status, 200) << resaved.body;
  EXPECT_EQ(JsonOf(resaved)["mail"].as_object()["has_password"], true);
  // The server's JSON parser turns \r\n into a real line break, and the rest of the address would
  // then read as a second SMTP command. The request must fail before any message goes out.
  Response injected = Call("POST", "/api/v1/setup/mail/test", {owner},
                           R"({"to":"ilse@example.org\r\nRCPT TO:<mallory@example.org>"})");
  EXPECT_EQ(injected.status, 502) << injected.body;
  EXPECT_EQ(ProblemCode(injected), "mail_failed");
  EXPECT_FALSE(TextOf(JsonOf(injected), "detail").starts_with("mail: "));
  EXPECT_TRUE(Received().empty()) << "nothing left the server";

  // The blanks around the address are trimmed: the message below names the recipient without them.
  Response sent = Call("POST", "/api/v1/admin/mail/test", {owner}, R"({"to":"  ilse@example.org "})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(TextOf(JsonOf(sent), "status"), "sent");
  const std::vector<std::string> mails = Received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("X-Test-Rcpt-To: ilse@example.org"), std::string::npos) << mails[0];
  EXPECT_NE(mails[0].find("If you received it, alerts and invitations will work."), std::string::npos);
  EXPECT_EQ(mails[0].find("mallory"), std::string::npos);

  // The second DELETE finds nothing left to remove and still answers 204. After that a test mail
  // is refused as it is on a server that never had mail settings.
  EXPECT_EQ(Call("DELETE", "/api/v1/setup/mail", {owner}).status, 204);
  EXPECT_EQ(Call("DELETE", "/api/v1/admin/mail", {owner}).status, 204);
  EXPECT_EQ(ProblemCode(Call("POST", "/api/v1/admin/mail/test", {owner}, R"({"to":"ilse@example.org"})")),
            "mail_not_configured");
}

}  // namespace
}  // namespace tallowmere::testing
