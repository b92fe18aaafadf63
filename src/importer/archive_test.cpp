/*
 * Builds archives, mostly with Python and bsdtar, uploads them as files and walks them through
 * openArchive, comparing the visited entries with what went in. The tests share a fixture: Open
 * stores the bytes and keeps their content alive in a member, and Walk turns a walk into a list of
 * records that can be checked afterwards. Besides names, times and data, the tests cover starting
 * at a later index, passing over unread data and the errors of damaged input.
 */
#include "importer/archive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "importer/test_archives.h"

namespace tallowmere::importer {
namespace {

using testing::BuildWithBsdtar;
using testing::BuildWithPython;

// A copy of what one visit showed, since an entry's opener and content are gone once the callback
// returns.
struct Seen {
  int64_t index = 0;
  std::string name;
  int64_t size = 0;
  bool dir = false;
  // Tells an entry without an opener from one whose content is merely empty; both leave `content`
  // blank.
  bool openable = false;
  std::string content;
  std::string mod;
};

class ArchiveReaders : public files::testing::TreeTest {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_ARCHIVERS();
    alice_ = MakeUser("alice");
  }

  // Stores the bytes as a file and opens them as an archive.
  Result<std::unique_ptr<archive>> Open(const std::string& bytes) {
    // The counter keeps the names apart when one test opens several archives.
    files::Node node = MustUpload(Root(alice_).id, "a" + std::to_string(++uploads_), bytes, alice_);
    auto opened = tree_.OpenContent(node.id);
    if (!opened) return Fail(opened.error());
    // The returned archive reads through this member, so it is usable only until the next Open
    // replaces the content.
    content_ = std::move(opened->content);
    return openArchive(*content_, node.size);
  }

  static Result<std::vector<Seen>> Walk(archive& a, int64_t from = 0) {
    std::vector<Seen> seen;
    // Entries are read inside the callback, while their opener is valid. A failed open or read
    // leaves through TRY, which stops the walk and makes Walk return that error.
    TRY(a.walk(from, [&](int64_t index, const entry& e) -> Status {
      Seen s{index, e.name, e.size, e.isDir, bool(e.open), "", e.mod.IsZero() ? "" : db::FormatTime(e.mod)};
      if (e.open) {
        auto reader = TRY(e.open());
        s.content = TRY(ReadAll(*reader, 1 << 20));
      }
      seen.push_back(std::move(s));
      return {};
    }));
    return seen;
  }

  authz::Subject alice_;
  int uploads_ = 0;
  std::unique_ptr<blobs::Content> content_;
};

TEST_F(ArchiveReaders, ZipEntriesStoredDeflatedAndZip64) {
  // The seconds are even because the DOS time of a zip entry counts in steps of two. The last
  // entry is forced into the zip64 form although its 300 bytes would not need it.
  const std::string zip = BuildWithPython(dirs_.path(), R"(
with zipfile.ZipFile(out, 'w') as z:
    z.writestr(zipfile.ZipInfo('Album/', (2020, 1, 2, 3, 4, 6)), '')
    z.writestr(zipfile.ZipInfo('Album/stored.txt', (2020, 1, 2, 3, 4, 6)), 'plain', zipfile.ZIP_STORED)
    z.writestr(zipfile.ZipInfo('Album/deflated.txt', (2020, 1, 2, 3, 4, 6)), 'x' * 5000, zipfile.ZIP_DEFLATED)
    with z.open(zipfile.ZipInfo('big/zip64.bin', (2021, 5, 6, 7, 8, 10)), 'w', force_zip64=True) as f:
        f.write(b'z' * 300)
)");
  auto a = Open(zip);
  ASSERT_TRUE(a) << a.error().Message();
  auto seen = Walk(**a);
  ASSERT_TRUE(seen) << seen.error().Message();
  ASSERT_EQ(seen->size(), 4u);
  EXPECT_EQ((*seen)[0].name, "Album/");
  EXPECT_TRUE((*seen)[0].dir);
  EXPECT_EQ((*seen)[1].content, "plain");
  EXPECT_EQ((*seen)[2].size, 5000);
  EXPECT_EQ((*seen)[2].content, std::string(5000, 'x'));
  EXPECT_EQ((*seen)[3].content, std::string(300, 'z'));
  EXPECT_EQ((*seen)[3].mod, "2021-05-06T07:08:10Z");

  // The same reader is walked again from the middle. The index still counts from the start of the
  // archive, so "Album/deflated.txt" is 2 and not 0, as a saved position needs.
  auto tail = Walk(**a, 2);
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->size(), 2u);
  EXPECT_EQ((*tail)[0].index, 2);
  EXPECT_EQ((*tail)[0].name, "Album/deflated.txt");
}

