// Share links through the real server: the owner's and the administrator's
// routes, the visitor's landing, unlock, browsing, downloads and uploads
// with their viewer cookies, and the app's handoff exchange.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "db/db.h"
#include "kernel/text.h"
#include "server_process.h"
#include "settings/settings.h"
#include "stream_bytes.h"
#include "testutil/testutil.h"

namespace tallowmere::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The password of the second user, whom Start() creates. Tests use him as a stranger to the
// owner's items, as a named recipient and as a link's creator.
constexpr char kJonasPassword[] = "the tent pegs go in the blue bag";
// A complete header line. Because it begins with "Origin:", Visit() leaves it alone and does not
// add the server's own origin beside it.
constexpr char kCrossSite[] = "Origin: https://evil.example";

// The problem code of a refusal: the last part of its "type".
std::string Code(const Response& r) {
  // For a type ending in ":link_unavailable" this gives "link_unavailable". Without a colon rfind
  // returns npos, npos + 1 wraps to 0, and the whole type comes back.
  const std::string type = TextOf(JsonOf(r), "type");
  return type.empty() ? "" : type.substr(type.rfind(':') + 1);
}
// Keeps one entry for each Set-Cookie header, in the order received, since one answer may set
// several cookies. Header names are compared without regard to case.
std::vector<std::string> SetCookies(const Response& r) {
  std::vector<std::string> found;
  for (const auto& [name, value] : r.headers) {
    if (EqualFold(name, "Set-Cookie")) found.push_back(value);
  }
  return found;
}
// "name=value" of the first "tml_" cookie set, or "".
std::string LinkCookie(const Response& r) {
  // Cuts at the first semicolon, so the attributes are dropped and the result can go straight into
  // a Cookie header through Visit().
  for (const std::string& cookie : SetCookies(r)) {
    if (cookie.starts_with("tml_")) return cookie.substr(0, cookie.find(';'));
  }
  return "";
}
bool Has(const std::vector<std::string>& rows, std::string_view row) { return std::ranges::find(rows, row) != rows.end(); }
// The token is the last path segment of the share URL: a URL ending in "/s/abc" gives "abc". The
// public routes and the handoff answer are addressed or compared with it.
std::string TokenOf(const boost::json::object& link) {
  const std::string url = TextOf(link, "url");
  return url.substr(url.rfind('/') + 1);
}

// An upload that sends its head and then waits, from a loopback address of
// its own, so that each address counts as another client.
class StalledUpload {
 public:
  // Works only with a numeric IPv4 address and an explicit port in to_url, because the text is
  // split at "//" and ":" and handed to inet_pton and stoi. The head is sent here, and the body it
  // announces never follows.
  StalledUpload(const std::string& from, const std::string& to_url, const std::string& head) {
    const std::string hostport = to_url.substr(to_url.find("//") + 2);
    sockaddr_in local{.sin_family = AF_INET};
    sockaddr_in remote{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(hostport.find(':') + 1))))};
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    inet_pton(AF_INET, hostport.substr(0, hostport.find(':')).c_str(), &remote.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Binding before connecting is what sets the client address the server sees. The local port
    // stays 0, so the system picks a free one and many uploads can share an address. MSG_NOSIGNAL
    // turns a closed connection into an error instead of a SIGPIPE that would end the test
    // program.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 ||
        send(fd_, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
      ADD_FAILURE() << "cannot reach " << to_url << " from " << from;
    }
  }
  // Closing the socket ends the stalled request, so an upload occupies its place on the server
  // only while this object lives. For the same reason the object cannot be copied: two owners
  // would close one descriptor.
  ~StalledUpload() { close(fd_); }
  StalledUpload(const StalledUpload&) = delete;
  StalledUpload& operator=(const StalledUpload&) = delete;

  // The status code of the first answer: 100 once a handler reads the body,
  // or the refusal; 0 when nothing came in time.
  int FirstStatus(std::chrono::milliseconds timeout) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reads until the first line is complete, since a status line may arrive in several pieces.
    // Polling in steps of 100 ms lets the deadline be checked even while the server stays silent.
    while (got.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{.fd = fd_, .events = POLLIN};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      // The server closed the connection or the read failed, so no more will come.
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    // "HTTP/1.1 " is nine characters long, so the three digits of the code begin at index 9:
    // "HTTP/1.1 503 ..." gives 503.
    return got.starts_with("HTTP/1.1 ") ? std::stoi(got.substr(9, 3)) : 0;
  }

 private:
  int fd_ = -1;
};

