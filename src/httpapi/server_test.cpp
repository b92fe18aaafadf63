/*
 * Checks the HTTP server by handing built requests to its handler, or calling its methods
 * directly, and comparing the answers with exact expected values. The fixture opens a database,
 * fills the dependencies from its own members and lets a test change them before the server is
 * created. Requests then pass through the same handler chain, so the tests also cover headers,
 * request ids, cross-site checks, the body cap and exception handling around the routes. Log
 * records collect in one fixture buffer, which tests parse back to compare with the answers.
 * Servers borrow the fixture's pool and network, so they must not outlive it.
 */
#include "httpapi/server.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <functional>
#include <set>
#include <stdexcept>

#include "db/db.h"
#include "httpapi/json.h"
#include "httpapi/test_exchange.h"
#include "testutil/testutil.h"

namespace tallowmere::httpapi {
namespace {

using testing::Call;
using testing::Received;

using testing::FakeNetwork;

std::string Text(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string().data(), v.get_string().size()) : "";
}

// A server over a real database in a temporary folder and the default
// configuration; `adjust` changes the dependencies before New.
class ServerTest : public ::testing::Test {
 protected:
  // Must succeed before BaseDeps takes a pointer to the pool. A fatal failure here keeps the test
  // body from running with a null pool_.
  void SetUp() override {
    auto pool = db::Open(data_dir() / "metadata.db");
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);
  }

  // A subfolder rather than dir_ itself, so that the readiness test can delete the whole database
  // folder while the temporary folder around it stays.
  std::filesystem::path data_dir() const { return dir_ / "data"; }

  // Hands out raw pointers to pool_ and network_, both still owned by the fixture. A later change
  // to network_ is therefore seen by a server that already exists.
  Deps BaseDeps() {
    Deps deps;
    deps.config = config::Default();
    deps.config.data_dir = data_dir().string();
    deps.db = pool_.get();
    // Logged parses every line as JSON, so the format must stay "json".
    deps.logger = log::New(log_, "debug", "json");
    deps.version = "0.13.1";
    deps.network = &network_;
    return deps;
  }

  // The adjustment runs after the defaults are filled in, so it has the last word on every
  // dependency. A refusal by New marks the test as failed and yields null; a test that expects a
  // refusal calls New itself.
  std::unique_ptr<Server> Make(const std::function<void(Deps&)>& adjust = {}) {
    Deps deps = BaseDeps();
    if (adjust) adjust(deps);
    auto server = New(std::move(deps));
    EXPECT_TRUE(server) << server.error().Message();
    return server ? std::move(*server) : nullptr;
  }

  Received Serve(const Server& server, const Call& call) { return testing::Serve(server.Handler(), call); }

  // The logged lines whose message is `msg`.
  std::vector<boost::json::object> Logged(std::string_view msg) const {
    std::vector<boost::json::object> lines;
    std::string text = log_.str();
    // Walks from newline to newline, so each record must be one JSON object ended by a newline.
    // For "{}\n{}\n" the starts are 0 and 3, and the next one, 6, equals the size and ends the
    // loop.
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      boost::json::object line = boost::json::parse(text.substr(start, end - start)).as_object();
      if (Text(line["msg"]) == msg) lines.push_back(line);
    }
    return lines;
  }

  // Declared first and so destroyed last: the pool is gone before the folder that holds its
  // database file.
  testutil::TempDir dir_;
  std::unique_ptr<db::Pool> pool_;
  // Keeps growing during a test and is not cleared between requests, so counts from Logged cover
  // everything served so far.
  StringWriter log_;
  FakeNetwork network_;
};

// Builds the expected error body byte for byte, including member order and the final newline. The
// code ends up inside "type": not_found gives "urn:tallowmere:error:not_found". Nothing is
// escaped, so the texts must contain no quotes or backslashes.
std::string Problem(int status, std::string_view title, std::string_view code, std::string_view detail) {
  return fmt::format(R"({{"type":"urn:tallowmere:error:{}","title":"{}","status":{},"detail":"{}"}})"
                     "\n",
                     code, title, status, detail);
}

