/*
 * Runs the master key file through Generate, Load and Ring::WriteFile in temporary folders and
 * checks the bytes, modes and error kinds that result. Rings are compared by id and by a MAC over
 * a fixed text rather than by raw key. Several tests also look for a leftover ".part" file or load
 * the key again, since a failed or refused write must neither damage an existing key nor block the
 * next attempt.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "keys/keys.h"
#include "keys/test_fixture.h"
#include "testutil/testutil.h"

namespace tallowmere::keys {
namespace {

using testing::KnownRing;
using testing::WriteKeyFileText;
using testutil::ModeOf;
using testutil::ReadFile;
using testutil::TempDir;

// Must match the temporary name the writer uses; if the two drift apart, the checks that this file
// is gone pass without testing anything.
std::filesystem::path PartPath(const std::filesystem::path& dir) { return dir / "master.key.part"; }

// Two rings hold the same master key when they give the same MAC.
void ExpectSameKey(const Ring& a, const Ring& b) {
  EXPECT_EQ(a.ID(), b.ID());
  EXPECT_EQ(a.MAC(kPurposeRecoveryCode, "probe").value(), b.MAC(kPurposeRecoveryCode, "probe").value());
}

TEST(KeyFile, GenerateCreatesPrivateFoldersAndFileThatLoadReadsBack) {
  TempDir tmp;
  std::filesystem::path dir = tmp / "a/b";
  Result<Ring> ring = Generate(dir);
  ASSERT_TRUE(ring) << ring.error().Message();
  EXPECT_TRUE(std::regex_match(ring->ID(), std::regex("^[0-9a-f]{16}$"))) << ring->ID();

  std::string text = ReadFile(Path(dir));
  // "v1:" is 3 characters, the id 16, the colon 1, the key 43 and the line break 1. 32 bytes are
  // 256 bits, which take 43 base64 characters of 6 bits without padding.
  EXPECT_EQ(text.size(), 64u);
  EXPECT_TRUE(std::regex_match(text, std::regex("^v1:" + ring->ID() + ":[A-Za-z0-9+/]{43}\n$"))) << text;
  EXPECT_EQ(ModeOf(Path(dir)), 0600u);
  // The parent made along the way must be as private as the folder that was asked for.
  EXPECT_EQ(ModeOf(tmp / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_FALSE(std::filesystem::exists(PartPath(dir)));

  Result<Ring> loaded = Load(dir);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ExpectSameKey(*ring, *loaded);
  // A second key in another folder must differ, which a fixed or repeated key would fail.
  EXPECT_NE(Generate(tmp / "other")->MAC(kPurposeRecoveryCode, "probe").value(),
            ring->MAC(kPurposeRecoveryCode, "probe").value());
}

TEST(KeyFile, GenerateNeverReplacesAnExistingFile) {
  TempDir tmp;
  // The content is not a valid key on purpose: the name alone must block the write, whatever the
  // file holds.
  WriteKeyFileText(tmp.path(), "anything at all");
  Result<Ring> ring = Generate(tmp.path());
  ASSERT_FALSE(ring);
  EXPECT_TRUE(ring.error().Is(ErrCreateKeyFile)) << ring.error().Message();
  EXPECT_TRUE(ring.error().Message().starts_with("keys: create key file: ")) << ring.error().Message();
  EXPECT_EQ(ReadFile(Path(tmp.path())), "anything at all");
  EXPECT_FALSE(std::filesystem::exists(PartPath(tmp.path())));
}

TEST(KeyFile, LeftoverPartFileFromAnInterruptedWriteDoesNotBlockTheNextStart) {
  TempDir tmp;
  // Stands for a write that was cut short. Loading the new key afterwards shows that the remains
  // were replaced, not appended to.
  testutil::WriteFile(PartPath(tmp.path()), "v1:0123");
  Result<Ring> ring = Generate(tmp.path());
  ASSERT_TRUE(ring) << ring.error().Message();
  ExpectSameKey(*ring, Load(tmp.path()).value());
  EXPECT_FALSE(std::filesystem::exists(PartPath(tmp.path())));
}

TEST(KeyFile, PartFileThatIsASecondNameOfTheLiveKeyIsNotWrittenThrough) {
  TempDir tmp;
  Ring original = Generate(tmp.path()).value();
  // Both names now lead to the same file, so truncating or writing the ".part" name would destroy
  // the live key. The second Generate must fail, and the original key must still load.
  ASSERT_EQ(::link(Path(tmp.path()).c_str(), PartPath(tmp.path()).c_str()), 0);
  EXPECT_FALSE(Generate(tmp.path()));
  ExpectSameKey(original, Load(tmp.path()).value());
}

TEST(KeyFile, FailedWriteLeavesNothingThatBlocksTheNextStart) {
  TempDir tmp;
  // The lambda bounds the life of the size limit, so the retry further down can write its full 64
  // bytes.
  Result<Ring> failed = [&] {
    testutil::FileSizeLimit tiny(10);  // the write of the 64-byte file fails part-way
    return Generate(tmp.path());
  }();

  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrWriteKeyFile)) << failed.error().Message();
  EXPECT_FALSE(std::filesystem::exists(Path(tmp.path())));
  EXPECT_FALSE(std::filesystem::exists(PartPath(tmp.path())));
  // The folder must look as if no key was ever made: a partial file under the final name would
  // give a malformed-file error instead, and would also block the retry.
  EXPECT_TRUE(Load(tmp.path()).error().Is(ErrNoMasterKey));
  Result<Ring> retried = Generate(tmp.path());
  ASSERT_TRUE(retried) << retried.error().Message();
  ExpectSameKey(*retried, Load(tmp.path()).value());
}

TEST(KeyFile, LoadTrimsBlanksAndLineBreaks) {
  // The temporary folder is gone once the lambda returns, so the ring has to work from memory
  // alone.
  Ring known = [] {
    TempDir tmp;
    return KnownRing(tmp);
  }();
  const std::string key = "v1:0123456789abcdef:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  // The last text has no line break at all: Load accepts one but does not require it.
  for (const std::string& text : {key + "\r\n", key + "\n\n\n", "  " + key + " \t\n", key}) {
    TempDir tmp;
    WriteKeyFileText(tmp.path(), text);
    Result<Ring> ring = Load(tmp.path());
    ASSERT_TRUE(ring) << ring.error().Message();
    ExpectSameKey(known, *ring);
  }
}

TEST(KeyFile, LoadRefusesMalformedFilesWithTheirKind) {
  struct Case {
    std::string text;
    const ErrorKind* kind;
  };
  const std::string id = "0123456789abcdef";
  // The cases follow the order of Load's checks: the case-sensitive prefix, the colon exactly 16
  // characters in, then a key that decodes to exactly 32 bytes. The 5000-character case is 5020
  // bytes long and is refused by the 4096-byte limit before parsing, hence the file's kind and not
  // the key's. The later key cases cover 31 bytes, forbidden padding, 33 bytes from 44 characters,
  // a character outside the standard alphabet, and no key.
  const Case cases[] = {
      {"", &ErrUnrecognisedKeyFile},
      {"v2:" + id + ":AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\n", &ErrUnrecognisedKeyFile},
      {"V1:" + id + ":AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\n", &ErrUnrecognisedKeyFile},
      {"v1:" + id + "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\n", &ErrMalformedKeyFile},
      {"v1:0123:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\n", &ErrMalformedKeyFile},
      {"v1:" + id + "0:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\n", &ErrMalformedKeyFile},
      {"v1:" + id + ":" + std::string(5000, 'A'), &ErrMalformedKeyFile},
      // 31 bytes: python3 base64.b64encode(bytes(range(31))), "=" stripped
      {"v1:" + id + ":AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg\n", &ErrMalformedMasterKey},
      {"v1:" + id + ":AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n", &ErrMalformedMasterKey},
      {"v1:" + id + ":AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g\n", &ErrMalformedMasterKey},
      {"v1:" + id + ":AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdH-8\n", &ErrMalformedMasterKey},
      {"v1:" + id + ":\n", &ErrMalformedMasterKey},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    WriteKeyFileText(tmp.path(), c.text);
    Result<Ring> ring = Load(tmp.path());
    ASSERT_FALSE(ring) << c.text;
    EXPECT_TRUE(ring.error().Is(*c.kind)) << c.text << " gave " << ring.error().Message();
    EXPECT_TRUE(ring.error().Message().starts_with(c.kind->text)) << ring.error().Message();
  }
}

TEST(KeyFile, LoadRefusesAKeyFileOthersCanReachAndAcceptsStricterModes) {
  // Only the group and other bits count. 0620 is refused because 0620 & 077 leaves 020, while 0700
  // leaves 0 and loads despite its execute bit.
  for (mode_t mode : {0644, 0640, 0604, 0660, 0666, 0700, 0620}) {
    TempDir tmp;
    WriteKeyFileText(tmp.path(), testing::kKnownKeyFile, mode);
    Result<Ring> ring = Load(tmp.path());
    if (mode & 077) {
      ASSERT_FALSE(ring) << std::oct << mode;
      EXPECT_TRUE(ring.error().Is(ErrKeyFileExposed)) << ring.error().Message();
    } else {
      EXPECT_TRUE(ring) << std::oct << mode << ": " << ring.error().Message();
    }
  }
  TempDir tmp;
  WriteKeyFileText(tmp.path(), testing::kKnownKeyFile, 0400);
  EXPECT_TRUE(Load(tmp.path()));
}

TEST(KeyFile, LoadReportsAMissingFileAndOneThatCannotBeRead) {
  TempDir tmp;
  Result<Ring> missing = Load(tmp.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNoMasterKey));
  EXPECT_EQ(missing.error().Message(), "no master key: run `tallowmere admin init-keys`");

  // A folder can be opened for reading, so the refusal comes from the regular-file check, which
  // runs before the mode check. Unlike a file without read permission, this also fails for root.
  std::filesystem::create_directory(Path(tmp.path()));
  Result<Ring> folder = Load(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().Is(ErrRead)) << folder.error().Message();
  EXPECT_TRUE(folder.error().Message().starts_with("keys: read: ")) << folder.error().Message();
}

TEST(KeyFile, WriteFileReproducesTheKeyFileButNeverCreatesTheFolderOrReplacesAFile) {
  TempDir source;
  Ring ring = KnownRing(source);
  TempDir target;
  ASSERT_TRUE(ring.WriteFile(target.path()));
  EXPECT_EQ(ReadFile(Path(target.path())), testing::kKnownKeyFile);
  EXPECT_EQ(ModeOf(Path(target.path())), 0600u);

  // Even identical content is refused, because the link step fails on any existing name.
  Status again = ring.WriteFile(target.path());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrCreateKeyFile));

  // Generate makes missing folders before it writes; WriteFile alone does not, so opening the
  // folder fails and nothing is created.
  Status no_folder = ring.WriteFile(target / "missing");
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().Is(ErrCreateKeyFile)) << no_folder.error().Message();
  EXPECT_FALSE(std::filesystem::exists(target / "missing"));
}

}  // namespace
}  // namespace tallowmere::keys
