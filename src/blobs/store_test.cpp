/*
 * Exercises the blob store from arriving bytes to stored file, against real folders, a real
 * database pool and a fake drive whose free space and syncs the tests control. Content streams
 * through a Reader into Receive, which yields a Pending: a temporary file, usually already
 * hard-linked at its blob path. Commit then turns it into a counted row and Abort gives it up;
 * Open, Verify and ReadBlob check what is left. Tests provoke failures by changing volume rows
 * with SQL, by setting the drive's usage or sync hooks, or by touching files directly. Many end by
 * checking that the temporary folder is empty.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <utility>

#include "blobs/layout.h"
#include "blobs/test_fixture.h"
#include "ids/ids.h"

namespace tallowmere::blobs {
namespace {

using testutil::ReadFile;
using testutil::UnsyncedPages;
using testutil::WriteFile;

class BlobStore : public testing::StoreTest {
 protected:
  void SetUp() override { volume_ = MustAddVolume(volume_root_); }

  // Holds the values from when the volume was added. Tests that change the row by SQL restore the
  // allocation cap from here, and set the drive's free space relative to its reserve.
  Volume volume_;
};

// Delivers one byte before it fails, so the error reaches the store when a temporary file may
// already hold content, not on the first read.
class FailingReader final : public Reader {
 public:
  Result<size_t> Read(std::span<char> buffer) override {
    if (sent_) return Fail(Error::Msg("connection reset"));
    sent_ = true;
    buffer[0] = 'x';
    return 1;
  }

 private:
  bool sent_ = false;
};

TEST_F(BlobStore, ReceiveEnforcesLimitAndHash) {
  const std::string content(1000, 'a');
  const std::string sha = ids::Hash(content);
  {
    StringReader exact(content);
    // The limit is inclusive: 1000 bytes pass a limit of 1000. The third argument is just a size
    // hint, so a senseless -5 must not make the receive fail, and an empty expected hash means no
    // check.
    auto pending = store_.Receive(exact, 1000, -5, "");
    ASSERT_TRUE(pending) << pending.error().Message();
    EXPECT_EQ(pending->Size(), 1000);
    EXPECT_EQ(pending->SHA256(), sha);
    EXPECT_EQ(pending->Path().parent_path(), volume_root_ / "tmp");
    EXPECT_TRUE(pending->Path().filename().string().starts_with("upload-"));
    EXPECT_EQ(ReadFile(pending->Path()), content);
    pending->Abort();
    // A second Abort must be harmless.
    pending->Abort();
    EXPECT_TRUE(TempEntries().empty());
  }
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Reader>()> source;
    int64_t limit;
    std::string expected_sha;
    // Null where the error has no kind to compare, as when the source itself fails; the message
    // alone is checked then.
    const ErrorKind* kind;
    std::string message;
  };
  // The first two rows probe the limit from above: 1000 bytes against 999, and one byte against 0.
  // The hash row allows the full 1000 bytes, so the size check cannot be what refuses it.
  const Case cases[] = {
      {"one byte over", [&] { return std::make_unique<StringReader>(content); }, 999, "", &ErrTooLarge,
       "storage: content exceeds the size limit"},
      {"limit zero", [&] { return std::make_unique<StringReader>("a"); }, 0, "", &ErrTooLarge,
       "storage: content exceeds the size limit"},
      {"wrong hash", [&] { return std::make_unique<StringReader>(content); }, 1000, ids::Hash("other"),
       &ErrHashMismatch, "storage: content hash mismatch"},
      {"source fails", [] { return std::make_unique<FailingReader>(); }, 1000, "", nullptr,
       "storage: write: connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = c.source();
    auto pending = store_.Receive(*source, c.limit, 0, c.expected_sha);
    ASSERT_FALSE(pending);
    if (c.kind) {
      EXPECT_TRUE(pending.error().Is(*c.kind));
    }
    EXPECT_EQ(pending.error().Message(), c.message);
    // Whatever the reason for the refusal, the partly or fully written temporary file must be
    // gone.
    EXPECT_TRUE(TempEntries().empty());
  }
  StringReader upper(content);
  std::string upper_sha = sha;
  // The expected hash is matched without regard to letter case, so an upper-case digest of the
  // same content is accepted.
  for (auto& ch : upper_sha) ch = static_cast<char>(std::toupper(ch));
  EXPECT_TRUE(store_.Receive(upper, 1000, 0, upper_sha));
  StringReader empty("");
  // Zero bytes fit a limit of zero, the counterpart of the one-byte case refused above.
  EXPECT_TRUE(store_.Receive(empty, 0, 0, ""));
  StringReader unbounded(content);
  // A limit at the top of int64_t would expose arithmetic such as limit + 1, which overflows
  // there.
  auto largest = store_.Receive(unbounded, std::numeric_limits<int64_t>::max(), 0, "");
  ASSERT_TRUE(largest) << largest.error().Message();
  EXPECT_EQ(largest->Size(), 1000);
  EXPECT_EQ(largest->SHA256(), sha);
}

// Runs `change` once the first bytes are in, as if the world moved while
// the content streamed.
class ChangingReader final : public Reader {
 public:
  ChangingReader(std::string data, std::function<void()> change) : data_(std::move(data)), change_(std::move(change)) {}
  Result<size_t> Read(std::span<char> buffer) override {
    // The change runs at the start of the second call, when the first bytes are already handed
    // over. The exchange empties change_ before the call, so it runs once; a null change is
    // skipped, and empty data never gets that far because pos_ stays 0.
    if (pos_ > 0 && change_) std::exchange(change_, nullptr)();
    // At most ten bytes a call, so 100 bytes take ten reads and the eleventh returns 0 for the
    // end.
    const size_t n = std::min<size_t>({buffer.size(), data_.size() - pos_, 10});
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::function<void()> change_;
  size_t pos_ = 0;
};

// The volume is judged again after the content is in, so a change made halfway through the stream
// decides the outcome.
TEST_F(BlobStore, ReceiveRefusesWhatNoLongerFitsOnceItArrived) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool fits;
  };
  // Pairs of rows pin both boundaries for the 100 bytes received: a cap of 99 refuses and 100
  // accepts; free space one byte under the reserve refuses and exactly at it accepts. The caps can
  // be this tight because no case commits, so nothing counts as used.
  const Case cases[] = {
      {"nothing changed", [] {}, true},
      {"volume degraded", [&] { ASSERT_TRUE(db_.pool->Exec("UPDATE volumes SET state = 'degraded'")); }, false},
      {"allocation filled", [&] { ASSERT_TRUE(db_.pool->Exec("UPDATE volumes SET allocation_cap_bytes = 99")); },
       false},
      {"allocation just holds it",
       [&] { ASSERT_TRUE(db_.pool->Exec("UPDATE volumes SET allocation_cap_bytes = 100")); }, true},
      {"drive below the reserve", [&] { drive_.usage.free = volume_.reserved_bytes - 1; }, false},
      {"drive at the reserve", [&] { drive_.usage.free = volume_.reserved_bytes; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive_ = {};
    // The changes are written to the database and outlive their case, so the row is put back
    // before the next one, as is the drive above.
    ASSERT_TRUE(db_.pool->Exec("UPDATE volumes SET state = 'online', allocation_cap_bytes = ?", volume_.allocation_cap));
    ChangingReader source(std::string(100, 'r'), c.change);
    auto pending = store_.Receive(source, 1000, 0, "");
    EXPECT_EQ(pending.has_value(), c.fits);
    if (pending) {
      pending->Abort();
    } else {
      EXPECT_TRUE(pending.error().Is(ErrNoOnlineVolume)) << pending.error().Message();
    }
    EXPECT_TRUE(TempEntries().empty());
  }
}

// The receive limit of 1 << 20 admits the 100000 bytes, so the failure has to come from the file
// system, once the file would grow past 50000 bytes.
TEST_F(BlobStore, ReceiveOnAFullDiskLeavesNothing) {
  const std::string content(100000, 'z');
  testutil::FileSizeLimit limit(50000);
  StringReader source(content);
  auto pending = store_.Receive(source, 1 << 20, 0, "");
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().Message().starts_with("storage: write: write ")) << pending.error().Message();
  // The system's text for EFBIG, which shows that the cause of the failed write is passed on and
  // not replaced by a general message.
  EXPECT_NE(pending.error().Message().find("File too large"), std::string::npos);
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(BlobStore, ReceiveRechecksTheVolume) {
  StringReader source("content");
  drive_.usage.free = volume_.reserved_bytes + 3;  // enough for the hint, not for what arrives
  // The hint says 1 byte, which fits the 3 bytes above the reserve, while 7 bytes arrive.
  auto pending = store_.Receive(source, 100, 1, "");
  ASSERT_TRUE(pending) << pending.error().Message();  // the fake drive does not shrink as the file lands
  drive_.usage.free = volume_.reserved_bytes - 1;
  StringReader again("content");
  EXPECT_TRUE(store_.Receive(again, 100, 0, "").error().Is(ErrNoOnlineVolume));
  // The one entry belongs to the first pending, which is still open; the refused receive removed
  // its own.
  EXPECT_EQ(TempEntries().size(), 1u);
}

// The syncs are real here: the blobs tests run without eatmydata.
TEST_F(BlobStore, AReceivedBlobIsOnDiskWhenReceiveReturns) {
  if (auto real = DiskStat(volume_root_); real && (real->filesystem == "tmpfs" || real->filesystem == "ramfs")) {
    GTEST_SKIP() << "the test folder is in memory";
  }
  // Asked of the volume's marker file first, because the checks below mean nothing where the
  // kernel cannot report unsynced pages.
  if (!UnsyncedPages(volume_root_ / std::string(kMarkerName))) GTEST_SKIP() << "the kernel has no cachestat";
  const std::string content(256 << 10, 'd');
  Pending pending = MustReceive(content);
  // Looked at before Commit, so the pages must have been written out by the receive itself.
  EXPECT_EQ(UnsyncedPages(pending.Path()), 0u);
  // Equivalent means the same file under two names, so the blob path is a hard link to the
  // temporary file and needs no second copy of the data.
  EXPECT_TRUE(std::filesystem::equivalent(BlobFile(content), pending.Path())) << "not linked early";
  auto put = pending.Commit(*db_.pool);
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(ReadBlob(put->blob.id), content);
}

// Content whose blob lies in the same folders as `like`'s: in its leaf
// folder, or with `leaf` false in another leaf of the same first level.
std::string Near(const std::string& like, bool leaf = true) {
  // The first two digest bytes pick the two folder levels. A shared leaf needs both to match,
  // about one try in 65536, while another leaf under the same first level turns up after some 257
  // tries.
  const std::string target = ids::Sha256(like);
  std::string content = like + " near ";
  const size_t stem = content.size();
  for (int i = 0;; ++i) {
    // Cuts off the previous number, so that 9 is followed by 10 and not by 910.
    content.resize(stem);
    content += std::to_string(i);
    const std::string digest = ids::Sha256(content);
    // With leaf true the second byte must match; with leaf false it must differ, as a match would
    // give the same leaf folder.
    if (digest[0] == target[0] && (digest[1] == target[1]) == leaf) return content;
  }
}

// A receive returns once its file, its link and every folder entry the
// link relies on are on disk, synced together; a folder whose entry some
// receive made and did not see synced is synced again by whoever uses it.
class ReceiveSyncs : public BlobStore {
 protected:
  void SetUp() override {
    BlobStore::SetUp();
    // Installed after the base SetUp, and consulted in place of a plain success for each receive's
    // sync. It notes the folders first and decides on failure afterwards, so a failed sync is
    // recorded too, under its own temporary file's name.
    drive_.on_sync_received = [this](const std::filesystem::path& file,
                                     std::span<const std::filesystem::path> folders) -> Status {
      {
        std::lock_guard lock(mu_);
        auto& seen = synced_[file.filename()];
        for (const auto& folder : folders) seen.insert(std::filesystem::relative(folder, volume_root_));
      }
      // Called with mu_ released, because fail_ may block: a test holds one receive here while
      // another passes through the same hook, which would deadlock if the lock were still held.
      if (fail_ && fail_()) return Fail(Error::Msg("fsync: Input/output error"));
      return {};
    };
  }

  // The folders synced with a receive, relative to the volume.
  std::set<std::string> SyncedWith(const Pending& pending) {
    std::lock_guard lock(mu_);
    // A file that no sync was recorded for gives an empty set.
    return synced_[pending.Path().filename()];
  }
  // Folders of the blob path of `content` by depth: "blobs", "blobs/aa",
  // "blobs/aa/bb".
  std::set<std::string> Levels(const std::string& content, std::initializer_list<int> depths) {
    // A hash starting with abcd gives "blobs", "blobs/ab" and "blobs/ab/cd" for depths 0, 1 and 2;
    // other depths would index past the array.
    const std::string hash = ids::Hash(content);
    const std::string first = "blobs/" + hash.substr(0, 2);
    const std::string all[] = {"blobs", first, first + "/" + hash.substr(2, 2)};
    std::set<std::string> levels;
    for (int depth : depths) levels.insert(all[depth]);
    return levels;
  }

  // Guards synced_, since receives on several threads can reach the hook at once. It does not
  // cover fail_, which must be set while no receive is running.
  std::mutex mu_;
  std::map<std::string, std::set<std::string>> synced_;  // by the temporary file's name
  std::function<bool()> fail_;  // called before each sync, true fails it
};

TEST_F(ReceiveSyncs, EachReceiveSyncsItsLinkAndTheFoldersNotYetOnDisk) {
  const std::string first = "first in its folders";
  const std::string same_leaf = Near(first);
  const std::string same_top = Near(first, false);
  struct Case {
    const std::string* content;
    std::set<std::string> synced;
  };
  // The order matters, as each row relies on the folders left by those before it. A new folder is
  // an entry in its parent, so making both levels dirties "blobs" and the first level, and the
  // link dirties the leaf. Making just a leaf spares "blobs".
  const Case cases[] = {
      {&first, Levels(first, {0, 1, 2})},     // made both folders: their parents and the leaf
      {&same_leaf, Levels(first, {2})},       // the link's entry only
      {&same_top, Levels(same_top, {1, 2})},  // made the leaf in a known first level
      {&first, Levels(first, {2})},           // again, into a known leaf
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.content);
    Pending pending = MustReceive(*c.content);
    EXPECT_TRUE(std::filesystem::equivalent(BlobFile(*c.content), pending.Path())) << "not linked early";
    EXPECT_EQ(SyncedWith(pending), c.synced);
    // Aborting takes the link away but not the folders, which is why the last row can receive the
    // first content again and expect the leaf alone.
    pending.Abort();
  }
  // A large receive is synced the same way.
  const std::string large((8 << 20) + 1, 'L');
  Pending pending = MustReceive(large);
  EXPECT_FALSE(SyncedWith(pending).empty());
  EXPECT_TRUE(std::filesystem::equivalent(BlobFile(large), pending.Path())) << "not linked early";
}

// A receive whose sync fails reports it and leaves nothing behind; the
// folders it made are synced by the next receive that uses them.
TEST_F(ReceiveSyncs, AFailedSyncFailsTheReceiveAndLeavesItsFoldersToTheNext) {
  fail_ = [] { return true; };
  StringReader source("lost in the sync");
  auto refused = store_.Receive(source, 100, 0, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "storage: sync: fsync: Input/output error");
  EXPECT_TRUE(TempEntries().empty());
  // The early link has to go along with the temporary file, or a refused upload would still occupy
  // its blob path.
  EXPECT_FALSE(std::filesystem::exists(BlobFile("lost in the sync")));

  fail_ = nullptr;
  Pending pending = MustReceive("lost in the sync");
  // All three levels, not just the leaf: the failed receive made the folders, but their entries
  // were never confirmed on disk, so finding them present is not enough.
  EXPECT_EQ(SyncedWith(pending), Levels("lost in the sync", {0, 1, 2}));
  auto put = pending.Commit(*db_.pool);
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(ReadBlob(put->blob.id), "lost in the sync");
}

// While the receive that made a folder still syncs, another receive into
// it does not rely on that sync.
TEST_F(ReceiveSyncs, AFolderMadeByAReceiveStillSyncingIsSyncedByTheNext) {
  const std::string maker = "makes the folders";
  const std::string next = Near(maker);
  std::mutex held;
  // Locked before the thread starts, so the maker is certain to block inside its sync until this
  // test lets go.
  std::unique_lock holding(held);
  std::atomic<bool> waiting{false};
  fail_ = [&] {
    // The exchange returns false to the first caller, the maker, which goes on to wait, and true
    // to the second, which passes at once. The same flag tells the main thread that the maker has
    // reached its sync and its folders exist.
    if (waiting.exchange(true)) return false;
    std::lock_guard until_released(held);  // the maker's sync waits here
    return false;
  };
  std::thread making([&] { MustReceive(maker).Abort(); });
  while (!waiting) std::this_thread::yield();
  Pending pending = MustReceive(next);
  // The maker's folders are there but not yet synced, so the second receive syncs every level
  // itself instead of the leaf alone.
  EXPECT_EQ(SyncedWith(pending), Levels(maker, {0, 1, 2}));
  // Must come before the join, as the maker cannot finish while the mutex is held.
  holding.unlock();
  making.join();
  pending.Abort();
}

// Grouped receives leave their files and links to one sync of the group,
// which skips a file aborted meanwhile and is kept when it fails.
TEST_F(BlobStore, AGroupSyncsItsFilesAndLinksTogether) {
  std::set<std::string> files, folders;
  int syncs = 0;
  // Set at first so that the first group sync fails; it is cleared before the second. Failing
  // returns before any name is recorded, so the sets below come from the successful sync.
  std::optional<Error> failure = Error::Msg("fsync: Input/output error");
  drive_.on_sync_group = [&](std::span<const std::filesystem::path> synced_files,
                             std::span<const std::filesystem::path> synced_folders) -> Status {
    ++syncs;
    if (failure) return Fail(*failure);
    for (const auto& f : synced_files) files.insert(f.filename());
    for (const auto& f : synced_folders) folders.insert(std::filesystem::relative(f, volume_root_));
    return {};
  };
  SyncGroup group;
  auto receive = [&](const std::string& content) {
    StringReader source(content);
    auto pending = store_.ReceiveGrouped(source, 100, 0, group);
    if (!pending) Fatal(pending.error().Message());
    return std::move(*pending);
  };
  Pending kept = receive("kept in the group");
  Pending aborted = receive("aborted before the sync");
  Pending also_kept = receive("also kept");
  // Aborted after joining the group but before its sync, so the group still may know a file that
  // no longer exists.
  aborted.Abort();
  auto leaf = [&](const std::string& content) {
    return std::filesystem::relative(BlobFile(content).parent_path(), volume_root_).string();
  };

  Status failed = store_.SyncGrouped(group);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "fsync: Input/output error");
  failure.reset();
  // Called with the same group and nothing received again: the failed attempt must have kept its
  // files and folders for this one to sync.
  ASSERT_TRUE(store_.SyncGrouped(group));
  // One for each SyncGrouped call; the three receives caused none of their own.
  EXPECT_EQ(syncs, 2);
  EXPECT_EQ(files, (std::set<std::string>{kept.Path().filename(), also_kept.Path().filename()}));
  // Checks that the leaves are contained, not that the sets are equal, because the parents of
  // newly made folders may be listed as well.
  EXPECT_TRUE(folders.contains(leaf("kept in the group")) && folders.contains(leaf("also kept")))
      << ::testing::PrintToString(folders);
  // A successful sync empties the group, in contrast to the failed one.
  EXPECT_TRUE(group.files.empty() && group.folders.empty());
  const std::pair<Pending*, std::string> committed[] = {{&kept, "kept in the group"}, {&also_kept, "also kept"}};
  for (const auto& [pending, content] : committed) {
    auto put = pending->Commit(*db_.pool);
    ASSERT_TRUE(put) << put.error().Message();
    EXPECT_EQ(ReadBlob(put->blob.id), content);
  }
}

// The last look at the volume chooses it for the next receive; what
// changed since then is still refused once the content is in.
TEST_F(BlobStore, ReceiveRefusesWhatChangedSinceTheLastOne) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"volume degraded", [&] { ASSERT_TRUE(db_.pool->Exec("UPDATE volumes SET state = 'degraded'")); }},
      {"volume read-only", [&] { ASSERT_TRUE(db_.pool->Exec("UPDATE volumes SET state = 'read_only'")); }},
      {"allocation filled",
       [&] { ASSERT_TRUE(db_.pool->Exec("UPDATE volumes SET allocation_cap_bytes = used_bytes + 4")); }},
      {"drive below the reserve", [&] { drive_.usage.free = volume_.reserved_bytes - 1; }},
  };
  auto reset = [&] {
    drive_ = {};
    ASSERT_TRUE(db_.pool->Exec("UPDATE volumes SET state = 'online', allocation_cap_bytes = ?", volume_.allocation_cap));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // Gives the store a recent good look at the volume, so that the change below contradicts what
    // it last saw. The case name keeps the content distinct.
    MustReceive(std::string("seen before: ") + c.name).Abort();
    c.change();
    StringReader refused_source("after the change");
    auto refused = store_.Receive(refused_source, 100, 0, "");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrNoOnlineVolume)) << refused.error().Message();
    EXPECT_TRUE(TempEntries().empty());
    // After the reset the same content must be accepted: a refusal must not leave the volume
    // marked as unusable.
    reset();
    StringReader again("after the change");
    auto accepted = store_.Receive(again, 100, 0, "");
    ASSERT_TRUE(accepted) << accepted.error().Message();
    accepted->Abort();
  }
}

// A folder the store made or saw is not made again, unless it is gone.
TEST_F(BlobStore, ABlobFolderRemovedBehindTheStoresBackIsMadeAgain) {
  for (int levels : {1, 2, 3}) {  // the leaf folder, its parent with it, or all blob folders
    const std::string content = fmt::format("folder gone: {}", levels);
    SCOPED_TRACE(content);
    // Makes the folders known to the store; without this the second receive would simply be making
    // them for the first time.
    MustReceive(content).Abort();
    auto removed = BlobFile(content).parent_path();
    // Starts at the leaf, "blobs/aa/bb". One level stays there, two go up once to "blobs/aa", and
    // three go up twice to "blobs" itself.
    for (int up = 1; up < levels; ++up) removed = removed.parent_path();
    std::filesystem::remove_all(removed);
    Pending pending = MustReceive(content);
    EXPECT_TRUE(std::filesystem::exists(BlobFile(content))) << "not linked early";
    auto put = pending.Commit(*db_.pool);
    ASSERT_TRUE(put) << put.error().Message();
    EXPECT_EQ(ReadBlob(put->blob.id), content);
  }
}

// The head is the start of the content as the sender gave it, at most kHeadBytes long, and shorter
// content is its own head.
TEST_F(BlobStore, PendingKeepsTheHeadAsReceived) {
  const std::string long_content = std::string(300, 'a') + std::string(700, 'b');
  struct Case {
    std::string content;
    std::string head;
  };
  const Case cases[] = {{long_content, long_content.substr(0, kHeadBytes)}, {"short", "short"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.size());
    // With encryption on, the file holds sealed bytes, so the head has to be taken from the plain
    // stream and not read back from disk.
    for (bool encrypting : {false, true}) {
      store_.SetEncryption(&Ring(), encrypting);
      ChangingReader source(c.content, nullptr);  // ten bytes a read
      auto pending = store_.Receive(source, 1 << 20, 0, "");
      ASSERT_TRUE(pending) << pending.error().Message();
      EXPECT_EQ(pending->Head(), c.head);
      pending->Abort();
    }
  }
  WriteFile(volume_root_ / "tmp" / "resumable-1", "adopted");
  auto adopted = store_.Adopt(volume_.id, volume_root_ / "tmp" / "resumable-1", "");
  ASSERT_TRUE(adopted) << adopted.error().Message();
  // No value, as opposed to the empty head of empty content: an adopted file was not streamed
  // through Receive.
  EXPECT_EQ(adopted->Head(), std::nullopt);
}

// Off the write lock: the temporary file goes after the commit.
TEST_F(BlobStore, TheTemporaryFileGoesOnceTheTransactionCommitted) {
  struct Case {
    const char* name;
    std::function<void()> before;
  };
  // The second row commits the very string that the loop builds from the prefix and the case name,
  // so the two must be changed together.
  const Case cases[] = {{"new blob", [] {}}, {"reused blob", [&] { MustPut("in a transaction: reused blob"); }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = std::string("in a transaction: ") + c.name;
    c.before();
    Pending pending = MustReceive(content);
    auto tx = db_.pool->BeginWrite();
    ASSERT_TRUE(tx);
    auto put = pending.Commit(*tx);
    ASSERT_TRUE(put) << put.error().Message();
    // Commit has succeeded, but the caller's transaction is still open, so the file stays until
    // that transaction commits.
    EXPECT_TRUE(std::filesystem::exists(pending.Path()));
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE(std::filesystem::exists(pending.Path()));
    EXPECT_EQ(ReadBlob(put->blob.id), content);
  }
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(BlobStore, CommitDeduplicatesPerVolume) {
  auto first = MustPut("same bytes");
  EXPECT_FALSE(first.reused);
  EXPECT_EQ(first.path, BlobFile("same bytes"));
  EXPECT_EQ(ReadFile(first.path), "same bytes");
  EXPECT_EQ(testutil::ModeOf(first.path), 0600);
  EXPECT_EQ(first.blob.size, 10);
  EXPECT_EQ(Refcount(first.blob.id), 1);

  auto second = MustPut("same bytes");
  EXPECT_TRUE(second.reused);
  EXPECT_EQ(second.blob.id, first.blob.id);
  EXPECT_EQ(Refcount(first.blob.id), 2);
  EXPECT_TRUE(TempEntries().empty());

  auto used = store_.GetVolume(volume_.id);
  ASSERT_TRUE(used);
  // Two puts of the same 10 bytes take up 10, not 20: a reuse raises the reference count and
  // leaves the usage alone.
  EXPECT_EQ(used->used_bytes, 10);
  EXPECT_EQ(used->free_bytes, volume_.allocation_cap - 10);

  // Another volume, chosen for having more room, gets its own blob.
  auto other_root = dirs_ / "other";
  std::filesystem::create_directories(other_root);
  ASSERT_TRUE(store_.AddVolume({.root = other_root.string()}));
  auto third = MustPut("same bytes");
  EXPECT_FALSE(third.reused);
  // Deduplication looks within the chosen volume, so equal content on another volume gets a row
  // and a file of its own.
  EXPECT_NE(third.blob.id, first.blob.id);
  EXPECT_NE(third.blob.volume_id, first.blob.volume_id);
}

// Commit and Abort both finish a pending, and a Commit after either one reports the same error.
TEST_F(BlobStore, PendingCommitsOnce) {
  auto pending = MustReceive("once");
  ASSERT_TRUE(pending.Commit(*db_.pool));
  auto again = pending.Commit(*db_.pool);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "storage: pending already finished");
  auto aborted = MustReceive("aborted");
  aborted.Abort();
  EXPECT_EQ(aborted.Commit(*db_.pool).error().Message(), "storage: pending already finished");
}

TEST_F(BlobStore, ReuseRestoresALostFile) {
  auto first = MustPut("lost and found");
  std::filesystem::remove(first.path);
  EXPECT_TRUE(store_.Open(first.blob.id).error().Is(ErrBlobMissing));
  auto again = MustPut("lost and found");
  // Reuse refers to the row, which survived the loss; the file is put back from the newly received
  // bytes under the same blob id.
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(ReadBlob(first.blob.id), "lost and found");
  EXPECT_TRUE(store_.Verify(first.blob.id));
}

TEST_F(BlobStore, ReleaseCountsDownAndRemovesTheLastFile) {
  // Releasing an unknown id counts as success.
  EXPECT_TRUE(store_.Release(*db_.pool, "no-such-blob"));
  auto put = MustPut("shared");
  ASSERT_TRUE(store_.AddRef(*db_.pool, put.blob.id));
  ASSERT_TRUE(store_.Release(*db_.pool, put.blob.id));
  EXPECT_EQ(Refcount(put.blob.id), 1);
  EXPECT_TRUE(std::filesystem::exists(put.path));
  auto tx = db_.pool->BeginWrite();
  ASSERT_TRUE(tx);
  // The count goes from 1 to 2 with AddRef, back to 1 with the first release, and this one drops
  // the last reference. As it runs in an open transaction, the file must wait for the commit.
  ASSERT_TRUE(store_.Release(*tx, put.blob.id));
  EXPECT_TRUE(std::filesystem::exists(put.path));  // not before the commit
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(Refcount(put.blob.id), -1);
  EXPECT_FALSE(std::filesystem::exists(put.path));
}

// A release that rolls back keeps both the row and its file.
TEST_F(BlobStore, RolledBackReleaseKeepsTheFile) {
  auto put = MustPut("kept");
  {
    // Leaving this block without a Commit ends the transaction, which undoes the release.
    auto tx = db_.pool->BeginWrite();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(store_.Release(*tx, put.blob.id));
  }
  EXPECT_EQ(Refcount(put.blob.id), 1);
  EXPECT_EQ(ReadBlob(put.blob.id), "kept");
}

// The content is committed again before the release's transaction ends: the
// new row's file must survive.
TEST_F(BlobStore, ReleaseKeepsAFileWhoseRowCameBack) {
  auto put = MustPut("again");
  auto pending = MustReceive("again");
  auto tx = db_.pool->BeginWrite();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(store_.Release(*tx, put.blob.id));
  auto recommitted = pending.Commit(*tx);
  ASSERT_TRUE(recommitted) << recommitted.error().Message();
  // The release earlier in this transaction already took the row away, so the commit makes a new
  // one. Removing the file afterwards on behalf of the old row would destroy the new row's
  // content.
  EXPECT_FALSE(recommitted->reused);
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(ReadBlob(recommitted->blob.id), "again");
}

// A second commit of the same content whose transaction began before the
// first one committed never touches the first one's file.
TEST_F(BlobStore, LosingCommitLeavesTheWinnersFile) {
  auto a = MustReceive("raced content");
  auto b = MustReceive("raced content");
  auto winner = db_.pool->BeginWrite();
  ASSERT_TRUE(winner);
  auto put = a.Commit(*winner);
  ASSERT_TRUE(put) << put.error().Message();
  // Begun while the winner is uncommitted, so its row is invisible here and the content looks new
  // to the second commit.
  auto loser = db_.pool->Begin();
  ASSERT_TRUE(loser);
  auto lost = b.Commit(*loser);  // sees no row, then cannot write while the winner holds the lock
  ASSERT_FALSE(lost);
  ASSERT_TRUE(winner->Commit());
  EXPECT_EQ(ReadBlob(put->blob.id), "raced content");
  EXPECT_TRUE(store_.Verify(put->blob.id));
  EXPECT_TRUE(std::filesystem::exists(b.Path()));  // the losing pending stays open
}

// A plain upload is linked at its blob path as it arrives, before its
// commit. Whatever happens to the path meanwhile, the committed row names
// the received bytes, and an upload given up leaves nothing behind.
TEST_F(BlobStore, EarlyPlacementEndsInTheRightFile) {
  struct Case {
    const char* name;
    // Gets the pending itself, since the cases work out the blob path from the bytes in its
    // temporary file.
    std::function<void(Pending&)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"untouched", [](Pending&) {}},
      {"link removed by a release of the same content",
       [&](Pending& p) { std::filesystem::remove(BlobFile(ReadFile(p.Path()))); }},
      {"leftover put at the path",
       [&](Pending& p) {
         const auto path = BlobFile(ReadFile(p.Path()));
         // The path and the temporary file are one file at this point. Without removing the link
         // first, writing in place would overwrite the received bytes too.
         std::filesystem::remove(path);
         WriteFile(path, "a rolled-back commit's bytes");
       }},
  };
  for (const Case& c : cases) {
    const std::string content = std::string("early: ") + c.name;
    Pending pending = MustReceive(content);
    EXPECT_TRUE(std::filesystem::exists(BlobFile(content))) << c.name << ": not linked early";
    c.meanwhile(pending);
    auto put = pending.Commit(*db_.pool);
    ASSERT_TRUE(put) << c.name << ": " << put.error().Message();
    EXPECT_EQ(ReadBlob(put->blob.id), content) << c.name;
    EXPECT_TRUE(store_.Verify(put->blob.id)) << c.name;
    // A single name is left, so the temporary one is gone and the blob path does not share its
    // file with anything else.
    EXPECT_EQ(std::filesystem::hard_link_count(put->path), 1u) << c.name;
  }
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(BlobStore, AbortedUploadLeavesOnlyOthersFiles) {
  Pending alone = MustReceive("given up");
  // An abort takes back the early link as well as the temporary file, as no row refers to it.
  alone.Abort();
  EXPECT_FALSE(std::filesystem::exists(BlobFile("given up")));

  // The first arrival holds the early link; the second commits over it.
  Pending first = MustReceive("both");
  Pending second = MustReceive("both");
  auto put = second.Commit(*db_.pool);
  ASSERT_TRUE(put) << put.error().Message();
  // The path now belongs to the committed row, so aborting the first arrival must not remove it,
  // even though that upload placed the original link.
  first.Abort();
  EXPECT_EQ(ReadBlob(put->blob.id), "both");

  auto kept = MustPut("kept");
  Pending duplicate = MustReceive("kept");
  // Here the path was taken by a committed blob before the duplicate arrived, and the abort must
  // leave that file in place.
  duplicate.Abort();
  EXPECT_EQ(ReadBlob(kept.blob.id), "kept");
  EXPECT_TRUE(TempEntries().empty());
}

// A sealed blob whose file was lost, received again on a plain store: the
// early plain link must not stand in for the sealed file.
TEST_F(BlobStore, EarlyLinkNeverStandsInForASealedFile) {
  store_.SetEncryption(&Ring(), true);
  auto sealed = MustPut("sealed once");
  ASSERT_TRUE(sealed.blob.encrypted);
  std::filesystem::remove(sealed.path);
  store_.SetEncryption(&Ring(), false);
  // The row still says the blob is encrypted, while this receive links plain bytes at its path.
  // The commit has to leave a file that matches the row, or reading it as sealed would fail.
  auto again = MustPut("sealed once");
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(ReadBlob(sealed.blob.id), "sealed once");
  EXPECT_TRUE(store_.Verify(sealed.blob.id));
}

TEST_F(BlobStore, OpenRefusesMissingDamagedAndLinkedFiles) {
  auto put = MustPut("0123456789");
  auto opened = store_.Open(put.blob.id);
  ASSERT_TRUE(opened);
  EXPECT_GE(opened->content->FileDescriptor(), 0);
  EXPECT_EQ(opened->content->Size(), 10);
  char buffer[4];
  // Four bytes from offset 6 reach exactly the end of the ten; the result of ReadAt is the count
  // that sizes the string.
  EXPECT_EQ(std::string(buffer, *opened->content->ReadAt(6, buffer)), "6789");
  opened->content.reset();

  auto access = store_.Access(put.blob.id);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->path, put.path);
  EXPECT_FALSE(access->encrypted);
  EXPECT_TRUE(access->open());

  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string message;
  };
  // Holds the same ten bytes as the blob, so size and hash would both match and the link itself
  // must be the reason for the refusal.
  WriteFile(dirs_ / "outside", "0123456789");
  const Case cases[] = {
      {"missing", [&] { std::filesystem::remove(put.path); },
       "storage: blob file missing from volume: No such file or directory"},
      {"too short", [&] { WriteFile(put.path, "012345678"); },
       "storage: blob file missing from volume: file holds 9 bytes, 10 expected"},
      {"a link out of the volume",
       [&] {
         std::filesystem::remove(put.path);
         std::filesystem::create_symlink(dirs_ / "outside", put.path);
       },
       "storage: blob file missing from volume: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto bad = store_.Open(put.blob.id);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(ErrBlobMissing));
    EXPECT_EQ(bad.error().Message(), c.message);
    EXPECT_FALSE(store_.Verify(put.blob.id));
    // Removes the file first because the last case leaves a symbolic link there, and writing to it
    // would go through to the outside file.
    std::filesystem::remove(put.path);
    WriteFile(put.path, "0123456789");
  }
  EXPECT_TRUE(store_.Open("no-such-blob").error().Is(ErrBlobMissing));
}

TEST_F(BlobStore, VerifyRehashesTheStoredBytes) {
  auto put = MustPut("verified");
  EXPECT_TRUE(store_.Verify(put.blob.id));
  // The same length as before, so the size check cannot notice it; the changed last letter shows
  // up in the hash alone.
  WriteFile(put.path, "verifieD");
  EXPECT_TRUE(store_.Verify(put.blob.id).error().Is(ErrHashMismatch));
  std::filesystem::remove(put.path);
  EXPECT_TRUE(store_.Verify(put.blob.id).error().Is(ErrBlobMissing));
}

TEST_F(BlobStore, AdoptTakesOnlyFilesInTheVolumesTmp) {
  auto tmp = volume_root_ / "tmp";
  WriteFile(tmp / "resumable-1", "resumed");
  auto pending = store_.Adopt(volume_.id, tmp / "resumable-1", ids::Hash("resumed"));
  ASSERT_TRUE(pending) << pending.error().Message();
  EXPECT_EQ(pending->Size(), 7);
  ASSERT_TRUE(pending->Commit(*db_.pool));

  WriteFile(dirs_ / "outside", "secret");
  std::filesystem::create_symlink(dirs_ / "outside", tmp / "resumable-2");
  // Refused are a path elsewhere, a link in tmp that points out, a path that climbs out through
  // "..", and the tmp folder itself, which is not a file.
  const std::filesystem::path refused[] = {dirs_ / "outside", tmp / "resumable-2", tmp / "../tmp/../../outside",
                                           tmp};
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    auto bad = store_.Adopt(volume_.id, path, "");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "storage: adopt: file is not in the volume's tmp directory");
  }
  // The refusals must not move, change or delete the file they were pointed at.
  EXPECT_EQ(ReadFile(dirs_ / "outside"), "secret");

  WriteFile(tmp / "resumable-3", "data");
  EXPECT_TRUE(store_.Adopt(volume_.id, tmp / "resumable-3", ids::Hash("other")).error().Is(ErrHashMismatch));
  // A file in tmp with the wrong hash is deleted, unlike the paths refused above, so the caller
  // cannot retry the adoption with it.
  EXPECT_FALSE(std::filesystem::exists(tmp / "resumable-3"));
  // The volume is looked up before the file: "x" does not exist either, yet the error names the
  // volume.
  EXPECT_TRUE(store_.Adopt("no-volume", tmp / "x", "").error().Is(ErrVolumeNotFound));
}

}  // namespace
}  // namespace tallowmere::blobs
