/*
 * Pins the text form, the parser, the implication walks and the subset test of Capability against
 * fixed values. Many expected sets are raw bit numbers, so a changed bit or implication shows up
 * here even where the named constants would still agree with each other. The tests share no state
 * and can run in any order.
 */
#include "authz/capability.h"

#include <gtest/gtest.h>

namespace tallowmere::authz {
namespace {

TEST(CapabilityTest, StringNamesTheBitsInOrder) {
  struct Case {
    uint16_t bits;
    std::string_view want;
  } cases[] = {
      {0, ""},
      {511, "view,preview,play,download,upload,edit,delete,share,manage"},
      {9, "view,download"},
      {256 | 1, "view,manage"},
      {1024 | 512 | 2, "preview"},  // unknown bits are left out
  };
  for (const Case& c : cases) EXPECT_EQ(Capability{c.bits}.String(), c.want) << c.bits;
}

TEST(CapabilityTest, ParseTakesExactNamesAndIgnoresBlanks) {
  struct Case {
    std::string_view text;
    uint16_t want;
  } cases[] = {
      {"", 0},
      {" view , ,share ", kView.bits | kShare.bits},
      {"manage", kManage.bits},  // no implications
      {",,", 0},
      {"view,preview,play,download,upload,edit,delete,share,manage", 511},
  };
  for (const Case& c : cases) {
    Result<Capability> got = Parse(c.text);
    // Leaves the test on an error, since the next line reads the value.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->bits, c.want) << c.text;
  }

  // The message quotes just the trimmed piece that failed: "view,bogus" names bogus alone, while
  // "view share" has no comma and stays one piece.
  struct Bad {
    std::string_view text;
    std::string_view message;
  } bad[] = {
      {"View", R"(authz: unknown capability "View")"},
      {"view,bogus", R"(authz: unknown capability "bogus")"},
      {"view share", R"(authz: unknown capability "view share")"},
  };
  for (const Bad& b : bad) {
    Result<Capability> got = Parse(b.text);
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error().Message(), b.message);
  }
}

TEST(CapabilityTest, ExpandAndImpliedByFollowTheImplications) {
  // kEdit expands to 63: its own 32, download with all below it (15) and upload with view (17).
  // Only edit and manage contain edit, so ImpliedBy gives 32 | 256.
  struct Case {
    Capability set;
    uint16_t expanded;
    uint16_t implied_by;
  } cases[] = {
      {kManage, 511, 256},
      {kEdit, 63, 32 | 256},
      {kDownload, 15, 8 | 32 | 256},
      {kDelete, 64 | 1, 64 | 256},
      {kShare, 128 | 1, 128 | 256},
      {kUpload, 16 | 1, 16 | 32 | 256},
      {kPreview, 2 | 1, 2 | 8 | 32 | 256},
      {kPlay, 4 | 1, 4 | 8 | 32 | 256},
      {kView, 1, 511},
      {{}, 0, 0},
      {kShare | kUpload, 128 | 16 | 1, 128 | 16 | 32 | 256},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Expand(c.set).bits, c.expanded) << c.set.String();
    EXPECT_EQ(ImpliedBy(c.set).bits, c.implied_by) << c.set.String();
  }
}

TEST(CapabilityTest, HasWantsEveryBit) {
  EXPECT_TRUE(Capability{}.Has({}));
  EXPECT_TRUE(kView.Has({}));
  EXPECT_TRUE((kView | kDownload).Has(kDownload));
  // Holding one of two wanted bits is not enough: 9 & 40 is 8, which differs from 40.
  EXPECT_FALSE((kView | kDownload).Has(kDownload | kEdit));
  EXPECT_TRUE(kAll.Has(kManage | kView));
}

}  // namespace
}  // namespace tallowmere::authz
