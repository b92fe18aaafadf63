// The plain-text e-mail the server sends: a few header lines and a body.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::mail {

// The text with every carriage return and line feed replaced by a space, so
// that it cannot end its header line and start another.
std::string SanitizeHeader(std::string_view text);

// RFC 5322 date in local time: "Tue, 05 Mar 2024 14:07:09 +0100".
std::string FormatDate(std::chrono::system_clock::time_point when);

struct Message {
  std::string from;             // the sender as stored, display name included
  std::vector<std::string> to;  // the recipients as given
  std::string subject;
  std::string body;
};

// The header lines, each ended by CR LF, an empty line, then the body. The
// body's line ends are left to the transport, which sends them as CR LF.
std::string Compose(const Message& message, std::chrono::system_clock::time_point now);

}  // namespace tallowmere::mail
