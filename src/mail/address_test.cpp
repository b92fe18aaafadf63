/*
 * Runs BareAddress over a table of valid mailboxes with their expected addresses and over a list
 * of texts that it must refuse.
 */
#include "mail/address.h"

#include <gtest/gtest.h>

namespace tallowmere::mail {
namespace {

TEST(BareAddressTest, TakesTheAddressOutOfOneMailbox) {
  // Blanks around the mailbox are dropped, but a quoted local part and a bracketed IP address come
  // back exactly as written. The unquoted dots in "J. R. Smith" pass because a display name may
  // contain them.
  struct Case {
    std::string mailbox;
    std::string address;
  } cases[] = {
      {"noreply@example.org", "noreply@example.org"},
      {"  noreply@example.org ", "noreply@example.org"},
      {"Fernholt <noreply@example.org>", "noreply@example.org"},
      {"<noreply@example.org>", "noreply@example.org"},
      {"\"Fernholt, the server\" <noreply@example.org>", "noreply@example.org"},
      {"J. R. Smith <jr@example.org>", "jr@example.org"},
      {"Jörg Müller <joerg@example.de>", "joerg@example.de"},
      {"first.last+tag@mail.example.org", "first.last+tag@mail.example.org"},
      {"\"john doe\"@example.org", "\"john doe\"@example.org"},
      {"root@[192.0.2.1]", "root@[192.0.2.1]"},
      {"admin@localhost", "admin@localhost"},
  };
  for (const auto& c : cases) {
    auto address = BareAddress(c.mailbox);
    // Stops before an empty result is dereferenced below.
    ASSERT_TRUE(address) << c.mailbox;
    EXPECT_EQ(*address, c.address);
  }
}

TEST(BareAddressTest, RefusesAnythingButOneMailbox) {
  const char* invalid[] = {
      "",
      "noreply",
      "noreply@",
      "@example.org",
      "a@b@example.org",
      "john..doe@example.org",
      ".john@example.org",
      "john.@example.org",
      "john doe@example.org",
      "Fernholt noreply@example.org",
      "Fernholt <noreply@example.org",
      "Fernholt <noreply@example.org> trailing",
      "<noreply@example.org> <other@example.org>",
      "a@example.org, b@example.org",
      "\"unterminated@example.org",
      // Line breaks would start a new header line or SMTP command.
      "noreply@example.org\r\nBcc: victim@example.org",
      "Fernholt\n <noreply@example.org>",
      "noreply@example.org\n",
      "\"a\rb\"@example.org",
  };
  for (const char* mailbox : invalid) EXPECT_FALSE(BareAddress(mailbox)) << mailbox;
  // The explicit length of 16 carries the zero byte and what follows it; a plain literal would end
  // after "nul".
  EXPECT_FALSE(BareAddress(std::string_view("nul\0@example.org", 16)));
}

}  // namespace
}  // namespace tallowmere::mail
