/*
 * Checks the encrypted format from the outside: fixed content under a fixed key is encrypted to a
 * temporary folder, then compared with known digests, read back, or damaged and read again. The
 * fixture's helpers do the writing and opening, always with the same key except where a test
 * passes its own. Lengths are picked around the 65536-byte chunk so that empty, exactly full and
 * just overflowing files are covered. The damage tests also pin down when a fault is noticed, at
 * the open or at the first read of the chunk.
 */
#include "blobs/tmb1.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "blobs/sha256.h"
#include "testutil/testutil.h"

namespace tallowmere::blobs {
namespace {

using testutil::ReadFile;
using testutil::WriteFile;

// The key and content of testdata/tmb1_known_answers.py.
tmb1::DataKey KnownKey() {
  // Bytes 0 to 31 in order. The expected digests hold only for this key and for KnownContent's
  // pattern.
  tmb1::DataKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  return key;
}

std::string KnownContent(int64_t length) {
  std::string s(static_cast<size_t>(length), '\0');
  // Starts 7, 38, 69 and repeats every 251 bytes. As 65536 is no multiple of 251, chunks do not
  // start alike: chunk 1 begins with 29, so swapped or misplaced chunks show up in a comparison.
  for (int64_t i = 0; i < length; ++i) s[static_cast<size_t>(i)] = static_cast<char>((i * 31 + 7) % 251);
  return s;
}

// Taking the bytes as unsigned keeps the index in range from 0x80 up; 0xfa gives "fa".
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class Tmb1 : public ::testing::Test {
 protected:
  // Leaves the plain file beside the result; a test that needs two files at once gives them
  // different names.
  std::filesystem::path EncryptContent(const std::string& content, const std::string& name = "blob") {
    auto plain = dir_ / (name + ".plain");
    WriteFile(plain, content);
    auto out = dir_ / name;
    auto written = tmb1::Encrypt(plain, out, KnownKey());
    EXPECT_TRUE(written) << written.error().Message();
    return out;
  }

  Result<std::unique_ptr<Content>> OpenFile(const std::filesystem::path& file) {
    return tmb1::OpenDecrypting(UniqueFd(::open(file.c_str(), O_RDONLY)), KnownKey());
  }

  // The buffer does not divide the chunk size, so reads cross chunk borders: the seventh starts at
  // 60000 and runs past 65536 when the content does. A failed read is recorded and ends the loop
  // with what was read so far.
  static std::string ReadAll(Content& content) {
    std::string out;
    char buffer[10000];
    for (;;) {
      auto n = content.Read(buffer);
      EXPECT_TRUE(n) << n.error().Message();
      if (!n || *n == 0) return out;
      out.append(buffer, *n);
    }
  }

  testutil::TempDir dir_;
};

TEST_F(Tmb1, KnownAnswerFiles) {
  struct Case {
    int64_t length;
    int64_t file_length;
    const char* file_sha256;
    const char* first_tag;
  };
  // From testdata/tmb1_known_answers.py.
  const Case cases[] = {
      {0, 32, "fa499a0ddc02fc3243072f358598adb2d53aad462df7a50faf9e3adf3efe47ad", "7fa7cfa00524ec370f38b08dc4ff4d84"},
      {65536, 65568, "99062579efeda20ff1c08694c88b8fb01f98d15b32c04587a55d12371fbe2776",
       "d7dec71ecfbfa4237978309c3e4f3211"},
      {65537, 65585, "6d4f8bc8dd27857ec4122e3dab1005be4944f916952e18a6624b02fe058b4660",
       "cf4e7258a9ec2e014e124b9e4684a433"},
  };
  // The cases share the names "plain" and "out", so each later one also shows that Encrypt
  // replaces an older, shorter file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string content = KnownContent(c.length);
    auto plain = dir_ / "plain";
    WriteFile(plain, content);
    auto written = tmb1::Encrypt(plain, dir_ / "out", KnownKey());
    ASSERT_TRUE(written) << written.error().Message();
    std::string file = ReadFile(dir_ / "out");
    EXPECT_EQ(static_cast<int64_t>(file.size()), c.file_length);
    EXPECT_EQ(written->size, c.file_length);
    EXPECT_EQ(tmb1::FileLength(c.length), c.file_length);
    // The first tag sits right behind the 16 header bytes.
    EXPECT_EQ(Hex(file.substr(16, 16)), c.first_tag);
    // The digest is taken again from the disk, to show that the one Encrypt gathers while writing
    // matches the finished file.
    auto digest = HashFile(dir_ / "out");
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->sha256, c.file_sha256);
    EXPECT_EQ(written->sha256, c.file_sha256);
    EXPECT_EQ(testutil::ModeOf(dir_ / "out"), 0600);

