/*
 * Exercises Deliver against the fixture's SMTP server and, for time limits and dead ports, against
 * a bare listening socket. The account names a host and port as a user would, while OptionsFor
 * supplies the dialer that leads to the port under test, so the rules for port 465, certificate
 * names and loopback hosts can be tried without those real endpoints. Most checks compare the
 * whole error text, because that text tells the caller which step failed, and then look at what
 * the server received.
 */
#include "mail/deliver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mail/smtp_server_fixture.h"

namespace tallowmere::mail {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class DeliverTest : public SmtpServerTest {
 protected:
  // The port here selects Deliver's TLS mode; the port given to OptionsFor selects the server that
  // answers. The two must agree on the mode, so 587 goes with the STARTTLS or plain port and 465
  // with the implicit TLS one.
  static Server Account(std::string host = "localhost", uint16_t port = 587) {
    return Server{std::move(host), port, kUser, kPassword, false};
  }
  static Envelope To(std::vector<std::string> to, std::string from = "noreply@example.org") {
    return Envelope{std::move(from), std::move(to)};
  }
  static constexpr std::string_view kMessage = "Subject: hi\r\n\r\nhello\r\n";
};

TEST_F(DeliverTest, CarriesTheMessageIntactOverStartTls) {
  // Lines that SMTP would otherwise take as the end of the data or strip.
  const std::string body = "first\n.\n..two dots\n.leading dot\r\nmixed ends\rlast without end";
  // The header part uses bare line feeds too, so the expected text below also shows them turned
  // into CRLF.
  ASSERT_TRUE(Deliver(Account(), To({"a@example.org", "b@example.org"}), "Subject: t\n\n" + body,
                      OptionsFor(StartTlsPort())));
  auto received = Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0],
            "X-Test-Mail-From: noreply@example.org\r\n"
            "X-Test-Rcpt-To: a@example.org, b@example.org\r\n"
            "Subject: t\r\n\r\n"
            "first\r\n.\r\n..two dots\r\n.leading dot\r\nmixed ends\r\nlast without end\r\n");
}

TEST_F(DeliverTest, SpeaksTlsFromTheFirstByteOnPort465) {
  ASSERT_TRUE(Deliver(Account("localhost", 465), To({"a@example.org"}), kMessage, OptionsFor(ImplicitTlsPort())));
  EXPECT_EQ(Received().size(), 1u);
}

// The server's own reply is kept behind the step's prefix, so the reason for the refusal reaches
// the caller.
TEST_F(DeliverTest, RefusesAWrongPassword) {
  Server server = Account();
  server.password = "wrong";
  auto sent = Deliver(server, To({"a@example.org"}), kMessage, OptionsFor(StartTlsPort()));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "mail: sign-in refused: 535 5.7.8 Authentication credentials invalid");
  EXPECT_TRUE(Received().empty());
}

TEST_F(DeliverTest, VerifiesTheCertificateAndItsName) {
  struct Case {
    const char* name;
    std::string host;
    bool trust_test_ca;
    std::string reason;
  } cases[] = {
      {"untrusted issuer", "localhost", false, "self-signed certificate"},
      {"name not in the certificate", "127.0.0.1", true, "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ways into TLS must verify alike: 587 upgrades inside Converse, 465 starts TLS in
    // Deliver, and each has its own call to StartTls.
    for (auto [port, via] : {std::pair{uint16_t{587}, StartTlsPort()}, std::pair{uint16_t{465}, ImplicitTlsPort()}}) {
      ClientOptions options = OptionsFor(via);
      // Without the extra CA only the system's roots are left, and the test certificate does not
      // chain to them.
      if (!c.trust_test_ca) options.extra_ca_file.clear();
      auto sent = Deliver(Account(c.host, port), To({"a@example.org"}), kMessage, options);
      ASSERT_FALSE(sent);
      // The same text is expected for both ports, as the two StartTls calls share one prefix.
      EXPECT_EQ(sent.error().Message(),
                "mail: secure connection failed: TLS handshake: certificate verify failed: " + c.reason);
    }
  }
  EXPECT_TRUE(Received().empty());
}

// Plaintext needs both the flag and a loopback name. The decision rests on the name in the
// settings, not on where the dialer really connects.
TEST_F(DeliverTest, SendsInTheClearOnlyToALoopbackHostWhenAllowed) {
  const std::string refusal =
      "mail: the server does not offer an encrypted connection (STARTTLS); refusing to send the password or mail "
      "in the clear";
  struct Case {
    std::string host;
    bool allow_insecure;
    bool delivered;
  } cases[] = {
      {"localhost", false, false},
      {"127.0.0.1", false, false},
      {"localhost", true, true},
      {"127.0.0.1", true, true},
      // Reached through the test dialer, but named as another machine.
      {"mail.example.org", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.allow_insecure ? " allowed" : " not allowed"));
    Server server = Account(c.host);
    server.allow_insecure = c.allow_insecure;
    auto sent = Deliver(server, To({"a@example.org"}), kMessage, OptionsFor(PlainPort()));
    if (c.delivered) {
      EXPECT_TRUE(sent) << sent.error().Message();
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().Message(), refusal);
    }
  }
  // Two of the five cases deliver; the refused ones must leave nothing behind.
  EXPECT_EQ(Received().size(), 2u);
}

