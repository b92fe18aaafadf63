// The client side of one SMTP conversation: each command is one call, and a
// refusal comes back as the server's reply text ("535 5.7.8 ...").
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "mail/connection.h"

namespace tallowmere::mail {

// The message as DATA carries it: every line ended by CR LF, a line that
// begins with "." given another ".", then the closing "." line.
std::string EncodeData(std::string_view message);

class Session {
 public:
  explicit Session(Connection connection) : conn_(std::move(connection)) {}

  // Reads the server's 220 greeting.
  Status Greeting();
  // EHLO, or HELO when the server does not know EHLO; learns the extensions.
  Status Hello();
  // Whether the last hello offered an extension ("STARTTLS", "AUTH").
  bool Offers(std::string_view extension) const;
  // STARTTLS, the handshake, then a fresh EHLO over the encrypted channel.
  Status StartTls(const TlsOptions& options);
  Status AuthPlain(std::string_view username, std::string_view password);
  Status Mail(std::string_view address);
  Status Rcpt(std::string_view address);
  Status Data();
  // Sends the encoded message; the server's verdict comes from EndData.
  Status WriteMessage(std::string_view message);
  Status EndData();
  Status Quit();

  Connection& connection() { return conn_; }
  bool Encrypted() const { return conn_.Encrypted(); }

 private:
  struct Reply {
    int code = 0;
    std::vector<std::string> lines;  // the texts after the codes
    // "535 5.7.8 Authentication credentials invalid"
    std::string Text() const;
  };

  Result<Reply> ReadReply();
  // A reply whose code is not one of `accepted` becomes an error of its text.
  Result<Reply> Expect(std::initializer_list<int> accepted);
  // Sends one command line; a line break inside it is refused.
  Status Send(std::string_view command);
  Result<Reply> Command(std::string_view command, std::initializer_list<int> accepted);
  Status Ehlo();

  Connection conn_;
  std::set<std::string, std::less<>> extensions_;  // upper-case keywords
};

}  // namespace tallowmere::mail
