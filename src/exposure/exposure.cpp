/*
 * Runs the exposure check in a fixed order: look the name up, ask the echo service for the public
 * address if one is set, compare the two, then dial the ports at the first resolved address. A
 * failed lookup or a mismatch ends the check with "dns"; otherwise the ports decide the verdict.
 * One deadline, set at the start, is passed through the steps, which may stop sooner by limits of
 * their own. A failing step shows up as a verdict, a reason or a closed probe, and `ToJSON`
 * renders the resulting report.
 */
#include "exposure/exposure.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <boost/json.hpp>

#include "kernel/netaddr.h"
#include "kernel/text.h"

namespace tallowmere::exposure {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Upper limits, which the check's deadline can shorten further. A dial hook is handed the probe
// limit as its deadline, while the built-in dialler also applies the connect limit, so by default
// a silent port costs 3 s, not 4.
constexpr auto kEchoLimit = 8s;
constexpr auto kProbeLimit = 4s;
constexpr auto kConnectLimit = 3s;
constexpr size_t kEchoBytes = 256;
constexpr std::string_view kBlanks = " \t\r\n";

Result<std::vector<std::string>> SystemLookup(std::stop_token, const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list); rc != 0) {
    return Fail(Error::Msg(fmt::format("lookup {}: {}", name, ::gai_strerror(rc))));
  }
  std::vector<std::string> out;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    // Duplicates are dropped but the first position is kept, so the front of the list remains the
    // resolver's first choice.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return out;
}

Status TcpDial(std::stop_token stop, SteadyTime deadline, const std::string& address) {
  HostPort hp = TRY(SplitHostPort(address));
  int fd = TRY(DialTcp(hp.host, hp.port, std::min(deadline, Clock::now() + kConnectLimit), stop));
  ::close(fd);
  return {};
}

// One address written two ways (IPv6 abbreviations) is still one address.
bool SameAddress(std::string_view a, std::string_view b) {
  std::optional<IPAddress> x = ParseIP(a), y = ParseIP(b);
  if (!x || !y) return a == b;
  return x->is_v4 == y->is_v4 && x->bytes == y->bytes;
}

// Trimming comes first, or a final newline would hide the dot: " LocalHost.\n" becomes
// "localhost". Only one dot is removed, and "." alone becomes empty, which the check treats as no
// domain.
std::string Normalise(std::string_view domain) {
  std::string name = AsciiLower(Trim(domain, kBlanks));
  if (name.ends_with('.')) name.pop_back();
  return name;
}

}  // namespace

Report Checker::Check(std::stop_token stop, std::string_view domain) const {
  const auto started = Clock::now();
  Report report;
  report.domain = std::string(domain);
  const std::string name = Normalise(domain);
  if (name.empty()) {
    report.verdict = "error";
    report.reasons = {"No domain given."};
    return report;
  }
  const SteadyTime deadline = started + budget;
  // Each return below must call this first, or the report goes out without a duration.
  const auto finish = [&] { report.duration = FormatDuration(Clock::now() - started); };

  Result<std::vector<std::string>> addresses = Lookup(stop, deadline, name);
  // An error and an empty list are reported alike. `resolved` stays unset in both cases and
  // becomes null in the JSON.
  if (!addresses || addresses->empty()) {
    report.verdict = "dns";
    report.reasons = {fmt::format("{} does not resolve to any address yet.", name)};
    report.advice = {
        "Create an A record (and AAAA for IPv6) at your domain provider pointing at your home's public address, or "
        "use a dynamic DNS name. Changes can take up to an hour to spread."};
    finish();
    return report;
  }
  report.resolved = *addresses;

  if (!echo_url.empty()) {
    if (Result<std::string> ip = PublicIP(stop, deadline)) {
      report.public_ip = *ip;
      report.public_ip_source = echo_url;
    } else {
      // Not final: the comparison is skipped, `dns_matches` stays false and the ports still decide
      // the verdict.
      report.reasons.push_back("Could not learn this network's public address: " + ip.error().Message());
    }
  }
  if (!report.public_ip.empty()) {
    // One matching address is enough, even if the name has others that point elsewhere.
    report.dns_matches = std::any_of(addresses->begin(), addresses->end(),
                                     [&](const std::string& a) { return SameAddress(a, report.public_ip); });
    if (!report.dns_matches) {
      report.verdict = "dns";
      report.reasons.push_back(fmt::format("{} points at {}, but this network's public address is {}.", name,
                                           fmt::join(*addresses, ", "), report.public_ip));
      report.advice = {"Update the DNS record to the public address shown, or set up dynamic DNS so it follows your "
                       "connection."};
      finish();
      return report;
    }
  }

  const std::string& host = addresses->front();
  int expected_open = 0;
  std::vector<std::string> stray_open;
  // Ports are dialled one after another. The eight default ports, all silent, take 8 x 3 s = 24 s,
  // which only just fits the default budget of 25 s; once the deadline passes, the ports left are
  // recorded as closed without a dial.
  for (int port : expected_ports.empty() ? std::vector<int>{443, 80} : expected_ports) {
    report.probes.push_back(ProbePort(stop, deadline, host, port));
    expected_open += report.probes.back().open;
  }
  for (int port : stray_ports.empty() ? std::vector<int>{22, 8080, 8443, 3389, 5900, 445} : stray_ports) {
    report.probes.push_back(ProbePort(stop, deadline, host, port));
    if (report.probes.back().open) stray_open.push_back(std::to_string(port));
  }

  // Stray ports are judged first, so an open 8080 gives "ports" even when 443 answers. After that,
  // a single open expected port is enough for "ok".
  if (!stray_open.empty()) {
    report.verdict = "ports";
    report.reasons.push_back(fmt::format(
        "Port(s) {} answer from the internet. Only 443 (and 80 for certificates) may be reachable.",
        fmt::join(stray_open, ", ")));
    report.advice = {"Remove the extra port forwards in your router and turn UPnP off; the only forwards should be "
                     "443 and 80 to this server."};
  } else if (expected_open > 0) {
    report.verdict = "ok";
    report.advice = {"DNS and the port forwards look right. Enable HTTPS; the certificate is requested on the first "
                     "visit."};
  } else {
    report.verdict = "unverifiable";
    report.reasons.push_back(
        "Ports 443 and 80 could not be reached from inside your network. Many routers do not loop traffic back to "
        "themselves, so this may be fine.");
    report.advice = {fmt::format("Forward ports 443 and 80 on your router to this server, then try from a phone on "
                                 "mobile data: https://{}/. The certificate authority will connect on port 80 when "
                                 "HTTPS is enabled.",
                                 name)};
  }
  finish();
  return report;
}

