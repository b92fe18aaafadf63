/*
 * Checks the archive writer by having independent readers, Info-ZIP's tools and libarchive, read
 * what it wrote, and by looking at raw bytes where the format fixes them. The fixture's tests
 * write real files through a descriptor; the others use in-memory, discarding or failing readers
 * and writers to reach the error paths. libarchive reads most archives both by the central
 * directory and as a stream, because the two ways rely on different records. For sizes beyond 4
 * GiB, content is generated while it is read and its zeros are left as holes in the file.
 */
#include "zipstream/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "kernel/text.h"
#include "testutil/testutil.h"
#include "zipstream/test_reader.h"

namespace tallowmere::zipstream {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

constexpr int64_t kGiB = int64_t(1) << 30;

Time At(std::time_t t) { return std::chrono::system_clock::from_time_t(t); }

// The same seed gives the same bytes on each run. Such bytes hardly compress, so deflating them
// tests output about as long as the input.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// `size` bytes of zeros made on the fly, so that no test keeps gigabytes in
// memory; `numbered`: each 1 MiB block begins with its number (8 bytes), so
// that a block out of place fails the CRC.
class GeneratedReader final : public Reader {
 public:
  GeneratedReader(int64_t size, bool numbered) : left_(size), numbered_(numbered) {}
  Result<size_t> Read(std::span<char> buffer) override {
    // Once nothing is left this is 0, which the archive takes as the end of the content.
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buffer.size())));
    std::memset(buffer.data(), 0, n);
    // Goes through the buffer one 1 MiB block at a time, since a read may begin or end anywhere in
    // a block. Only a piece that starts within a block's first 8 bytes writes any of the number;
    // one starting at byte 3 writes bytes 3 to 7, low byte first as in the whole number.
    for (size_t done = 0; numbered_ && done < n;) {
      size_t at = static_cast<size_t>(pos_ % kBlock);
      size_t take = std::min(n - done, kBlock - at);
      const uint64_t number = static_cast<uint64_t>(pos_ / kBlock);
      for (size_t i = at; i < std::min<size_t>(at + take, 8); ++i) {
        buffer[done + i - at] = static_cast<char>(number >> (8 * i));
      }
      done += take;
      pos_ += static_cast<int64_t>(take);
    }
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  static constexpr size_t kBlock = 1 << 20;
  int64_t left_;
  int64_t pos_ = 0;
  bool numbered_;
};

// Writes through a file descriptor (nothing is sought back), leaving each
// 4 KiB page of zeros a hole, so that gigabytes of zeros take no disk.
class SparseFdWriter final : public Writer {
 public:
  explicit SparseFdWriter(int fd) : fd_(fd), out_(fd) {}
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      // The first piece ends at the next page boundary of the file, so that the pieces after it
      // are whole pages. At offset 100 it is at most 3996 bytes long.
      size_t n = std::min(data.size(), kPage - static_cast<size_t>(offset_ % kPage));
      const bool hole = IsZeros(data.substr(0, n));
      // Extends the run over following pages of the same kind, so that a large chunk takes one
      // seek or one write instead of one for each page.
      while (n < data.size()) {
        const size_t page = std::min(data.size() - n, kPage);
        if (IsZeros(data.substr(n, page)) != hole) break;
        n += page;
      }
      if (hole) {
        // Skipped bytes read back as zeros only because the file was truncated when opened and
        // nothing lay there before. The seek is relative, so it continues from where the last
        // write ended.
        if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) return Fail(Error::Msg("seek failed"));
      } else {
        TRY(out_.Write(data.substr(0, n)));
      }
      offset_ += static_cast<int64_t>(n);
      data.remove_prefix(n);
    }
    return {};
  }
  // A hole at the end is given its length.
  Status Finish() {
    // Seeking past the end does not lengthen a file, so without this an archive ending in zeros
    // would come out short.
    if (::ftruncate(fd_, static_cast<off_t>(offset_)) != 0) return Fail(Error::Msg("truncate failed"));
    return {};
  }

 private:
  static constexpr size_t kPage = 4096;
  // The piece must be no longer than a page, the length of the zeros it is compared with.
  static bool IsZeros(std::string_view piece) {
    static const std::array<char, kPage> zeros{};
    return std::memcmp(piece.data(), zeros.data(), piece.size()) == 0;
  }
  int fd_;
  FdWriter out_;
  int64_t offset_ = 0;
};