    auto reader = OpenFile(dir_ / "out");
    ASSERT_TRUE(reader) << reader.error().Message();
    EXPECT_EQ((*reader)->Size(), c.length);
    EXPECT_EQ(ReadAll(**reader), content);
  }
}

// 200000 bytes make four chunks, the last of 3392. Equality holds because nothing random enters
// the file: nonces come from chunk indexes.
TEST_F(Tmb1, SameKeyAndContentGiveTheSameFile) {
  const std::string content = KnownContent(200000);
  auto a = EncryptContent(content, "a");
  auto b = EncryptContent(content, "b");
  EXPECT_EQ(ReadFile(a), ReadFile(b));
}

TEST_F(Tmb1, RandomAccessAndSeek) {
  const std::string content = KnownContent(3 * 65536 + 100);
  auto opened = OpenFile(EncryptContent(content));
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& reader = *opened;
  char buffer[200];
  auto n = reader->ReadAt(65536 - 100, buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), content.substr(65536 - 100, 200));  // across chunks 0 and 1
  // Only 50 bytes are left for a buffer of 200, so a short count is expected, not an error.
  n = reader->ReadAt(static_cast<int64_t>(content.size()) - 50, buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), content.substr(content.size() - 50));
  EXPECT_EQ(*reader->ReadAt(static_cast<int64_t>(content.size()), buffer), 0u);
  EXPECT_EQ(reader->ReadAt(-1, buffer).error().Message(), "storage: negative offset");

  // The second argument picks the base: 0 the start, 1 the current position, 2 the end. The steps
  // below depend on each other, as each starts where the last one left the position.
  EXPECT_EQ(*reader->Seek(0, 2), static_cast<int64_t>(content.size()));
  EXPECT_EQ(*reader->Read(buffer), 0u);
  EXPECT_EQ(*reader->Seek(-10, 1), static_cast<int64_t>(content.size()) - 10);
  EXPECT_EQ(*reader->Read(buffer), 10u);
  EXPECT_EQ(*reader->Seek(1000000, 0), 1000000);  // past the end is allowed
  EXPECT_EQ(*reader->Read(buffer), 0u);
  EXPECT_EQ(reader->Seek(0, 3).error().Message(), "storage: bad whence");
  EXPECT_EQ(reader->Seek(-1, 0).error().Message(), "storage: negative position");
  EXPECT_TRUE(reader->Close());
}

