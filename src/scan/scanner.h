// The malware scanner client: one short conversation with a clamd daemon
// per call (PING, VERSION, INSTREAM), over a Unix socket or TCP.
//
//   scan::Scanner scanner{.addr = config.security.clamav, .timeout = 5min};
//   if (scanner.Configured()) {
//     auto verdict = scanner.Scan(stop, content);
//     if (!verdict && verdict.error().Is(scan::ErrStreamTooLarge)) ...;  // the daemon's own limit
//     if (verdict && !verdict->clean) quarantine(verdict->signature);
//   }
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kernel/error.h"
#include "kernel/io.h"
#include "settings/settings.h"

namespace tallowmere::scan {

inline const ErrorKind ErrNoScanner{"scan: no scanner configured"};
// The messages of the kinds below carry the address or the reply.
inline const ErrorKind ErrUnreachable{"scan: cannot reach the scanner"};
inline const ErrorKind ErrNoReply{"scan: no reply"};
inline const ErrorKind ErrScannerError{"scan: scanner error"};
inline const ErrorKind ErrUnexpectedReply{"scan: unexpected reply"};
// The daemon refused the stream for its own size limit: the content was not
// judged, and is neither clean nor broken.
inline const ErrorKind ErrStreamTooLarge{"scan: stream over the scanner's size limit"};
inline const ErrorKind ErrCancelled{"scan: cancelled"};

// The settings key of the latest scan job run.
inline constexpr std::string_view kLastRunKey = "scan.last_run";

inline constexpr std::chrono::seconds kDialTimeout{10};
inline constexpr std::chrono::minutes kDefaultTimeout{5};

// Where the daemon listens: "unix:/path" and "/path" name a Unix socket,
// "tcp:host:port" and "host:port" a TCP port.
struct Endpoint {
  enum class Network { kUnix, kTcp };
  Network network = Network::kTcp;
  std::string address{};  // the socket path, or "host:port"
};
Endpoint ParseAddress(std::string_view addr);

// Gives a connected stream socket, which the scanner then owns and closes.
using DialFunc = std::function<Result<int>(const Endpoint& endpoint, std::stop_token stop)>;

struct Verdict {
  bool clean = false;
  std::string signature{};  // when infected
  std::string raw{};        // the daemon's whole reply
};

// The verdict in a reply to INSTREAM (NUL and surrounding blanks removed).
Result<Verdict> ParseVerdict(std::string_view reply);

struct Scanner {
  std::string addr{};                  // empty: no scanner
  std::chrono::nanoseconds timeout{};  // the whole exchange; 0 or less: 5 minutes
  DialFunc dial{};                     // empty: connect directly, giving up after 10 seconds
  // When set, the end of every call, the connection attempt included.
  std::chrono::steady_clock::time_point deadline{};

  bool Configured() const;

  // `stop` bounds only the connection attempt; once connected, the time
  // limit covers the exchange.
  Status Ping(std::stop_token stop) const;
  Result<std::string> Version(std::stop_token stop) const;
  // Streams the content in 32 KiB pieces; `stop` also ends the scan between
  // pieces with ErrCancelled.
  Result<Verdict> Scan(std::stop_token stop, Reader& content) const;
};

// The time of the latest scan job run, or empty when missing or unreadable.
std::string LastRun(settings::Querier& q);

}  // namespace tallowmere::scan
