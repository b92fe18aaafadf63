/*
 * Runs the guard's classification tests over tables of inputs with the answer expected for each,
 * printing the input when one fails. Names and media types are passed in directly, while the
 * content cases are written to a temporary folder first, since that test reads from a path. The
 * rows are chosen around the edges: letter case, dots in folder names, the smallest sample and the
 * end of the sampled part.
 */
#include "guard/classify.h"

#include <gtest/gtest.h>

#include <string>

#include "ids/ids.h"
#include "testutil/testutil.h"

namespace tallowmere::guard {
namespace {

TEST(ClassifyTest, RansomNoteNames) {
  // The markers contain underscores or spaces but no hyphens, so "how-to-recover.txt" passes as
  // ordinary while "how_to_recover.txt" does not. "readme.txt" lacks the "_to" that its marker
  // needs.
  const std::vector<std::pair<std::string, bool>> cases{
      {"README_TO_DECRYPT.txt", true}, {"How To Recover Files.html", true}, {"notes.txt", false},
      {"RANSOM.md", true},             {"your_files_are_locked", true},     {"unlock_files.bat", true},
      {"RECOVER_YOUR_DATA.txt", true}, {"restore_files.txt", true},         {"how_to_recover.txt", true},
      {"decryption-guide.pdf", true},  {"how-to-recover.txt", false},       {"readme.txt", false},
      {"", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(LooksLikeRansomNote(name), expected) << name;
}

TEST(ClassifyTest, ExtensionChanges) {
  struct Case {
    std::string from, to;
    bool changed;
  };
  // Only the part from the last dot counts: "a.tar.gz" to "a.tar.enc" goes from ".gz" to ".enc".
  // For ".bashrc" the whole name is the extension, so adding ".bak" is a change.
  const std::vector<Case> cases{
      {"a.txt", "a.locked", true},  {"a", "a.locked", true},        {"a.txt", "a.TXT", false},
      {"a.txt", "a", false},        {"a.tar.gz", "a.tar.enc", true}, {"report.docx", "notes.docx", false},
      {"dir.v2/a", "dir.v2/a", false},
      // A dot before the last "/" is no extension.
      {"dir.v2/a", "dir.v3/a", false}, {"dir.v2/a", "dir/a.crypt", true}, {".bashrc", ".bashrc.bak", true},
      {"Ä.TXT", "ä.txt", false},    {"photo.JPG", "photo.jpeg", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtensionChanged(c.from, c.to), c.changed) << c.from << " -> " << c.to;
}

TEST(ClassifyTest, CompressedMediaTypes) {
  // Images are listed type by type, not as a family, which leaves SVG and BMP out; video and audio
  // match by family.
  const std::vector<std::pair<std::string, bool>> cases{
      {"video/mp4", true},        {"Image/JPEG", true},         {"", true},
      {"text/plain", false},      {"audio/ogg", true},          {"application/zip", true},
      {"application/x-7z-compressed", true}, {"application/x-rar-compressed", true},
      {"application/octet-stream", true},    {"application/pdf", true}, {"image/svg+xml", false},
      {"application/json", false}, {"image/bmp", false},
  };
  for (const auto& [type, expected] : cases) EXPECT_EQ(CompressedMime(type), expected) << type;
}

// The growing number keeps the lines from being identical, as in real text, yet they still
// compress well.
std::string Text(size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "The quick brown fox jumps over the lazy dog, line " + std::to_string(text.size()) + ".\n";
  // The loop stops at or past the size wanted, so the last line is cut to make it exact.
  text.resize(bytes);
  return text;
}

TEST(ClassifyTest, IncompressibleContent) {
  testutil::TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    bool expected;
  };
  // 4,096 and 4,095 random bytes lie on either side of the smallest sample. In "random_with_text"
  // the text makes up 5,536 of 65,536 bytes, and the sample drops below the bar once it shrinks by
  // 1,311 bytes, which repetitive text alone provides.
  const std::vector<Case> cases{
      {"random_64k", ids::RandomBytes(65'536), true},
      {"random_4096", ids::RandomBytes(4'096), true},
      {"random_4095", ids::RandomBytes(4'095), false},
      {"text_64k", Text(65'536), false},
      {"zeros_64k", std::string(65'536, '\0'), false},
      // Only the first 64 KiB are looked at.
      {"random_then_zeros", ids::RandomBytes(65'536) + std::string(1 << 20, '\0'), true},
      {"zeros_then_random", std::string(65'536, '\0') + ids::RandomBytes(1 << 20), false},
      // Mostly random: compresses by more than 2 %.
      {"random_with_text", ids::RandomBytes(60'000) + Text(5'536), false},
  };
  for (const Case& c : cases) {
    testutil::WriteFile(dir / c.name, c.content);
    EXPECT_EQ(Incompressible(dir / c.name), c.expected) << c.name;
  }
  // A file that cannot be opened is answered with false, not with an error.
  EXPECT_FALSE(Incompressible(dir / "missing"));
  EXPECT_FALSE(Incompressible(dir.path()));  // a folder cannot be read
}

}  // namespace
}  // namespace tallowmere::guard
