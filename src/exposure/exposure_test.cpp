/*
 * Drives the check with real parts where loopback can supply them (the system resolver, listening
 * sockets, an echo service in Python) and with hooks for IPv6, stops and a resolver that blocks.
 * The echo service is started once for the `ExposureTest` fixture, whose tests are skipped without
 * python3; the `ExposureCheckTest` tests do without it. A `body` query sets what the service
 * replies, so a test can choose a match, a mismatch or junk. Besides verdicts and reasons, the
 * tests check which steps did not run.
 */
#include "exposure/exposure.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "kernel/duration.h"
#include "testutil/http_client.h"
#include "testutil/loopback_server.h"

namespace tallowmere::exposure {
namespace {

// A listening socket on a free loopback port, accepting into its backlog.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at zero, so the kernel picks a free one, which getsockname then reads back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length), 0);
    // Nothing calls accept. The kernel completes connections by itself up to the backlog, and 16
    // is well above the few probes a test makes.
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The port must stay unused until it is probed; nothing reserves it.
int ClosedPort() { return testutil::FreePort(); }

std::string Source(const std::string& name) {
  // The variable must be set: getenv gives null otherwise, and a std::string cannot be built from
  // that.
  return std::string(std::getenv("TALLOWMERE_SOURCE_DIR")) + "/src/exposure/testdata/" + name;
}

// One echo service for the suite.
class ExposureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    echo_ = new testutil::LoopbackServer;
    // Without python3 `started_` stays false, and `SetUp` skips the test before it looks at the
    // flag.
    if (!testutil::FindProgram("python3").empty()) started_ = echo_->Start({"python3", Source("echo.py")});
  }
  static void TearDownTestSuite() { delete echo_; }
  void SetUp() override {
    // Has to come before the assertion, or a machine without python3 would report failures instead
    // of skips.
    SKIP_WITHOUT("python3");
    ASSERT_TRUE(started_) << echo_->Log();
  }
  static std::string Echo(std::string_view query = "") { return echo_->URL() + "/ip" + std::string(query); }

  static inline testutil::LoopbackServer* echo_ = nullptr;
  static inline bool started_ = false;
};

TEST(ExposureCheckTest, ABlankDomainIsAnErrorAndNothingRuns) {
  bool looked_up = false;
  Checker checker{.resolver = [&](std::stop_token, const std::string&) -> Result<std::vector<std::string>> {
    looked_up = true;
    return std::vector<std::string>{"127.0.0.1"};
  }};
  // All three become empty by different ways: nothing to begin with, trimming, and removal of the
  // final dot.
  for (const char* blank : {"", "  \n\t", "."}) {
    Report report = checker.Check({}, blank);
    EXPECT_EQ(report.verdict, "error") << blank;
    EXPECT_EQ(report.reasons, std::vector<std::string>{"No domain given."});
    boost::json::object json = ToJSON(report).as_object();
    EXPECT_TRUE(json["resolved"].is_null());
    EXPECT_TRUE(json["probes"].as_array().empty());
    EXPECT_EQ(json["duration"], "");
    EXPECT_EQ(json["domain"], blank);
  }
  EXPECT_FALSE(looked_up);
}

