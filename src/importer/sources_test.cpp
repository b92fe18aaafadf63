/*
 * Checks the name rules with tables of input and expected result, one table for each function and
 * a few direct checks for folderKey and the length of a cut name. Near misses sit beside the
 * matches, so loosening a rule fails as surely as breaking it. The safeName test also holds each
 * result against general properties, among them files::CleanName, which ties the importer's
 * renaming to what the files code accepts.
 */
#include "importer/sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/files.h"
#include "importer/rules.h"
#include "kernel/text.h"
#include "testutil/testutil.h"

namespace tallowmere::importer {
namespace {

using Parts = std::vector<std::string>;
using testutil::Repeat;

// Covers letter case, backslashes and order. "Takeout/" must match exactly, while the iCloud
// prefix ignores case but needs the space after "icloud".
TEST(DetectSource, FirstDecidingNameWins) {
  struct Case {
    std::vector<std::string> names;
    std::string_view want;
  };
  // The rows with two names pin the order: an undecided first name passes the choice on, and a
  // decided one ends the search. An empty list falls through to the folder archive.
  const std::vector<Case> cases = {
      {{"Takeout/Google Photos/a.jpg"}, "google_takeout"},
      {{"takeout/a.jpg"}, "folder_archive"},
      {{"Takeout\\Google Photos\\a.jpg"}, "google_takeout"},
      {{"iCloud Photos/IMG_1.HEIC"}, "icloud"},
      {{"ICLOUD PHOTOS/IMG_1.HEIC"}, "icloud"},
      {{"iCloudPhotos/IMG_1.HEIC"}, "folder_archive"},
      {{"x/Photo Details-1.CSV"}, "icloud"},
      {{}, "folder_archive"},
      {{"a/b.jpg", "Takeout/c.jpg"}, "google_takeout"},
      {{"x/Photo Details.csv", "Takeout/c.jpg"}, "icloud"},
      {{"a/b.jpg", "c/d.png"}, "folder_archive"},
  };
  for (const Case& c : cases) {
    // The empty list has no last element, so back() may not be called for it.
    EXPECT_EQ(detectSource(c.names), c.want) << (c.names.empty() ? "" : c.names.back());
  }
}

// Runs the same names under different sources where the source matters: "Takeout" is dropped only
// for a Takeout import, but a "Part 1 of 3" folder goes for every source.
TEST(MapPath, PartsUnderTheTarget) {
  struct Case {
    std::string name;
    std::string_view source;
    std::optional<Parts> want;
  };
  // The limits are tested on both sides: 63 folders and a file make 64 parts and pass, one folder
  // more is refused, and a name of exactly kMaxEntryNameBytes passes where one more byte does not.
  // "Part 1 of 3/Part 2 of 3/a.jpg" shows that just one part folder is removed.
  const std::vector<Case> cases = {
      {"Takeout/Google Photos/2019/a.jpg", kSourceGoogleTakeout, Parts{"Google Photos", "2019", "a.jpg"}},
      {"Takeout/Google Photos/2019/a.jpg", kSourceFolderArchive, Parts{"Takeout", "Google Photos", "2019", "a.jpg"}},
      {"Takeout/a.jpg", kSourceGoogleTakeout, Parts{"a.jpg"}},
      {"Takeout", kSourceGoogleTakeout, Parts{"Takeout"}},
      {"Takeout/", kSourceGoogleTakeout, Parts{"Takeout"}},
      {"takeout/a.jpg", kSourceGoogleTakeout, Parts{"takeout", "a.jpg"}},
      {"iCloud Photos Part 1 of 3/Photos/IMG_1.HEIC", kSourceFolderArchive, Parts{"Photos", "IMG_1.HEIC"}},
      {"iCloud Photos Part 1 of 3/Photos/IMG_1.HEIC", kSourceICloud, Parts{"Photos", "IMG_1.HEIC"}},
      {"Takeout/PART 2 OF 9/a.jpg", kSourceGoogleTakeout, Parts{"a.jpg"}},
      {"Part 1 of 3", kSourceICloud, Parts{"Part 1 of 3"}},
      {"Part 1 of 3/Part 2 of 3/a.jpg", kSourceICloud, Parts{"Part 2 of 3", "a.jpg"}},
      {"a/../b//./c.jpg", kSourceFolderArchive, Parts{"a", "b", "c.jpg"}},
      {"..\\..\\etc\\passwd", kSourceFolderArchive, Parts{"etc", "passwd"}},
      {"/abs/x", kSourceFolderArchive, Parts{"abs", "x"}},
      {"./", kSourceFolderArchive, std::nullopt},
      {"", kSourceFolderArchive, std::nullopt},
      {"../..", kSourceFolderArchive, std::nullopt},
      {"__MACOSX/a/._b.jpg", kSourceFolderArchive, std::nullopt},
      {"a/__macosx/b.jpg", kSourceFolderArchive, std::nullopt},
      {"a/.DS_Store", kSourceFolderArchive, std::nullopt},
      {"a/THUMBS.DB", kSourceFolderArchive, std::nullopt},
      {"Desktop.ini", kSourceFolderArchive, std::nullopt},
      {"a/._b.jpg", kSourceFolderArchive, std::nullopt},
      {"a/_.b.jpg", kSourceFolderArchive, Parts{"a", "_.b.jpg"}},
      {"a/x.DS_Store", kSourceFolderArchive, Parts{"a", "x.DS_Store"}},
      {Repeat("d/", 63) + "f", kSourceFolderArchive, Parts(63, "d")},
      {Repeat("d/", 64) + "f", kSourceFolderArchive, std::nullopt},
      {"Takeout/" + Repeat("d/", 63) + "f", kSourceGoogleTakeout, Parts(63, "d")},
      {Repeat("x", kMaxEntryNameBytes), kSourceFolderArchive, Parts{Repeat("x", kMaxEntryNameBytes)}},
      {Repeat("x", kMaxEntryNameBytes + 1), kSourceFolderArchive, std::nullopt},
  };
  // Each case is copied because the expected value may be changed below.
  for (Case c : cases) {
    // The deep rows list only their 63 "d" folders; the file name "f" is added here. A new row
    // expecting exactly 63 parts would get it as well.
    if (c.want && c.want->size() == 63) c.want->push_back("f");
    // The name is cut to 80 bytes in the message, since some rows are over 16,000 bytes long.
    EXPECT_EQ(mapPath(c.name, c.source), c.want) << c.name.substr(0, 80) << " as " << c.source;
  }
}

// Covers replaced characters, trimming, device names, broken UTF-8 and the byte limit, including
// how these steps act on each other.
TEST(SafeName, ValidNodeNames) {
  struct Case {
    std::string part, want;
  };
  // The row with "\0" gives its length, 12, because a plain literal would end at that byte. "prn."
  // with 251 letters is exactly 255 bytes, so the added "_" pushes one "a" off the end. In the row
  // with " .é", 257 bytes are cut to 255 by removing the two-byte "é", and trimming then leaves
  // 253.
  const std::vector<Case> cases = {
      {"a:b?.txt", "a_b_.txt"},
      {"name. .", "name"},
      {"...", "_"},
      {"", "_"},
      {" . ", "_"},
      {"..", "_"},
      {"\u202E", "_"},
      {"x\u202Dy", "x_y"},
      {"a/b\\c*d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
      {std::string("tab\there\x7f\x01\0z", 12), "tab_here___z"},
      {"\u0080\u009F\u2028é", "__\u2028é"},
      {"CON.txt", "CON_.txt"},
      {"aux.c", "aux_.c"},
      {"nul.jpg", "nul_.jpg"},
      {"Lpt9", "Lpt9_"},
      {"com1.tar.gz", "com1_.tar.gz"},
      {".con", ".con"},
      {"console.txt", "console.txt"},
      {"prn." + Repeat("a", 251), "prn_." + Repeat("a", 250)},
      {"\u012F\u012A", "\u012F\u012A"},  // low bytes "/" and "*"
      {"bad\xff\xc0z", "bad\uFFFD\uFFFDz"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {" leading", " leading"},
      {Repeat("é", 150), Repeat("é", 127)},
      {Repeat("a", 300), Repeat("a", 255)},
      {Repeat("a", 254) + "€", Repeat("a", 254)},
      // The cut leaves a dot or a space at the end, which goes as well.
      {Repeat("a", 253) + " .é", Repeat("a", 253)},
      {Repeat(".", 300) + "b", "_"},
  };
  for (const Case& c : cases) {
    std::string got = safeName(c.part);
    EXPECT_EQ(got, c.want) << Quote(c.part.substr(0, 40));
    EXPECT_LE(got.size(), kMaxNameBytes);
    // Holds for the broken inputs too, and would fail if the cut split a character.
    EXPECT_TRUE(ValidUTF8(got));
    // The result must be acceptable to the files code, whatever the row expects.
    EXPECT_TRUE(files::CleanName(got)) << Quote(got.substr(0, 40));
  }
  // 150 times "é" is 300 bytes; whole characters of two bytes come off until 254, because 255
  // would leave half of one.
  EXPECT_EQ(safeName(Repeat("é", 150)).size(), 254u);
}

// A file at the top and an empty list share the key "", so both stand for the target folder
// itself.
TEST(FolderKey, PartsButTheLast) {
  EXPECT_EQ(folderKey(Parts{"a.jpg"}), "");
  EXPECT_EQ(folderKey(Parts{}), "");
  EXPECT_EQ(folderKey(Parts{"Google Photos", "Album", "a.jpg"}), "Google Photos/Album");
}

// Only the last element counts, and it must start with "photo details" and end in ".csv".
TEST(IsPhotoDetails, LastElementLowerCased) {
  struct Case {
    std::string_view name;
    bool want;
  };
  // The backslash row is false because this function splits on "/" alone; detectSource converts
  // the slashes before it asks.
  const std::vector<Case> cases = {
      {"Photo Details.csv", true},         {"x/Photo Details-1.CSV", true}, {"x/PHOTO DETAILS (2).csv", true},
      {"x/Photo Details.csv/", true},      {"Photo Details.csv.zip", false}, {"Photo Details/a.csv", false},
      {"My Photo Details.csv", false},     {"PhotoDetails.csv", false},      {"", false},
      {"///", false},                      {"x\\Photo Details.csv", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPhotoDetails(c.name), c.want) << c.name;
}

// The mark must close the text and hold ASCII digits only.
TEST(Patterns, DuplicateMark) {
  struct Case {
    std::string_view text;
    // The stem and the mark, or nothing when the text must not match.
    std::optional<std::pair<std::string_view, std::string_view>> want;
  };
  // With several marks only the last is split off: "a(1)(2)" gives "a(1)" and "(2)". The stem may
  // be empty, and it may hold a carriage return or an invalid byte, but not a line feed.
  const std::vector<Case> cases = {
      {"IMG_0001(1)", std::pair{"IMG_0001", "(1)"}},
      {"(12)", std::pair{"", "(12)"}},
      {"a(1)(2)", std::pair{"a(1)", "(2)"}},
      {"a((3)", std::pair{"a(", "(3)"}},
      {"a(1) ", std::nullopt},
      {"a()", std::nullopt},
      {"a(x)", std::nullopt},
      {"a(1x)", std::nullopt},
      {"a1)", std::nullopt},
      {"a(\uFF11)", std::nullopt},  // a full-width digit is no \d
      {"a\nb(1)", std::nullopt},     // "." does not cross a line feed
      {"a\r\xff(1)", std::pair{"a\r\xff", "(1)"}},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = dupRE(c.text);
    // ASSERT leaves the test on a mismatch, so `c.want` surely holds a value wherever `got` does
    // below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << Quote(c.text);
    if (got) {
      EXPECT_EQ(got->stem, c.want->first) << Quote(c.text);
      EXPECT_EQ(got->mark, c.want->second) << Quote(c.text);
    }
  }
}

// The phrase must end the text, with single spaces and digits, and must not continue a word before
// it.
TEST(Patterns, PartOf) {
  struct Case {
    std::string_view text;
    bool want;
  };
  // "xpart", "_part" and "9part" fail on the byte before "part", while "-", a space and the byte
  // 0xFF count as boundaries. In "part 1 of 2 part 3 of 4" the phrase at the end is enough.
  const std::vector<Case> cases = {
      {"Part 1 of 3", true},     {"iCloud Photos Part 1 of 3", true}, {"pArT 10 Of 200", true},
      {"x-part 1 of 3", true},   {"é part 1 of 3", true},              {"\xffpart 1 of 3", true},
      {"xpart 1 of 3", false},   {"_part 1 of 3", false},              {"9part 1 of 3", false},
      {"Part 1 of 3 ", false},   {"Part 1 of 3x", false},              {"Part 1  of 3", false},
      {"Part one of 3", false},  {"Part 1 of", false},                 {"Part  1 of 3", false},
      {"Part 1 of 3\n", false},  {"Part \uFF11 of 3", false},          {"part 1 of 2 part 3 of 4", true},
  };
  for (const Case& c : cases) EXPECT_EQ(partRE(c.text), c.want) << Quote(c.text);
}

}  // namespace
}  // namespace tallowmere::importer
