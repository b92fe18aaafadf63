/*
 * Checks name cleaning and the numbering of duplicates through inputs and exact results. The
 * accepted names pin what is trimmed, composed and left alone; the refused ones pin the full
 * message, and so also which check answers first when several would. The duplicate cases use a
 * predicate over a fixed set of names in place of a real folder.
 */
#include <gtest/gtest.h>

#include <set>

#include "files/files.h"

namespace tallowmere::files {
namespace {

TEST(CleanName, AcceptsAndNormalises) {
  struct Case {
    std::string in, out;
  };
  // Several entries sit just inside a rule: com10 is one past the device names, and 255 letters is
  // the longest name accepted.
  const Case cases[] = {
      {"  report.pdf ", "report.pdf"},
      {"Cafe\xCC\x81", "Caf\xC3\xA9"},  // e and a combining accent become one letter
      {".con", ".con"},
      {"com10", "com10"},
      {".bashrc", ".bashrc"},
      {std::string(255, 'a'), std::string(255, 'a')},
      {"trailing space ", "trailing space"},
      {"\xE2\x80\x8Fmark", "\xE2\x80\x8Fmark"},  // a plain direction mark is no override
      // White space beyond ASCII: no-break, ideographic, thin spaces.
      {"\xC2\xA0photo.jpg\xE3\x80\x80", "photo.jpg"},
      {"\xE2\x80\x89 notes\xE2\x80\xAF", "notes"},
      {"two\xC2\xA0" "words", "two\xC2\xA0" "words"},
  };
  for (const auto& c : cases) {
    auto got = CleanName(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.out);
  }
}

TEST(CleanName, RefusesWithReasons) {
  struct Case {
    std::string in, reason;
  };
  // One entry has 127 + 1 + 127 = 255 characters but 256 bytes, which shows that bytes are
  // counted. The literal around \xFF is split because the hex escape would otherwise take in the b
  // that follows.
  std::vector<Case> cases = {
      {"", "empty"},
      {"   ", "empty"},
      {"\xC2\xA0", "empty"},
      {"\xE3\x80\x80\xE3\x80\x80", "empty"},
      {"\xE2\x80\xA8\xE1\x9A\x80 \xE2\x80\x8A\xE2\x81\x9F", "empty"},
      {std::string(256, 'a'), "too long or not valid text"},
      {std::string(127, 'a') + "\xC3\xA9" + std::string(127, 'a'), "too long or not valid text"},  // 256 bytes
      {"bad\xFF" "byte", "too long or not valid text"},
      {"\xC3", "too long or not valid text"},
      {".", "reserved"},
      {"..", "reserved"},
      {"tab\there", "contains a control character"},
      {"del\x7F", "contains a control character"},
      {"next\xC2\x85line", "contains a control character"},
      {"evil\xE2\x80\xAEtxt.exe", "contains a control character"},
      {"evil\xE2\x80\xADx", "contains a control character"},
      {"ends.", "may not end with a dot or a space"},
      {"nul.txt", "reserved on Windows"},
      {"CON", "reserved on Windows"},
      {"Lpt1.tar.gz", "reserved on Windows"},
      {"com9", "reserved on Windows"},
  };
  // The explicit length keeps the NUL in the list, so it is tried as well.
  for (char c : std::string_view("/\\\0:*?\"<>|", 10)) {
    cases.push_back({std::string("a") + c + "b", "contains a character that is not allowed"});
  }
  for (const auto& c : cases) {
    auto got = CleanName(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_TRUE(got.error().Is(ErrInvalidName));
    EXPECT_EQ(got.error().Message(), "invalid name: " + c.reason) << c.in;
  }
}

TEST(DedupeName, FindsTheFirstFreeVariant) {
  std::set<std::string> taken{"a.txt", "a (2).txt", "report.pdf", "archive.tar.gz", ".bashrc", "Photos"};
  auto is_taken = [&](const std::string& n) { return taken.contains(n); };
  EXPECT_EQ(DedupeName("free.txt", is_taken), "free.txt");
  // The number 2 is taken as well, so the search goes on to 3.
  EXPECT_EQ(DedupeName("a.txt", is_taken), "a (3).txt");
  EXPECT_EQ(DedupeName("report.pdf", is_taken), "report (2).pdf");
  EXPECT_EQ(DedupeName("archive.tar.gz", is_taken), "archive.tar (2).gz");
  EXPECT_EQ(DedupeName(".bashrc", is_taken), ".bashrc (2)");
  EXPECT_EQ(DedupeName("Photos", is_taken), "Photos (2)");
  EXPECT_EQ(DedupeName("all.txt", [](const std::string&) { return true; }), "all.txt");
  const std::string long_name = std::string(251, 'x') + ".txt";  // 255 bytes: every variant is too long
  // Only the name itself is taken here, so length alone rules out each variant: the shortest, with
  // (2), has 259 bytes.
  EXPECT_EQ(DedupeName(long_name, [&](const std::string& n) { return n == long_name; }), long_name);
}

}  // namespace
}  // namespace tallowmere::files