TEST_F(ExposureTest, TheRealResolverAndListenersDecideOk) {
  Listener https, stray;
  // One expected port is open and one closed, which is still "ok". The probes come back in the
  // order dialled, expected ports before stray ones, so the indexes below are fixed.
  Checker checker{.echo_url = Echo(), .expected_ports = {https.Port(), ClosedPort()}, .stray_ports = {ClosedPort()}};
  // The untidy spelling must resolve as "localhost" and yet appear unchanged in `report.domain`.
  Report report = checker.Check({}, " LocalHost.\n");
  EXPECT_EQ(report.domain, " LocalHost.\n");
  EXPECT_EQ(report.verdict, "ok") << boost::json::serialize(ToJSON(report));
  EXPECT_EQ(report.resolved, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(report.public_ip, "127.0.0.1");
  EXPECT_EQ(report.public_ip_source, Echo());
  EXPECT_TRUE(report.dns_matches);
  ASSERT_EQ(report.probes.size(), 3u);
  EXPECT_TRUE(report.probes[0].open);
  EXPECT_EQ(report.probes[0].detail, "answers");
  EXPECT_FALSE(report.probes[1].open);
  EXPECT_EQ(report.probes[1].detail, "no answer");
  EXPECT_TRUE(report.reasons.empty());
  EXPECT_TRUE(ParseDuration(report.duration)) << report.duration;

  // The expected listener is still open, so this shows that a stray port outweighs it.
  checker.stray_ports = {ClosedPort(), stray.Port()};
  report = checker.Check({}, "localhost");
  EXPECT_EQ(report.verdict, "ports");
  EXPECT_EQ(report.reasons, std::vector<std::string>{fmt::format(
                                "Port(s) {} answer from the internet. Only 443 (and 80 for certificates) may be reachable.",
                                stray.Port())});

  // With nothing open on either list the check cannot tell a closed router from one that does not
  // loop traffic back.
  checker.expected_ports = {ClosedPort()};
  checker.stray_ports = {ClosedPort()};
  report = checker.Check({}, "localhost");
  EXPECT_EQ(report.verdict, "unverifiable");
  EXPECT_NE(report.advice.at(0).find("mobile data: https://localhost/. The"), std::string::npos);
}

TEST_F(ExposureTest, EchoAnswersThatAreNoAddressAddAReasonAndTheCheckGoesOn) {
  Listener https;
  // The bodies are an HTML page, nothing at all, 300 digits (more than the 256 bytes the check
  // asks for) and an address with text after it. The last shows that the whole trimmed body has to
  // parse.
  for (std::string query : std::vector<std::string>{"?body=%3Chtml%3Eerror%3C/html%3E", "?body=", "?body=" + std::string(300, '1'),
                            "?body=127.0.0.1junk"}) {
    Checker checker{.echo_url = Echo(query), .expected_ports = {https.Port()}, .stray_ports = {ClosedPort()}};
    Report report = checker.Check({}, "localhost");
    EXPECT_EQ(report.verdict, "ok") << query;
    EXPECT_EQ(report.reasons,
              std::vector<std::string>{"Could not learn this network's public address: unexpected answer from " +
                                       Echo(query)});
    EXPECT_TRUE(report.public_ip.empty());
    EXPECT_FALSE(ToJSON(report).as_object().contains("public_ip"));
  }
  // Nothing listens at this URL, so the request itself fails. Its message comes from the HTTP
  // client, hence only the prefix is compared.
  Checker down{.echo_url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/",
               .expected_ports = {https.Port()},
               .stray_ports = {ClosedPort()}};
  Report report = down.Check({}, "localhost");
  ASSERT_EQ(report.reasons.size(), 1u);
  EXPECT_TRUE(report.reasons[0].starts_with("Could not learn this network's public address: ")) << report.reasons[0];

  // The body is used in spite of the 500 status, once the blank and the newline around it are
  // trimmed. It differs from the resolved address, so the check ends before the probes and the
  // default stray ports are not dialled.
  Checker error_status{.echo_url = Echo("?status=500&body=%20203.0.113.9%0A"), .expected_ports = {https.Port()}};
  report = error_status.Check({}, "localhost");
  EXPECT_EQ(report.public_ip, "203.0.113.9");
  EXPECT_EQ(report.verdict, "dns");
  EXPECT_EQ(report.reasons,
            std::vector<std::string>{"localhost points at 127.0.0.1, but this network's public address is 203.0.113.9."});
  EXPECT_TRUE(report.probes.empty());
}

TEST_F(ExposureTest, NamesThatDoNotResolveStopBeforeTheEchoService) {
  // The "invalid" domain is reserved and never resolves, and a label of 300 characters is far over
  // the DNS limit of 63.
  for (std::string name : std::vector<std::string>{"nothing.invalid", std::string(300, 'a') + ".example"}) {
    Checker checker{.echo_url = Echo()};
    Report report = checker.Check({}, name);
    EXPECT_EQ(report.verdict, "dns");
    // A single reason shows that the echo step was not reached, as a failure there would have
    // added another.
    EXPECT_EQ(report.reasons.size(), 1u);
    EXPECT_TRUE(report.reasons[0].ends_with(" does not resolve to any address yet.")) << report.reasons[0];
    EXPECT_TRUE(report.public_ip.empty());
    EXPECT_FALSE(report.resolved);
    EXPECT_TRUE(report.probes.empty());
  }
}

// IPv6 goes through the hooks: "localhost" is 127.0.0.1 only here.
TEST_F(ExposureTest, IPv6IsComparedAsAnAddressAndProbedInBrackets) {
  std::vector<std::string> dialled;
  std::mutex mu;
  std::string looked_up;
  Checker checker{
      .echo_url = Echo("?body=0:0:0:0:0:0:0:1"),
      .resolver = [&](std::stop_token, const std::string& name) -> Result<std::vector<std::string>> {
        // Written on the lookup's own thread. The check takes the answer under a lock before it
        // returns, so the read below comes safely after this write.
        looked_up = name;
        return std::vector<std::string>{"::1", "127.0.0.1"};
      },
      .dial = [&](std::stop_token, SteadyTime, const std::string& address) -> Status {
        std::lock_guard lock(mu);
        dialled.push_back(address);
        // Only port 443 answers. The empty `expected_ports` stands for 443 and 80, so "ok" here
        // also covers a refused port 80.
        return address == "[::1]:443" ? Status{} : Fail(Error::Msg("refused"));
      },
      .expected_ports = {},
      .stray_ports = {22}};
  Report report = checker.Check({}, "Cloud.Example.ORG.");
  EXPECT_EQ(looked_up, "cloud.example.org");
  EXPECT_TRUE(report.dns_matches);
  // The address is reported in the echo service's spelling, although it was matched by value
  // against "::1".
  EXPECT_EQ(report.public_ip, "0:0:0:0:0:0:0:1");
  EXPECT_EQ(report.verdict, "ok");
  EXPECT_EQ(dialled, (std::vector<std::string>{"[::1]:443", "[::1]:80", "[::1]:22"}));

  // A match on the second address still probes only the first.
  checker.echo_url = Echo("?body=127.0.0.1");
  dialled.clear();
  report = checker.Check({}, "cloud.example.org");
  EXPECT_TRUE(report.dns_matches);
  EXPECT_EQ(dialled.front(), "[::1]:443");
}

// The steps after a stop fail at once: the probes left are not dialled.
TEST(ExposureCheckTest, AStopEndsTheStepsStillToCome) {
  std::stop_source stop;
  int dialled = 0;
  const Checker checker{
      .resolver = [](std::stop_token, const std::string&) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{"127.0.0.1"};
      },
      .dial = [&](std::stop_token, SteadyTime, const std::string&) -> Status {
        ++dialled;
        // The stop arrives during the first probe. That dial finishes, and the other seven ports
        // are recorded without one.
        stop.request_stop();
        return Fail(Error::Msg("refused"));
      },
  };
  Report report = checker.Check(stop.get_token(), "cloud.example.org");
  EXPECT_EQ(dialled, 1);
  EXPECT_EQ(report.verdict, "unverifiable");
  // Two expected and six stray ports by default: probes that were not dialled are still listed.
  ASSERT_EQ(report.probes.size(), 8u);
  for (const Probe& probe : report.probes) EXPECT_EQ(probe.detail, "no answer") << probe.port;

  // Stopped before it begins, the check asks nothing at all.
  Report stopped = checker.Check(stop.get_token(), "cloud.example.org");
  // The lookup refuses before it starts a thread, which reads as an unresolved name. `dialled`
  // still holds the 1 from the first check.
  EXPECT_EQ(stopped.verdict, "dns");
  EXPECT_FALSE(stopped.resolved);
  EXPECT_EQ(dialled, 1);
}