// Bodies are compared as whole strings, so a change in key order or a lost final newline fails
// here. The no-store header is expected under /api/ but not on the health route.
TEST_F(ServerTest, SystemEndpointsAnswerThroughTheChain) {
  auto server = Make();
  Received health = Serve(*server, Call("GET", "/healthz"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  EXPECT_FALSE(health.headers.Has("Cache-Control")) << "outside /api/";

  Received ready = Serve(*server, Call("GET", "/readyz"));
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "{\"status\":\"ready\"}\n");

  Received version = Serve(*server, Call("GET", "/api/v1/system/version"));
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(version.body, R"({"version":"0.13.1","product_name":"Fernholt","api":"v1","passkeys_available":false})"
                          "\n");
  // Flips the flag on a running server: the version answer has to read the current value on each
  // request, not one remembered from creation.
  server->SetPasskeys(true);
  EXPECT_NE(Serve(*server, Call("GET", "/api/v1/system/version")).body.find(R"("passkeys_available":true)"),
            std::string::npos);
}

TEST_F(ServerTest, VersionReportsTheConfiguredProductAndTheFirstPasskeysFlag) {
  // Sets the flag through the dependencies, without SetPasskeys, to show that the first answer
  // already carries the starting value.
  auto server = Make([](Deps& d) {
    d.config.branding.product_name = "Hausarchiv";
    d.passkeys_enabled = true;
  });
  EXPECT_EQ(Serve(*server, Call("GET", "/api/v1/system/version")).body,
            R"({"version":"0.13.1","product_name":"Hausarchiv","api":"v1","passkeys_available":true})"
            "\n");
}

TEST_F(ServerTest, ReadyFailsOnceTheDatabaseIsUnreachableWhileHealthStillAnswers) {
  auto server = Make();
  {
    // The one open connection stays busy, so the ping needs a new one, and
    // the folder that held the file is gone.
    auto busy = pool_->Begin();
    ASSERT_TRUE(busy);
    // Comes after Make, because the server is created while the database still works. The
    // transaction in `busy` has to stay open until /readyz has answered, or the ping could reuse
    // its connection and succeed.
    std::filesystem::remove_all(data_dir());
    Received ready = Serve(*server, Call("GET", "/readyz"));
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.headers.Get("Content-Type"), "application/problem+json");
    EXPECT_EQ(ready.body, Problem(503, "Service Unavailable", "not_ready", "Database is not reachable."));
    // Liveness must not depend on the database: the same broken state that gives 503 on /readyz
    // still gives 200 here.
    EXPECT_EQ(Serve(*server, Call("GET", "/healthz")).status, 200);
  }
}

// A known path with the wrong method gets the same 404 as an unknown path, not a 405, which is why
// no Allow header may appear. A trailing slash also makes a different, unknown path.
TEST_F(ServerTest, UnknownApiPathsReachTheCatchAllWhateverTheMethod) {
  auto server = Make();
  const std::vector<Call> calls = {
      Call("PATCH", "/api/v1/system/version"),
      Call("DELETE", "/api/v1/system/version"),
      Call("GET", "/api/v1/system/version/"),
      Call("GET", "/api/v1/links"),
      Call("GET", "/api/v1/public/links/abc"),
      Call("POST", "/api/"),
      Call("PUT", "/api/v1/uploads/simple"),
  };
  for (const Call& call : calls) {
    Received r = Serve(*server, call);
    EXPECT_EQ(r.status, 404) << call.method << " " << call.target;
    EXPECT_EQ(r.body, Problem(404, "Not Found", "not_found", "No such endpoint.")) << call.target;
    EXPECT_FALSE(r.headers.Has("Allow"));
  }
}

