// The network settings changed through the API of the real server: the
// listeners move, the local authority's root verifies the new HTTPS
// listener, and a refused exposure check leaves everything as it was.
#include <signal.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "server_process.h"
#include "testutil/http_client.h"
#include "testutil/testutil.h"

namespace tallowmere::testing {
namespace {

using namespace std::chrono_literals;

// What a shell command wrote to standard output (its errors too); the exit
// status in `status`.
std::string Output(const std::string& command, int* status = nullptr) {
  std::string out;
  // The appended 2>&1 folds error output into the same pipe, so a failed assertion that prints the
  // result also shows why the tool failed.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  // When the pipe can't be opened, `status` stays untouched, so a caller should preset it to a
  // value that can't pass for success.
  if (!pipe) return out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose waits for the shell and returns a wait status, not an exit code: an exit with 1 arrives
  // as 256, and WEXITSTATUS turns it back into 1.
  const int rc = pclose(pipe);
  if (status) *status = WEXITSTATUS(rc);
  return out;
}

// Lower-case hex pairs, as the trust information writes a fingerprint.
std::string OpensslFingerprint(const std::filesystem::path& pem) {
  std::string line = Output("openssl x509 -noout -fingerprint -sha256 -in '" + pem.string() + "'");
  // Keeps what follows the equals sign, so "...Fingerprint=AB:CD" becomes "AB:CD". Without an
  // equals sign, npos + 1 wraps to 0 and the whole text stays, which puts openssl's error into the
  // failed comparison.
  line = line.substr(line.find('=') + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // tolower is undefined for negative values other than EOF, hence the detour through unsigned
  // char.
  for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return line;
}

// Every test gets its own directory, configuration and server process, with the owner signed in.
// Tests change settings through Admin, then poll with Healthy or Applied, because the listeners
// restart while the process goes on.
class NetworkApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testutil::ServerBinary().empty()) << "TALLOWMERE_BINARY is not set";
    testutil::WriteFile(config_, "data_dir = \"" + data_.string() +
                                     "\"\n[security]\nlogin_rate_per_minute = 1000\n"
                                     "[security.argon2]\nmemory_kib = 32768\ntime = 2\nthreads = 1\n");
    // The configuration file must be written before this call, which takes its path, and the owner
    // must exist before SignIn can succeed.
    ASSERT_EQ(PrepareOwnedData(data_, config_, "margit", kOwnerPassword, dir_ / "volume"), "");
    ASSERT_TRUE(server_.Start()) << server_.Log();
    SignIn();
  }

  // Replaces bearer_, which Admin sends with its requests. It can run again after a restart. A
  // failed assertion here leaves only this method, so a caller with further steps goes on.
  void SignIn() {
    Response r = server_.Fetch("/api/v1/auth/login",
                               {.method = "POST",
                                .body = boost::json::serialize(boost::json::object{
                                    {"login", "margit"}, {"password", kOwnerPassword}, {"client_profile", "phone"}})});
    ASSERT_EQ(r.status, 200) << r.body;
    bearer_ = "Authorization: Bearer " + TextOf(JsonOf(r), "token");
  }

  Response Admin(const std::string& method, const std::string& path, std::optional<std::string> body = {},
                 std::string host = "") {
    return server_.Fetch(path, {.method = method, .headers = {bearer_}, .body = std::move(body), .host = std::move(host)});
  }