// Each test calls Start() itself, because the configuration differs between tests. Owner() sends
// requests as the administrator, Visit() as a browser holding a link, and both go through Call().
// The helpers that create things return ids or link objects, which the tests then turn into public
// paths with TokenOf().
class LinkApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testutil::ServerBinary().empty()) << "TALLOWMERE_BINARY is not set";
  }

  // Prepares the data folder with `extra` configuration, starts the server
  // and signs in the owner margit and the user jonas.
  void Start(const std::string& extra = "[security]\nlogin_rate_per_minute = 1000\n") {
    // `extra` stands between data_dir and the argon2 table because a TOML key belongs to the table
    // header above it. Top-level keys in `extra` must come before its own first header. An
    // argument replaces the default as a whole, so a test that still wants the high sign-in limit
    // has to repeat it.
    testutil::WriteFile(config_, "data_dir = \"" + data_.string() + "\"\n" + extra +
                                     "\n[security.argon2]\nmemory_kib = 32768\ntime = 2\nthreads = 1\n");
    ASSERT_EQ(PrepareOwnedData(data_, config_, "margit", kOwnerPassword, volume_), "");
    // A fatal assertion inside a helper returns from that helper alone. The wrapper makes this
    // function stop too, instead of signing in to a server that never started.
    ASSERT_NO_FATAL_FAILURE(Restart());
    margit_ = SignIn("margit", kOwnerPassword);
    // The second user is created by the first one through the administrator's route, so margit_
    // must be set before this and jonas_ can only be filled after it.
    Response created = Owner("/api/v1/admin/users", "POST",
                             Body({{"username", "jonas"},
                                   {"email", "jonas@example.com"},
                                   {"display_name", "Jonas"},
                                   {"password", kJonasPassword}}));
    ASSERT_EQ(created.status, 201) << created.body;
    jonas_ = SignIn("jonas", kJonasPassword);
    root_ = TextOf(JsonOf(Owner("/api/v1/nodes/root")), "id");
    ASSERT_FALSE(root_.empty());
  }
  // `base_url`: where the server answers when its network settings moved it.
  void Restart(const std::string& base_url = "") {
    // A running server is stopped and has to exit with 0 before its successor opens the same data
    // folder. Tests that edit the database between two runs stop it themselves and reset the
    // pointer, so this step is skipped.
    if (server_) {
      ASSERT_EQ(server_->Stop(SIGTERM, 20s), 0) << server_->Log();
    }
    server_ = std::make_unique<ServerProcess>(data_, std::vector<std::string>{"-config", config_});
    // Must come before Start(), which already needs the address to see whether the server answers.
    if (!base_url.empty()) server_->SetBaseURL(base_url);
    ASSERT_TRUE(server_->Start()) << server_->Log();
  }
  // A phone session's bearer header.
  std::string SignIn(const std::string& login, const std::string& password) {
    Response r = Call("/api/v1/auth/login", "POST",
                      Body({{"login", login}, {"password", password}, {"client_profile", "phone"}}), {});
    EXPECT_EQ(r.status, 200) << r.body;
    return "Authorization: Bearer " + TextOf(JsonOf(r), "token");
  }

  static std::string Body(boost::json::object o) { return boost::json::serialize(o); }

  Response Call(const std::string& path, const std::string& method, std::optional<std::string> body,
                std::vector<std::string> headers) {
    // ca_file_ goes into every call. It is empty until a test turns TLS on, and from then on the
    // helpers verify against that certificate without any change of their own.
    return server_->Fetch(path,
                          {.method = method, .headers = std::move(headers), .body = std::move(body), .ca_file = ca_file_});
  }
  Response Owner(const std::string& path, const std::string& method = "GET",
                 std::optional<std::string> body = std::nullopt) {
    return Call(path, method, std::move(body), {margit_});
  }
  // A visitor's request with the cookies given, as "name=value" pairs.
  Response Visit(const std::string& path, const std::string& cookie = "", const std::string& method = "GET",
                 std::optional<std::string> body = std::nullopt, std::vector<std::string> headers = {}) {
    if (!cookie.empty()) headers.push_back("Cookie: " + cookie);
    // Browsers name the page's origin on every unsafe request.
    if (method != "GET" && std::ranges::none_of(headers, [](const std::string& h) { return h.starts_with("Origin:"); })) {
      // Added only when the caller named no origin, so a test can pass a foreign one and have it
      // be the only one sent. The value follows the server's current base URL, also after a move
      // to TLS.
      headers.push_back("Origin: " + server_->BaseURL());
    }
    return Call(path, method, std::move(body), std::move(headers));
  }

  std::string Folder(const std::string& parent, const std::string& name) {
    Response r = Owner("/api/v1/nodes/" + parent + "/children", "POST", Body({{"name", name}, {"kind", "folder"}}));
    EXPECT_EQ(r.status, 201) << r.body;
    return TextOf(JsonOf(r), "id");
  }
  std::string File(const std::string& parent, const std::string& name, const std::string& bytes) {
    Response r = server_->Fetch("/api/v1/uploads/simple?parent=" + parent + "&name=" + name,
                                {.method = "PUT", .headers = {margit_}, .body = bytes});
    EXPECT_EQ(r.status, 201) << r.body;
    return TextOf(JsonOf(r), "id");
  }
  // Creates the link as the owner and returns the whole answer. Its "id" serves the owner's routes
  // and its "url" gives the token for the public ones.
  boost::json::object Link(const std::string& node, boost::json::object body) {
    Response r = Owner("/api/v1/nodes/" + node + "/links", "POST", Body(std::move(body)));
    EXPECT_EQ(r.status, 201) << r.body;
    return JsonOf(r);
  }
  // The history's actions with their detail, newest first.
  std::vector<std::string> History(const boost::json::object& link) {
    std::vector<std::string> rows;
    const boost::json::object answer = JsonOf(Owner("/api/v1/links/" + TextOf(link, "id") + "/access"));
    // Each row becomes "action:detail". An entry without detail keeps the colon, which is why the
    // tests look for "preview:" and "unlock_failed:".
    for (const auto& row : answer.at("access").as_array()) {
      rows.push_back(TextOf(row.as_object(), "action") + ":" + TextOf(row.as_object(), "detail"));
    }
    return rows;
  }
  // Asks the server anew each time. The count in a link object from Link() is the one at its
  // creation and does not change.
  int64_t Uses(const boost::json::object& link) {
    return JsonOf(Owner("/api/v1/links/" + TextOf(link, "id"))).at("use_count").to_number<int64_t>();
  }

  // Members are built in this order, and data_, volume_ and config_ take their paths from dir_, so
  // dir_ has to stay first. Destruction runs backwards, so the server object is gone before the
  // folder it works in.
  testutil::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  fs::path volume_ = dir_.path() / "volume";
  std::string config_ = (dir_.path() / "tallowmere.toml").string();
  std::unique_ptr<ServerProcess> server_;
  std::string margit_, jonas_, root_;
  std::string ca_file_;  // set once the server answers over TLS
};