using testing::CentralDirectory;
using testing::ExpectUnzipAccepts;
using testing::Found;
using testing::Listed;
using testing::ReadBack;
using testing::ReadBackFile;
using testing::UnzipTest;
using testing::ZipinfoListing;

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT("unzip");
    ::setlocale(LC_CTYPE, "C.UTF-8");  // libarchive gives UTF-8 names only under a UTF-8 locale
  }

  // Writes through a file descriptor, as a download does: nothing is sought.
  std::filesystem::path Write(const std::function<void(Archive&)>& fill) {
    auto path = dir_ / "out.zip";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // An ASSERT would not compile here, as it returns without a value and this function returns a
    // path.
    EXPECT_GE(fd, 0);
    {
      // The inner block ends the archive and the writer before their descriptor is closed. An
      // ASSERT that fails inside fill leaves only that callback, so the file is still closed and
      // its path returned.
      FdWriter out(fd);
      Archive zip(out);
      fill(zip);
    }
    ::close(fd);
    return path;
  }

  TempDir dir_;
};

// Covers both methods, compressible, random and empty content, folders given with and without a
// slash, names beyond ASCII, and one file of unannounced size.
TEST_F(ZipTest, AMixedArchiveReadsBackWhole) {
  // An odd second on purpose of the check below: DOS time would round it down to 08, so an equal
  // time shows that the "UT" field was written and read.
  const std::time_t when = 1714979289;  // 2024-05-06T07:08:09Z
  struct Input {
    std::string name;
    std::string content;
    Method method;
  };
  std::vector<Input> files = {
      {"notes.txt", std::string(5000, 'n') + "the end\n", Method::kDeflate},
      {"photos/a.jpg", RandomBytes(300000, 1), Method::kStore},
      {"photos/raw/noise.bin", RandomBytes(200000, 2), Method::kDeflate},
      {"Grüße/日本語の説明.txt", "UTF-8 names\n", Method::kDeflate},
      {"empty-deflated", "", Method::kDeflate},
      {"empty-stored", "", Method::kStore},
  };
  auto path = Write([&](Archive& zip) {
    ASSERT_TRUE(zip.AddFolder("empty folder", At(when)));
    ASSERT_TRUE(zip.AddFolder("Grüße/leer/", At(when)));
    for (const auto& f : files) {
      StringReader content(f.content);
      auto added = zip.AddFile({.name = f.name, .modified = At(when), .method = f.method,
                                .size = static_cast<int64_t>(f.content.size())},
                               content);
      ASSERT_TRUE(added) << added.error().Message();
    }
    StringReader unannounced("size not known ahead\n");
    // 1970 lies before the first DOS date, so the 0 expected below can come only from the "UT"
    // field. Leaving out the size makes it unknown, which puts zip64 fields into the local header.
    ASSERT_TRUE(zip.AddFile({.name = "old.txt", .modified = At(0), .method = Method::kDeflate}, unannounced));
    ASSERT_TRUE(zip.Finish());
  });
  files.push_back({"old.txt", "size not known ahead\n", Method::kDeflate});

  ExpectUnzipAccepts(path);
  // The first pass goes by the central directory; the second reads front to back and depends on
  // local headers and data descriptors.
  for (bool streaming : {false, true}) {
    auto found = ReadBackFile(path, streaming);
    ASSERT_EQ(found.size(), files.size() + 2) << "streaming " << streaming;
    EXPECT_EQ(found[0].name, "empty folder/");
    EXPECT_EQ(found[1].name, "Grüße/leer/");
    for (int i : {0, 1}) {
      EXPECT_TRUE(found[i].folder);
      if (!streaming) {  // a stream has no central directory, where the mode stands
        EXPECT_EQ(found[i].permissions, 0755);
      }
      EXPECT_EQ(found[i].mtime, when);
    }
    for (size_t i = 0; i < files.size(); ++i) {
      // The two folders were added first, so file i stands at i + 2.
      const auto& got = found[i + 2];
      EXPECT_EQ(got.name, files[i].name) << "streaming " << streaming;
      EXPECT_FALSE(got.folder);
      if (!streaming) {
        EXPECT_EQ(got.permissions, 0644);
      }
      // Compared inside EXPECT_TRUE so that a mismatch prints the name and not hundreds of
      // thousands of bytes.
      EXPECT_TRUE(got.content == files[i].content) << got.name;
      EXPECT_EQ(got.mtime, got.name == "old.txt" ? 0 : when) << got.name;
    }
  }

  auto records = CentralDirectory(testutil::ReadFile(path));
  ASSERT_EQ(records.size(), files.size() + 2);
  for (const auto& r : records) {
    bool ascii = std::all_of(r.name.begin(), r.name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Bit 11 marks a UTF-8 name and must be set only where the name needs it. Bit 3 below
    // announces a data descriptor, which files have and folders do not.
    EXPECT_EQ((r.flags & 0x0800) != 0, !ascii) << r.name;
    EXPECT_EQ((r.flags & 0x0008) != 0, !r.name.ends_with('/')) << r.name;
  }
  EXPECT_EQ(records[2].method, 8);  // notes.txt
  EXPECT_EQ(records[3].method, 0);  // photos/a.jpg
}

TEST_F(ZipTest, AnArchiveWithoutEntriesIsJustItsEndRecord) {
  auto path = Write([](Archive& zip) { ASSERT_TRUE(zip.Finish()); });
  std::string bytes = testutil::ReadFile(path);
  // The end record is 22 bytes: the signature, then counts, sizes, offset and comment length, all
  // zero.
  EXPECT_EQ(bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  auto [status, output] = UnzipTest(path);
  EXPECT_EQ(status, 1) << output;  // unzip's warning status
  EXPECT_NE(output.find("zipfile is empty"), std::string::npos) << output;
}

TEST(ZipArchive, RefusesBadNamesWithoutWritingAByte) {
  std::string long_name(65536, 'n');
  // One name for each reason to refuse: empty, only a slash, absolute, a NUL byte, a lone Latin-1
  // byte that is not UTF-8, one byte more than 65,535, and a trailing slash, which only AddFile
  // refuses. The explicit length keeps the bytes after the NUL.
  std::string bad_names[] = {"", "/", "/etc/passwd", std::string("a\0b", 3), "caf\xe9", long_name, "folder/"};
  for (const auto& name : bad_names) {
    StringWriter out;
    Archive zip(out);
    StringReader content("x");
    auto added = zip.AddFile({.name = name}, content);
    ASSERT_FALSE(added) << Quote(name);
    EXPECT_TRUE(added.error().Is(ErrBadName)) << added.error().Message();
    EXPECT_EQ(zip.Offset(), 0u);
    // The archive is still whole: a good entry and the end follow.
    StringReader more("y");
    EXPECT_TRUE(zip.AddFile({.name = "good.txt"}, more));
    EXPECT_TRUE(zip.Finish());
  }
  StringWriter out;
  Archive zip(out);
  EXPECT_TRUE(zip.AddFolder("", {}).error().Is(ErrBadName));
  // Stripping the slashes leaves nothing, and the one added back makes "/", which counts as empty.
  EXPECT_TRUE(zip.AddFolder("///", {}).error().Is(ErrBadName));
}

// Gives some bytes, then fails.
class FailingReader final : public Reader {
 public:
  // The failure comes on the second read, when the entry's header and some of its data have
  // already been taken. The buffer must hold at least 10 bytes.
  Result<size_t> Read(std::span<char> buffer) override {
    if (done_) return Fail(Error::Msg("blob missing"));
    done_ = true;
    std::fill(buffer.begin(), buffer.begin() + 10, 'x');
    return 10;
  }

 private:
  bool done_ = false;
};

class FailingWriter final : public Writer {
 public:
  Status Write(std::string_view) override { return Fail(Error::Msg("client went away")); }
};

TEST(ZipArchive, AFailedEntryLeavesTheArchiveVisiblyTruncated) {
  for (Method method : {Method::kStore, Method::kDeflate}) {
    StringWriter out;
    Archive zip(out);
    StringReader first("first");
    ASSERT_TRUE(zip.AddFile({.name = "first.txt", .method = method}, first));
    FailingReader failing;
    auto added = zip.AddFile({.name = "second.txt", .method = method}, failing);
    ASSERT_FALSE(added);
    // The failing call passes on the reader's own error; only the calls after it get ErrBroken,
    // with that error's message appended.
    EXPECT_EQ(added.error().Message(), "blob missing");
    // No central directory that would pass the cut file off as whole.
    auto finished = zip.Finish();
    ASSERT_FALSE(finished);
    EXPECT_TRUE(finished.error().Is(ErrBroken));
    EXPECT_EQ(finished.error().Message(), "zipstream: archive broken by an earlier failure: blob missing");
    EXPECT_TRUE(zip.AddFolder("later", {}).error().Is(ErrBroken));
    EXPECT_EQ(out.str().find("PK\x01\x02"), std::string::npos);
  }

  FailingWriter gone;
  Archive zip(gone);
  // 1 MiB is more than the archive's 64 KiB buffer, so the writer is reached within AddFile. A few
  // bytes would have stayed in the buffer until Finish.
  StringReader content(std::string(1 << 20, 'z'));
  EXPECT_EQ(zip.AddFile({.name = "big.txt", .method = Method::kStore}, content).error().Message(), "client went away");
  EXPECT_TRUE(zip.Finish().error().Is(ErrBroken));
}

TEST(ZipArchive, TakesNothingAfterItsEnd) {
  StringWriter out;
  Archive zip(out);
  ASSERT_TRUE(zip.Finish());
  StringReader content("x");
  EXPECT_TRUE(zip.AddFile({.name = "late.txt"}, content).error().Is(ErrFinished));
  EXPECT_TRUE(zip.AddFolder("late", {}).error().Is(ErrFinished));
  EXPECT_TRUE(zip.Finish().error().Is(ErrFinished));
}

TEST_F(ZipTest, ManyEntriesTakeZip64EndRecordsFrom65535On) {
  // 65,534 is the largest count the plain end record can state, 65,535 is the zip64 marker itself,
  // and 65,537 would appear as 1 if it were cut to 16 bits.
  struct Case {
    size_t entries;
    bool zip64;
  } cases[] = {{65534, false}, {65535, true}, {65537, true}};
  for (const auto& c : cases) {
    auto path = Write([&](Archive& zip) {
      for (size_t i = 0; i < c.entries; ++i) {
        std::string name = "f/" + std::to_string(i);
        // Odd numbers become folders and even ones files. The announced size of 1 only keeps zip64
        // fields out of the local headers; the content is the name and longer than that.
        if (i % 2) {
          ASSERT_TRUE(zip.AddFolder(name, At(1714979289)));
        } else {
          StringReader content(name);
          ASSERT_TRUE(zip.AddFile({.name = name, .method = Method::kStore, .size = 1}, content));
        }
      }
      ASSERT_TRUE(zip.Finish());
    });
    std::string bytes = testutil::ReadFile(path);
    // The zip64 locator is 20 bytes long and stands right before the 22-byte end record, so its
    // signature is 42 bytes from the end.
    EXPECT_EQ(bytes.substr(bytes.size() - 42, 4) == std::string("PK\x06\x07", 4), c.zip64) << c.entries;
    ExpectUnzipAccepts(path);
    auto found = ReadBackFile(path, false);
    ASSERT_EQ(found.size(), c.entries);
    // With an odd number of entries the last index is even and so a file; with an even number it
    // is a folder and ends in a slash.
    EXPECT_EQ(found.back().name, "f/" + std::to_string(c.entries - 1) + (c.entries % 2 ? "" : "/"));
  }
}

TEST(ZipArchive, ContentBeyondItsAnnouncedSizeIsRefused) {
  struct Discard final : Writer {
    Status Write(std::string_view) override { return {}; }
  } out;
  Archive zip(out);
  // An announced size of 100 gives the entry 32-bit size fields, and 4 GiB + 1 is more than they
  // can hold. The refusal comes after the data has been copied, which is why the archive is broken
  // afterwards.
  GeneratedReader content(4 * kGiB + 1, false);
  auto added = zip.AddFile({.name = "liar.bin", .method = Method::kStore, .size = 100}, content);
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().Is(ErrSizeMismatch));
  EXPECT_TRUE(zip.Finish().error().Is(ErrBroken));
}

// Writes the archive over 4 GiB: a file before, a stored file of more than
// 4 GiB (zip64 sizes), a file after it (zip64 offset), a deflated file of
// more than 4 GiB of zeros whose size was not announced (zip64 uncompressed
// size only), and the central directory beyond 4 GiB.
constexpr int64_t kBigSize = 4 * kGiB + 3 * 1024 * 1024 + 5;
// Just past what 32 bits hold: cut to 32 bits it would read as 1, so a lost upper half cannot go
// unnoticed.
constexpr int64_t kZerosSize = 4 * kGiB + 1;

// The order of the entries matters, since after.txt needs an offset beyond 4 GiB and gets it only
// by following big.bin.
void WriteLargeArchive(Archive& zip) {
  StringReader before("before\n");
  ASSERT_TRUE(zip.AddFile({.name = "before.txt", .modified = At(1714979289), .size = 7}, before));
  GeneratedReader big(kBigSize, true);
  ASSERT_TRUE(zip.AddFile({.name = "big.bin", .method = Method::kStore, .size = kBigSize}, big));
  // Makes sure that the next entry really needs a zip64 offset.
  ASSERT_GT(zip.Offset(), uint64_t(4 * kGiB));
  StringReader after("after\n");
  ASSERT_TRUE(zip.AddFile({.name = "after.txt", .modified = At(1714979289), .size = 6}, after));
  GeneratedReader zeros(kZerosSize, false);
  // Zeros deflate to a small fraction of their length, so only the uncompressed size passes the
  // 32-bit limit and the central zip64 field must leave out the compressed one.
  ASSERT_TRUE(zip.AddFile({.name = "zeros.bin", .method = Method::kDeflate}, zeros));
  ASSERT_TRUE(zip.Finish());
}

void ExpectLargeArchive(const std::vector<Found>& found) {
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].content, "before\n");
  EXPECT_EQ(found[1].name, "big.bin");
  EXPECT_EQ(found[1].size, kBigSize);
  EXPECT_EQ(found[2].content, "after\n");
  EXPECT_EQ(found[3].name, "zeros.bin");
  EXPECT_EQ(found[3].size, kZerosSize);
}