  // Until the listeners answer again after a change.
  bool Healthy() {
    // At most 100 tries with 100 ms between them, so about 10 seconds plus the time of the
    // requests themselves.
    for (int i = 0; i < 100; ++i) {
      if (server_.Fetch("/healthz").status == 200) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Until the listeners have been restarted `changes` times since the start
  // and answer again: a change restarts them only after its answer, so the
  // old ones may still answer a first look.
  bool Applied(size_t changes) {
    // Counts from the beginning of the log at each call, so no position has to be kept between
    // polls.
    auto restarts = [&] {
      const std::string log = server_.Log();
      size_t count = 0;
      for (size_t at = log.find(kListenersStopped); at != std::string::npos; at = log.find(kListenersStopped, at + 1)) {
        ++count;
      }
      return count;
    };
    for (int i = 0; i < 100 && restarts() < changes; ++i) std::this_thread::sleep_for(100ms);
    // The loop also ends when its tries run out, so the count is checked again before asking for
    // health. With `changes` at 0 the loop is skipped and only health decides.
    return restarts() >= changes && Healthy();
  }
  // Must match the server's log wording; if that changes, Applied waits out its tries and returns
  // false.
  static constexpr std::string_view kListenersStopped = "listeners stopped";

  // Members are built in this order and destroyed in reverse: the paths need dir_, server_ needs
  // data_ and config_, and the directory outlives the process using it.
  testutil::TempDir dir_;
  const std::filesystem::path data_ = dir_ / "data";
  const std::string config_ = dir_ / "config.toml";
  ServerProcess server_{data_, {"-config", config_}};
  std::string bearer_;
};

TEST_F(NetworkApi, HTTPSLocalMovesTheListenersAndItsRootVerifiesThem) {
  SKIP_WITHOUT("curl");
  SKIP_WITHOUT("openssl");
  EXPECT_EQ(server_.Fetch("/ca.pem").status, 404);
  EXPECT_FALSE(std::filesystem::exists(data_ / "local-ca.crt")) << "no anonymous request makes the authority";
  // Kept now because SetBaseURL below replaces it, and the end of the test needs the old address.
  const std::string old_base = server_.BaseURL();

  const uint16_t plain = testutil::FreePort(), tls = testutil::FreePort();
  Response put = Admin("PUT", "/api/v1/admin/network",
                       boost::json::serialize(boost::json::object{{"mode", "https-local"},
                                                                  {"http_listen", "127.0.0.1:" + std::to_string(plain)},
                                                                  {"https_listen", "127.0.0.1:" + std::to_string(tls)}}));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(TextOf(JsonOf(put), "redirect_to").ends_with(":" + std::to_string(tls) + "/")) << put.body;

  // The root comes from the plain listener, as a device without it asks.
  server_.SetBaseURL("http://127.0.0.1:" + std::to_string(plain));
  Response pem;
  // The new listener may not be open yet when the PUT has been answered, so failed requests are
  // repeated, for up to 100 tries.
  for (int i = 0; i < 100 && pem.status != 200; ++i) {
    pem = server_.Fetch("/ca.pem");
    if (pem.status != 200) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(pem.status, 200) << server_.Log();
  EXPECT_EQ(pem.Header("content-disposition"), "attachment; filename=\"Fernholt root.pem\"");
  const std::filesystem::path root = dir_ / "root.pem";
  testutil::WriteFile(root, pem.body);

  // Starts at -1 so that a curl that could not be launched fails the check for 0.
  int status = -1;
  // With --cacert, curl verifies against the downloaded root, so exit status 0 means that the
  // chain and the name localhost were both accepted. -sS hides the progress meter but keeps errors
  // for the failure message.
  const std::string health = Output("curl -sS --max-time 10 --cacert '" + root.string() + "' https://localhost:" +
                                        std::to_string(tls) + "/healthz",
                                    &status);
  EXPECT_EQ(status, 0) << health;
  // curl also exits with 0 on an HTTP error status, so the body has to show that the health check
  // answered.
  EXPECT_NE(health.find("\"status\":\"ok\""), std::string::npos) << health;

  Response trust = testutil::Fetch("https://localhost:" + std::to_string(tls) + "/api/v1/system/trust",
                                   {.ca_file = root.string(), .timeout = 10s});
  ASSERT_EQ(trust.status, 200) << trust.body;
  boost::json::object info = JsonOf(trust);
  EXPECT_EQ(info.at("https"), true);
  // Two independent sources must agree: what the server reports, and what openssl computes from
  // the downloaded file.
  EXPECT_EQ(TextOf(info, "fingerprint"), OpensslFingerprint(root));

  // Status 0 stands for no HTTP answer at all.
  EXPECT_EQ(testutil::Fetch(old_base + "/healthz", {.timeout = 2s}).status, 0) << "the old listener is closed";
}

TEST_F(NetworkApi, DirectHTTPSIsRefusedWhenTheDomainDoesNotResolve) {
  // The top-level name "invalid" is reserved and does not resolve in public DNS. The capitals and
  // the final dot check normalisation: the detail below names "nowhere.invalid".
  Response refused = Admin("PUT", "/api/v1/admin/network",
                           R"({"mode":"https-domain","http_listen":":80","https_listen":":443",)"
                           R"("domain":"Nowhere.Invalid."})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.Header("content-type"), "application/json");
  boost::json::object body = JsonOf(refused);
  EXPECT_EQ(TextOf(body, "type"), "urn:tallowmere:error:exposure_check_failed");
  EXPECT_EQ(TextOf(body, "detail"), "Direct HTTPS was not enabled: nowhere.invalid does not resolve to any address yet.");
  EXPECT_EQ(body.at("report").at("verdict"), "dns");

  // Read back through the API to show that the refused settings were not stored and plain HTTP is
  // still in effect.
  boost::json::object view = JsonOf(Admin("GET", "/api/v1/admin/network"));
  EXPECT_EQ(view.at("effective").at("saved"), false);
  EXPECT_EQ(view.at("effective").at("mode"), "http");
  EXPECT_EQ(server_.Fetch("/healthz").status, 200) << "the listener stays";
}

// A typo in the form, or a port another program took, never takes the
// server down: the change is refused, and stored settings that cannot start
// give way to the configuration file's listener at the next start.
TEST_F(NetworkApi, SettingsThatCannotListenNeverTakeTheServerDown) {
  // Holds its port until the test ends, so both the PUT and the later start find it taken.
  const testutil::BusyPort busy;
  const boost::json::object taken{{"mode", "http"}, {"http_listen", busy.Address()}};
  Response refused = Admin("PUT", "/api/v1/admin/network", boost::json::serialize(taken));
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(TextOf(JsonOf(refused), "type"), "urn:tallowmere:error:listener_unavailable");
  EXPECT_EQ(JsonOf(Admin("GET", "/api/v1/admin/network")).at("effective").at("saved"), false);

  ASSERT_EQ(server_.Stop(SIGTERM, 20s), 0) << server_.Log();
  const std::string port = busy.Address().substr(busy.Address().rfind(':') + 1);
  std::string out;
  // Stores the busy port from the command line while the server is stopped. The command succeeds,
  // so the conflict only shows at the next start.
  ASSERT_EQ(RunCommand(data_, {"network", "tunnel", "-config", config_, "-domain", "cloud.example.org", "-port", port},
                       &out),
            0)
      << out;
  ASSERT_TRUE(server_.Start()) << server_.Log();
  EXPECT_NE(server_.Log().find("the stored network settings cannot start; serving the configuration file's listener"),
            std::string::npos)
      << server_.Log();
  SignIn();
  boost::json::object view = JsonOf(Admin("GET", "/api/v1/admin/network"));
  // The view still shows the stored mode although the configuration file's listener is serving;
  // listener_error tells the two apart.
  EXPECT_EQ(view.at("effective").at("mode"), "proxy");
  EXPECT_EQ(TextOf(view, "listener_error"), "listen " + busy.Address() + ": Address already in use");
}

// The Host header only names the way back; odd ones never break the change.
TEST_F(NetworkApi, OddHostHeadersStillGiveAnAddressToGoTo) {
  const std::string listen = server_.BaseURL().substr(std::string("http://").size());
  const std::string port = listen.substr(listen.rfind(':') + 1);
  const std::string body = R"({"mode":"http","http_listen":")" + listen + R"("})";
  struct Case {
    std::string host;
    int status;
    std::string redirect_to;
  };
  const std::string long_host(8192, 'h');
  size_t changes = 0;
  for (const Case& c : std::vector<Case>{{"[::1]:x", 200, "http://[::1]:" + port + "/"},
                                         {long_host, 200, "http://" + long_host + ":" + port + "/"}}) {
    // Waits for the previous round's restart; otherwise this request could reach a listener about
    // to close.
    ASSERT_TRUE(Applied(changes)) << server_.Log();
    Response r = Admin("PUT", "/api/v1/admin/network", body, c.host);
    EXPECT_EQ(r.status, c.status) << c.host.substr(0, 20) << ": " << r.body;
    EXPECT_EQ(TextOf(JsonOf(r), "redirect_to"), c.redirect_to) << c.host.substr(0, 20);
    if (r.status == 200) ++changes;
  }
  // The last change has no following round to wait for it, so its restart is confirmed here.
  EXPECT_TRUE(Applied(changes)) << server_.Log();
}

}  // namespace
}  // namespace tallowmere::testing
