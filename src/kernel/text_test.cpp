/*
 * Checks the kernel's text helpers against tables of inputs and exact expected bytes, so the
 * tables serve as the contract for edge cases. Inputs are spelled as hex escapes because many are
 * not valid UTF-8. Many failure messages print the input through Quote, which keeps raw bytes
 * readable in the log; a broken Quote therefore also garbles what other tests report. The tests
 * share no state and can run in any order.
 */
#include "kernel/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace tallowmere {
namespace {

using namespace std::chrono_literals;

TEST(ValidUTF8, AcceptsWellFormedAndRefusesEveryKindOfBadSequence) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},                  // é
      {"\xE2\x82\xAC", true},              // €
      {"\xF0\x9F\x98\x80", true},          // 😀
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
      {"\x80", false},                     // stray continuation
      {"\xC0\xAF", false},                 // overlong '/'
      {"\xE0\x80\xAF", false},             // overlong '/'
      {"\xED\xA0\x80", false},             // surrogate U+D800
      {"\xF4\x90\x80\x80", false},         // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},     // five-byte form
      {"\xE2\x82", false},                 // cut off
      {"ok\xFF", false},
      {"\xE2\x82x", false},                // continuation missing
  };
  for (const Case& c : cases) EXPECT_EQ(ValidUTF8(c.text), c.valid) << Quote(c.text);
}

TEST(DecodeRune, GivesCodePointAndWidthOrOneInvalidByte) {
  // The trailing '!' proves that the width counts the rune's own three bytes and not the rest of
  // the input.
  DecodedRune euro = DecodeRune("\xE2\x82\xAC!");
  EXPECT_EQ(euro.rune, U'€');
  EXPECT_EQ(euro.width, 3u);
  EXPECT_TRUE(euro.valid);
  // 0xF0 announces four bytes but only three are there. The width is 1, not 3, so a caller that
  // advances by width meets the other two bytes as invalid units of their own.
  DecodedRune cut = DecodeRune("\xF0\x9F\x98");
  EXPECT_EQ(cut.width, 1u);
  EXPECT_FALSE(cut.valid);
}

TEST(CutUTF8, CutsEveryMultiByteSequenceBackToItsStart) {
  // For each sequence between two ASCII letters, every cut inside the
  // sequence falls back to just before it.
  for (std::string sequence : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    const std::string text = "x" + sequence + "y";
    // Runs one past the text's size to cover a limit larger than the text. With the three-byte
    // sequence the text has 5 bytes: 0 gives nothing, 1 to 3 give "x", 4 adds the whole sequence,
    // 5 and 6 give everything.
    for (size_t max = 0; max <= text.size() + 1; ++max) {
      std::string expected = max == 0                      ? ""
                             : max < 1 + sequence.size()   ? "x"
                             : max < text.size()           ? "x" + sequence
                                                           : text;
      EXPECT_EQ(CutUTF8(text, max), expected) << Quote(text) << " at " << max;
    }
  }
}