TEST_F(LinkApi, OwnerRoutesAnswerTheirTable) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string trip = Folder(root_, "Trip");
  const std::string other = Folder(root_, "Other");
  const std::string base = "/api/v1/nodes/" + trip + "/links";
  struct Case {
    std::string body;
    long status;
    std::string code, detail;
  } creates[] = {
      {"{", 400, "bad_request", ""},
      {R"({"capabilities":"view","colour":"red"})", 400, "bad_request", ""},
      {R"({"capabilities":"view","max_uses":"3"})", 400, "bad_request", ""},
      {R"({"capabilities":"view,fly"})", 400, "bad_request", ""},
      {R"({"capabilities":""})", 400, "link_too_wide", ""},
      {R"({"capabilities":"view,edit"})", 400, "link_too_wide", ""},
      {R"({"capabilities":"view","expires_at":"tomorrow"})", 400, "bad_request",
       "expires_at must be an RFC 3339 timestamp."},
      {R"({"capabilities":"view","expires_at":"2020-01-01T00:00:00Z"})", 400, "bad_request", ""},
      {R"({"capabilities":"view","max_uses":-1})", 400, "bad_request", ""},
  };
  // Every body here is refused, so the folder still has no link afterwards. The counts of one link
  // further down depend on that.
  for (const Case& c : creates) {
    Response r = Owner(base, "POST", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(Code(r), c.code) << c.body;
    // An empty detail in the table means that the text is not checked, not that it must be empty.
    if (!c.detail.empty()) {
      EXPECT_EQ(TextOf(JsonOf(r), "detail"), c.detail);
    }
  }

  // The capabilities are given in one order and come back in another: "download,view" is answered
  // as "view,download", so clients may compare the text without sorting it.
  boost::json::object link = Link(trip, {{"capabilities", "download,view"}, {"label", "for grandma"}});
  EXPECT_EQ(TextOf(link, "capabilities"), "view,download");
  EXPECT_EQ(TextOf(link, "url"), server_->BaseURL() + "/s/" + TextOf(link, "token"));
  const std::string id = TextOf(link, "id");
  // The listing by folder shows only links on that very folder: one for Trip and none for its
  // sibling, while the listing without a folder shows the same one link again.
  EXPECT_EQ(JsonOf(Owner(base))["links"].as_array().size(), 1u);
  EXPECT_EQ(JsonOf(Owner("/api/v1/nodes/" + other + "/links"))["links"].as_array().size(), 0u);
  EXPECT_EQ(JsonOf(Owner("/api/v1/links"))["links"].as_array().size(), 1u);
  EXPECT_EQ(TextOf(JsonOf(Owner("/api/v1/links/" + id)), "url"), TextOf(link, "url"));

  // Absent and null keep a field; present and empty removes the expiry.
  Response dated = Owner("/api/v1/links/" + id, "PATCH", R"({"expires_at":"2099-01-01T00:00:00Z","max_uses":3})");
  ASSERT_EQ(dated.status, 200) << dated.body;
  EXPECT_EQ(TextOf(JsonOf(dated), "expires_at"), "2099-01-01T00:00:00Z");
  // max_uses is absent here and expires_at is null. Both must survive from the previous request,
  // as 3 and the 2099 date, while the label changes.
  Response kept = Owner("/api/v1/links/" + id, "PATCH", R"({"expires_at":null,"label":"for grandpa"})");
  EXPECT_EQ(TextOf(JsonOf(kept), "expires_at"), "2099-01-01T00:00:00Z");
  EXPECT_EQ(TextOf(JsonOf(kept), "label"), "for grandpa");
  EXPECT_EQ(JsonOf(kept).at("max_uses").to_number<int64_t>(), 3);
  // For max_uses the value that removes the limit is 0, not null. A removed limit is then missing
  // from the answer instead of being reported as 0.
  Response cleared = Owner("/api/v1/links/" + id, "PATCH", R"({"expires_at":"","max_uses":0})");
  EXPECT_FALSE(JsonOf(cleared).contains("expires_at")) << cleared.body;
  EXPECT_FALSE(JsonOf(cleared).contains("max_uses")) << "no use limit";

  struct Step {
    std::string method, path, body, who;
    long status;
    std::string code;
  } steps[] = {
      {"PATCH", "/api/v1/links/" + id, R"({"max_uses":-2})", margit_, 400, "bad_request"},
      {"PATCH", "/api/v1/links/" + id, R"({"capabilities":"view,fly"})", margit_, 400, "bad_request"},
      {"PATCH", "/api/v1/links/" + id, R"({"expires_at":"soon"})", margit_, 400, "bad_request"},
      {"PATCH", "/api/v1/links/" + id, R"({"recipient_email":"a@b.c"})", margit_, 400, "bad_request"},
      {"PATCH", "/api/v1/links/" + id, R"({"label":"mine now"})", jonas_, 404, "link_unavailable"},
      {"PATCH", "/api/v1/links/unknown", R"({"label":"x"})", margit_, 404, "link_unavailable"},
      {"GET", "/api/v1/links/" + id, "", jonas_, 404, "link_unavailable"},
      {"GET", base, "", jonas_, 404, "link_unavailable"},
      {"POST", base, R"({"capabilities":"view"})", jonas_, 404, "link_unavailable"},
      {"GET", "/api/v1/links/" + id + "/access?limit=abc", "", margit_, 200, ""},
      {"GET", "/api/v1/admin/links", "", jonas_, 403, "forbidden"},
      {"GET", "/api/v1/links", "", "", 401, "unauthenticated"},
  };
  // A signed-in stranger gets the same 404 and code for a real link as the owner gets for an
  // unknown id, so the answer does not tell him that the link exists. The administrator's list
  // answers 403 instead, and no session at all gives 401. A limit that is not a number is
  // tolerated with 200.
  for (const Step& c : steps) {
    // An empty body in the table means a request without a body, and an empty `who` means one
    // without an Authorization header.
    Response r = Call(c.path, c.method, c.body.empty() ? std::nullopt : std::optional(c.body),
                      c.who.empty() ? std::vector<std::string>{} : std::vector{c.who});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(Code(r), c.code) << c.method << " " << c.path << " " << c.body;
  }

  // Two wrong passwords count as failed attempts in the administrator's list.
  boost::json::object locked = Link(other, {{"capabilities", "view"}, {"password", "open sesame"}});
  for (int i = 0; i < 2; ++i) {
    Visit("/api/v1/public/links/" + TokenOf(locked) + "/unlock", "", "POST", R"({"password":"wrong"})");
  }
  // The second delete also answers 204: revoking a link that is already revoked is not an error.
  EXPECT_EQ(Owner("/api/v1/links/" + id, "DELETE").status, 204);
  EXPECT_EQ(Owner("/api/v1/links/" + id, "DELETE").status, 204);
  // Two links exist by now, one revoked and one still active. No state given lists both, and an
  // unknown state such as "odd" gives an empty list with 200, not a refusal.
  for (const auto& [state, count] : {std::pair{"", 2u}, {"active", 1u}, {"revoked", 1u}, {"expired", 0u}, {"odd", 0u}}) {
    Response all = Owner(std::string("/api/v1/admin/links?state=") + state);
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(JsonOf(all)["links"].as_array().size(), count) << state;
  }
  // Position 0 is reliable because the password link is the only active one left.
  const auto all = JsonOf(Owner("/api/v1/admin/links?state=active"))["links"].as_array();
  EXPECT_EQ(all.at(0).as_object().at("failed_attempts").to_number<int64_t>(), 2);
}