TEST_F(ServerTest, GetRoutesAnswerHeadWithoutABody) {
  auto server = Make();
  Received r = Serve(*server, Call("HEAD", "/healthz"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "");
}

// Without a web handler these paths end in a plain-text 404 instead of a problem document. With
// one, it takes whatever no route claims, even POST /healthz, since that route answers GET and
// HEAD only.
TEST_F(ServerTest, PathsOutsideTheApiGoToTheWebClient) {
  auto without_web = Make();
  Received plain = Serve(*without_web, Call("GET", "/activate"));
  EXPECT_EQ(plain.status, 404);
  EXPECT_EQ(plain.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  auto with_web = Make([](Deps& d) {
    // Echoes what it was given, so the body proves both that this handler ran and that method and
    // path arrived unchanged.
    d.web = [](http::Request& req, http::ResponseWriter& w) { (void)w.Write("web " + req.Method() + " " + req.Path()); };
  });
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"}, {"GET", "/activate"}, {"POST", "/s/token"}, {"POST", "/healthz"}}) {
    Received r = Serve(*with_web, Call(method, target));
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, "web " + method + " " + target);
  }
  EXPECT_EQ(Serve(*with_web, Call("GET", "/api/v1/nope")).status, 404) << "the API keeps its own catch-all";
}

TEST_F(ServerTest, EveryAnswerCarriesTheSecurityHeadersAndAFreshRequestId) {
  // The throwing handler is the way to get a 500, so that the headers are also checked on an
  // answer made after an exception.
  auto server = Make([](Deps& d) { d.web = [](http::Request&, http::ResponseWriter&) { throw std::logic_error("x"); }; });
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
       "media-src 'self' blob:; connect-src 'self'; font-src 'self'; object-src 'none'; frame-ancestors 'none'; "
       "base-uri 'self'; form-action 'self'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
  };
  // Together these give 200, 404, 403 and 500. The third is refused because it carries a session
  // cookie but neither Sec-Fetch-Site nor Origin.
  const std::vector<Call> calls = {
      Call("GET", "/healthz"),
      Call("GET", "/api/v1/nope"),
      Call("POST", "/api/v1/nope").With("Cookie", "tm_session=s"),  // 403
      Call("GET", "/boom"),                                                                    // 500
  };
  // A set drops duplicates, so its size equals the number of calls only if no id was repeated.
  std::set<std::string> ids;
  for (const Call& call : calls) {
    Received r = Serve(*server, call);
    for (const auto& [name, value] : expected) EXPECT_EQ(r.headers.Get(name), value) << name << " " << call.target;
    EXPECT_FALSE(r.headers.Has("Strict-Transport-Security"));
    const std::string id(r.headers.Get("X-Request-Id"));
    EXPECT_EQ(id.size(), 16u) << call.target;
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), calls.size()) << "every request gets its own id";
}

// Depends on the server's own connection alone. X-Forwarded-Proto does not count even from a
// trusted proxy, unlike in CookieSecure. The max-age is 365 days: 365 * 86,400 = 31,536,000
// seconds.
TEST_F(ServerTest, StrictTransportSecurityOnlyOverTls) {
  auto server = Make([](Deps& d) { d.config.security.trusted_proxies = {"10.0.0.0/8"}; });
  EXPECT_EQ(Serve(*server, Call("GET", "/healthz").OverTls()).headers.Get("Strict-Transport-Security"),
            "max-age=31536000; includeSubDomains");
  Received proxied = Serve(*server, Call("GET", "/healthz")
                                               .With("X-Forwarded-For", "203.0.113.7")
                                               .With("X-Forwarded-Proto", "https")
                                               .From("10.0.0.2"));
  EXPECT_FALSE(proxied.headers.Has("Strict-Transport-Security")) << "a proxy's plain-HTTP answer gets none";
}

// One request to the web handler: `passes` means its 204 came back, otherwise the 403 problem
// must.
struct CsrfCase {
  std::string name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  bool passes;
};

