/*
 * Drives the network endpoints through a test server and compares the answers with what a change
 * left behind: the manager's settings, the audit rows and the authority's files. NetworkApiTest
 * puts a real listener manager under the API, with an exposure checker that stays offline, so a
 * change has to find ports it can bind; ReachTest swaps in a fake network whose public URL is set
 * per call. The last two tests call the address functions directly. Refused changes are checked by
 * their answer and by nothing having been stored.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <filesystem>

#include "blobs/blobs.h"
#include "exposure/exposure.h"
#include "httpapi/accounts_fixture.h"
#include "httpapi/manager_network.h"
#include "httpapi/network_admin.h"
#include "netmgr/netmgr.h"
#include "setup/setup.h"
#include "testutil/http_client.h"
#include "testutil/loopback_server.h"

namespace tallowmere::httpapi {
namespace {

using testing::Call;
using testing::Expected;
using testing::Received;

// Names resolve to 192.0.2.80 except those under ".invalid"; nothing
// answers a probe.
exposure::Checker OfflineChecker() {
  // Resolving may succeed but a dial always fails, so the verdicts follow from the name alone:
  // "dns" for a name under ".invalid", "unverifiable" for one like "cloud.example.org".
  return exposure::Checker{
      .resolver = [](std::stop_token, const std::string& name) -> Result<std::vector<std::string>> {
        if (name.ends_with(".invalid")) return Fail(Error::Msg("no such host"));
        return std::vector<std::string>{"192.0.2.80"};
      },
      .dial = [](std::stop_token, SteadyTime, const std::string&) -> Status { return Fail(Error::Msg("refused")); },
  };
}

// The API over a real listener manager (which is not running), on a data
// folder of its own.
class NetworkApiTest : public testing::AccountsApiTest {
 protected:
  // The order matters: the manager is built from cfg_, network_ wraps the manager, and UseChecker
  // hands network_ and setup_ to the server, so those exist first. The accounts are the owner, a
  // plain member, and an administrator who is not the owner.
  void SetUp() override {
    cfg_ = config::Default();
    cfg_.data_dir = db_.dir.path().string();
    cfg_.listen = "127.0.0.1:18080";
    manager_ = netmgr::Manager::New(*db_.pool, &ring_, log::New(log_, "debug", "json"), "Fernholt", cfg_).value();
    network_ = std::make_unique<ManagerNetwork>(*manager_);
    setup_ = std::make_unique<setup::Service>(
        setup::Deps{.db = *db_.pool, .auth = accounts_.get(), .ring = &ring_, .store = &store_, .config = cfg_});
    UseChecker(&checker_);
    owner_ = SignIn(AddUser({.username = "owner", .roles = {"admin"}, .is_owner = true}).username);
    member_ = SignIn(AddUser({.username = "member"}).username);
    helper_ = SignIn(AddUser({.username = "helper", .roles = {"admin"}}).username);
  }

  // Rebuilds the server with the given checker, or with none for nullptr. The same manager stays
  // underneath, so settings saved before the call are still in force. The login rate is raised so
  // that the repeated sign-ins of a test are not turned away. Tests that call this later sign the
  // owner in again and go on with the new token.
  void UseChecker(exposure::Checker* checker) {
    server_ = MakeServer([&](Deps& deps) {
      deps.config = cfg_;
      deps.config.security.login_rate_per_minute = 1000;
      deps.network = network_.get();
      deps.exposure = checker;
      deps.setup = setup_.get();
    });
  }

  // Sends a request as the owner. The Host matters for changes, whose redirect is built on it,
  // hence the parameter.
  Received Admin(std::string method, std::string target, std::string body = "", std::string host = "files.example") {
    Call call = WithBearer(Call(std::move(method), std::move(target)), owner_).Body(std::move(body));
    call.host = std::move(host);
    return Serve(call);
  }
  Received Put(const boost::json::object& body, std::string host = "files.example") {
    return Admin("PUT", "/api/v1/admin/network", boost::json::serialize(body), std::move(host));
  }
  Received Anonymous(std::string target) { return Serve(Call("GET", std::move(target))); }

  // Either file counts, as one of them alone would already show that the authority was made.
  bool CAFilesExist() const {
    return std::filesystem::exists(db_.dir / "local-ca.crt") || std::filesystem::exists(db_.dir / "local-ca.key.sealed");
  }
  int64_t Audits(std::string_view action) {
    return Count("SELECT COUNT(*) FROM audit_events WHERE action = '" + std::string(action) + "'");
  }

  // A change must be able to listen: on ports free here.
  const std::string plain_port_ = std::to_string(testutil::FreePort());
  const std::string tls_port_ = std::to_string(testutil::FreePort());
  // Declared after the two ports because members are initialised in the order of declaration and
  // this one reads both. Tests copy it and change single keys.
  const boost::json::object local_{{"mode", "https-local"},
                                   {"http_listen", "127.0.0.1:" + plain_port_},
                                   {"https_listen", "127.0.0.1:" + tls_port_}};

  config::Config cfg_;
  // Before network_, which refers to it: members are destroyed in reverse, so the manager goes
  // last of the two.
  std::unique_ptr<netmgr::Manager> manager_;
  std::unique_ptr<ManagerNetwork> network_;
  exposure::Checker checker_ = OfflineChecker();
  blobs::Store store_{*db_.pool, db_.dir.path()};
  std::unique_ptr<setup::Service> setup_;
  std::string owner_, member_, helper_;
};


TEST_F(NetworkApiTest, NoAnonymousRequestOutsideHTTPSLocalMakesTheAuthority) {
  ExpectAnswers(std::vector<Expected>{
      {"pem in mode http", Anonymous("/ca.pem"), 404, "not_found", "Local HTTPS is not enabled on this server."},
      {"der in mode http", Anonymous("/ca.crt"), 404, "not_found", "Local HTTPS is not enabled on this server."},
  });
  boost::json::object trust = Json(Anonymous("/api/v1/system/trust"));
  // Five members are the ones HandleTrustInfo always writes; a sixth would mean the authority's
  // details had been added.
  EXPECT_EQ(trust.size(), 5u) << boost::json::serialize(trust);
  EXPECT_EQ(trust["mode"], "http");
  EXPECT_EQ(trust["https"], false);
  EXPECT_EQ(trust["product_name"], "Fernholt");
  EXPECT_FALSE(Json(Admin("GET", "/api/v1/admin/network")).contains("ca_fingerprint"));
  // Last, so that it covers the downloads, the trust information and the administrator's view
  // above.
  EXPECT_FALSE(CAFilesExist());
}

TEST_F(NetworkApiTest, HTTPSLocalServesTheRootInBothFormsWithItsTrustInformation) {
  ASSERT_EQ(Put(local_).status, 200);
  Received pem = Anonymous("/ca.pem");
  Received der = Anonymous("/ca.crt");
  ASSERT_EQ(pem.status, 200) << pem.body;
  ASSERT_EQ(der.status, 200) << der.body;
  // Asked for after the downloads and compared with their whole bodies, so it must be the same
  // authority and not one made anew per request.
  std::shared_ptr<tlsca::CA> ca = manager_->CA().value();
  EXPECT_EQ(pem.body, ca->CertPEM());
  EXPECT_EQ(der.body, ca->CertDER());
  EXPECT_EQ(pem.headers.Get("Content-Type"), "application/x-pem-file");
  EXPECT_EQ(pem.headers.Get("Content-Disposition"), "attachment; filename=\"Fernholt root.pem\"");
  EXPECT_EQ(der.headers.Get("Content-Type"), "application/x-x509-ca-cert");
  EXPECT_EQ(der.headers.Get("Content-Disposition"), "attachment; filename=\"Fernholt root.crt\"");
  EXPECT_EQ(pem.headers.Get("Cache-Control"), "no-store");

  // "https" follows the connection of the request, not the mode, so the call has to be marked as
  // TLS.
  boost::json::object trust = Json(Serve(Call("GET", "/api/v1/system/trust").OverTls()));
  EXPECT_EQ(trust["https"], true);
  EXPECT_EQ(Text(trust["fingerprint"]), ca->Fingerprint());
  EXPECT_EQ(Text(trust["public_url"]), "https://" + manager_->Effective().hostname + ".local:" + tls_port_);
  const boost::json::array& names = trust["names"].as_array();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[2], "localhost");
  EXPECT_EQ(trust["addresses"].as_array().at(0), "127.0.0.1");
  EXPECT_EQ(trust["addresses"].as_array().at(1), "::1");
  EXPECT_TRUE(trust["root_expires"].as_string().ends_with("Z"));

  // Back in mode http the authority still exists: the view names it, the
  // downloads do not serve it.
  ASSERT_EQ(Admin("DELETE", "/api/v1/admin/network").status, 200);
  EXPECT_EQ(Text(Json(Admin("GET", "/api/v1/admin/network"))["ca_fingerprint"]), ca->Fingerprint());
  EXPECT_EQ(Anonymous("/ca.pem").status, 404);
}

TEST_F(NetworkApiTest, TheViewShowsEffectiveSettingsDefaultsAndConfiguration) {
  boost::json::object view = Json(Admin("GET", "/api/v1/admin/network"));
  EXPECT_EQ(view["effective"].at("mode"), "http");
  // Nothing was stored yet, so the settings in force are the defaults, whose plain address is
  // cfg_.listen from SetUp.
  EXPECT_EQ(view["effective"].at("saved"), false);
  EXPECT_EQ(view["defaults"].at("http_listen"), "127.0.0.1:18080");
  EXPECT_EQ(view["defaults"].at("https_listen"), "127.0.0.1:8443");
  EXPECT_EQ(view["config_listen"], "127.0.0.1:18080");
  EXPECT_EQ(view["config_public_url"], "");
  EXPECT_FALSE(view.contains("listener_error"));
}

TEST_F(NetworkApiTest, BadChangesAreRefusedAndStoreNothing) {
  // Changes one key of a body that is otherwise accepted, so a refusal can only come from that
  // key.
  auto with = [this](std::string key, std::string value) {
    boost::json::object body = local_;
    body[key] = value;
    return body;
  };
  boost::json::object unknown = local_;
  unknown["ports"] = "all";
  // "bad_request" comes from decoding, "invalid_network" from validation, whose text arrives
  // without its internal prefix. Ports 0 and 65536 lie just outside 1 to 65535. The long domain is
  // 296 + 4 = 300 characters, more than the 253 a DNS name can have, and another holds a line
  // break. The mode is compared with its case.
  ExpectAnswers(std::vector<Expected>{
      {"unknown key", Put(unknown), 400, "bad_request"},
      {"not JSON", Admin("PUT", "/api/v1/admin/network", "{mode"), 400, "bad_request"},
      {"mode in other case", Put(with("mode", "HTTPS-Local")), 400, "invalid_network",
       "unknown mode \"HTTPS-Local\""},
      {"port 0", Put(with("http_listen", "127.0.0.1:0")), 400, "invalid_network", "http listener: port required"},
      {"port 65536", Put(with("https_listen", "127.0.0.1:65536")), 400, "invalid_network",
       "https listener: port 65536 is out of range"},
      {"listener without a port", Put(with("http_listen", "127.0.0.1")), 400, "invalid_network"},
      {"domain with CR LF", Put({{"mode", "proxy"}, {"http_listen", ":8080"}, {"domain", "cloud.example\r\nX: y"}}),
       400, "invalid_network"},
      {"domain of 300 characters",
       Put({{"mode", "proxy"}, {"http_listen", ":8080"}, {"domain", std::string(296, 'a') + ".org"}}), 400,
       "invalid_network"},
  });
  EXPECT_FALSE(manager_->Effective().saved);
  EXPECT_EQ(Audits("network.changed"), 0);
}

TEST_F(NetworkApiTest, AChangeIsStoredAuditedAndSaysWhereToGoNext) {
  const std::string plain = "127.0.0.1:" + plain_port_;
  struct Case {
    std::string what;
    boost::json::object body;
    std::string host;
    std::string redirect_to;
    std::string alternative;
  };
  // Worked out before the changes from the manager's hostname. The port is part of it, as only 443
  // would be left out.
  const std::string dot_local = "https://" + manager_->Effective().hostname + ".local:" + tls_port_ + "/";
  // The port of the Host, 9999 in the first case, gives way to the new listener's. The proxy case
  // has a public URL from its domain but still goes to the browser's name. "https-local" runs last
  // because the check after the loop expects it to be in force.
  const std::vector<Case> cases = {
      {"http", {{"mode", "http"}, {"http_listen", plain}}, "files.example:9999",
       "http://files.example:" + plain_port_ + "/", ""},
      {"proxy sets its public URL aside", {{"mode", "proxy"}, {"http_listen", plain}, {"domain", "Cloud.Example.ORG."}},
       "files.example", "http://files.example:" + plain_port_ + "/", ""},
      {"https-local on the name the browser used", local_, "files.example:" + plain_port_,
       "https://files.example:" + tls_port_ + "/", dot_local},
  };
  for (const Case& c : cases) {
    Received r = Put(c.body, c.host);
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
    boost::json::object answer = Json(r);
    EXPECT_EQ(Text(answer["redirect_to"]), c.redirect_to) << c.what;
    // A missing "alternative" counts as "", since HandleNetworkPut leaves the key out when there
    // is none.
    EXPECT_EQ(answer.contains("alternative") ? Text(answer["alternative"]) : "", c.alternative) << c.what;
    EXPECT_EQ(answer["applies_in_seconds"], 2) << c.what;
    EXPECT_TRUE(answer["report"].is_null()) << c.what;
    EXPECT_EQ(answer["effective"].at("mode"), c.body.at("mode")) << c.what;
    EXPECT_TRUE(manager_->Effective().saved) << c.what;
  }
  EXPECT_EQ(manager_->Effective().mode, "https-local");
  EXPECT_EQ(Audits("network.changed"), static_cast<int64_t>(cases.size()));
  // Picks the one row of the three that mentions proxy. The domain is the normalised one, and the
  // empty "https" shows that the settings are recorded as asked for.
  auto details = db_.pool->QueryRow(
      "SELECT details FROM audit_events WHERE action = 'network.changed' AND details LIKE '%proxy%'");
  ASSERT_TRUE(details) << details.error().Message();
  EXPECT_EQ(details->Text(0),
            R"({"domain":"cloud.example.org","http":")" + plain + R"(","https":"","mode":"proxy"})");

  Received reset = Admin("DELETE", "/api/v1/admin/network");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(Json(reset)["effective"].at("saved"), false);
  EXPECT_EQ(manager_->Effective().mode, "http");
  EXPECT_EQ(Audits("network.reset"), 1);
}

// Held by the test: a port in use, and an address of no interface here.
TEST_F(NetworkApiTest, AChangeThatCannotListenIsRefusedAndStoresNothing) {
  const testutil::BusyPort busy;
  const std::string& taken = busy.Address();
  // Each message starts at "listen", without the sentinel's text that WriteListenersRefusal cuts
  // off, and names the address that failed. In the TLS case the plain port is free, yet one failed
  // listener refuses the whole change. The address of no interface is in a range reserved for
  // documentation.
  ExpectAnswers(std::vector<Expected>{
      {"a port in use", Put({{"mode", "http"}, {"http_listen", taken}}), 409, "listener_unavailable",
       "The server cannot listen there, so nothing was changed: listen " + taken + ": Address already in use."},
      {"an address of no interface", Put({{"mode", "http"}, {"http_listen", "192.0.2.1:" + plain_port_}}), 409,
       "listener_unavailable",
       "The server cannot listen there, so nothing was changed: listen 192.0.2.1:" + plain_port_ +
           ": Cannot assign requested address."},
      {"a TLS port in use",
       Put({{"mode", "https-local"}, {"http_listen", "127.0.0.1:" + plain_port_}, {"https_listen", taken}}), 409,
       "listener_unavailable",
       "The server cannot listen there, so nothing was changed: listen " + taken + ": Address already in use."},
  });
  EXPECT_FALSE(manager_->Effective().saved);
  EXPECT_EQ(Audits("network.changed"), 0);
}

TEST_F(NetworkApiTest, DirectHTTPSWaitsForTheExposureCheck) {
  // The change listens on 80 and 443, on a loopback address of its own.
  const std::string ip = testutil::SpareLoopbackAddress();
  // Ports below 1024 often need a privilege the test may lack. That skips the test, or fails it
  // where RequireAll demands the full run.
  if (!testutil::CanBind(ip, 80) || !testutil::CanBind(ip, 443)) {
    if (testutil::RequireAll()) FAIL() << "cannot bind ports 80 and 443 on " << ip;
    GTEST_SKIP() << "cannot bind ports 80 and 443 on " << ip;
  }
  const boost::json::object domain{{"mode", "https-domain"}, {"http_listen", ip + ":80"}, {"https_listen", ip + ":443"},
                                   {"domain", "nowhere.invalid"}};
  Received refused = Put(domain);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.headers.Get("Content-Type"), "application/json");
  boost::json::object problem = Json(refused);
  EXPECT_EQ(problem["type"], "urn:tallowmere:error:exposure_check_failed");
  EXPECT_EQ(problem["title"], "Not enabled");
  EXPECT_EQ(problem["status"], 409);
  EXPECT_EQ(problem["detail"], "Direct HTTPS was not enabled: nowhere.invalid does not resolve to any address yet.");
  EXPECT_EQ(problem["report"].at("verdict"), "dns");
  EXPECT_FALSE(manager_->Effective().saved);
  EXPECT_EQ(Audits("network.changed"), 0);

  // Resolving, but no probe answers from inside: unverifiable, applied.
  boost::json::object resolving = domain;
  resolving["domain"] = "cloud.example.org";
  Received applied = Put(resolving);
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(Json(applied)["report"].at("verdict"), "unverifiable");
  // The public URL, not the Host of the request; its port is 443 and so left out.
  EXPECT_EQ(Json(applied)["redirect_to"], "https://cloud.example.org/");
  EXPECT_EQ(manager_->Effective().mode, "https-domain");

  // Without a checker nothing is checked.
  UseChecker(nullptr);
  owner_ = SignIn("owner");
  Received unchecked = Put(domain);
  ASSERT_EQ(unchecked.status, 200) << unchecked.body;
  EXPECT_TRUE(Json(unchecked)["report"].is_null());
}

TEST_F(NetworkApiTest, TheCheckReportsWhateverTheVerdict) {
  Received empty = Admin("POST", "/api/v1/admin/network/check", "{}");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(Json(empty)["verdict"], "error");
  EXPECT_EQ(Json(empty)["reasons"], boost::json::array{"No domain given."});
  // The checker tidies the name for its lookup, or the resolver would not see the ending
  // ".invalid"; the report still repeats it as typed, with the spaces and the final dot.
  Received dns = Admin("POST", "/api/v1/admin/network/check", R"({"domain":" Nowhere.INVALID. "})");
  EXPECT_EQ(Json(dns)["verdict"], "dns");
  EXPECT_EQ(Json(dns)["domain"], " Nowhere.INVALID. ");
  ExpectAnswers(std::vector<Expected>{
      {"extra key", Admin("POST", "/api/v1/admin/network/check", R"({"domain":"a.org","x":1})"), 400, "bad_request"},
  });
  // "{mode" is no JSON, so a 503 instead of a 400 shows that the missing checker is noticed before
  // the body is decoded.
  UseChecker(nullptr);
  owner_ = SignIn("owner");
  ExpectAnswers(std::vector<Expected>{
      {"no checker", Admin("POST", "/api/v1/admin/network/check", "{mode"), 503, "unavailable",
       "The exposure check is not available."},
  });
}

TEST_F(NetworkApiTest, OnlyAdministratorsReachTheSettings) {
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/admin/network"},
           {"PUT", "/api/v1/admin/network"},
           {"DELETE", "/api/v1/admin/network"},
           {"POST", "/api/v1/admin/network/check"},
           {"POST", "/api/v1/admin/network/reach"}}) {
    EXPECT_EQ(Serve(Call(method, target).Body("{}")).status, 401) << method << " " << target;
    EXPECT_EQ(Serve(WithBearer(Call(method, target), member_).Body("{}")).status, 403) << method << " " << target;
  }
  EXPECT_EQ(manager_->Effective().saved, false);
}

TEST_F(NetworkApiTest, TheSetupWizardsTwinsAdmitTheOwnerOnly) {
  const auto as = [&](const std::string& token, std::string method, std::string target, std::string body = "") {
    Call call(std::move(method), std::move(target));
    return Serve((token.empty() ? call : WithBearer(call, token)).Body(std::move(body)));
  };
  const std::string local = boost::json::serialize(local_);
  // An administrator who is not the owner gets 401 here, the same as a request without a token,
  // and not the 403 that a plain member gets on the administrators' routes.
  ExpectAnswers(std::vector<Expected>{
      {"anonymous view", as("", "GET", "/api/v1/setup/https"), 401, "owner_required"},
      {"administrator's view", as(helper_, "GET", "/api/v1/setup/https"), 401, "owner_required"},
      {"administrator's change", as(helper_, "PUT", "/api/v1/setup/https", local), 401, "owner_required"},
      {"administrator's check", as(helper_, "POST", "/api/v1/setup/https/check", "{}"), 401, "owner_required"},
  });
  EXPECT_FALSE(manager_->Effective().saved);

  Received view = as(owner_, "GET", "/api/v1/setup/https");
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(Json(view)["effective"].at("mode"), "http");
  Received changed = as(owner_, "PUT", "/api/v1/setup/https", local);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(manager_->Effective().mode, "https-local");
  // The twin records the same action as the administrators' route. One row also shows that the
  // helper's attempt left none.
  EXPECT_EQ(Audits("network.changed"), 1);
  EXPECT_EQ(Json(as(owner_, "POST", "/api/v1/setup/https/check", "{}"))["verdict"], "error");
  // The administrators' own routes still take the helper.
  EXPECT_EQ(as(helper_, "GET", "/api/v1/admin/network").status, 200);
}

// In mode "http" with no configured public URL the effective one is empty, and HandleNetworkReach
// answers before it sends anything.
TEST_F(NetworkApiTest, TheReachTestNeedsAPublicAddress) {
  ExpectAnswers(std::vector<Expected>{
      {"mode http", Admin("POST", "/api/v1/admin/network/reach"), 409, "no_public_address",
       "Choose how your cloud is reached from outside first."},
  });
}

// The public URL of the reach test points where the test says.
class ReachTest : public testing::AccountsApiTest {
 protected:
  // Each call builds a new server on the fake network and signs in a user of its own; the counter
  // makes the names "owner1", "owner2" and so on, since the accounts stay between calls.
  Received Reach(std::string public_url) {
    network_.public_url = std::move(public_url);
    server_ = MakeServer([&](Deps& deps) { deps.network = &network_; });
    const std::string token = SignIn(AddUser({.username = "owner" + std::to_string(++users_), .roles = {"admin"}}).username);
    return Serve(WithBearer(Call("POST", "/api/v1/admin/network/reach"), token));
  }

  testing::FakeNetwork network_;
  int users_ = 0;
};

TEST_F(ReachTest, AnAnswerOtherThanHealthIsNotThisServerAndNoRedirectIsFollowed) {
  SKIP_WITHOUT("nginx");
  testutil::LoopbackServer nginx;
  // "/moved" redirects to a place that answers 200. Had the client followed it, "ok" would be
  // true, so the 308 in the detail proves that it stopped at the first answer. The URLs given to
  // Reach end before "/healthz", which the handler adds.
  ASSERT_TRUE(nginx.ServeNginx(R"(
    location = /up/healthz { return 200 '{"status":"ok"}'; }
    location = /moved/healthz { return 308 /up/healthz; }
  )")) << nginx.Log();

  boost::json::object up = Json(Reach(nginx.URL() + "/up"));
  EXPECT_EQ(Text(up["url"]), nginx.URL() + "/up");
  EXPECT_EQ(up["ok"], true);
  const std::string detail(up["detail"].as_string());
  // The time between the parentheses varies from run to run, so only the text around it is
  // compared; "s)." fits both seconds and milliseconds.
  EXPECT_TRUE(detail.starts_with("Your cloud answers at " + nginx.URL() + "/up (")) << detail;
  EXPECT_TRUE(detail.ends_with("s).")) << detail;

  boost::json::object moved = Json(Reach(nginx.URL() + "/moved"));
  EXPECT_EQ(moved["ok"], false);
  EXPECT_EQ(moved["detail"],
            "The address answered with status 308 Permanent Redirect, which is not this server. Check where the "
            "tunnel or proxy forwards to.");

  // Nothing listens on a port just found free, so the connection fails and the error's text takes
  // the place of a status.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testutil::FreePort());
  boost::json::object down = Json(Reach(closed));
  EXPECT_EQ(down["ok"], false);
  EXPECT_EQ(down["detail"],
            "Not reachable yet: Couldn't connect to server. Check that the tunnel or proxy is running and points at "
            "this server.");
}

TEST(RedirectTarget, NamesTheAddressTheBrowserGoesToNext) {
  const auto eff = [](std::string mode, std::string http, std::string https, std::string public_url) {
    netcfg::Effective e;
    e.mode = std::move(mode);
    e.http_listen = std::move(http);
    e.https_listen = std::move(https);
    e.public_url = std::move(public_url);
    return e;
  };
  struct Case {
    std::string what;
    netcfg::Effective eff;
    std::string host, url, alternative;
  };
  // Longer than a usual Host, to show that the name is carried over whole.
  const std::string eight_kb(8192, 'h');
  // The port in the Host is dropped: the listener's 8080 replaces the browser's 9999. "[::1]:x"
  // loses its brackets in HostName and gets them back in URLHost. In "https-local" the ".local"
  // URL is the alternative, unless the browser already used that name or sent no Host, when it
  // becomes the URL itself.
  for (const Case& c : std::vector<Case>{
           {"http on 8080", eff("http", ":8080", "", ""), "files.example:9999", "http://files.example:8080/", ""},
           {"http on 80", eff("http", ":80", "", ""), "files.example:9999", "http://files.example/", ""},
           {"IPv6 Host", eff("http", ":8080", "", ""), "[::1]:x", "http://[::1]:8080/", ""},
           {"no Host", eff("http", ":8080", "", ""), "", "http://localhost:8080/", ""},
           {"8 KB Host", eff("http", ":8080", "", ""), eight_kb, "http://" + eight_kb + ":8080/", ""},
           {"proxy", eff("proxy", ":8080", "", "https://cloud.example.org"), "files.example",
            "http://files.example:8080/", ""},
           {"https-local by address", eff("https-local", ":8080", ":8443", "https://studio-box.local:8443"),
            "192.168.1.5:8080", "https://192.168.1.5:8443/", "https://studio-box.local:8443/"},
           {"https-local on 443", eff("https-local", ":80", ":443", "https://studio-box.local"), "[fd00::1]",
            "https://[fd00::1]/", "https://studio-box.local/"},
           {"https-local by its .local name", eff("https-local", ":8080", ":8443", "https://studio-box.local:8443"),
            "studio-box.local:8080", "https://studio-box.local:8443/", ""},
           {"https-local without Host", eff("https-local", ":8080", ":8443", "https://studio-box.local:8443"), "",
            "https://studio-box.local:8443/", ""},
           {"https-domain", eff("https-domain", ":80", ":443", "https://cloud.example.org"), "192.168.1.5",
            "https://cloud.example.org/", ""},
       }) {
    Destination next = RedirectTarget(c.eff, c.host);
    EXPECT_EQ(next.url, c.url) << c.what;
    EXPECT_EQ(next.alternative, c.alternative) << c.what;
  }
}

TEST(SplitHostPortLenient, CutsAtTheLastColonAndNeverFails) {
  struct Case {
    std::string text, host, port;
  };
  // A port need not be a number, and either part may come back empty. "[::1]:x" is cut at its last
  // colon, not at those inside the brackets.
  for (const Case& c : std::vector<Case>{{"[::1]:8080", "::1", "8080"},
                                         {"files.example", "files.example", ""},
                                         {":8080", "", "8080"},
                                         {"files.example:", "files.example", ""},
                                         {"[::1]:x", "::1", "x"},
                                         {"", "", ""}}) {
    HostPort split = SplitHostPortLenient(c.text);
    EXPECT_EQ(split.host, c.host) << c.text;
    EXPECT_EQ(split.port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace tallowmere::httpapi