TEST_F(LinkApi, AnOpenLinkLandsBrowsesAndCountsDownloads) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string trip = Folder(root_, "Trip");
  const std::string day = Folder(trip, "day 1");
  const std::string notes = File(day, "notes.txt", "packing list");
  const std::string outside = File(root_, "diary.txt", "private");
  // One download is allowed in total. That lets the test tell a repeat by the same visitor, which
  // is free, from a first download by another visitor, which is refused.
  boost::json::object link = Link(trip, {{"capabilities", "view,preview,download"}, {"max_downloads", 1}});
  const std::string pub = "/api/v1/public/links/" + TokenOf(link);

  Response landing = Visit(pub);
  ASSERT_EQ(landing.status, 200) << landing.body;
  boost::json::object info = JsonOf(landing);
  EXPECT_EQ(TextOf(info, "name"), "Trip");
  EXPECT_EQ(TextOf(info, "kind"), "folder");
  EXPECT_EQ(TextOf(info, "shared_by"), "margit");
  EXPECT_TRUE(info.at("unlocked").as_bool());
  EXPECT_FALSE(TextOf(info, "handoff_code").empty());
  const std::string cookie = LinkCookie(landing);
  // The cookie is named after its link: "tml_" and the first eight characters of the link's id,
  // twelve characters in all. Cookies of several links can therefore live side by side in one
  // browser.
  ASSERT_EQ(cookie.substr(0, 12), "tml_" + TextOf(link, "id").substr(0, 8));
  // Checked one by one because the order of the attributes is not part of the expectation. Secure
  // must be missing here, since a browser would not send such a cookie back over plain HTTP.
  const std::string attributes = SetCookies(landing).at(0);
  EXPECT_NE(attributes.find("; Path=/;"), std::string::npos) << attributes;
  EXPECT_NE(attributes.find("; Expires="), std::string::npos) << attributes;
  EXPECT_NE(attributes.find("; HttpOnly"), std::string::npos) << attributes;
  EXPECT_NE(attributes.find("SameSite=Lax"), std::string::npos) << attributes;
  EXPECT_EQ(attributes.find("Secure"), std::string::npos) << "plain HTTP: " << attributes;
  EXPECT_EQ(attributes.find("Max-Age"), std::string::npos) << attributes;
  EXPECT_EQ(Uses(link), 1);

  // Coming back with the cookie continues the same session: no new cookie is set and the use count
  // stays at 1.
  Response again = Visit(pub, cookie);
  EXPECT_TRUE(JsonOf(again).at("unlocked").as_bool());
  EXPECT_EQ(TextOf(JsonOf(again), "handoff_code"), TextOf(info, "handoff_code")) << "the live code again";
  EXPECT_TRUE(SetCookies(again).empty());
  EXPECT_EQ(Uses(link), 1);

  // The app redeems a landing's code once, while the link is active.
  const std::string exchange = Body({{"code", TextOf(info, "handoff_code")}});
  Response redeemed = Visit("/api/v1/handoff/exchange", "", "POST", exchange);
  ASSERT_EQ(redeemed.status, 200) << redeemed.body;
  EXPECT_EQ(TextOf(JsonOf(redeemed), "token"), TokenOf(link));
  EXPECT_EQ(TextOf(JsonOf(redeemed), "url"), TextOf(link, "url"));
  // The first body repeats the code just redeemed and must now fail like an unknown one, with 404.
  // "[]" is valid JSON but no object, so it is a malformed request and gets 400.
  for (const std::string& body : {exchange, Body({{"code", "unknown"}}), std::string("[]")}) {
    Response r = Visit("/api/v1/handoff/exchange", "", "POST", body);
    EXPECT_EQ(r.status, body == "[]" ? 400 : 404) << body;
  }

  Response node = Visit(pub + "/nodes/" + day, cookie);
  ASSERT_EQ(node.status, 200) << node.body;
  // The two entries are Trip and "day 1". The owner's root above them must not show, since the
  // visitor has no access to it.
  EXPECT_EQ(JsonOf(node)["path"].as_array().size(), 2u) << "the path begins at the shared folder: " << node.body;
  Response children = Visit(pub + "/nodes/" + day + "/children", cookie);
  ASSERT_EQ(children.status, 200) << children.body;
  EXPECT_EQ(JsonOf(children)["items"].as_array().size(), 1u);
  // Inline display is a preview and not a download. It comes before the first download, and
  // further down it still works when downloads are limited.
  EXPECT_EQ(Visit(pub + "/content/" + notes + "?mode=inline", cookie).body, "packing list");
  Response first = Visit(pub + "/content/" + notes, cookie);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "packing list");

  // The value is a valid one from this visitor's own session, but under the cookie name of another
  // link. It has to be refused, so a value alone does not open a link.
  const std::string other_link = "tml_" + std::string(8, 'x') + "=" + cookie.substr(cookie.find('=') + 1);
  // A visit without a cookie opens a second session. Its visitor has downloaded nothing, yet the
  // first visitor has used the only download, so the table expects download_limit for this cookie.
  const std::string second_visitor = LinkCookie(Visit(pub));
  struct Case {
    std::string path, cookie;
    long status;
    std::string code;
  } cases[] = {
      {pub + "/content/" + notes, cookie, 200, ""},
      {pub + "/content/" + notes, second_visitor, 403, "download_limit"},
      {pub + "/content/" + notes + "?mode=inline", cookie, 200, ""},
      {pub + "/nodes/" + outside, cookie, 404, "not_found"},
      {pub + "/nodes/" + day, "", 401, "link_session"},
      {pub + "/nodes/" + day, cookie.substr(0, 13) + "forged", 401, "link_session"},
      {pub + "/nodes/" + day, other_link, 401, "link_session"},
      {"/api/v1/public/links/" + std::string(43, 'a'), "", 404, "link_unavailable"},
      {"/api/v1/public/links/short", "", 404, "link_unavailable"},
  };
  // The order matters little except for the first row: it repeats the download that used up the
  // limit and must still give 200 to the session that paid for it. A forged value keeps the
  // correct name, as the first 13 characters are the name and its "=".
  for (const Case& c : cases) {
    Response r = Visit(c.path, c.cookie);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.cookie << ": " << r.body;
    EXPECT_EQ(Code(r), c.code) << c.path << " " << c.cookie;
  }
  const std::vector<std::string> history = History(link);
  EXPECT_TRUE(Has(history, "denied:outside shared subtree"));
  EXPECT_TRUE(Has(history, "denied:download limit"));
  EXPECT_TRUE(Has(history, "preview:"));

  // Revoking takes effect on open sessions too: the cookie that worked a moment ago now gets the
  // same answer as a link that does not exist.
  EXPECT_EQ(Owner("/api/v1/links/" + TextOf(link, "id"), "DELETE").status, 204);
  for (const std::string& path : {pub, pub + "/nodes/" + day, pub + "/content/" + notes + "?mode=inline"}) {
    Response r = Visit(path, cookie);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(Code(r), "link_unavailable") << path;
  }
}

TEST_F(LinkApi, PasswordAttemptsLockOutAndTheSignInLimiterStillHolds) {
  // Sign-ins, unlocks and exchanges share 20 requests a minute: two
  // sign-ins, ten unlocks, eight exchanges, then the limiter refuses.
  ASSERT_NO_FATAL_FAILURE(Start("[security]\nlogin_rate_per_minute = 20\n"));
  // Sharing the root itself is allowed. The landing tells a visitor that a password is needed, but
  // gives no handoff code and counts no use until the link is unlocked.
  boost::json::object link = Link(root_, {{"capabilities", "view"}, {"password", "open sesame"}});
  const std::string pub = "/api/v1/public/links/" + TokenOf(link);
  Response landing = Visit(pub);
  EXPECT_FALSE(JsonOf(landing).at("unlocked").as_bool());
  EXPECT_TRUE(JsonOf(landing).at("needs_password").as_bool());
  EXPECT_FALSE(JsonOf(landing).contains("handoff_code"));
  EXPECT_EQ(Uses(link), 0);

  // Malformed bodies are refused as bad requests and are not password attempts, and the same holds
  // for the empty object after them. Otherwise the lockout would come before the fifth wrong
  // password.
  for (const std::string& body : {std::string("{"), std::string(R"({"password":1})"), std::string(R"({"pin":"1"})")}) {
    EXPECT_EQ(Code(Visit(pub + "/unlock", "", "POST", body)), "bad_request") << body;
  }
  EXPECT_EQ(Code(Visit(pub + "/unlock", "", "POST", "{}")), "password_required");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Code(Visit(pub + "/unlock", "", "POST", R"({"password":"no"})")), "wrong_password");
  Response fifth = Visit(pub + "/unlock", "", "POST", R"({"password":"no"})");
  EXPECT_EQ(fifth.status, 401);
  // The password is correct this time. The lockout has to win over it, or guessing could simply go
  // on. Retry-After counts in seconds, so 900 means fifteen minutes.
  Response locked = Visit(pub + "/unlock", "", "POST", R"({"password":"open sesame"})");
  EXPECT_EQ(locked.status, 429) << locked.body;
  EXPECT_EQ(Code(locked), "too_many_attempts");
  EXPECT_EQ(locked.Header("Retry-After"), "900");
  // Four wrong passwords in the loop and the fifth after it. Neither the four requests without a
  // usable password nor the one refused by the lockout adds an entry.
  EXPECT_EQ(std::ranges::count(History(link), std::string("unlock_failed:")), 5);

  Response limited;
  // Twelve of the twenty requests are spent, two on sign-ins and ten on unlocks, which leaves
  // eight. Twelve rounds are enough to go past them, and the loop ends at the first refusal.
  for (int i = 0; i < 12 && limited.status != 429; ++i) {
    limited = Visit("/api/v1/handoff/exchange", "", "POST", R"({"code":"none"})");
  }
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(Code(limited), "rate_limited");
  EXPECT_EQ(limited.Header("Retry-After"), "60");
}