// The DOS fields mean UTC whatever the server's zone, also in a zone with
// daylight saving in force; an extended timestamp wins over them.
TEST_F(ArchiveReaders, ZipTimesAreUTCAndTheExtendedTimestampWins) {
  const char* saved = std::getenv("TZ");
  // Copied before setenv runs, because the text getenv points to may change with it; afterwards
  // `saved` only tells whether the variable was set.
  const std::string old_tz = saved ? saved : "";
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  const std::string zip = BuildWithPython(dirs_.path(), R"(
with zipfile.ZipFile(out, 'w') as z:
    z.writestr(zipfile.ZipInfo('summer.txt', (2021, 7, 1, 12, 0, 0)), 's')
    z.writestr(zipfile.ZipInfo('winter.txt', (2021, 1, 15, 23, 30, 2)), 'w')
    info = zipfile.ZipInfo('stamped.txt', (2021, 7, 1, 12, 0, 0))
    info.extra = struct.pack('<HHBi', 0x5455, 5, 1, 1600000001)
    z.writestr(info, 'e')
)");
  auto a = Open(zip);
  ASSERT_TRUE(a) << a.error().Message();
  auto seen = Walk(**a);
  // A variable that was not set is removed rather than set to empty, since an empty TZ means UTC
  // and not the system's own zone.
  if (saved) ::setenv("TZ", old_tz.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(seen) << seen.error().Message();
  ASSERT_EQ(seen->size(), 3u);
  EXPECT_EQ((*seen)[0].mod, "2021-07-01T12:00:00Z");
  EXPECT_EQ((*seen)[1].mod, "2021-01-15T23:30:02Z");
  // This is second 1600000001 from the extra field. It is odd, which the DOS field cannot express,
  // and its date is not the 2021 one given to ZipInfo.
  EXPECT_EQ((*seen)[2].mod, "2020-09-13T12:26:41Z");
}

TEST_F(ArchiveReaders, ZipNameWithoutTheUTF8FlagKeepsItsBytes) {
  // Python marks a name that is not ASCII as UTF-8 by bit 11 of the flags. The script clears it in
  // both the local header and the central directory, where the flags stand at offsets 6 and 8;
  // they are little-endian, so the bit is 0x08 of the second byte.
  const std::string zip = BuildWithPython(dirs_.path(), R"(
with zipfile.ZipFile(out, 'w') as z:
    z.writestr(zipfile.ZipInfo('caf\u00e9.txt', (2022, 3, 4, 5, 6, 8)), 'c')
data = bytearray(open(out, 'rb').read())
for sig, flag_at in ((b'PK\x03\x04', 6), (b'PK\x01\x02', 8)):
    at = data.find(sig)
    data[at + flag_at + 1] &= ~0x08
open(out, 'wb').write(bytes(data))
)");
  auto a = Open(zip);
  ASSERT_TRUE(a) << a.error().Message();
  auto seen = Walk(**a);
  ASSERT_TRUE(seen) << seen.error().Message();
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].name, "caf\xC3\xA9.txt");
  EXPECT_EQ((*seen)[0].mod, "2022-03-04T05:06:08Z");
}