TEST_F(DeliverTest, KeepsCredentialsOffOtherLoopbackAddressesInTheClear) {
  Server server = Account("127.0.0.2");
  server.allow_insecure = true;
  auto sent = Deliver(server, To({"a@example.org"}), kMessage, OptionsFor(PlainPort()));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "mail: sign-in refused: unencrypted connection");
}

TEST_F(DeliverTest, NamesTheStepTheServerRefused) {
  struct Case {
    const char* name;
    Envelope envelope;
    std::string message;
    std::string error;
    size_t saved;
  } cases[] = {
      {"sender", To({"a@example.org"}, "blocked@example.org"), std::string(kMessage),
       "mail: sender refused: 550 5.7.1 Sender blocked", 0},
      {"second recipient", To({"a@example.org", "nobody@example.org", "c@example.org"}), std::string(kMessage),
       "mail: recipient nobody@example.org refused: 550 5.1.1 No such user", 0},
      {"message", To({"a@example.org"}), "Subject: x\r\n\r\nREJECT-ME\r\n",
       "mail: message refused: 554 5.6.0 Message rejected", 0},
      // The message is delivered, but the caller still hears of the failure.
      {"quit", To({"a@example.org"}, "quit-fails@example.org"), std::string(kMessage),
       "421 4.4.2 Closing after an error", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server, so each starts from an empty mailbox to make its saved count
    // stand alone.
    EmptyMailbox();
    auto sent = Deliver(Account(), c.envelope, c.message, OptionsFor(StartTlsPort()));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), c.error);
    EXPECT_EQ(Received().size(), c.saved);
  }
}

// A port that accepts connections (the kernel completes them) but never speaks.
class SilentListener {
 public:
  // The port is left at zero in the bind call, so the kernel picks a free one; getsockname then
  // reads back which. There is no accept call: the backlog alone lets a client connect.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 4);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { Close(); }
  // Resetting the descriptor makes a second call harmless, which matters because the destructor
  // calls this again after a test has closed the listener early. The port number stays readable.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(DeliverLimitsTest, GivesUpOnAServerThatNeverAnswers) {
  SilentListener silent;
  ClientOptions options;
  // Also shortens the connect timeout, but connecting succeeds here, so it is the wait for the
  // greeting that runs out.
  options.time_limit = std::chrono::milliseconds(300);
  Server server{"127.0.0.1", silent.port(), "", "", false};
  auto start = std::chrono::steady_clock::now();
  auto sent = Deliver(server, Envelope{"a@example.org", {"b@example.org"}}, "x", options);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(),
            "mail: 127.0.0.1:" + std::to_string(silent.port()) + " did not answer as a mail server: timed out");
  // Five seconds leaves room for a slow machine and is still far below the default limit of 45
  // seconds, so ignoring the 300 ms would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  std::stop_source cancel;
  cancel.request_stop();
  // Long enough that a timeout cannot be what ends the second attempt; the token is already
  // stopped before Deliver is called.
  options.time_limit = std::chrono::seconds(30);
  sent = Deliver(server, Envelope{"a@example.org", {"b@example.org"}}, "x", options, cancel.get_token());
  ASSERT_FALSE(sent);
  // Only the prefix and the cause are checked, which leaves open which step notices the stop.
  EXPECT_THAT(sent.error().Message(), StartsWith("mail: "));
  EXPECT_THAT(sent.error().Message(), HasSubstr(": cancelled"));
}

TEST(DeliverLimitsTest, ReportsAnUnreachableServer) {
  SilentListener closed;
  // Closing frees the port but keeps its number, giving an address where a connection is refused
  // at once.
  closed.Close();
  Server server{"127.0.0.1", closed.port(), "", "", false};
  auto sent = Deliver(server, Envelope{"a@example.org", {"b@example.org"}}, "x", ClientOptions{});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "mail: cannot reach 127.0.0.1:" + std::to_string(closed.port()) +
                                        ": connect to 127.0.0.1: Connection refused");
}

}  // namespace
}  // namespace tallowmere::mail