// A sign-in link's viewer session holds only while its own user is signed
// in: signing out, or another person at the same browser, closes it.
TEST_F(LinkApi, ASignInLinkSessionBelongsToItsUser) {
  // The default settings are enough here, as this test makes few unlock requests.
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string photos = Folder(root_, "Photos");
  boost::json::object link = Link(photos, {{"capabilities", "view"}, {"recipient_email", "jonas@example.com"}});
  const std::string pub = "/api/v1/public/links/" + TokenOf(link);
  const std::string unlock = pub + "/unlock";

  // Being signed in as the recipient does not open the link by itself. The landing only says what
  // is needed, and an unlock request must follow.
  Response landing = Visit(pub, "", "GET", std::nullopt, {jonas_});
  EXPECT_FALSE(JsonOf(landing).at("unlocked").as_bool());
  EXPECT_TRUE(JsonOf(landing).at("needs_sign_in").as_bool());
  // The unlock body is empty in all three tries, so only the session decides: nobody signed in,
  // the wrong person, then the recipient.
  EXPECT_EQ(Code(Visit(unlock, "", "POST", "{}")), "sign_in_required");
  EXPECT_EQ(Code(Visit(unlock, "", "POST", "{}", {margit_})), "wrong_recipient");
  // The answer names the shared folder, which the visitor needs to start browsing, and sets the
  // viewer cookie used below.
  Response opened = Visit(unlock, "", "POST", "{}", {jonas_});
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(TextOf(JsonOf(opened), "node_id"), photos);
  const std::string cookie = LinkCookie(opened);

  EXPECT_EQ(Visit(pub + "/nodes/" + photos, cookie, "GET", std::nullopt, {jonas_}).status, 200);
  EXPECT_TRUE(JsonOf(Visit(pub, cookie, "GET", std::nullopt, {jonas_})).at("unlocked").as_bool());
  // The cookie is the valid one in both rounds and only the signed-in user changes. The landing
  // must agree with the folder route and report the link as locked again.
  for (const std::vector<std::string>& who : {std::vector<std::string>{}, {margit_}}) {
    SCOPED_TRACE(who.empty() ? "signed out" : "another person");
    Response r = Visit(pub + "/nodes/" + photos, cookie, "GET", std::nullopt, who);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(Code(r), "link_session");
    EXPECT_FALSE(JsonOf(Visit(pub, cookie, "GET", std::nullopt, who)).at("unlocked").as_bool());
  }
}

TEST_F(LinkApi, UploadsStoreWholeNeverReplaceAndRefuseBadInput) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string inbox = Folder(root_, "Inbox");
  const std::string elsewhere = Folder(root_, "Elsewhere");
  // An existing file of the same name, so that the first upload meets a conflict.
  File(inbox, "report.pdf", "old report");
  boost::json::object link = Link(inbox, {{"capabilities", "upload"}});
  ASSERT_TRUE(link.at("upload_only").as_bool());
  const std::string pub = "/api/v1/public/links/" + TokenOf(link);
  Response landing = Visit(pub);
  const std::string cookie = LinkCookie(landing);
  const std::string put = pub + "/upload?name=";

  // The new file gets a name beginning with "report (" and the old one stays, so the folder then
  // holds two files. The size of 10 is the length of "new report".
  Response same = Visit(put + "report.pdf", cookie, "PUT", "new report", {"Content-Type: application/octet-stream"});
  ASSERT_EQ(same.status, 201) << same.body;
  EXPECT_EQ(JsonOf(same).size(), 2u) << "only the name and size: " << same.body;
  EXPECT_TRUE(TextOf(JsonOf(same), "name").starts_with("report (")) << same.body;
  EXPECT_EQ(JsonOf(same).at("size").to_number<int64_t>(), 10);
  EXPECT_EQ(JsonOf(Owner("/api/v1/nodes/" + inbox + "/children"))["items"].as_array().size(), 2u);

  struct Case {
    std::string path, body;
    long status;
    std::string code;
  } cases[] = {
      {pub + "/upload", "x", 400, "bad_request"},
      {put, "x", 400, "bad_request"},
      {put + "a%2Fb.txt", "x", 400, "invalid_name"},
      {put + "..", "x", 400, "invalid_name"},
      {put + "bell%07.txt", "x", 400, "invalid_name"},
      {put + "x.txt&parent=" + elsewhere, "x", 404, "not_found"},
      {pub + "/nodes/" + inbox, "", 404, "link_unavailable"},
      {pub + "/nodes/" + inbox + "/children", "", 404, "link_unavailable"},
      {pub + "/content/" + inbox, "", 404, "link_unavailable"},
  };
  // Name problems are refused with 400: a missing name, an empty one, an encoded slash, the parent
  // folder and a control character. Choosing another parent gives 404. The reading routes answer
  // as if the link did not exist, because this link only accepts files.
  for (const Case& c : cases) {
    // A row without a body is a GET and the others are PUTs. An upload of zero bytes therefore
    // cannot stand in this table and follows separately.
    Response r = Visit(c.path, cookie, c.body.empty() ? "GET" : "PUT", c.body.empty() ? std::nullopt : std::optional(c.body));
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(Code(r), c.code) << c.path;
  }
  EXPECT_TRUE(Has(History(link), "denied:upload-only link"));
  EXPECT_EQ(Visit(put + "x.txt", "", "PUT", "x").status, 401);
  // An empty string is still a body, unlike a missing one, and must store a file of size 0.
  Response empty = Visit(put + "empty.txt", cookie, "PUT", "");
  EXPECT_EQ(empty.status, 201) << empty.body;
  EXPECT_EQ(JsonOf(empty).at("size").to_number<int64_t>(), 0);

  // Unsafe requests that carry a link cookie must come from the site itself.
  for (const std::string& path : {put + "y.txt", pub + "/unlock"}) {
    // The cookie is valid, so the foreign origin is the only reason for the refusal. It is checked
    // before the name or the password is looked at.
    Response r = Visit(path, cookie, path.ends_with("unlock") ? "POST" : "PUT", "{}", {kCrossSite});
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(Code(r), "cross_site_request") << path;
  }

  // 100 MB of undeclared length, in chunks, arrives whole.
  constexpr int64_t kSize = 100 << 20;
  // Held through shared pointers so that every copy of the upload callback goes on with the same
  // noise and the same count. A count copied along with the callback would start again.
  auto noise = std::make_shared<Noise>();
  auto sent = std::make_shared<int64_t>(0);
  Digest digest;
  // This goes around Visit(), which takes a finished body, so the cookie and the origin must be
  // given here. Leaving out upload_size is what keeps the length undeclared.
  Response big = server_->Fetch(put + "big.bin", {.method = "PUT",
                                                  .headers = {"Cookie: " + cookie, "Origin: " + server_->BaseURL()},
                                                  .upload = [&, noise, sent](char* buffer, size_t room) -> size_t {
                                                    // Never more than what is left of kSize. Once
                                                    // everything is sent this is 0, and returning 0 ends
                                                    // the body.
                                                    const size_t n = static_cast<size_t>(
                                                        std::min<int64_t>(static_cast<int64_t>(room), kSize - *sent));
                                                    noise->Fill(buffer, n);
                                                    // The digest is taken over the bytes as they leave,
                                                    // so the test can compare 100 MB without keeping
                                                    // them in memory.
                                                    digest.Update(std::string_view(buffer, n));
                                                    *sent += static_cast<int64_t>(n);
                                                    return n;
                                                  },
                                                  .timeout = 5min});
  ASSERT_EQ(big.status, 201) << big.body;
  EXPECT_EQ(JsonOf(big).at("size").to_number<int64_t>(), kSize);
  // The visitor's answer carries no id, so the stored file is looked up by name in the owner's
  // listing.
  std::string big_id;
  const boost::json::object listed = JsonOf(Owner("/api/v1/nodes/" + inbox + "/children"));
  for (const auto& item : listed.at("items").as_array()) {
    if (TextOf(item.as_object(), "name") == "big.bin") big_id = TextOf(item.as_object(), "id");
  }
  Digest received;
  // Read back in chunks as the owner, since an upload-only link cannot serve the content. Equal
  // digests mean that no chunk was lost, doubled or moved.
  server_->Fetch("/api/v1/content/" + big_id,
                 {.headers = {margit_}, .download = [&](std::string_view chunk) { received.Update(chunk); }});
  EXPECT_EQ(received.Hex(), digest.Hex());

  // A declared length over the limit is refused before the body goes out.
  auto offered = std::make_shared<int64_t>(0);
  // The declared size is 3 GiB, 3221225472 bytes. The callback would supply any amount and counts
  // what is asked of it, so a count of 0 proves that the refusal came from the header alone.
  Response huge = server_->Fetch(put + "huge.bin", {.method = "PUT",
                                                    .headers = {"Cookie: " + cookie, "Origin: " + server_->BaseURL()},
                                                    .upload = [offered](char* buffer, size_t room) -> size_t {
                                                      std::fill_n(buffer, room, 'h');
                                                      *offered += static_cast<int64_t>(room);
                                                      return room;
                                                    },
                                                    .upload_size = int64_t{3} << 30});
  EXPECT_EQ(huge.status, 413) << huge.body;
  EXPECT_EQ(Code(huge), "too_large");
  EXPECT_EQ(*offered, 0);
}