TEST_F(ArchiveReaders, TarAndGzipTarFromBsdtar) {
  // With 124 characters the file name cannot fit the 100-byte name field of a tar header, so the
  // pax format has to carry it in an extended header.
  const std::string long_name = std::string(120, 'n') + ".txt";
  testutil::WriteFile(dirs_ / "tree/Album/a.txt", "alpha");
  testutil::WriteFile(dirs_ / ("tree/Album/" + long_name), "long");
  std::filesystem::create_directories(dirs_ / "tree/Empty");
  std::filesystem::create_symlink("a.txt", dirs_ / "tree/Album/link");
  // The same tree is packed plain and with gzip, so both tar branches of openArchive are taken.
  for (const std::string flags : {"--format pax -cf", "--format pax -czf"}) {
    SCOPED_TRACE(flags);
    const std::string tar = BuildWithBsdtar(dirs_.path(), flags, "Album/a.txt Album/" + long_name + " Album/link Empty");
    auto a = Open(tar);
    ASSERT_TRUE(a) << a.error().Message();
    auto seen = Walk(**a);
    ASSERT_TRUE(seen) << seen.error().Message();
    ASSERT_EQ(seen->size(), 4u);
    EXPECT_EQ((*seen)[0].content, "alpha");
    EXPECT_EQ((*seen)[1].name, "Album/" + long_name);
    EXPECT_EQ((*seen)[1].content, "long");
    EXPECT_EQ((*seen)[2].name, "Album/link");
    // A link keeps its place and index in the walk but offers nothing to read.
    EXPECT_FALSE((*seen)[2].openable);
    EXPECT_TRUE((*seen)[3].dir);
    EXPECT_FALSE((*seen)[3].openable);
    // The first walk left the stream at its end, so this one has to begin again from the head and
    // pass three entries before it visits one.
    auto tail = Walk(**a, 3);
    ASSERT_TRUE(tail);
    ASSERT_EQ(tail->size(), 1u);
    EXPECT_EQ((*tail)[0].index, 3);
  }
}

// The content read through, counted.
class CountingContent final : public blobs::Content {
 public:
  // Only borrows the content, which the fixture owns; that is why Close does nothing here.
  explicit CountingContent(blobs::Content& inner) : inner_(inner) {}
  Result<size_t> Read(std::span<char> buffer) override {
    const size_t n = TRY(inner_.Read(buffer));
    // Only sequential reads are counted. ReadAt and Seek pass through uncounted, so the first look
    // by openArchive is left out and seeking over data costs nothing.
    read += static_cast<int64_t>(n);
    return n;
  }
  Result<size_t> ReadAt(int64_t offset, std::span<char> buffer) override { return inner_.ReadAt(offset, buffer); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return inner_.Seek(offset, whence); }
  int64_t Size() const override { return inner_.Size(); }
  Status Close() override { return {}; }
  int64_t read = 0;

 private:
  blobs::Content& inner_;
};

// A walk that opens no entry, as the prepass's, seeks over a plain tar's
// data; reading entries still gives every byte.
TEST_F(ArchiveReaders, PlainTarDataIsSeekedOverWhenNotRead) {
  const std::string tar = BuildWithPython(dirs_.path(), R"(
with tarfile.open(out, 'w') as t:
    for name in ('a.bin', 'b.bin', 'c.bin'):
        data = os.urandom(3 << 20)
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
)");
  // Called for its side effect: it stores the tar and leaves the content in content_, while the
  // reader it returns is dropped.
  ASSERT_TRUE(Open(tar));
  CountingContent counting(*content_);
  auto a = openArchive(counting, static_cast<int64_t>(tar.size()));
  ASSERT_TRUE(a);
  int64_t entries = 0;
  ASSERT_TRUE((*a)->walk(0, [&](int64_t, const entry&) -> Status {
    ++entries;
    return {};
  }));
  EXPECT_EQ(entries, 3);
  // The tar is a little over 9 MiB, so the limit is about 4.5 MiB. Reading through just two of the
  // three 3 MiB members would already exceed it.
  EXPECT_LT(counting.read, static_cast<int64_t>(tar.size()) / 2);
  std::string all;
  ASSERT_TRUE((*a)->walk(0, [&](int64_t, const entry& e) -> Status {
    auto reader = TRY(e.open());
    all += TRY(ReadAll(*reader, 4 << 20));
    return {};
  }));
  EXPECT_EQ(all.size(), size_t{9} << 20);
  // The data is random, so finding its first 4096 bytes in the tar cannot be chance.
  EXPECT_NE(tar.find(all.substr(0, 4096)), std::string::npos);
}