TEST(ToValidUTF8, ReplacesEachInvalidByteAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // U+FFFD (EF BF BD) replaces each bad byte, not each bad sequence, so the three bytes of a
  // surrogate grow to nine. The literals are split before "b" because a hex escape swallows every
  // hex digit that follows it.
  for (const Case& c : {Case{"", ""}, Case{"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
                        Case{"caf\xE9", "caf\xEF\xBF\xBD"},                       // Latin-1
                        Case{"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // cut-off sequence
                        Case{"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
                        Case{"a\xC0\xAF" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"}}) {      // overlong
    EXPECT_EQ(ToValidUTF8(c.text), c.expected) << Quote(c.text);
    // Ties the two functions together: what the repair returns must pass the validator, including
    // for inputs that needed no repair.
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(c.text)));
  }
}

TEST(CutUTF8, TreatsInvalidBytesAsSingleUnits) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  };
  // Backing up over continuation bytes alone would fail here. In the case with stray bytes after
  // the euro sign, a cut at 4 has a continuation byte on its right, yet the sequence ended at 3,
  // so all four bytes stay. In the case before a valid sequence, a cut at 2 falls inside the euro
  // sign and drops back to 1.
  const Case cases[] = {
      {"abc", 10, "abc"},
      {"\x80\x80\x80\x80", 2, "\x80\x80"},
      {"ab\xE2\x82" "cd", 3, "ab\xE2"},           // truncated sequence: nothing to keep whole
      {"a\xF0\x9F\x98zz", 4, "a\xF0\x9F\x98"},
      {"\x80\xE2\x82\xAC", 2, "\x80"},             // garbage before a valid sequence
      {"\xE2\x82\xAC\xAC\xAC", 4, "\xE2\x82\xAC\xAC"},  // stray continuation after one
      {"\xFF\xFF", 1, "\xFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(CutUTF8(c.text, c.max), c.expected) << Quote(c.text) << " at " << c.max;
}

TEST(Quote, EscapesLikeGoPercentQ) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"/etc/x y.toml", R"("/etc/x y.toml")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\x85", R"("\u0085")"},              // C1 control
      {"\xC2\xA0", R"("\u00a0")"},              // no-break space
      {"\xE2\x80\x8B", R"("\u200b")"},          // zero-width space
      {"\xEF\xBB\xBF", R"("\ufeff")"},          // byte-order mark
      {"\xEE\x80\x80", R"("\ue000")"},          // private use
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},  // private use, plane 15
      {"\xEF\xBF\xBE", R"("\ufffe")"},          // noncharacter
      {"\xFF", R"("\xff")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate: three bad bytes
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.text), c.quoted);
}

TEST(FormatDuration, WritesGoDurationText) {
  struct Case {
    std::chrono::nanoseconds duration;
    std::string text;
  };
  // Below a minute one unit is chosen and trailing zeros of the fraction are dropped; from a
  // minute up the smaller units are written even when zero, as in "1h0m0s". The last case is the
  // smallest 64-bit count, whose magnitude does not fit in int64_t, so simply negating it would
  // overflow.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1ms, "1ms"},
      {100ms + 1ns, "100.000001ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {2h + 5250ms, "2h0m5.25s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.duration), c.text) << c.duration.count();
}

TEST(Trim, DropsOnlyTheGivenBlanksAtBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view ascii_space;
    std::string_view space_and_tab;
  };
  // The second row holds all six ASCII blanks: with only space and tab given, trimming stops at
  // the \r and leaves the later ones in place. In the third row the final \n shields the space
  // before it in the same way.
  const Case cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", "\r\n\v\f"},
      {"\t a b \n", "a b", "a b \n"},
      {"\r\nx", "x", "\r\nx"},
      {"inner  space", "inner  space", "inner  space"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimAsciiSpace(c.text), c.ascii_space) << Quote(c.text);
    EXPECT_EQ(Trim(c.text, " \t"), c.space_and_tab) << Quote(c.text);
  }
}

TEST(AsciiLower, FoldsOnlyTheAsciiLetters) {
  // The characters @ [ ` { sit directly before and after the two letter ranges, so an off-by-one
  // in a range check shows up here.
  EXPECT_EQ(AsciiLower("Content-TYPE @[`{ 09"), "content-type @[`{ 09");
  EXPECT_EQ(AsciiLower("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // É stays: the bytes are not ASCII
  EXPECT_TRUE(EqualFold("Keep-Alive", "keep-ALIVE"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("keep-alive", "keep-alive "));
  EXPECT_FALSE(EqualFold("@", "`"));  // differ by the case bit but are no letters
  // The second bytes, 0x89 and 0xA9, differ only by 0x20, just as an ASCII letter's two cases do,
  // so folding without a letter check would wrongly match them.
  EXPECT_FALSE(EqualFold("\xC3\x89", "\xC3\xA9"));
}

}  // namespace
}  // namespace tallowmere
