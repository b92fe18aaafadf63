// Tests that talk to a real SMTP server: aiosmtpd started once per suite on
// loopback with a private certificate (for "localhost" only), AUTH PLAIN for
// one user, and every accepted message saved to a folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mail/deliver.h"
#include "mail/mail.h"

namespace tallowmere::mail {

class SmtpServerTest : public ::testing::Test {
 public:
  // The one account the server accepts.
  static constexpr const char* kUser = "mailer";
  static constexpr const char* kPassword = "correct horse battery";

 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // Skips (or fails under TALLOWMERE_REQUIRE_ALL=1) without the server;
  // otherwise empties the mailbox.
  void SetUp() override;

  // Listeners: STARTTLS, TLS from the first byte, and no TLS at all.
  static uint16_t StartTlsPort();
  static uint16_t ImplicitTlsPort();
  static uint16_t PlainPort();
  // The certificate that signs the server's, for ClientOptions::extra_ca_file.
  static std::string CaFile();

  // Client options that trust the server and send every connection to
  // 127.0.0.1:`port`, whatever host and port the client asked for; the
  // client still verifies the certificate against the host it was given.
  static ClientOptions OptionsFor(uint16_t port);
  // Settings for the one account, at "localhost" port 587 (which OptionsFor
  // sends wherever it should go).
  static Settings AccountSettings();

  // The messages received so far, oldest first: two lines "X-Test-Mail-From:"
  // and "X-Test-Rcpt-To:" with the envelope, then the data as received.
  static std::vector<std::string> Received();
  static void EmptyMailbox();
};

}  // namespace tallowmere::mail