// A link grants at each request no more than its creator holds then: a
// narrowed share narrows the link, and once the creator holds nothing there
// (share removed, account suspended) the link is unavailable and only the
// item's owner still sees and revokes it.
TEST_F(LinkApi, ALinkGrantsNoMoreThanItsCreatorHoldsNow) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string family = Folder(root_, "Family");
  const std::string tax = File(family, "tax-return.pdf", "income");
  // Returns the id of the share. Calling it again for the same user replaces what he holds: later
  // a single delete by the first id leaves him with nothing.
  auto share = [&](const std::string& capabilities) {
    Response r = Owner("/api/v1/nodes/" + family + "/shares", "POST",
                       Body({{"username", "jonas"}, {"capabilities", capabilities}}));
    EXPECT_EQ(r.status, 201) << r.body;
    return TextOf(JsonOf(r), "id");
  };
  const std::string share_id = share("view,download,share");
  // The second user creates this link on the owner's folder, so the link depends on his share as
  // well as on its own capabilities.
  Response made = Call("/api/v1/nodes/" + family + "/links", "POST",
                       Body({{"capabilities", "view,download"}}), {jonas_});
  ASSERT_EQ(made.status, 201) << made.body;
  const boost::json::object link = JsonOf(made);
  const std::string id = TextOf(link, "id");
  const std::string pub = "/api/v1/public/links/" + TokenOf(link);
  const std::string cookie = LinkCookie(Visit(pub));
  EXPECT_EQ(Visit(pub + "/content/" + tax, cookie).body, "income");

  // Download is taken away but share stays, so the link narrows without its creator losing it. It
  // was made with "view,download" and now answers "view".
  share("view,share");
  Response narrowed = Visit(pub, cookie);
  EXPECT_EQ(TextOf(JsonOf(narrowed), "capabilities"), "view") << narrowed.body;
  EXPECT_EQ(Visit(pub + "/nodes/" + tax, cookie).status, 200);
  // The session was opened while downloads were allowed, which does not help: the rights are
  // worked out at the request and not kept in the session.
  EXPECT_EQ(Visit(pub + "/content/" + tax, cookie).status, 404);
  EXPECT_FALSE(TextOf(JsonOf(Call("/api/v1/links/" + id, "GET", std::nullopt, {jonas_})), "token").empty());

  // Once he holds nothing there, neither his link nor its token is his.
  auto unavailable = [&](const std::string& why) {
    SCOPED_TRACE(why);
    for (const std::string& path : {pub, pub + "/nodes/" + family, pub + "/content/" + tax}) {
      Response r = Visit(path, cookie);
      EXPECT_EQ(r.status, 404) << path << ": " << r.body;
      EXPECT_EQ(Code(r), "link_unavailable") << path;
    }
    EXPECT_EQ(Visit(pub).status, 404) << "a new visitor";
    Response exchanged = Visit("/api/v1/handoff/exchange", "", "POST", Body({{"code", "any"}}));
    EXPECT_EQ(exchanged.status, 404);
  };
  ASSERT_EQ(Owner("/api/v1/shares/" + share_id, "DELETE").status, 204);
  unavailable("share removed");
  // The link stays in its creator's list, but without the token and the URL, so he cannot go on
  // handing it out.
  const boost::json::array mine = JsonOf(Call("/api/v1/links", "GET", std::nullopt, {jonas_})).at("links").as_array();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_FALSE(mine.at(0).as_object().contains("token"));
  EXPECT_FALSE(mine.at(0).as_object().contains("url"));
  // Reading, changing and revoking the single link are all closed to him, although it is in his
  // list.
  for (const auto& [method, body] : {std::pair{"GET", ""}, {"PATCH", R"({"max_uses":0})"}, {"DELETE", ""}}) {
    // `*body` looks at the first character: for an empty string that is the terminating zero, and
    // the request goes out without a body.
    Response r = Call("/api/v1/links/" + id, method, *body ? std::optional<std::string>(body) : std::nullopt, {jonas_});
    EXPECT_EQ(r.status, 404) << method << ": " << r.body;
  }
  // The owner of the folder did not make the link but sees it with its token, and at the end of
  // the test revokes it.
  const boost::json::array on_node = JsonOf(Owner("/api/v1/nodes/" + family + "/links")).at("links").as_array();
  ASSERT_EQ(on_node.size(), 1u);
  EXPECT_EQ(TextOf(on_node.at(0).as_object(), "token"), TokenOf(link));

  // Shared again, the link serves again until its creator is suspended.
  share("view,download,share");
  // The cookie is still the one from the first visit. Losing the share did not end the session, so
  // it works again as soon as the rights are back.
  EXPECT_EQ(Visit(pub + "/content/" + tax, cookie).body, "income");
  {
    // Written to the database beside the running server, which is not told about it. The link can
    // only close if the server reads the creator's status again at the request. The block releases
    // the test's connection before the requests that follow.
    auto pool = db::Open(data_ / "metadata.db");
    ASSERT_TRUE(pool) << pool.error().Message();
    ASSERT_TRUE((*pool)->Exec("UPDATE users SET status = 'disabled' WHERE username = 'jonas'"));
  }
  unavailable("creator suspended");
  EXPECT_EQ(Owner("/api/v1/links/" + id, "DELETE").status, 204);
}

