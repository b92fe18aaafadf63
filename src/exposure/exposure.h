// The exposure check before a public domain takes certificates directly:
// does the name point at this network's public address, and does the
// router forward 443 and 80 and nothing else? It changes nothing; every
// problem ends up in the report.
//
//   exposure::Checker checker{.echo_url = cfg.network.ip_echo_url};
//   exposure::Report report = checker.Check(stop, "cloud.example.org");
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "kernel/socket.h"
#include "outbound/outbound.h"

namespace tallowmere::exposure {

// The name's addresses as text, in the resolver's order. It may block; the
// check stops waiting for it at its budget or its caller's stop.
using Resolver = std::function<Result<std::vector<std::string>>(std::stop_token stop, const std::string& name)>;
// Opens a TCP connection to "host:port" ("[v6]:port") by the deadline and
// closes it at once.
using Dialer = std::function<Status(std::stop_token stop, SteadyTime deadline, const std::string& address)>;

struct Probe {
  int port = 0;
  bool open = false;
  std::string detail;  // "answers" or "no answer"
};

struct Report {
  std::string domain;                                // as the caller passed it
  std::optional<std::vector<std::string>> resolved;  // none: null
  std::string public_ip, public_ip_source;
  bool dns_matches = false;
  std::vector<Probe> probes;
  std::string verdict;  // "ok", "dns", "ports", "unverifiable" or "error"
  std::vector<std::string> reasons, advice;
  std::string duration;  // Go's form; empty for "error"
};

boost::json::value ToJSON(const Report& report);

// Filled once at start-up and only read afterwards; every hook left empty
// takes the real component.
struct Checker {
  std::string echo_url{};                    // empty: no public-address step
  std::optional<outbound::Client> client{};  // none: 8 s per request
  Resolver resolver{};                       // none: the system resolver
  Dialer dial{};                             // none: TCP, 3 s to connect
  std::vector<int> expected_ports{};         // none: 443, 80
  std::vector<int> stray_ports{};            // none: 22, 8080, 8443, 3389, 5900, 445
  std::chrono::milliseconds budget{25'000};  // the whole check

  Report Check(std::stop_token stop, std::string_view domain) const;

 private:
  Result<std::vector<std::string>> Lookup(std::stop_token stop, SteadyTime deadline, const std::string& name) const;
  Result<std::string> PublicIP(std::stop_token stop, SteadyTime deadline) const;
  Probe ProbePort(std::stop_token stop, SteadyTime deadline, const std::string& host, int port) const;
};

}  // namespace tallowmere::exposure