// Swapped, altered, cut and shortened files are refused, never read out.
TEST_F(Tmb1, TamperedFilesFailAuthentication) {
  // The length is 196618, stored in header bytes 8 to 15 as 00 00 00 00 00 03 00 0a; the length
  // cases below edit those bytes.
  const std::string content = KnownContent(3 * 65536 + 10);  // four chunks
  const int64_t record = tmb1::kRecordSize;
  struct Case {
    const char* name;
    std::function<std::string(std::string)> tamper;
    int64_t bad_offset;  // where reading fails; -1: the open fails
    const char* detail;
  };
  const Case cases[] = {
      {"swapped chunks 1 and 2",
       [&](std::string f) {
         // Both records are copied out before either is replaced. Record 2 then sits at index 1,
         // where its nonce and additional data no longer match.
         std::string one = f.substr(16 + record, record), two = f.substr(16 + 2 * record, record);
         f.replace(16 + record, record, two);
         f.replace(16 + 2 * record, record, one);
         return f;
       },
       65536, "chunk 1"},
      {"flipped length byte",
       [](std::string f) {
         // Turns 0a into 0b, one byte more. The chunk count stays four, yet chunk 0 already fails
         // because the header is part of its additional data.
         f[15] ^= 1;
         return f;
       },
       0, "chunk 0"},
      {"flipped magic",
       [](std::string f) {
         f[0] = 'X';
         return f;
       },
       -1, "bad header"},
      {"other chunk size",
       [](std::string f) {
         // Makes the chunk size 65792, which is refused before any decryption.
         f[6] = 1;
         return f;
       },
       -1, "bad header"},
      {"short header", [](std::string f) { return f.substr(0, 10); }, -1, "header"},
      {"flipped ciphertext byte in chunk 2",
       [&](std::string f) {
         // Skips the 16-byte tag of record 2 and lands on byte 24 of its ciphertext.
         f[16 + 2 * record + 40] ^= 0x80;
         return f;
       },
       2 * 65536, "chunk 2"},
      {"last chunk cut off",
       [&](std::string f) { return f.substr(0, static_cast<size_t>(16 + 3 * record)); },
       3 * 65536, "chunk 3 short"},
      {"cut to three chunks with the length lowered",
       [&](std::string f) {
         // Here length and file size agree again, so only authentication can tell: the changed
         // header already fails chunk 0.
         f = f.substr(0, static_cast<size_t>(16 + 3 * record));
         f[13] = 0x03;  // L = 3 * 65536
         f[14] = 0;
         f[15] = 0;
         f[10] = 0;
         f[11] = 0;
         f[12] = 0;
         return f;
       },
       0, "chunk 0"},
  };
  const std::string good = ReadFile(EncryptContent(content));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_ / "tampered", c.tamper(good));
    auto reader = OpenFile(dir_ / "tampered");
    std::string want = std::string("storage: encrypted blob failed authentication: ") + c.detail;
    if (c.bad_offset < 0) {
      ASSERT_FALSE(reader);
      EXPECT_TRUE(reader.error().Is(ErrBlobAuth));
      EXPECT_EQ(reader.error().Message(), want);
      continue;
    }
    ASSERT_TRUE(reader) << reader.error().Message();
    char buffer[100];
    // Starts exactly at the damaged chunk, so no good chunk is read first.
    auto bad = (*reader)->ReadAt(c.bad_offset, buffer);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(ErrBlobAuth));
    EXPECT_EQ(bad.error().Message(), want);
    if (c.bad_offset > 0) {  // the reader stays usable for the chunks before
      // Works because a failed chunk is not kept in the cache and the next one sets its own nonce.
      auto before = (*reader)->ReadAt(0, buffer);
      ASSERT_TRUE(before) << before.error().Message();
      EXPECT_EQ(std::string(buffer, *before), content.substr(0, 100));
    }
  }
}

TEST_F(Tmb1, WrongKeyFails) {
  auto file = EncryptContent(KnownContent(10));
  tmb1::DataKey other = KnownKey();
  other[0] ^= 1;
  auto reader = tmb1::OpenDecrypting(UniqueFd(::open(file.c_str(), O_RDONLY)), other);
  // The open succeeds, since the header is stored in the clear and does not depend on the key;
  // only the tag of chunk 0 exposes the wrong one.
  ASSERT_TRUE(reader);
  char buffer[10];
  EXPECT_TRUE((*reader)->ReadAt(0, buffer).error().Is(ErrBlobAuth));
}

}  // namespace
}  // namespace tallowmere::blobs