// The system resolver blocks for as long as it likes: it runs on a thread of
// its own, which is left to finish alone once the check stops waiting.
Result<std::vector<std::string>> Checker::Lookup(std::stop_token stop, SteadyTime deadline,
                                                 const std::string& name) const {
  // Shared by the waiting check and the detached thread, and kept alive by whichever ends last.
  // `mu` guards `addresses`.
  struct Answer {
    std::mutex mu;
    std::condition_variable_any done;
    std::optional<Result<std::vector<std::string>>> addresses;
    std::stop_source abandoned;
  };
  if (stop.stop_requested()) return Fail(Error::Msg(fmt::format("lookup {}: cancelled", name)));
  auto answer = std::make_shared<Answer>();
  // The thread may outlive both this call and the checker, so it holds copies and no references to
  // either. Whatever a resolver hook captures must last as long.
  std::thread([answer, lookup = resolver ? resolver : Resolver(SystemLookup), name] {
    // Runs without the lock: the waiter has to take `mu` again before it can return, so a lock
    // held here would defeat the deadline.
    Result<std::vector<std::string>> found = lookup(answer->abandoned.get_token(), name);
    std::lock_guard lock(answer->mu);
    answer->addresses = std::move(found);
    answer->done.notify_all();
  }).detach();
  std::unique_lock lock(answer->mu);
  // The result is that of the predicate, so an answer that arrives just as the time runs out still
  // counts.
  if (answer->done.wait_until(lock, stop, deadline, [&] { return answer->addresses.has_value(); })) {
    return std::move(*answer->addresses);
  }
  // Only a hint to the resolver. `SystemLookup` ignores its token and blocks until getaddrinfo
  // returns.
  answer->abandoned.request_stop();
  const std::string_view why = stop.stop_requested() ? "cancelled" : "no answer in time";
  return Fail(Error::Msg(fmt::format("lookup {}: {}", name, why)));
}

Result<std::string> Checker::PublicIP(std::stop_token stop, SteadyTime deadline) const {
  outbound::Client echo = client.value_or(outbound::Client{.timeout = kEchoLimit});
  // The cast rounds down, so less than a millisecond left counts as out of time.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= 0ms) return Fail(Error::Msg("the check ran out of time"));
  echo.timeout = std::min(echo.timeout, left);
  outbound::Answer answer =
      TRY(echo.Fetch({.url = echo_url, .follow = outbound::HttpsOrLoopback}, kEchoBytes, std::move(stop)));
  const std::string_view text = Trim(answer.body, kBlanks);
  if (!ParseIP(text)) return Fail(Error::Msg("unexpected answer from " + echo_url));
  // `text` points into the answer's body, so it is copied before the answer goes away.
  return std::string(text);
}

Probe Checker::ProbePort(std::stop_token stop, SteadyTime deadline, const std::string& host, int port) const {
  const std::string address =
      host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  const SteadyTime until = std::min(deadline, Clock::now() + kProbeLimit);
  // The conditions run left to right, so nothing is dialled after a stop or past the limit.
  // Refusals and timeouts both end as "no answer".
  const bool open = !stop.stop_requested() && Clock::now() < until &&
                    (dial ? dial(stop, until, address) : TcpDial(stop, until, address)).has_value();
  return {.port = port, .open = open, .detail = open ? "answers" : "no answer"};
}

boost::json::value ToJSON(const Report& r) {
  namespace json = boost::json;
  json::object o{{"domain", r.domain}};
  o["resolved"] = r.resolved ? json::value_from(*r.resolved) : json::value(nullptr);
  if (!r.public_ip.empty()) o["public_ip"] = r.public_ip;
  if (!r.public_ip_source.empty()) o["public_ip_source"] = r.public_ip_source;
  o["dns_matches"] = r.dns_matches;
  json::array probes;
  // Boost.JSON makes an object from a list whose elements are all pairs starting with a string.
  for (const Probe& p : r.probes) probes.push_back({{"port", p.port}, {"open", p.open}, {"detail", p.detail}});
  o["probes"] = std::move(probes);
  o["verdict"] = r.verdict;
  o["reasons"] = json::value_from(r.reasons);
  o["advice"] = json::value_from(r.advice);
  o["duration"] = r.duration;
  return o;
}

}  // namespace tallowmere::exposure