// Info-ZIP's reading of the central directory and zip64 end records: each
// entry's sizes, and a local header of that name where its offset points.
// The data and CRCs are left to the two libarchive readings, which read all
// of it; `unzip -t` would inflate the 8 GiB a third time.
void ExpectListedLargeArchive(const std::filesystem::path& path) {
  std::vector<Listed> listed = ZipinfoListing(path);
  ASSERT_EQ(listed.size(), 4u);
  // Only the fields that are compared below are filled in. The compressed size is known beforehand
  // for the stored file, while the deflated ones depend on zlib.
  const std::array<Listed, 4> expected{{{.name = "before.txt", .uncompressed = 7},
                                        {.name = "big.bin", .compressed = kBigSize, .uncompressed = kBigSize},
                                        {.name = "after.txt", .uncompressed = 6},
                                        {.name = "zeros.bin", .uncompressed = kZerosSize}}};
  std::ifstream file(path, std::ios::binary);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(listed[i].name, expected[i].name);
    EXPECT_EQ(listed[i].uncompressed, expected[i].uncompressed) << expected[i].name;
    // A local header has 30 fixed bytes, and the name follows them directly.
    std::string header(30 + expected[i].name.size(), '\0');
    file.seekg(static_cast<std::streamoff>(listed[i].offset));
    file.read(header.data(), static_cast<std::streamsize>(header.size()));
    EXPECT_EQ(header.substr(0, 4), std::string("PK\x03\x04", 4)) << expected[i].name;
    EXPECT_EQ(header.substr(30), expected[i].name) << "at the offset of " << expected[i].name;
  }
  EXPECT_EQ(listed[1].compressed, uint64_t(kBigSize)) << "stored";
  EXPECT_GT(listed[2].offset, uint64_t(4 * kGiB));
}

// The file is mostly holes (some 16 MiB on the disk), so that the test runs
// alike whatever the machine's free space.
TEST_F(ZipTest, AnArchiveOver4GiBTakesZip64Records) {
  auto path = dir_ / "big.zip";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    SparseFdWriter out(fd);
    Archive zip(out);
    WriteLargeArchive(zip);
    // Has to come after the archive's own Finish, when the last bytes have reached the writer, and
    // before the descriptor is closed.
    ASSERT_TRUE(out.Finish());
  }
  ::close(fd);
  ASSERT_GT(std::filesystem::file_size(path), uintmax_t(4 * kGiB));
  ExpectListedLargeArchive(path);
  ExpectLargeArchive(ReadBackFile(path, false));
  // The streaming pass finds the end of zeros.bin without an announced size, through the deflate
  // stream and the 8-byte sizes in its descriptor.
  ExpectLargeArchive(ReadBackFile(path, true));
}

}  // namespace
}  // namespace tallowmere::zipstream