// The cases fix the order of decisions. GET, HEAD and OPTIONS pass first, matched by exact case.
// Then a request without a session, setup or link cookie passes; a bearer token does not excuse
// one that has such a cookie. A known Sec-Fetch-Site value decides next, with same-origin and none
// allowed. Only when it is missing or unknown does Origin count: host and port must match, while
// letter case and scheme are ignored.
TEST_F(ServerTest, CrossSiteChecksOnUnsafeMethods) {
  auto server = Make([](Deps& d) { d.web = [](http::Request&, http::ResponseWriter& w) { w.WriteHeader(204); }; });
  const std::string session = "tm_session=abc";
  const std::vector<CsrfCase> cases = {
      {"GET passes whatever it carries", "GET", {{"Cookie", session}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"HEAD passes", "HEAD", {{"Cookie", session}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"OPTIONS passes", "OPTIONS", {{"Cookie", session}, {"Origin", "https://evil.example"}}, true},
      {"a lower-case method is checked", "get", {{"Cookie", session}}, false},
      {"no cookies and no headers", "POST", {}, true},
      {"bearer alone, any origin", "POST", {{"Authorization", "Bearer t"}, {"Origin", "https://evil.example"}}, true},
      {"bearer and session cookie cross-site",
       "POST",
       {{"Authorization", "Bearer t"}, {"Cookie", session}, {"Sec-Fetch-Site", "cross-site"}},
       false},
      {"bearer and link cookie from elsewhere",
       "POST",
       {{"Authorization", "Bearer t"}, {"Cookie", "tml_abcdefgh=v"}, {"Origin", "https://evil.example"}},
       false},
      {"session cookie and neither header", "DELETE", {{"Cookie", session}}, false},
      {"setup cookie and neither header", "POST", {{"Cookie", "tm_setup=x"}}, false},
      {"link cookie and neither header", "PUT", {{"Cookie", "other=1; tml_12345678=v"}}, false},
      {"an unrelated cookie only", "POST", {{"Cookie", "theme=dark"}}, true},
      {"fetch site same-origin", "POST", {{"Cookie", session}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"fetch site none", "POST", {{"Cookie", session}, {"Sec-Fetch-Site", "none"}}, true},
      {"fetch site same-site", "POST", {{"Cookie", session}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"fetch site decides before Origin",
       "POST",
       {{"Cookie", session}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://files.example"}},
       false},
      {"unknown fetch site falls to Origin",
       "POST",
       {{"Cookie", session}, {"Sec-Fetch-Site", "weird"}, {"Origin", "https://files.example"}},
       true},
      {"Origin differing only in case", "PATCH", {{"Cookie", session}, {"Origin", "https://FILES.Example"}}, true},
      {"Origin over plain HTTP", "POST", {{"Cookie", session}, {"Origin", "http://files.example"}}, true},
      {"Origin null", "POST", {{"Cookie", session}, {"Origin", "null"}}, false},
      {"Origin of another host", "POST", {{"Cookie", session}, {"Origin", "https://evil.example"}}, false},
      {"Origin with another port", "POST", {{"Cookie", session}, {"Origin", "https://files.example:8443"}}, false},
  };
  for (const CsrfCase& c : cases) {
    Call call(c.method, "/action");
    // Replaces the whole header list, so a case runs with exactly the headers it names.
    call.headers = c.headers;
    Received r = Serve(*server, call);
    if (c.passes) {
      EXPECT_EQ(r.status, 204) << c.name;
    } else {
      EXPECT_EQ(r.status, 403) << c.name;
      EXPECT_EQ(r.body, Problem(403, "Forbidden", "cross_site_request", "Cross-site requests are not allowed."))
          << c.name;
    }
  }
}

// Builds a bare request for the methods that take one directly, without going through the handler
// chain.
http::Request RequestFrom(std::string peer, const std::vector<std::pair<std::string, std::string>>& headers,
                          bool tls = false) {
  auto req = http::Request::New("GET", "/");
  req->SetPeer(http::PeerAddress{std::move(peer), 40000});
  req->SetTls(tls);
  // Add keeps repeated names as separate lines, which the cases with several X-Forwarded-For lines
  // need; replacing would leave just the last one.
  for (const auto& [name, value] : headers) req->Header().Add(name, value);
  return std::move(*req);
}

// An address case: who connects, what the forwarding header claims and which address must result,
// in canonical form.
struct ClientCase {
  std::string name;
  std::string mode;
  std::string peer;
  std::vector<std::string> forwarded_for;  // one header line each
  std::string want;
  // True only if the header really supplied the address. It stays false when a trusted proxy sends
  // something unusable, such as "unknown", and the peer is used instead.
  bool named_by_proxy = false;
};

TEST_F(ServerTest, ClientAddressFollowsOnlyTrustedProxies) {
  auto server = Make([](Deps& d) { d.config.security.trusted_proxies = {"10.0.0.0/8", "fd00::/8"}; });
  const std::vector<ClientCase> cases = {
      {"last element from a trusted proxy", "http", "10.0.0.5", {"203.0.113.7, 10.0.0.2"}, "10.0.0.2", true},
      {"ignored from any other peer", "http", "192.0.2.1", {"203.0.113.7"}, "192.0.2.1"},
      {"not an address falls back to the peer", "http", "10.0.0.5", {"unknown"}, "10.0.0.5"},
      {"an empty last element falls back", "http", "10.0.0.5", {"203.0.113.7,"}, "10.0.0.5"},
      {"an empty header falls back", "http", "10.0.0.5", {""}, "10.0.0.5"},
      {"a client's own line cannot decide", "http", "10.0.0.5", {"198.51.100.66", "203.0.113.7"}, "203.0.113.7", true},
      {"lines join in order", "http", "10.0.0.5", {"198.51.100.1, 198.51.100.2", "203.0.113.9 "}, "203.0.113.9", true},
      {"IPv6 in canonical form", "http", "10.0.0.5", {" 2001:DB8:0:0::1 "}, "2001:db8::1", true},
      {"mapped IPv4 as IPv4", "http", "10.0.0.5", {"::ffff:192.0.2.44"}, "192.0.2.44", true},
      {"a trusted IPv6 proxy", "http", "fd00::7", {"198.51.100.1"}, "198.51.100.1", true},
      {"loopback outside proxy mode", "http", "127.0.0.1", {"198.51.100.1"}, "127.0.0.1"},
      {"loopback in proxy mode", "proxy", "127.0.0.1", {"198.51.100.1"}, "198.51.100.1", true},
      {"IPv6 loopback in proxy mode", "proxy", "::1", {"198.51.100.1"}, "198.51.100.1", true},
      {"other peers in proxy mode", "proxy", "192.0.2.1", {"198.51.100.1"}, "192.0.2.1"},
      {"a peer that is no address", "http", "local-socket", {"198.51.100.1"}, "local-socket"},
      {"the peer in canonical form", "http", "2001:DB8::0:1", {}, "2001:db8::1"},
  };
  for (const ClientCase& c : cases) {
    // Changed after the server was created, so the mode must be looked up on each call. Loopback
    // peers count as proxies only in "proxy" mode.
    network_.mode = c.mode;
    std::vector<std::pair<std::string, std::string>> headers;
    for (const std::string& line : c.forwarded_for) headers.emplace_back("X-Forwarded-For", line);
    http::Request req = RequestFrom(c.peer, headers);
    EXPECT_EQ(server->ClientIP(req), c.want) << c.name;
    EXPECT_EQ(server->TrustedPeer(req), c.named_by_proxy) << c.name;
  }
}

// With no network to ask for a mode, loopback is an ordinary peer and its forwarding header is
// ignored.
TEST_F(ServerTest, LoopbackIsNoProxyWithoutAListenerManager) {
  auto server = Make([](Deps& d) { d.network = nullptr; });
  EXPECT_EQ(server->ClientIP(RequestFrom("127.0.0.1", {{"X-Forwarded-For", "198.51.100.1"}})), "127.0.0.1");
}

struct CookieCase {
  std::string name;
  // Unset means automatic: TLS or a trusted proxy decides. A set value wins over both, even false
  // over TLS.
  std::optional<bool> configured;
  bool tls;
  std::string peer;
  std::vector<std::pair<std::string, std::string>> headers;
  bool want;
};

TEST_F(ServerTest, CookieSecureFollowsConfigurationTlsAndTrustedProxies) {
  // The upper-case scheme is deliberate input: the value has to be compared without regard to
  // case.
  const std::vector<std::pair<std::string, std::string>> via_https = {{"X-Forwarded-For", "203.0.113.7"},
                                                                      {"X-Forwarded-Proto", "HTTPS"}};
  const std::vector<CookieCase> cases = {
      {"forced on over plain HTTP", true, false, "192.0.2.1", {}, true},
      {"forced off over TLS", false, true, "192.0.2.1", {}, false},
      {"auto over TLS", std::nullopt, true, "192.0.2.1", {}, true},
      {"auto over plain HTTP", std::nullopt, false, "192.0.2.1", {}, false},
      {"auto behind a trusted HTTPS proxy", std::nullopt, false, "10.0.0.2", via_https, true},
      {"auto behind a trusted plain proxy",
       std::nullopt,
       false,
       "10.0.0.2",
       {{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-Proto", "http"}},
       false},
      {"auto, the proxy names itself",
       std::nullopt,
       false,
       "10.0.0.2",
       {{"X-Forwarded-For", "10.0.0.2"}, {"X-Forwarded-Proto", "https"}},
       false},
      {"auto, an untrusted peer claims HTTPS", std::nullopt, false, "192.0.2.1", via_https, false},
  };
  for (const CookieCase& c : cases) {
    // A new server per case, because these settings are handed over in the configuration when it
    // is created.
    auto server = Make([&](Deps& d) {
      d.config.security.secure_cookies = c.configured;
      d.config.security.trusted_proxies = {"10.0.0.0/8"};
    });
    EXPECT_EQ(server->CookieSecure(RequestFrom(c.peer, c.headers, c.tls)), c.want) << c.name;
  }
}

TEST_F(ServerTest, NewRefusesABadTrustedProxyEntry) {
  Deps deps = BaseDeps();
  deps.config.security.trusted_proxies = {"10.0.0.0/8", "10.0.0.1", "bogus"};
  auto server = New(std::move(deps));
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().Message(), R"(invalid prefix "10.0.0.1": no '/')");
}

// Two separately wrapped handlers draw on one budget per client: 6 requests through the first and
// 4 through the second use up the 10, so the next one is refused although sign_in itself has
// served only 6.
TEST_F(ServerTest, RateLimitedRefusesTheEleventhRequestOfAnAddress) {
  auto server = Make([](Deps& d) {
    d.config.security.login_rate_per_minute = 10;
    d.config.security.trusted_proxies = {"10.0.0.0/8"};
  });
  http::Handler ok = [](http::Request&, http::ResponseWriter& w) { w.WriteHeader(204); };
  http::Handler sign_in = server->RateLimited(ok);
  http::Handler other_sensitive = server->RateLimited(ok);
  http::Handler public_read = server->PublicLimited(ok);
  const Call from_client = Call("POST").With("X-Forwarded-For", "203.0.113.7").From("10.0.0.2");

  for (int i = 1; i <= 6; ++i) EXPECT_EQ(testing::Serve(sign_in, from_client).status, 204) << i;
  for (int i = 7; i <= 10; ++i) EXPECT_EQ(testing::Serve(other_sensitive, from_client).status, 204) << i;
  Received refused = testing::Serve(sign_in, from_client);
  EXPECT_EQ(refused.status, 429) << "the sensitive routes share one budget";
  EXPECT_EQ(refused.headers.Get("Retry-After"), "60");
  EXPECT_EQ(refused.body,
            Problem(429, "Too Many Requests", "rate_limited", "Too many attempts. Try again in a minute."));

  Call same_proxy_other_client = from_client;
  // Replaces the list instead of adding to it, so the new client's address is the only forwarded
  // one.
  same_proxy_other_client.headers = {{"X-Forwarded-For", "203.0.113.8"}};
  EXPECT_EQ(testing::Serve(sign_in, same_proxy_other_client).status, 204) << "keyed by client, not by proxy";
  EXPECT_EQ(testing::Serve(public_read, from_client).status, 204) << "the public budget is separate";
}

TEST_F(ServerTest, PublicLimitedAllowsSixHundredAMinute) {
  auto server = Make();
  http::Handler read = server->PublicLimited([](http::Request&, http::ResponseWriter& w) { w.WriteHeader(204); });
  // ASSERT stops at the first refusal, so a limit that is too low gives one failure with its
  // request number instead of hundreds. All calls use the same default peer and so share one
  // budget.
  for (int i = 1; i <= 600; ++i) ASSERT_EQ(testing::Serve(read, Call()).status, 204) << i;
  Received refused = testing::Serve(read, Call());
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.Get("Retry-After"), "60");
  EXPECT_EQ(refused.body,
            Problem(429, "Too Many Requests", "rate_limited", "Too many requests. Try again in a minute."));
}

TEST_F(ServerTest, BodiesAreCappedAtSixtyFourKibibytes) {
  auto server = Make([](Deps& d) {
    d.web = [](http::Request& req, http::ResponseWriter& w) {
      boost::json::value body;
      // DecodeJSON writes the 400 answer itself when it fails, so the handler must add nothing in
      // that case.
      if (DecodeJSON(w, req, body)) w.WriteHeader(204);
    };
  });
  // The two quotes are part of the size: 65,536 gives 65,534 letters and a body of exactly 64 KiB,
  // the largest that passes. n must be at least 2, or the unsigned subtraction wraps round.
  auto json_of_size = [](size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; };
  EXPECT_EQ(Serve(*server, Call("POST", "/note").Body(json_of_size(65'536))).status, 204);
  Received over = Serve(*server, Call("POST", "/note").Body(json_of_size(70'000)));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, Problem(400, "Bad Request", "bad_request",
                               "The request body is not valid JSON for this endpoint."));
}

// An exception before anything was sent must become a complete 500 answer. The length set by the
// handler must not survive, since the problem body is longer than 100 bytes.
TEST_F(ServerTest, AThrowingHandlerIsAnswered500AndLogged) {
  auto server = Make([](Deps& d) {
    d.web = [](http::Request& req, http::ResponseWriter& w) {
      w.Header().Set("Content-Length", "100");  // describes a body that never comes
      if (req.Path() == "/boom") throw std::runtime_error("index out of range");
      // Not derived from std::exception, so there is no message to log and the record says
      // "unknown exception".
      throw 42;
    };
  });
  for (const auto& [path, err] :
       std::vector<std::pair<std::string, std::string>>{{"/boom", "index out of range"}, {"/boom-value", "unknown exception"}}) {
    Received r = Serve(*server, Call("GET", path));
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.body, Problem(500, "Internal Server Error", "internal_error", "Something went wrong. Please try again."));
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    // Records from the earlier round are still in the log, so the newest one, at the back, belongs
    // to this request.
    std::vector<boost::json::object> panics = Logged("panic");
    ASSERT_FALSE(panics.empty());
    EXPECT_EQ(Text(panics.back()["level"]), "ERROR");
    EXPECT_EQ(Text(panics.back()["err"]), err);
    EXPECT_EQ(Text(panics.back()["path"]), path);
    // The id in the log record matches the one sent to the client, so a reported failure can be
    // traced to its entry.
    EXPECT_EQ(Text(panics.back()["request_id"]), r.headers.Get("X-Request-Id"));
  }
  EXPECT_EQ(Logged("panic").size(), 2u);
}

// Once status 200 and part of the body are out, the answer can no longer be turned into a 500. The
// exchange is aborted instead, and the exception is still logged once.
TEST_F(ServerTest, AThrowAfterTheAnswerBeganCutsItOff) {
  auto server = Make([](Deps& d) {
    d.web = [](http::Request&, http::ResponseWriter& w) {
      w.WriteHeader(200);
      (void)w.Write("partial");
      throw std::runtime_error("midway");
    };
  });
  Received r = Serve(*server, Call("GET", "/download"));
  EXPECT_TRUE(r.aborted) << "the client must not take the answer as complete";
  EXPECT_EQ(Logged("panic").size(), 1u);
}

}  // namespace
}  // namespace tallowmere::httpapi