// A lookup stuck on a name server that does not answer, as the system's
// resolver blocks: it answers only once let, or after ten seconds, so that
// a check that waits for it shows as late rather than hung.
class StuckResolver {
 public:
  // Lets the resolver go and waits until it has answered, so that no lookup is still blocked when
  // the test ends. The wait has no time limit: the hook must have been called, or be about to be,
  // by the time this runs.
  ~StuckResolver() {
    std::unique_lock lock(state_->mu);
    state_->let = true;
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return state_->answered; });
  }
  Resolver Hook() const {
    // Captures the shared state, not `this`: the detached thread still has to release the mutex
    // after it sets `answered`, when the destructor may already have returned.
    return [state = state_](std::stop_token, const std::string&) -> Result<std::vector<std::string>> {
      std::unique_lock lock(state->mu);
      state->asked = true;
      state->changed.notify_all();
      state->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state->let; });
      state->answered = true;
      state->changed.notify_all();
      return std::vector<std::string>{"192.0.2.80"};
    };
  }
  void WaitUntilAsked() const {
    std::unique_lock lock(state_->mu);
    state_->changed.wait(lock, [&] { return state_->asked; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    // Set in this order and never cleared, all under `mu`. One condition variable serves the three
    // waits, so each wait tests its own flag.
    bool asked = false, let = false, answered = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(ExposureCheckTest, ALookupThatDoesNotAnswerEndsAtTheBudgetOrTheCallersStop) {
  // Keeps the test off the network if the check should go on to the probes, which `unresolved`
  // then reports.
  const auto refused = [](std::stop_token, SteadyTime, const std::string&) -> Status { return Fail(Error::Msg("no")); };
  const auto unresolved = [](const Report& report, const std::string& what) {
    EXPECT_EQ(report.verdict, "dns") << what;
    EXPECT_FALSE(report.resolved) << what;
    EXPECT_EQ(report.reasons, std::vector<std::string>{"cloud.example.org does not resolve to any address yet."})
        << what;
    EXPECT_TRUE(report.probes.empty()) << what;
  };
  {
    StuckResolver stuck;
    // 100 ms is far below the resolver's ten seconds. A check that waited for the answer would
    // come back with an address, and `unresolved` would fail.
    const Checker checker{.resolver = stuck.Hook(), .dial = refused, .budget = std::chrono::milliseconds(100)};
    unresolved(checker.Check({}, "cloud.example.org"), "the budget");
  }
  {
    StuckResolver stuck;
    // The default budget of 25 s is longer than the resolver's ten seconds, so only the stop can
    // end this wait before an answer comes.
    const Checker checker{.resolver = stuck.Hook(), .dial = refused};
    std::stop_source leaving;
    // The check blocks this thread, so the stop has to come from another. It waits until the
    // resolver is asked, which makes the stop interrupt the wait itself and not the test made
    // before the lookup starts.
    std::thread client([&] {
      stuck.WaitUntilAsked();
      leaving.request_stop();
    });
    unresolved(checker.Check(leaving.get_token(), "cloud.example.org"), "the caller's stop");
    // The thread uses `stuck` and `leaving` by reference, so it must end before they are
    // destroyed.
    client.join();
  }
}

}  // namespace
}  // namespace tallowmere::exposure