TEST_F(ArchiveReaders, WhatIsNoArchiveOrABrokenOne) {
  const std::string good_zip = BuildWithPython(dirs_.path(), R"(
with zipfile.ZipFile(out, 'w') as z:
    z.writestr('a.txt', 'a' * 2000, zipfile.ZIP_DEFLATED)
    z.writestr('b.txt', 'b')
)");
  const std::string gzip_of_text = BuildWithPython(dirs_.path(), "open(out, 'wb').write(gzip.compress(b'hello ' * 100))\n");
  struct Case {
    std::string name;
    std::string bytes;
    std::string open_error;  // prefix; empty: opens
    std::string walk_error;  // prefix; empty: walks
  };
  // The empty zip is a bare end record of 4 + 18 bytes. The gzip of text opens, since its first
  // two bytes are enough for openArchive, and fails only once the walk looks for a tar inside.
  // Cutting 30 bytes removes the whole 22-byte end record and the tail of the directory, so that
  // zip fails on opening.
  const std::vector<Case> cases = {
      {"plain text", "just some text, no archive at all", ErrNotArchive.text, ""},
      {"empty zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'), "", ""},
      {"gzip of text", gzip_of_text, "", "importer: tar: "},
      {"truncated directory", good_zip.substr(0, good_zip.size() - 30), "importer: zip: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Open(c.bytes);
    if (!c.open_error.empty()) {
      ASSERT_FALSE(a);
      EXPECT_TRUE(a.error().Message().starts_with(c.open_error)) << a.error().Message();
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    auto seen = Walk(**a);
    if (c.walk_error.empty()) {
      EXPECT_TRUE(seen) << seen.error().Message();
    } else {
      ASSERT_FALSE(seen);
      EXPECT_TRUE(seen.error().Message().starts_with(c.walk_error)) << seen.error().Message();
    }
  }
  auto plain = Open("just some text");
  ASSERT_FALSE(plain);
  // The table compares message texts; this checks that the error can also be recognised by its
  // kind.
  EXPECT_TRUE(plain.error().Is(ErrNotArchive));
}

// A corrupt deflate stream and a wrong checksum fail that entry's reading.
TEST_F(ArchiveReaders, DamagedZipEntryFailsItsRead) {
  // The first match of each name is in its local header, directly before the entry's data. Forty
  // bytes inside the deflate stream are altered, but only one bit of the stored entry, which stays
  // readable and is betrayed by its checksum alone.
  const std::string zip = BuildWithPython(dirs_.path(), R"(
with zipfile.ZipFile(out, 'w') as z:
    z.writestr('bad-deflate.txt', os.urandom(64).hex() * 50, zipfile.ZIP_DEFLATED)
    z.writestr('bad-crc.txt', 'crc' * 10, zipfile.ZIP_STORED)
    z.writestr('good.txt', 'good')
data = bytearray(open(out, 'rb').read())
first = data.find(b'bad-deflate.txt') + len('bad-deflate.txt')
for i in range(first + 20, first + 60):
    data[i] ^= 0x5A
second = data.find(b'bad-crc.txt') + len('bad-crc.txt')
data[second + 3] ^= 0x01
open(out, 'wb').write(bytes(data))
)");
  auto a = Open(zip);
  ASSERT_TRUE(a) << a.error().Message();
  std::vector<std::string> outcomes;
  auto walked = (*a)->walk(0, [&](int64_t, const entry& e) -> Status {
    auto reader = TRY(e.open());
    // Kept as a result instead of going through TRY, so that a damaged entry does not end the walk
    // and "good.txt" behind it is still reached.
    auto content = ReadAll(*reader, 1 << 20);
    outcomes.push_back(e.name + (content ? " ok" : " " + content.error().Message()));
    return {};
  });
  ASSERT_TRUE(walked) << walked.error().Message();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0].starts_with("bad-deflate.txt importer: zip: ")) << outcomes[0];
  EXPECT_TRUE(outcomes[1].starts_with("bad-crc.txt importer: zip: ")) << outcomes[1];
  EXPECT_EQ(outcomes[2], "good.txt ok");
}

}  // namespace
}  // namespace tallowmere::importer