// A use limit refuses new opens only: the visitor who used the last open
// still browses and downloads, the next visitor is turned away, and the
// app's handoff still works for a link whose downloads are used up.
TEST_F(LinkApi, AUseLimitCountsOpensNotVisits) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string trip = Folder(root_, "Trip");
  const std::string notes = File(trip, "notes.txt", "packing list");
  // One use in all, spent by the first landing below. Everything done with that visitor's cookie
  // afterwards must leave the count at 1.
  boost::json::object once = Link(trip, {{"capabilities", "view,preview,download"}, {"max_uses", 1}});
  const std::string pub = "/api/v1/public/links/" + TokenOf(once);
  Response landing = Visit(pub);
  ASSERT_EQ(landing.status, 200) << landing.body;
  const std::string cookie = LinkCookie(landing);
  EXPECT_EQ(Uses(once), 1);
  EXPECT_TRUE(JsonOf(Visit(pub, cookie)).at("unlocked").as_bool());
  EXPECT_EQ(Visit(pub + "/nodes/" + trip + "/children", cookie).status, 200);
  EXPECT_EQ(Visit(pub + "/content/" + notes + "?mode=inline", cookie).status, 200);
  EXPECT_EQ(Visit(pub + "/content/" + notes, cookie).body, "packing list");
  // No cookie means a new visitor, who would need a second use. He is told the same as for a link
  // that does not exist, and the refused try is not counted.
  Response next = Visit(pub);
  EXPECT_EQ(next.status, 404) << next.body;
  EXPECT_EQ(Code(next), "link_unavailable");
  EXPECT_EQ(Uses(once), 1);

  // Ranges of one file cost its session one download.
  boost::json::object downloads = Link(trip, {{"capabilities", "view,download"}, {"max_downloads", 1}});
  const std::string dpub = "/api/v1/public/links/" + TokenOf(downloads);
  // The session whose four partial requests have to share the one allowed download.
  const std::string dcookie = LinkCookie(Visit(dpub));
  for (int i = 0; i < 4; ++i) {
    // Single bytes at positions 0 to 3, which are "p", "a", "c" and "k". If each request counted
    // as a download, the second would already be refused.
    const std::string range = "Range: bytes=" + std::to_string(i) + "-" + std::to_string(i);
    Response part = Visit(dpub + "/content/" + notes, dcookie, "GET", std::nullopt, {range});
    EXPECT_EQ(part.status, 206) << i << ": " << part.body;
    EXPECT_EQ(part.body, std::string(1, "packing list"[i]));
  }
  EXPECT_EQ(JsonOf(Owner("/api/v1/links/" + TextOf(downloads, "id"))).at("download_count").to_number<int64_t>(), 1);
  // The code comes from a new landing with the same cookie, after the only download is spent.
  // Being out of downloads must not make the link count as closed.
  const std::string code = TextOf(JsonOf(Visit(dpub, dcookie)), "handoff_code");
  Response redeemed = Visit("/api/v1/handoff/exchange", "", "POST", Body({{"code", code}}));
  EXPECT_EQ(redeemed.status, 200) << redeemed.body;
  EXPECT_EQ(TextOf(JsonOf(redeemed), "token"), TokenOf(downloads));
}

// A visitor's browsing spends the viewer session's budget, so an album's
// thumbnails fit and another guest behind the same address still lands;
// requests without a session keep the address's budget of 600 a minute.
TEST_F(LinkApi, BrowsingSpendsTheViewerSessionsBudgetNotTheAddresss) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string album = Folder(root_, "Album");
  boost::json::object link = Link(album, {{"capabilities", "view,preview"}});
  const std::string pub = "/api/v1/public/links/" + TokenOf(link);
  const std::string cookie = LinkCookie(Visit(pub));
  // 700 is chosen to exceed the address's 600. Every request has to succeed, so none of them may
  // be charged to the address. The assertion is fatal to avoid hundreds of repeated failures.
  for (int i = 0; i < 700; ++i) {
    Response r = Visit(pub + "/nodes/" + album, cookie);
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
  }
  // The guest comes from the same address without a cookie. If the 700 requests above had been
  // charged there, this landing would be refused with 429.
  Response guest = Visit(pub);
  EXPECT_EQ(guest.status, 200) << guest.body;
  Response refused;
  // A made-up cookie is no session, so these requests are charged to the address. The loop stops
  // at the first refusal and fails the test if 700 tries bring none.
  for (int i = 0; i < 700 && refused.status != 429; ++i) refused = Visit(pub + "/nodes/" + album, "tml_00000000=guess");
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(Code(refused), "rate_limited");
  EXPECT_EQ(Visit(pub + "/nodes/" + album, cookie).status, 200) << "the session's budget is its own";
}

// Visitors of an upload link that send slowly from a few addresses hold no
// more than the links' own share of the places a streamed body takes; a
// signed-in user's upload still finds one.
TEST_F(LinkApi, StalledLinkUploadsLeaveTheHouseholdItsUploadPlaces) {
  ASSERT_NO_FATAL_FAILURE(Start("[security]\nlogin_rate_per_minute = 1000\n"));
  // The places are counted across the whole server, so one link with many visitors is enough to
  // compete for them.
  const std::string inbox = Folder(root_, "Inbox");
  boost::json::object link = Link(inbox, {{"capabilities", "upload"}});
  const std::string pub = "/api/v1/public/links/" + TokenOf(link);
  // More than the 192 places, from seven addresses of 32 places each.
  std::vector<std::unique_ptr<StalledUpload>> uploads;
  // Each upload gets a viewer session of its own, so a limit for one session cannot be what stops
  // them. With i % 7 the last part of the address runs from 2 to 8, and 196 / 7 = 28 uploads fall
  // on each address, below its 32.
  for (int i = 0; i < 196; ++i) {
    const std::string cookie = LinkCookie(Visit(pub));
    ASSERT_FALSE(cookie.empty());
    uploads.push_back(std::make_unique<StalledUpload>(
        "127.0.0." + std::to_string(2 + i % 7), server_->BaseURL(),
        "PUT " + pub + "/upload?name=slow" + std::to_string(i) + ".bin HTTP/1.1\r\nHost: " +
            server_->BaseURL().substr(7) + "\r\nCookie: " + cookie + "\r\nOrigin: " + server_->BaseURL() +
            "\r\nContent-Length: 10485760\r\nExpect: 100-continue\r\n\r\n"));
  }
  int held = 0;
  for (auto& upload : uploads) {
    const int status = upload->FirstStatus(20s);
    // 100 means the upload holds a place and 503 that none was free. Any other status, or 0 for no
    // answer, means the test did not reach the limit it is about.
    ASSERT_TRUE(status == 100 || status == 503) << status;
    held += status == 100;
  }
  // Without this lower bound a server that refuses every link upload would pass too.
  EXPECT_GT(held, 0);
  EXPECT_LE(held, 32);

  // Sent while the stalled uploads still exist, as the vector keeps their sockets open until the
  // test ends. The 200 KiB body comes from a signed-in user and must not be refused because of
  // them.
  Response mine = server_->Fetch("/api/v1/uploads/simple?parent=" + root_ + "&name=mine.bin",
                                 {.method = "PUT", .headers = {margit_}, .body = std::string(200 << 10, 'm')});
  EXPECT_EQ(mine.status, 201) << mine.body;
}

