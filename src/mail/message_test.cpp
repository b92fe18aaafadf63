/*
 * Checks the date format and the composed mail against exact strings. The expected dates depend on
 * the time zone, which is process-wide state, so tests that compare one hold a ZoneGuard for as
 * long as they format. Utc builds the input instants without consulting that zone.
 */
#include "mail/message.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <regex>

namespace tallowmere::mail {
namespace {

using std::chrono::system_clock;

// sys_days counts days in UTC, so the instant is the same whatever TZ holds.
system_clock::time_point Utc(int year, int month, int day, int hour, int minute, int second) {
  std::chrono::sys_days date = std::chrono::year(year) / month / day;
  return date + std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
}

// Runs with TZ set to a POSIX zone rule, which needs no zone database.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // A variable that was absent is removed again, since an empty TZ is not the same as none.
      unsetenv("TZ");
    }
    // The C library caches the zone, so it has to read the restored TZ again.
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// POSIX rules count hours west of UTC, so "CET-1" lies one hour east. The July case is 22:00 UTC
// plus two hours of summer time, which also moves the date from the 1st to the 2nd.
TEST(FormatDateTest, WritesLocalTimeWithItsOffset) {
  struct Case {
    const char* zone;
    system_clock::time_point when;
    std::string text;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", Utc(2024, 3, 5, 13, 7, 9), "Tue, 05 Mar 2024 14:07:09 +0100"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", Utc(2024, 7, 1, 22, 0, 0), "Tue, 02 Jul 2024 00:00:00 +0200"},
      {"EST5EDT,M3.2.0,M11.1.0", Utc(2023, 12, 31, 23, 59, 59), "Sun, 31 Dec 2023 18:59:59 -0500"},
      {"IST-5:30", Utc(2024, 2, 29, 0, 0, 0), "Thu, 29 Feb 2024 05:30:00 +0530"},
      {"UTC0", Utc(2001, 9, 9, 1, 46, 40), "Sun, 09 Sep 2001 01:46:40 +0000"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each zone is undone before the next is set.
    ZoneGuard zone(c.zone);
    EXPECT_EQ(FormatDate(c.when), c.text) << c.zone;
  }
}

TEST(ComposeTest, WritesTheHeadersInOrder) {
  ZoneGuard zone("UTC0");
  Message message{"Fernholt <noreply@example.org>", {"a@example.org", "Bob <b@example.org>"}, "Grüße", "Hello\n"};
  EXPECT_EQ(Compose(message, Utc(2024, 3, 5, 14, 7, 9)),
            "From: Fernholt <noreply@example.org>\r\n"
            "To: a@example.org, Bob <b@example.org>\r\n"
            "Subject: Grüße\r\n"
            "Date: Tue, 05 Mar 2024 14:07:09 +0000\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "Hello\n");
}

TEST(ComposeTest, LineBreaksCannotAddHeaders) {
  Message message{"noreply@example.org\r\nBcc: x@example.org", {"a@example.org\nCc: y@example.org"},
                  "Hi\r\nBcc: z@example.org\rX-A: 1\nX-B: 2", ""};
  std::string text = Compose(message, system_clock::now());
  // The + 2 keeps the CR LF that ends the last header, so six header lines give six of each
  // character in the counts below.
  std::string headers = text.substr(0, text.find("\r\n\r\n") + 2);
  EXPECT_EQ(std::count(headers.begin(), headers.end(), '\n'), 6) << headers;
  EXPECT_EQ(std::count(headers.begin(), headers.end(), '\r'), 6) << headers;
  // CR LF turns into two spaces, one for each character, and a lone CR or LF into one.
  EXPECT_NE(headers.find("Subject: Hi  Bcc: z@example.org X-A: 1 X-B: 2\r\n"), std::string::npos) << headers;
  EXPECT_FALSE(std::regex_search(headers, std::regex("\n(Bcc|Cc|X-A|X-B):")));
}

}  // namespace
}  // namespace tallowmere::mail
