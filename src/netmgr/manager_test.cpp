/*
 * Exercises the manager over real loopback sockets and judges it by what clients receive, by its
 * log lines, and by what Effective, LastError and OnChange report. Tests prepare cfg_ and the
 * stored settings first, because MustNew reads both, and then start Running. They wait for the
 * first "listening" line to learn the address, as the fixture configures port 0. A restart writes
 * another such line, so after a change they wait for the second. Tests about settings or the
 * authority alone do without Running.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>

#include "netmgr/fixture_test.h"
#include "netmgr/netmgr.h"
#include "settings/settings.h"

namespace tallowmere::netmgr {
namespace {

using namespace std::chrono_literals;
using testing::Address;
using testing::Attr;
using testing::Echo;
using testing::Fetch;
using testing::FetchOptions;
using testing::FreePort;
using ::testing::HasSubstr;
using testing::Local;
using testing::ManagerTest;
using testing::Plain;
using testing::Running;
using ::testing::StartsWith;

TEST_F(ManagerTest, PlainModeServesTheHandlerUntilStopped) {
  auto manager = MustNew();
  Running running(*manager, Echo);
  const std::string http = ListeningAt(1);
  testing::Reply reply = Fetch("http://" + http + "/hello");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "/hello plain HTTP/1.1");
  EXPECT_EQ(Attr(*logs_.WaitFor("listening"), "mode"), "http");
  EXPECT_FALSE(manager->LastError());

  EXPECT_TRUE(running.Stop());
  EXPECT_EQ(logs_.With("shutdown requested").size(), 1u);
  // Stop has joined the thread by now, so the port must already be closed and the connection
  // fails.
  EXPECT_NE(Fetch("http://" + http + "/hello").code, CURLE_OK);
  EXPECT_TRUE(logs_
                  .With("listening on the network without HTTPS; enable it under Administration → Network, or "
                        "keep this server on the home network only")
                  .empty());
}

TEST_F(ManagerTest, PlainHTTPOnEveryInterfaceIsWarnedAbout) {
  cfg_.listen = ":0";
  auto manager = MustNew();
  Running running(*manager, Echo);
  auto warning = logs_.WaitFor(
      "listening on the network without HTTPS; enable it under Administration → Network, or keep this server on the "
      "home network only");
  ASSERT_TRUE(warning);
  EXPECT_EQ(Attr(*warning, "level"), "WARN");
  EXPECT_EQ(Attr(*warning, "listen"), ":0");
}

TEST_F(ManagerTest, ApplyRestartsTheListenersAtOnce) {
  auto manager = MustNew();
  Running running(*manager, Echo);
  const std::string before = ListeningAt(1);

  const uint16_t port = FreePort();
  // Saving, updating Effective and calling OnChange are done when Apply returns, so those are
  // checked without waiting. The listeners restart on the manager's thread, so they are waited
  // for.
  Result<netcfg::Effective> applied = manager->Apply(Plain(port));
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_TRUE(applied->saved);
  EXPECT_EQ(manager->Effective(), *applied);
  ASSERT_EQ(Changes().size(), 1u);
  EXPECT_EQ(Changes()[0], *applied);

  // Two seconds is less than the five allowed for a change by another process, so this wait does
  // not count on that slower path.
  EXPECT_EQ(ListeningAt(2, "http", 2s), Address("127.0.0.1", port));
  EXPECT_EQ(Fetch(fmt::format("http://127.0.0.1:{}/after", port)).body, "/after plain HTTP/1.1");
  EXPECT_NE(Fetch("http://" + before + "/before").code, CURLE_OK);
  EXPECT_EQ(logs_.With("network settings changed; restarting listeners").size(), 1u);
  auto stopped = logs_.WaitFor("listeners stopped");
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(Attr(*stopped, "took").empty());
}

// Held by the test: a port in use and an address of no interface here.
TEST_F(ManagerTest, AChangeIsTriedBeforeItIsKept) {
  auto manager = MustNew();
  Running running(*manager, Echo);
  const std::string serving = ListeningAt(1);
  const std::string port = serving.substr(serving.rfind(':') + 1);
  // Holds its port for the whole test, so the trial start fails in the same way each time.
  const testutil::BusyPort busy;
  const std::string nowhere = Address("192.0.2.1", FreePort());
  struct Case {
    std::string what;
    netcfg::Settings settings;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"a port in use", {.mode = "http", .http_listen = busy.Address()},
            "listen " + busy.Address() + ": Address already in use"},
           {"an address of no interface", {.mode = "http", .http_listen = nowhere},
            "listen " + nowhere + ": Cannot assign requested address"},
           {"the port it serves on, on an address of no interface",
            {.mode = "http", .http_listen = "192.0.2.1:" + port},
            "listen 192.0.2.1:" + port + ": Cannot assign requested address"},
           {"a TLS port in use", Local(FreePort(), 0), "listen " + busy.Address() + ": Address already in use"},
       }) {
    netcfg::Settings settings = c.settings;
    // The table only gives https port 0 for this case; the busy address is put in here. The plain
    // port is free, so the error must come from the TLS one.
    if (settings.mode == "https-local") settings.https_listen = busy.Address();
    Result<netcfg::Effective> applied = manager->Apply(settings);
    ASSERT_FALSE(applied) << c.what;
    EXPECT_TRUE(applied.error().Is(ErrListenersUnavailable)) << c.what;
    EXPECT_EQ(applied.error().Message(), "netmgr: the new listeners cannot start: " + c.error) << c.what;
  }
  // After four refusals nothing is stored, OnChange has not run, and the first listener still
  // answers.
  EXPECT_FALSE(manager->Effective().saved);
  EXPECT_TRUE(Changes().empty());
  EXPECT_EQ(Fetch("http://" + serving + "/x").status, 200);

  // Its own port is free again once the listeners restart.
  Result<netcfg::Effective> applied = manager->Apply({.mode = "http", .http_listen = ":" + port});
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(ListeningAt(2), "[::]:" + port);
  EXPECT_EQ(Fetch("http://" + serving + "/x").status, 200);
}

TEST_F(ManagerTest, StoredSettingsThatCannotStartFallBackToTheConfigurationsListener) {
  const testutil::BusyPort busy;
  // Written straight to the database, because Apply would try the busy port and refuse.
  MustSave({.mode = "http", .http_listen = busy.Address()});
  const uint16_t configured = FreePort();
  cfg_.listen = Address("127.0.0.1", configured);
  auto manager = MustNew();
  Running running(*manager, Echo);

  auto fallback = logs_.WaitFor("the stored network settings cannot start; serving the configuration file's listener");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(Attr(*fallback, "listen"), cfg_.listen);
  // The first "listening" line already names the configured address: the failed attempt on the
  // busy port logs none.
  EXPECT_EQ(ListeningAt(1), cfg_.listen);
  EXPECT_EQ(Fetch("http://" + cfg_.listen + "/x").body, "/x plain HTTP/1.1");
  ASSERT_TRUE(manager->LastError());
  EXPECT_EQ(manager->LastError()->Message(), "listen " + busy.Address() + ": Address already in use");
  EXPECT_TRUE(manager->Effective().saved) << "the stored settings stay for the owner to mend";
  EXPECT_TRUE(running.Stop());
}

// The network command works offline: nothing can refuse its change.
TEST_F(ManagerTest, AChangeNoListenerCanServeKeepsTheOldListeners) {
  const testutil::BusyPort busy;
  // The configured listener is the one that cannot start here, while the stored one can. This is
  // the reverse of the test above, so the first start works.
  cfg_.listen = busy.Address();
  const uint16_t stored = FreePort();
  MustSave(Plain(stored));
  auto manager = MustNew();
  Running running(*manager, Echo);
  ASSERT_EQ(ListeningAt(1), Address("127.0.0.1", stored));

  // Clearing leaves the busy configured address as the only setting. Neither the new settings nor
  // the fallback can then start, and only the earlier listeners remain. Reload, unlike Apply, does
  // not refuse such a change.
  ASSERT_TRUE(netcfg::Clear(*db_.pool));
  ASSERT_TRUE(manager->Reload());
  ASSERT_TRUE(logs_.WaitFor("no new listener can start; serving the ones from before the change"));
  // The restart announces the old address a second time, so the count goes up although the address
  // stays the same.
  EXPECT_EQ(ListeningAt(2), Address("127.0.0.1", stored));
  EXPECT_EQ(Fetch(fmt::format("http://127.0.0.1:{}/x", stored)).status, 200);
  EXPECT_EQ(manager->LastError()->Message(), "listen " + busy.Address() + ": Address already in use");
  EXPECT_TRUE(running.Stop());
}

TEST_F(ManagerTest, InvalidSettingsAreRefusedAndChangeNothing) {
  auto manager = MustNew();
  const netcfg::Effective before = manager->Effective();
  // Turned down as ErrInvalid, not as the ErrListenersUnavailable of a failed trial start.
  Result<netcfg::Effective> applied = manager->Apply({.mode = "proxy", .http_listen = "127.0.0.1:8080"});
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().Is(netcfg::ErrInvalid));
  EXPECT_EQ(manager->Effective(), before);
  EXPECT_TRUE(Changes().empty());
}

TEST_F(ManagerTest, ResetGoesBackToTheConfiguration) {
  MustSave(Plain(FreePort()));
  auto manager = MustNew();
  EXPECT_TRUE(manager->Effective().saved);
  // Works without a running listener: the saved settings go, the configuration's address is back
  // in effect, and OnChange still fires once.
  Result<netcfg::Effective> reset = manager->Reset();
  ASSERT_TRUE(reset) << reset.error().Message();
  EXPECT_FALSE(reset->saved);
  EXPECT_EQ(reset->http_listen, "127.0.0.1:0");
  EXPECT_EQ(Changes().size(), 1u);
}

TEST_F(ManagerTest, UnloadableSettingsMakeNoManagerAndKeepARunningOne) {
  // settings::Set stores the raw text, which lets broken JSON in where netcfg::Save would write a
  // proper document.
  ASSERT_TRUE(settings::Set(*db_.pool, netcfg::kSettingsKey, "{not json"));
  EXPECT_FALSE(Manager::New(*db_.pool, &ring_, logs_.Logger(), "Fernholt", cfg_));

  // The broken value has to go first, or this second manager could not be made either.
  ASSERT_TRUE(netcfg::Clear(*db_.pool));
  auto manager = MustNew();
  const netcfg::Effective before = manager->Effective();
  ASSERT_TRUE(settings::Set(*db_.pool, netcfg::kSettingsKey, "{not json"));
  // A failed load leaves the settings in effect untouched and does not call OnChange.
  EXPECT_FALSE(manager->Reload());
  EXPECT_EQ(manager->Effective(), before);
  EXPECT_TRUE(Changes().empty());
}

TEST_F(ManagerTest, TouchFromAnotherProcessRestartsWithinFiveSeconds) {
  auto manager = MustNew();
  Running running(*manager, Echo);
  // Called only for its wait: the change must come after the first start, or the second
  // "listening" line would not stand for a restart.
  ListeningAt(1);

  // The network command writes through a database handle of its own.
  auto other = db::Open(db_.dir / "metadata.db");
  ASSERT_TRUE(other);
  const uint16_t port = FreePort();
  ASSERT_TRUE(netcfg::Save(**other, Plain(port)));
  // The stamp is what a running manager notices, so it follows the save; stamped first, the
  // manager could reload the old settings and miss the new ones.
  ASSERT_TRUE(netcfg::Touch(**other));

  // Five seconds for noticing the stamp, plus two for the restart.
  EXPECT_EQ(ListeningAt(2, "http", 7s), Address("127.0.0.1", port));
  EXPECT_EQ(Fetch(fmt::format("http://127.0.0.1:{}/x", port)).status, 200);
  ASSERT_EQ(Changes().size(), 1u);
  EXPECT_EQ(Changes()[0].http_listen, Address("127.0.0.1", port));
}

TEST_F(ManagerTest, AnUnchangedStampTriggersNothing) {
  // Leaves a stamp from before the manager existed, which must count as already seen and not as a
  // change.
  ASSERT_TRUE(netcfg::Touch(*db_.pool));
  auto manager = MustNew();
  Running running(*manager, Echo);
  ListeningAt(1);
  // Saved but not stamped: a running server does not notice.
  MustSave(Plain(FreePort()));
  // Longer than the five seconds in which a stamped change is noticed, so silence after it means
  // something.
  std::this_thread::sleep_for(6s);
  EXPECT_TRUE(logs_.With("network settings changed; restarting listeners").empty());
  EXPECT_TRUE(Changes().empty());
}

TEST_F(ManagerTest, AnUnreadableStampTriggersNothing) {
  ASSERT_TRUE(netcfg::Touch(*db_.pool));
  auto manager = MustNew();
  Running running(*manager, Echo);
  ListeningAt(1);
  // With the table renamed, reading the stamp fails. A failed read must not pass for a changed
  // stamp, which would restart the listeners.
  ASSERT_TRUE(db_.pool->Exec("ALTER TABLE settings RENAME TO settings_away"));
  std::this_thread::sleep_for(6s);
  // Puts the table back with its old stamp, so its return is no change either.
  ASSERT_TRUE(db_.pool->Exec("ALTER TABLE settings_away RENAME TO settings"));
  EXPECT_TRUE(logs_.With("network reload after external change").empty());
  EXPECT_TRUE(logs_.With("network settings changed; restarting listeners").empty());
  EXPECT_TRUE(Changes().empty());
}

TEST_F(ManagerTest, HTTPSLocalWithItsPortTakenFallsBackToPlainHTTP) {
  // Something else holds the HTTPS port.
  const uint16_t taken = FreePort();
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{
      .sin_family = AF_INET, .sin_port = htons(taken), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Binding and listening make sure that the manager's own attempt on this port fails.
  ASSERT_EQ(::listen(holder, 1), 0);

  const uint16_t http = FreePort();
  MustSave(Local(http, taken));
  auto manager = MustNew();
  Running running(*manager, Echo);

  auto fallback = logs_.WaitFor("listeners failed to start; falling back to the plain listener");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(Attr(*fallback, "mode"), "https-local");
  EXPECT_EQ(ListeningAt(1), Address("127.0.0.1", http));
  // Plain HTTP serves the handler itself, not redirects.
  EXPECT_EQ(Fetch(fmt::format("http://127.0.0.1:{}/x", http)).body, "/x plain HTTP/1.1");
  ASSERT_TRUE(manager->LastError());
  EXPECT_THAT(manager->LastError()->Message(), StartsWith(fmt::format("listen 127.0.0.1:{}: ", taken)));
  // The log line and LastError carry the same text, so the two can be matched.
  EXPECT_EQ(Attr(*fallback, "err"), manager->LastError()->Message());
  // Effective describes the settings, not what is being served: it still says HTTPS while only
  // plain HTTP runs.
  EXPECT_EQ(manager->Effective().mode, "https-local");
  EXPECT_TRUE(manager->Effective().https_enabled);
  ::close(holder);
}

TEST_F(ManagerTest, HTTPSLocalServesTLSFromTheLocalAuthority) {
  const uint16_t http = FreePort();
  const uint16_t https = FreePort();
  MustSave(Local(http, https));
  auto manager = MustNew();
  Running running(*manager, Echo);
  ASSERT_EQ(ListeningAt(1, "https"), Address("127.0.0.1", https));
  EXPECT_THAT(Attr(*logs_.WaitFor("listening"), "names"), HasSubstr("localhost"));

  // Trusts only the authority file in the data folder, so a certificate signed by anything else
  // would fail the fetch. HTTP/2 is offered during the TLS handshake.
  FetchOptions tls{.http_version = CURL_HTTP_VERSION_2TLS, .ca_file = (db_.dir / "local-ca.crt").string()};
  testing::Reply reply = Fetch(fmt::format("https://localhost:{}/x", https), tls);
  EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(reply.body, "/x tls HTTP/2.0");
  EXPECT_EQ(Fetch(fmt::format("https://127.0.0.1:{}/x", https), tls).status, 200);  // the address is covered too

  const std::string plain = fmt::format("http://127.0.0.1:{}", http);
  // The redirect keeps the host name the client used and swaps only the port: studio-box.local
  // with the http port becomes studio-box.local with the https port. There is no configured domain
  // to send clients to in this mode.
  testing::Reply redirect = Fetch(plain + "/nodes?x=1", {.host = fmt::format("studio-box.local:{}", http)});
  EXPECT_EQ(redirect.status, 308);
  EXPECT_EQ(redirect.location, fmt::format("https://studio-box.local:{}/nodes?x=1", https));
  // Served without a redirect, so a client that does not trust the authority yet can still fetch
  // its certificate.
  EXPECT_EQ(Fetch(plain + "/ca.crt").body, "/ca.crt plain HTTP/1.1");
  EXPECT_FALSE(manager->LastError());
}

TEST_F(ManagerTest, CAIsKeptOnceMadeAndRetriedAfterAFailure) {
  // A manager can be made without a key ring; only asking for the authority fails, and it leaves
  // no certificate file behind.
  auto without_ring = MustNew(nullptr);
  Result<std::shared_ptr<tlsca::CA>> missing = without_ring->CA();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(tlsca::ErrRingRequired));
  EXPECT_FALSE(std::filesystem::exists(db_.dir / "local-ca.crt"));

  auto manager = MustNew();
  Result<std::shared_ptr<tlsca::CA>> first = manager->CA();
  ASSERT_TRUE(first) << first.error().Message();
  // Compares pointers, not contents: the second call must return the very same object.
  EXPECT_EQ(manager->CA().value(), *first);
  EXPECT_TRUE(std::filesystem::exists(db_.dir / "local-ca.crt"));
}

TEST_F(ManagerTest, ExistingCAWritesNothingAndFindsTheAuthorityOnceItsFilesExist) {
  auto manager = MustNew();
  Result<std::shared_ptr<tlsca::CA>> none = manager->ExistingCA();
  ASSERT_TRUE(none) << none.error().Message();
  // No authority yet is a success holding null, so callers have to check the pointer as well as
  // the result.
  EXPECT_EQ(*none, nullptr);
  EXPECT_FALSE(std::filesystem::exists(db_.dir / "local-ca.crt"));
  EXPECT_FALSE(std::filesystem::exists(db_.dir / "local-ca.key.sealed"));

  // Made by another manager of the same folder, as a restart would find it.
  std::string fingerprint = MustNew()->CA().value()->Fingerprint();
  // The manager that answered null before must look at the files again, so that earlier answer may
  // not be remembered.
  Result<std::shared_ptr<tlsca::CA>> found = manager->ExistingCA();
  ASSERT_TRUE(found && *found) << (found ? "null" : found.error().Message());
  EXPECT_EQ((*found)->Fingerprint(), fingerprint);
}

TEST_F(ManagerTest, StopWaitsForRequestsUpToTheDeadlineThenCutsThemOff) {
  // Counts requests that have reached the handler. The stop waits for both, since a request not
  // yet accepted would test nothing about shutdown.
  std::atomic<int> entered = 0;
  auto handler = [&](http::Request& req, http::ResponseWriter& w) {
    ++entered;
    if (req.Path() == "/short") {
      std::this_thread::sleep_for(500ms);
      (void)w.Write("finished");
      return;
    }
    // A download that never ends by itself.
    while (!req.StopToken().stop_requested() && w.Write(std::string(1024, 'x')) && w.Flush()) {
      std::this_thread::sleep_for(100ms);
    }
  };
  auto manager = MustNew();
  // Shortened, with room for the short request under any load.
  manager->ShutdownLimit = 3s;
  Running running(*manager, handler);
  const std::string base = "http://" + ListeningAt(1);
  auto short_request = std::async(std::launch::async, [&] { return Fetch(base + "/short"); });
  // The client's own limit of 30 s lies well above the 20 s checked below, so a stop held up by
  // this request shows as a failure.
  auto endless = std::async(std::launch::async, [&] { return Fetch(base + "/endless", {.timeout = 30s}); });
  while (entered < 2) std::this_thread::sleep_for(10ms);

  EXPECT_TRUE(running.Stop());
  // Not cut, the endless one would hold the stop for curl's 30 s.
  EXPECT_GE(running.StopTook(), 3s);
  EXPECT_LT(running.StopTook(), 20s);
  // Needs about half a second of the three allowed, so it ends normally during the stop.
  EXPECT_EQ(short_request.get().body, "finished");
  testing::Reply cut = endless.get();
  // Part of the body arrived before the cut, so curl reports an error although the body is not
  // empty.
  EXPECT_NE(cut.code, CURLE_OK);
  EXPECT_FALSE(cut.body.empty());
}

TEST_F(ManagerTest, SlowRequestHeadersAreCutOffAtTheHeaderLimit) {
  auto manager = MustNew();
  // Set before Running starts, as the limit has to be in place when the listener accepts.
  manager->HeaderLimit = 1s;
  Running running(*manager, Echo);
  const std::string address = ListeningAt(1);
  const uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{
      .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  // The limit runs from the server's accept, which may come before a
  // clock started after the connect returned.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The blank line that ends the headers is missing, so the server keeps waiting for the rest.
  const std::string partial = "GET /x HTTP/1.1\r\nHost: a\r\n";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
  // Bounds each recv, so the test still ends if the server never closes the connection.
  timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[512];
  // Drops whatever arrives and leaves the loop on a close (0) or on an error or timeout (-1); the
  // elapsed time tells them apart.
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  const auto took = std::chrono::steady_clock::now() - began;
  ::close(fd);
  // Not cut, the connection would stay until the receive limit of 20 s.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 15s);
}

}  // namespace
}  // namespace tallowmere::netmgr