// Share URLs and cookies follow the address the server is published under.
TEST_F(LinkApi, ShareURLsFollowThePublishedAddress) {
  // public_url is a top-level key and so stands before the [security] header. It ends in a slash
  // on purpose: the share URL below must contain a single slash before "s". The loopback address
  // is listed as a proxy so that the forwarded headers of this test count.
  ASSERT_NO_FATAL_FAILURE(Start("public_url = \"https://files.example.com/\"\n[security]\nlogin_rate_per_minute = 1000\n"
                                "trusted_proxies = [\"127.0.0.1/32\"]\n"));
  boost::json::object link = Link(root_, {{"capabilities", "view"}});
  EXPECT_EQ(TextOf(link, "url"), "https://files.example.com/s/" + TextOf(link, "token"));
  // The connection itself is plain HTTP. The forwarded protocol tells the server that the visitor
  // used HTTPS, and the cookie has to be Secure for that reason.
  Response landing = Visit("/api/v1/public/links/" + TokenOf(link), "", "GET", std::nullopt,
                           {"X-Forwarded-Proto: https", "X-Forwarded-For: 198.51.100.7"});
  EXPECT_NE(SetCookies(landing).at(0).find("; Secure;"), std::string::npos) << SetCookies(landing).at(0);

  // A tunnel's domain wins over the configured address.
  const std::string base = server_->BaseURL();
  // The setting is written while no server runs, so the next start reads it. Resetting the pointer
  // also keeps Restart() from stopping the same process twice.
  ASSERT_EQ(server_->Stop(SIGTERM, 20s), 0) << server_->Log();
  server_.reset();
  {
    auto pool = db::Open(data_ / "metadata.db");
    ASSERT_TRUE(pool) << pool.error().Message();
    // http_listen is the old address without its scheme, so the server comes back where the test
    // expects it. Only the published domain changes.
    ASSERT_TRUE(settings::Set(**pool, "network.settings",
                              R"({"mode":"proxy","http_listen":")" + base.substr(std::string("http://").size()) +
                                  R"(","domain":"tunnel.example.net"})"));
  }
  // The bearer headers from Start() remain in use: sessions are kept in the data folder and
  // outlive a restart.
  ASSERT_NO_FATAL_FAILURE(Restart(base));
  Response again = Owner("/api/v1/links/" + TextOf(link, "id"));
  EXPECT_EQ(TextOf(JsonOf(again), "url"), "https://tunnel.example.net/s/" + TextOf(link, "token")) << again.body;
}

// Over TLS the viewer cookie is Secure and the share URL is an HTTPS one.
TEST_F(LinkApi, OverTLSTheCookieIsSecureAndTheURLIsHTTPS) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Made before TLS is turned on. Its URL has to change later without the link being touched, so
  // the address is worked out when the link is read.
  boost::json::object link = Link(root_, {{"capabilities", "view"}});
  const std::string plain = server_->BaseURL();
  const std::string tls = "127.0.0.1:" + std::to_string(testutil::FreePort());
  ASSERT_EQ(server_->Stop(SIGTERM, 20s), 0) << server_->Log();
  server_.reset();
  {
    auto pool = db::Open(data_ / "metadata.db");
    ASSERT_TRUE(pool) << pool.error().Message();
    // Both listeners are configured: the old plain address for the start check and a free port for
    // TLS.
    ASSERT_TRUE(settings::Set(**pool, "network.settings",
                              R"({"mode":"https-local","http_listen":")" + plain.substr(std::string("http://").size()) +
                                  R"(","https_listen":")" + tls + R"("})"));
  }
  // Started on plain HTTP, where the health check still answers; then on TLS.
  ASSERT_NO_FATAL_FAILURE(Restart(plain));
  // The server writes its own certificate authority into the data folder when it starts in this
  // mode, so the file can only be used from here on.
  ASSERT_TRUE(fs::exists(data_ / "local-ca.crt"));
  // From here on Call() verifies the server against this certificate. It must be set before the
  // base URL changes, or the next request could not trust the connection.
  ca_file_ = (data_ / "local-ca.crt").string();
  server_->SetBaseURL("https://" + tls);

  // The local HTTPS mode publishes the machine's name on the TLS port.
  Response again = Owner("/api/v1/links/" + TextOf(link, "id"));
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string url = TextOf(JsonOf(again), "url");
  EXPECT_TRUE(url.starts_with("https://")) << url;
  // The host name depends on the machine, so only the scheme and the end of the URL are compared:
  // the colon with the TLS port, then the path with the token.
  EXPECT_TRUE(url.ends_with(tls.substr(tls.find(':')) + "/s/" + TextOf(link, "token"))) << url;
  Response landing = Visit("/api/v1/public/links/" + TokenOf(link));
  ASSERT_EQ(landing.status, 200) << landing.body;
  const std::string cookie = SetCookies(landing).at(0);
  // Searching with both semicolons finds the attribute itself and not a value that happens to
  // contain the word.
  EXPECT_NE(cookie.find("; Secure;"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; HttpOnly;"), std::string::npos) << cookie;
}

// The media routes serve a link's visitor inside the shared folder, and the
// playback answer points back into the link's own routes.
TEST_F(LinkApi, MediaRoutesServeTheVisitorInsideTheLink) {
  // Checked before the server starts, so that a machine without the tool skips the test at once.
  SKIP_WITHOUT("ffmpeg");
  ASSERT_NO_FATAL_FAILURE(Start());
  const fs::path clip = dir_.path() / "clip.webm";
  // A generated test picture of one second, 160 by 120 at 10 frames a second, so ten frames in
  // VP8. It is small enough to upload twice and to compare whole.
  const std::string make =
      "ffmpeg -v error -f lavfi -i testsrc=duration=1:size=160x120:rate=10 -c:v libvpx '" + clip.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string film = Folder(root_, "Film");
  const std::string video = File(film, "clip.webm", testutil::ReadFile(clip));
  // The same bytes as the shared clip but outside the shared folder, so the refusal below can only
  // come from its place.
  const std::string outside = File(root_, "other.webm", testutil::ReadFile(clip));
  // Download is left out: play is enough to stream the whole file, and preview covers the
  // thumbnail.
  boost::json::object link = Link(film, {{"capabilities", "view,preview,play"}});
  const std::string pub = "/api/v1/public/links/" + TokenOf(link);
  const std::string cookie = LinkCookie(Visit(pub));

  Response playback = Visit(pub + "/media/" + video + "/playback", cookie);
  ASSERT_EQ(playback.status, 200) << playback.body;
  // The address is taken from the answer and requested as it is, the way a player would. It must
  // lie below the link's own path, since a visitor has no access to the signed-in routes.
  const std::string stream = TextOf(JsonOf(playback), "stream_url");
  ASSERT_TRUE(stream.starts_with(pub + "/")) << stream;
  Response played = Visit(stream, cookie);
  EXPECT_EQ(played.status, 200) << stream;
  // Compared inside EXPECT_TRUE, so a mismatch does not print the whole binary clip.
  EXPECT_TRUE(played.body == testutil::ReadFile(clip));
  Response thumbnail = Visit(pub + "/media/" + video + "/thumbnail", cookie);
  EXPECT_EQ(thumbnail.status, 200) << thumbnail.body;
  EXPECT_EQ(thumbnail.Header("Content-Type"), "image/jpeg");

  struct Case {
    std::string path, cookie;
    long status;
    std::string code;
  } cases[] = {
      {pub + "/media/" + outside + "/playback", cookie, 404, "not_found"},
      {pub + "/media/" + video + "/playback", "", 401, "link_session"},
      {pub + "/media/" + video + "/subtitles", "", 401, "link_session"},
      {pub + "/media/" + video + "/document", "", 401, "link_session"},
      {pub + "/media/" + video + "/stream", "", 401, "link_session"},
  };
  // Each media route is tried without a cookie, because each has to check the session by itself.
  // The first row has a valid session and a file outside the folder, which gives not_found instead
  // of link_session.
  for (const Case& c : cases) {
    Response r = Visit(c.path, c.cookie);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(Code(r), c.code) << c.path;
  }
}

}  // namespace
}  // namespace tallowmere::testing
