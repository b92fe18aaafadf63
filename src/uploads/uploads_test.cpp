/*
 * Drives the upload service from creation to a stored file. The usual path is that MustCreate
 * opens a session, Put or MustPutAll fills it and Complete turns it into a node; the outcome is
 * then read back from the session row, the volume's temporary entries and the stored content. The
 * concurrency tests stop a thread at a known point, inside a reader or inside the tree's guard,
 * and act while it stands there. The crash tests write the leftover row and links by hand. The
 * service reads its time from clock_, so the expiry tests advance it instead of waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <functional>
#include <memory>
#include <thread>

#include "ids/ids.h"
#include "uploads/test_fixture.h"

namespace tallowmere::uploads {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::GatedReader;
using testing::UploadTest;

// Asks for chunk size 0, which gives the default of 8 MiB, so 20 MiB is cut into 8 + 8 + 4 and the
// last chunk is the short one.
TEST_F(UploadTest, DefaultChunksCutTheFileAndCompletionCommitsItWhole) {
  const int64_t size = 20 * kMiB;
  const std::string content = Bytes(size, 1);
  Session s = MustCreate(Input("film.bin", size, 0));
  EXPECT_EQ(s.chunk_size, 8 * kMiB);
  EXPECT_EQ(s.chunk_count, 3);
  EXPECT_EQ(s.ChunkLength(2), 4 * kMiB);
  EXPECT_EQ(s.state, "open");
  EXPECT_THAT(s.received, IsEmpty());
  // The file has its final size from the start but holds no data yet.
  struct stat st {};
  ASSERT_EQ(::lstat(TempPath(s).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  // st_blocks counts units of 512 bytes, so a product below the size shows that the file is
  // sparse.
  EXPECT_LT(st.st_blocks * 512, size);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  for (int64_t k : {2, 0, 1}) ASSERT_TRUE(Put(s, k, content)) << k;
  auto got = uploads_.Get(owner_.user_id, s.id);
  ASSERT_TRUE(got);
  EXPECT_THAT(got->received, ElementsAre(0, 1, 2));
  EXPECT_EQ(got->received_bytes, size);

  auto node = Complete(s);
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_EQ(node->name, "film.bin");
  EXPECT_EQ(node->size, size);
  EXPECT_EQ(node->sha256, ids::Hash((content)));
  EXPECT_TRUE(Stored(node->id) == content);
  EXPECT_FALSE(std::filesystem::exists(TempPath(s)));
  got = uploads_.Get(owner_.user_id, s.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->state, "done");
  EXPECT_EQ(got->node_id, node->id);
  EXPECT_THAT(got->received, IsEmpty());
}

// 3 MiB + 5 is 3145733 bytes, which chunks of 1 MiB cut into 4, the last of 5 bytes. The size
// comes back in the audit details and the JSON, the count in the JSON.
TEST_F(UploadTest, CreationIsAuditedAndTheSessionReadsAsJSON) {
  CreateInput input = Input("notes.txt", 3 * kMiB + 5);
  input.sha256 = std::string(64, 'A');
  Session s = MustCreate(input);
  auto row = db_.pool->QueryRow("SELECT expected_sha256, name FROM upload_sessions WHERE id = ?", s.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), std::string(64, 'a'));

  auto audit = db_.pool->QueryRow(
      "SELECT actor_user_id, object_type, ip, user_agent, result, details FROM audit_events "
      "WHERE action = 'upload.session_create' AND object_id = ?",
      s.id);
  ASSERT_TRUE(audit) << audit.error().Message();
  EXPECT_EQ(audit->Text(0), owner_.user_id);
  EXPECT_EQ(audit->Text(1), "upload");
  EXPECT_EQ(audit->Text(2), "198.51.100.7");
  EXPECT_EQ(audit->Text(3), "uploader/1");
  EXPECT_EQ(audit->Text(4), "success");
  EXPECT_EQ(audit->Text(5), R"({"parent":")" + folder_ + R"(","size":3145733})");

  // Compared as a whole string, so a renamed, reordered or added key fails here. The owner,
  // volume, temporary name and expected digest must stay out, and node_id is absent while there is
  // no node.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(s)),
            R"({"id":")" + s.id + R"(","parent_id":")" + folder_ +
                R"(","name":"notes.txt","size":3145733,"chunk_size":1048576,"chunk_count":4,"received_chunks":[],)"
                R"("received_bytes":0,"state":"open","expires_at":")" +
                db::FormatTime(clock_.Now() + std::chrono::hours(24)) + R"("})");
}

// Each case changes an input that would otherwise pass: its 2 MiB fit both the 10 MiB upload limit
// and the 5 MiB quota.
TEST_F(UploadTest, CreationRefusesBadRequestsAndLeavesNothingBehind) {
  auto other = MakeUser("stranger");
  const std::string others_folder = Root(other).id;
  const std::string file_id = MustUpload(folder_, "plain.txt", "x", owner_).id;
  const std::string trashed = MustFolder(folder_, "Old", owner_).id;
  ASSERT_TRUE(tree_.Trash(trashed, owner_, "", ""));
  // Someone else's folder the uploader may add to, holding a file they may
  // not change.
  const std::string drop_box = MustFolder(others_folder, "Drop box", other).id;
  const std::string theirs = MustUpload(drop_box, "their.txt", "theirs", other).id;
  ASSERT_TRUE(tree_.Share("", "", {.subject = other, .node_id = drop_box, .username = "uploader",
                                   .capabilities = authz::kUpload}));
  // Needed for the last case: if the share also gave the edit right, the replacement would be
  // allowed.
  ASSERT_FALSE(tree_.Effective(theirs, owner_).value().Has(authz::kEdit));
  Service limited{*db_.pool, store_, tree_, 10 * kMiB, [this] { return clock_.Now(); }};
  struct Case {
    const char* what;
    std::function<void(CreateInput&)> change;
    const ErrorKind& want;
  };
  // 10 MiB + 1 is over the 5 MiB quota as well, so getting ErrTooLarge also shows that the upload
  // limit is judged first. 6 MiB is under the limit, which leaves the quota as the only reason to
  // refuse it.
  const Case cases[] = {
      {"chunk size one byte under 1 MiB", [](CreateInput& in) { in.chunk_size = kMinChunkSize - 1; }, ErrBadChunk},
      {"chunk size one byte over 64 MiB", [](CreateInput& in) { in.chunk_size = kMaxChunkSize + 1; }, ErrBadChunk},
      {"negative chunk size", [](CreateInput& in) { in.chunk_size = -1; }, ErrBadChunk},
      {"negative size", [](CreateInput& in) { in.size = -1; }, ErrTooLarge},
      {"over the upload limit", [](CreateInput& in) { in.size = 10 * kMiB + 1; }, ErrTooLarge},
      {"name with a slash", [](CreateInput& in) { in.name = "a/b"; }, files::ErrInvalidName},
      {"parent is a file", [&](CreateInput& in) { in.parent_id = file_id; }, files::ErrNotFolder},
      {"someone else's folder", [&](CreateInput& in) { in.parent_id = others_folder; }, files::ErrDenied},
      {"over the quota", [](CreateInput& in) { in.size = 6 * kMiB; }, files::ErrQuotaExceeded},
      {"parent in the trash", [&](CreateInput& in) { in.parent_id = trashed; }, files::ErrInTrash},
      {"replacing without the edit right",
       [&](CreateInput& in) {
         in.parent_id = drop_box;
         // Differs from their.txt only in case and must still find that file; an exact match would
         // see a free name and let the upload through.
         in.name = "Their.TXT";
         in.replace = true;
       },
       files::ErrDenied},
  };
  ASSERT_TRUE(tree_.SetQuota(owner_.user_id, owner_.user_id, 5 * kMiB, "", ""));
  for (const auto& c : cases) {
    CreateInput input = Input("big.bin", 2 * kMiB);
    c.change(input);
    auto created = limited.Create(input);
    ASSERT_FALSE(created) << c.what;
    EXPECT_TRUE(created.error().Is(c.want)) << c.what << ": " << created.error().Message();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM upload_sessions"), 0);
  EXPECT_THAT(TempEntries(), IsEmpty());

  // -1 takes the quota off; the three sessions opened at the end declare 10 MiB each and would not
  // fit into 5 MiB.
  ASSERT_TRUE(tree_.SetQuota(owner_.user_id, owner_.user_id, -1, "", ""));

  CreateInput beside_theirs = Input("their.txt", kMiB);
  beside_theirs.parent_id = drop_box;
  auto added = limited.Create(beside_theirs);
  EXPECT_TRUE(added) << "without replace the upload only needs the folder: " << added.error().Message();

  // Both ends of the chunk size range are valid, and so is a file of exactly the 10 MiB limit.
  // With the cases above that are one byte off, this pins the bounds.
  const std::pair<int64_t, int64_t> accepted[] = {
      {0, kDefaultChunkSize}, {kMinChunkSize, kMinChunkSize}, {kMaxChunkSize, kMaxChunkSize}};
  for (auto [asked, given] : accepted) {
    auto created = limited.Create(Input("ok.bin", 10 * kMiB, asked));
    ASSERT_TRUE(created) << asked << ": " << created.error().Message();
    EXPECT_EQ(created->chunk_size, given);
  }
}

// Three chunks of 1 MiB make 0 to 2 the valid indexes, so -1 and 3 fall just outside. A bad index
// gives the bare error text; a bad length adds the expected and the received count.
TEST_F(UploadTest, ChunksOfTheWrongIndexOrLengthAreRefusedAndNotRecorded) {
  const std::string content = Bytes(3 * kMiB, 2);
  Session s = MustCreate(Input("three.bin", 3 * kMiB));
  ASSERT_TRUE(Put(s, 2, content));
  struct Case {
    int64_t index;
    std::string body;
    std::string message;  // empty: the bare kind
  };
  // The last body is 5001 bytes too long, yet the message says 1048577: counting ends at the first
  // byte past the chunk, so the number tells that the body is too long, not by how much.
  const Case cases[] = {
      {-1, content.substr(0, kMiB), ""},
      {3, content.substr(0, kMiB), ""},
      {1, content.substr(kMiB, kMiB - 1), "chunk 1 must be 1048576 bytes, got 1048575"},
      {1, content.substr(kMiB, kMiB) + "!" + std::string(5000, '?'), "chunk 1 must be 1048576 bytes, got 1048577"},
  };
  for (const auto& c : cases) {
    StringReader body(c.body);
    auto put = uploads_.PutChunk(owner_.user_id, s.id, c.index, body);
    ASSERT_FALSE(put) << c.index;
    EXPECT_TRUE(put.error().Is(ErrBadChunk)) << put.error().Message();
    const std::string bare = ErrBadChunk.text;
    EXPECT_EQ(put.error().Message(), c.message.empty() ? bare : bare + ": " + c.message);
  }
  auto got = uploads_.Get(owner_.user_id, s.id);
  ASSERT_TRUE(got);
  EXPECT_THAT(got->received, ElementsAre(2));
  EXPECT_EQ(got->received_bytes, kMiB);
  // The over-long body stopped at its own range: chunk 2 is intact.
  EXPECT_EQ(testutil::ReadFile(TempPath(s)).substr(2 * kMiB), content.substr(2 * kMiB));
}

// The expiry is set 24 hours from creation. The second send of chunk 0, an hour later, replaces
// the bytes, the digest and received_at, but adds nothing to received_bytes and does not move the
// expiry.
TEST_F(UploadTest, AResentChunkCountsOnceAndKeepsTheExpiry) {
  const std::string first = Bytes(2 * kMiB, 3), second = Bytes(2 * kMiB, 4);
  Session s = MustCreate(Input("twice.bin", 2 * kMiB));
  auto put = Put(s, 0, first);
  ASSERT_TRUE(put);
  const db::Instant expiry = put->expires_at;
  EXPECT_EQ(expiry, clock_.Now() + std::chrono::hours(24));
  clock_.Advance(std::chrono::hours(1));
  put = Put(s, 0, second);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->received_bytes, kMiB);
  EXPECT_EQ(put->expires_at, expiry);
  EXPECT_THAT(put->received, ElementsAre(0));
  auto chunk = db_.pool->QueryRow("SELECT sha256, received_at FROM upload_chunks WHERE session_id = ?", s.id);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->Text(0), ids::Hash((second.substr(0, kMiB))));
  EXPECT_EQ(chunk->Time(1), clock_.Now());

  // The last bytes sent are the ones committed.
  ASSERT_TRUE(Put(s, 1, first));
  auto node = Complete(s);
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_TRUE(Stored(node->id) == second.substr(0, kMiB) + first.substr(kMiB));
}

// Gives `good` bytes of `data`, then fails as a cut connection does.
class CutReader final : public Reader {
 public:
  // The count of good bytes must not exceed the length of data, since Read copies up to it without
  // checking where the string ends.
  CutReader(std::string data, size_t good) : data_(std::move(data)), good_(good) {}
  Result<size_t> Read(std::span<char> buffer) override {
    if (pos_ >= good_) return Fail(Error::Msg("connection reset"));
    const size_t n = std::min(buffer.size(), good_ - pos_);
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t good_;
  size_t pos_ = 0;
};

// After the chunk was stored once, a resend goes wrong in three ways: 16 bytes, 1 MiB + 1, and an
// error after 300000. Each body repeats one letter, so even a partial write would show against the
// random content.
TEST_F(UploadTest, AFailedResendLeavesTheChunkReceivedBefore) {
  const std::string content = Bytes(2 * kMiB, 21);
  Session s = MustCreate(Input("kept.bin", 2 * kMiB));
  MustPutAll(s, content);
  const std::string digest = ids::Hash(content.substr(0, kMiB));
  struct Case {
    const char* what;
    std::function<std::unique_ptr<Reader>()> body;
  };
  const Case cases[] = {
      {"too short", [] { return std::make_unique<StringReader>(std::string(16, 'X')); }},
      {"one byte too long", [] { return std::make_unique<StringReader>(std::string(kMiB + 1, 'Y')); }},
      {"cut off", [] { return std::make_unique<CutReader>(std::string(kMiB, 'Z'), 300'000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto body = c.body();
    EXPECT_FALSE(uploads_.PutChunk(owner_.user_id, s.id, 0, *body));
    EXPECT_TRUE(testutil::ReadFile(TempPath(s)) == content);
    EXPECT_THAT(TempEntries(), ElementsAre("resumable-" + s.id));
    auto chunk = db_.pool->QueryRow("SELECT sha256 FROM upload_chunks WHERE session_id = ? AND idx = 0", s.id);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->Text(0), digest);
  }
  auto node = Complete(s);
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_TRUE(Stored(node->id) == content);
}

// Space is checked as each chunk arrives, not just at creation: the session was opened while there
// was room, and still chunk 1 is refused and not recorded.
TEST_F(UploadTest, ChunksKeepTheDrivesReserve) {
  const std::string content = Bytes(2 * kMiB, 22);
  Session s = MustCreate(Input("reserve.bin", 2 * kMiB));
  ASSERT_TRUE(Put(s, 0, content));
  // The fixture's drive has 50 GiB free.
  const int64_t free = int64_t{50} << 30;
  // Leaves 1 MiB - 1 byte above the reserve, one byte too few for the next chunk. The later update
  // gives that byte back, and the same chunk fits exactly.
  ASSERT_TRUE(db_.pool->Exec("UPDATE volumes SET reserved_bytes = ?", free - kMiB + 1));
  auto refused = Put(s, 1, content);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(blobs::ErrNoOnlineVolume)) << refused.error().Message();
  EXPECT_THAT(uploads_.Get(owner_.user_id, s.id)->received, ElementsAre(0));
  ASSERT_TRUE(db_.pool->Exec("UPDATE volumes SET reserved_bytes = ?", free - kMiB));
  EXPECT_TRUE(Put(s, 1, content));
}

TEST_F(UploadTest, ChunksFromManyThreadsLandWhileOneIsStillArriving) {
  const int64_t chunks = 8;
  const std::string content = Bytes(chunks * kMiB, 5);
  Session s = MustCreate(Input("parallel.bin", chunks * kMiB));
  // Chunk 0 stops half-way; every other chunk must get through meanwhile.
  GatedReader slow(content.substr(0, kMiB), kMiB / 2);
  Result<Session> slow_put = Fail(Error::Msg("not run"));
  std::jthread slow_thread([&] { slow_put = uploads_.PutChunk(owner_.user_id, s.id, 0, slow); });
  // Declared after the thread and so destroyed before it: the reader opens before the thread's
  // destructor joins.
  testing::OpenOnExit open_on_exit(slow);
  EXPECT_TRUE(slow.WaitReached());
  std::vector<std::future<Result<Session>>> others;
  for (int64_t k = 1; k < chunks; ++k) others.push_back(std::async(std::launch::async, [&, k] { return Put(s, k, content); }));
  for (auto& other : others) {
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "chunks wait for each other";
    auto put = other.get();
    EXPECT_TRUE(put) << put.error().Message();
  }
  slow.Open();
  slow_thread.join();
  ASSERT_TRUE(slow_put) << slow_put.error().Message();
  // The slow chunk is recorded after the other seven, so the session returned for it lists all
  // eight.
  EXPECT_EQ(slow_put->received.size(), chunks);
  EXPECT_EQ(slow_put->received_bytes, chunks * kMiB);
  auto node = Complete(s);
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_TRUE(Stored(node->id) == content);
}

// The gap is in the middle, so looking at the last chunk alone would miss it. The refused
// completion leaves the session open, and sending chunk 1 is all it takes to finish.
TEST_F(UploadTest, CompletionNeedsEveryChunk) {
  const std::string content = Bytes(3 * kMiB, 6);
  Session s = MustCreate(Input("partial.bin", 3 * kMiB));
  ASSERT_TRUE(Put(s, 0, content));
  ASSERT_TRUE(Put(s, 2, content));
  auto node = Complete(s);
  ASSERT_FALSE(node);
  EXPECT_TRUE(node.error().Is(ErrIncomplete));
  EXPECT_EQ(node.error().Message(), std::string(ErrIncomplete.text) + ": 2 of 3 chunks");
  EXPECT_EQ(StateOf(s.id), "open");
  ASSERT_TRUE(Put(s, 1, content));
  node = Complete(s);
  ASSERT_TRUE(node) << node.error().Message();
}

// Which call wins is left open. The loser gets ErrClosed whether it arrives while the winner runs
// or after the state became done, so the checks do not depend on timing.
TEST_F(UploadTest, OfTwoCompletionsAtOnceOneMakesTheFile) {
  const std::string content = Bytes(4 * kMiB, 7);
  Session s = MustCreate(Input("race.bin", 4 * kMiB));
  MustPutAll(s, content);
  auto first = std::async(std::launch::async, [&] { return Complete(s); });
  auto second = std::async(std::launch::async, [&] { return Complete(s); });
  auto a = first.get(), b = second.get();
  ASSERT_NE(a.has_value(), b.has_value());
  const auto& lost = a ? b : a;
  EXPECT_TRUE(lost.error().Is(ErrClosed)) << lost.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE kind = 'file'"), 1);
  EXPECT_EQ(StateOf(s.id), "done");
}

// A wrong digest ends the session for good: the chunk rows and the temporary file go, but the
// session row stays as aborted. Because it stays, later calls get ErrClosed and not ErrNotFound.
TEST_F(UploadTest, AWrongExpectedHashEndsTheSession) {
  const std::string content = Bytes(2 * kMiB, 8);
  CreateInput input = Input("hashed.bin", 2 * kMiB);
  input.sha256 = ids::Hash(("something else"));
  Session s = MustCreate(input);
  MustPutAll(s, content);
  auto node = Complete(s);
  ASSERT_FALSE(node);
  EXPECT_TRUE(node.error().Is(blobs::ErrHashMismatch)) << node.error().Message();
  EXPECT_EQ(StateOf(s.id), "aborted");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM upload_chunks"), 0);
  EXPECT_FALSE(std::filesystem::exists(TempPath(s)));
  node = Complete(s);
  ASSERT_FALSE(node);
  EXPECT_TRUE(node.error().Is(ErrClosed));
  auto put = Put(s, 0, content);
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().Is(ErrClosed));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE kind = 'file'"), 0);
}

// 1 MiB + 1 makes a second chunk of a single byte. The digest is sent in capitals and must match
// all the same.
TEST_F(UploadTest, AMatchingExpectedHashInAnyCaseCompletes) {
  const std::string content = Bytes(kMiB + 1, 9);
  CreateInput input = Input("hashed.bin", kMiB + 1);
  input.sha256 = ids::Hash(content);
  std::transform(input.sha256.begin(), input.sha256.end(), input.sha256.begin(), ::toupper);
  Session s = MustCreate(input);
  MustPutAll(s, content);
  auto node = Complete(s);
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_EQ(node->size, kMiB + 1);
}

TEST_F(UploadTest, AMissingOrShortTempFileReopensTheSession) {
  const std::string content = Bytes(2 * kMiB, 10);
  Session s = MustCreate(Input("lost.bin", 2 * kMiB));
  MustPutAll(s, content);
  // Cuts chunk 1 off the file while its row still says received, so the chunk count passes and
  // only the file's size on disk can reveal the loss.
  std::filesystem::resize_file(TempPath(s), kMiB);
  auto node = Complete(s);
  ASSERT_FALSE(node);
  EXPECT_TRUE(node.error().Is(ErrSizeMismatch)) << node.error().Message();
  EXPECT_EQ(StateOf(s.id), "open");
  std::filesystem::remove(TempPath(s));
  node = Complete(s);
  ASSERT_FALSE(node);
  EXPECT_TRUE(node.error().Is(ErrSizeMismatch));
  EXPECT_EQ(StateOf(s.id), "open");
  // Nothing to write into any more: the chunk is refused, not recreated.
  auto put = Put(s, 0, content);
  ASSERT_FALSE(put);
  EXPECT_THAT(put.error().Message(), ::testing::StartsWith("uploads: open temp: "));
  EXPECT_FALSE(std::filesystem::exists(TempPath(s)));
}

// These refusals come from outside the session and can go away, so it must return to open with its
// chunks and file intact. Each obstacle is set up after the chunks are in, since creation also
// refuses a full quota or a trashed parent.
TEST_F(UploadTest, ACompletionRefusedForAMendableReasonCanBeTriedAgain) {
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> refuse, mend;
    const ErrorKind& want;
  };
  const Case cases[] = {
      {"volume full", [&](const std::string&) { SetAllocationCap(kMiB); },
       [&](const std::string&) { SetAllocationCap(100 * kMiB); }, blobs::ErrNoOnlineVolume},
      {"quota full", [&](const std::string&) { ASSERT_TRUE(tree_.SetQuota(owner_.user_id, owner_.user_id, kMiB, "", "")); },
       [&](const std::string&) { ASSERT_TRUE(tree_.SetQuota(owner_.user_id, owner_.user_id, -1, "", "")); },
       files::ErrQuotaExceeded},
      {"parent trashed", [&](const std::string& folder) { ASSERT_TRUE(tree_.Trash(folder, owner_, "", "")); },
       [&](const std::string& folder) { ASSERT_TRUE(tree_.Restore(folder, owner_, "", "")); }, files::ErrInTrash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = Bytes(2 * kMiB, 11);
    CreateInput input = Input("again.bin", 2 * kMiB);
    // Each case has a folder of its own, so trashing one does not touch the other uploads.
    input.parent_id = MustFolder(folder_, c.what, owner_).id;
    Session s = MustCreate(input);
    MustPutAll(s, content);
    c.refuse(input.parent_id);
    auto refused = Complete(s);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(c.want)) << refused.error().Message();
    EXPECT_EQ(StateOf(s.id), "open");
    EXPECT_THAT(uploads_.Get(owner_.user_id, s.id)->received, ElementsAre(0, 1));
    // Just the session's own file: a second link made by the attempt must not remain.
    EXPECT_THAT(TempEntries(), ElementsAre("resumable-" + s.id));

    c.mend(input.parent_id);
    auto node = Complete(s);
    ASSERT_TRUE(node) << node.error().Message();
    EXPECT_TRUE(Stored(node->id) == content);
    EXPECT_THAT(TempEntries(), IsEmpty());
  }
}

// Losing the right is final, unlike a full quota or a trashed folder: the share is withdrawn after
// the chunks are in, and the session ends as aborted instead of open.
TEST_F(UploadTest, ACompletionNoLongerAllowedEndsTheSession) {
  auto other = MakeUser("sharer");
  const std::string drop_box = MustFolder(Root(other).id, "Drop box", other).id;
  auto share = tree_.Share("", "", {.subject = other, .node_id = drop_box, .username = "uploader",
                                    .capabilities = authz::kUpload});
  ASSERT_TRUE(share) << share.error().Message();
  CreateInput input = Input("late.bin", kMiB);
  input.parent_id = drop_box;
  Session s = MustCreate(input);
  MustPutAll(s, Bytes(kMiB, 23));
  ASSERT_TRUE(tree_.Unshare(share->id, "", "", other));
  auto node = Complete(s);
  ASSERT_FALSE(node);
  EXPECT_TRUE(node.error().Is(files::ErrDenied)) << node.error().Message();
  EXPECT_EQ(StateOf(s.id), "aborted");
  EXPECT_THAT(TempEntries(), IsEmpty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM blobs"), 0);
}

// With replace the upload becomes version 2 of the same node, so the id is kept. Without it the
// name is taken, and a new node gets the free name report (2).pdf.
TEST_F(UploadTest, ReplaceGivesTheSameFileNewContent) {
  const files::Node old = MustUpload(folder_, "report.pdf", "first draft", owner_);
  const std::string content = Bytes(kMiB, 12);
  for (bool replace : {true, false}) {
    CreateInput input = Input("report.pdf", kMiB);
    input.replace = replace;
    Session s = MustCreate(input);
    MustPutAll(s, content);
    auto node = Complete(s);
    ASSERT_TRUE(node) << node.error().Message();
    if (replace) {
      EXPECT_EQ(node->id, old.id);
      EXPECT_EQ(node->version, 2);
    } else {
      EXPECT_NE(node->id, old.id);
      EXPECT_EQ(node->name, "report (2).pdf");
    }
  }
}

// Another user's session must look like one that does not exist, so each call gives ErrNotFound
// rather than a denial.
TEST_F(UploadTest, AnotherUsersSessionIsNotFoundForEveryOperation) {
  const std::string content = Bytes(kMiB, 13);
  Session s = MustCreate(Input("mine.bin", kMiB));
  auto other = MakeUser("neighbour");
  StringReader body(content);
  auto status = [](const auto& result) -> Status {
    if (result) return {};
    return Fail(result.error());
  };
  // The calls all run while the list is built, in the order written, so the checks after the loop
  // see the session as the four attempts left it.
  const std::vector<std::pair<const char*, Status>> attempts = {
      {"get", status(uploads_.Get(other.user_id, s.id))},
      {"put", status(uploads_.PutChunk(other.user_id, s.id, 0, body))},
      {"complete", status(uploads_.Complete(s.id, other, "", ""))},
      {"abort", uploads_.Abort(other.user_id, s.id)},
  };
  for (const auto& [what, result] : attempts) {
    ASSERT_FALSE(result) << what;
    EXPECT_TRUE(result.error().Is(ErrNotFound)) << what << ": " << result.error().Message();
  }
  auto mine = uploads_.Get(owner_.user_id, s.id);
  ASSERT_TRUE(mine);
  EXPECT_THAT(mine->received, IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(TempPath(s)));
  ASSERT_TRUE(Put(s, 0, content));
  EXPECT_TRUE(Complete(s));
}

// One session is open with its chunk stored, the other is done. Abort deletes the row itself
// instead of marking it aborted, so a second abort finds nothing.
TEST_F(UploadTest, AbortRemovesTheSessionInAnyState) {
  const std::string content = Bytes(kMiB, 14);
  Session open = MustCreate(Input("open.bin", kMiB));
  ASSERT_TRUE(Put(open, 0, content));
  Session done = MustCreate(Input("done.bin", kMiB));
  MustPutAll(done, content);
  auto node = Complete(done);
  ASSERT_TRUE(node);
  for (const Session& s : {open, done}) {
    ASSERT_TRUE(uploads_.Abort(owner_.user_id, s.id)) << s.name;
    EXPECT_EQ(StateOf(s.id), "(gone)");
    auto again = uploads_.Abort(owner_.user_id, s.id);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrNotFound));
  }
  EXPECT_THAT(TempEntries(), IsEmpty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM upload_chunks"), 0);
  EXPECT_TRUE(Stored(node->id) == content);  // the finished file stays
}

// Twelve filled sessions must not hold more than the quota before they
// complete: each open one holds its declared size until it completes, is
// aborted or expires.
TEST_F(UploadTest, OpenSessionsHoldTheirSizeInTheQuota) {
  // With 5 MiB of quota, two sessions of 2 MiB reserve 4 MiB, or 4194304 bytes, before a chunk is
  // sent. A third would make 6 MiB, and the message counts the reservations as used.
  ASSERT_TRUE(tree_.SetQuota(owner_.user_id, owner_.user_id, 5 * kMiB, "", ""));
  Session first = MustCreate(Input("first.bin", 2 * kMiB));
  Session second = MustCreate(Input("second.bin", 2 * kMiB));
  auto third = uploads_.Create(Input("third.bin", 2 * kMiB));
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(files::ErrQuotaExceeded)) << third.error().Message();
  EXPECT_EQ(third.error().Message(), "files: storage quota exceeded: 4194304 of 5242880 bytes used");
  auto direct = Upload(folder_, "direct.bin", Bytes(2 * kMiB, 3), owner_);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().Is(files::ErrQuotaExceeded)) << direct.error().Message();
  EXPECT_EQ(tree_.CheckSpace(owner_.user_id, 0)->quota_free, kMiB);

  // A completing session is charged as a file, not twice.
  MustPutAll(first, Bytes(2 * kMiB, 4));
  ASSERT_TRUE(Complete(first));
  // Usage counts the finished file alone, 2 MiB, while the headroom also takes off the 2 MiB that
  // second still reserves. That leaves 1 MiB, which fits exactly; one byte more does not.
  EXPECT_EQ(tree_.GetUsage(owner_.user_id)->bytes, 2 * kMiB);
  EXPECT_TRUE(tree_.CheckQuotaHeadroom(owner_.user_id, kMiB));
  EXPECT_FALSE(tree_.CheckQuotaHeadroom(owner_.user_id, kMiB + 1));

  ASSERT_TRUE(uploads_.Abort(owner_.user_id, second.id));
  Session later = MustCreate(Input("later.bin", 3 * kMiB));
  EXPECT_FALSE(tree_.CheckQuotaHeadroom(owner_.user_id, 1));
  // Expire has not been called here: a reservation ends with the expiry time itself, even while
  // the row still exists.
  clock_.Advance(std::chrono::hours(24) + std::chrono::seconds(1));
  EXPECT_TRUE(tree_.CheckQuotaHeadroom(owner_.user_id, 3 * kMiB)) << "an expired session holds nothing";
}

TEST_F(UploadTest, ExpireRemovesIdleSessionsWithTheirFiles) {
  const std::string content = Bytes(2 * kMiB, 15);
  using std::chrono::hours, std::chrono::minutes, std::chrono::seconds;
  // expire_after counts from the start of the case, not from the chunk. A chunk at hour 12 moves
  // the expiry to hour 36, so at hour 25 the session stays and one second past 36 it goes.
  struct Case {
    const char* what;
    std::function<Session()> make;  // at the start
    std::optional<std::chrono::nanoseconds> chunk_after;  // a new chunk then
    std::chrono::nanoseconds expire_after;
    bool removed;
  };
  auto plain = [&] { return MustCreate(Input("idle.bin", 2 * kMiB)); };
  auto done = [&] {
    Session s = MustCreate(Input("done.bin", 2 * kMiB));
    MustPutAll(s, content);
    if (!Complete(s)) Fatal("complete");
    return s;
  };
  // The completion has to fail here, as that leaves an aborted session with its row; calling Abort
  // would delete the row.
  auto aborted = [&] {
    CreateInput input = Input("bad.bin", 2 * kMiB);
    input.sha256 = std::string(64, '0');
    Session s = MustCreate(input);
    MustPutAll(s, content);
    if (Complete(s)) Fatal("completed against the wrong hash");
    return s;
  };
  const Case cases[] = {
      {"open without chunks for a day", plain, std::nullopt, hours(24) + seconds(1), true},
      {"open without chunks for nearly a day", plain, std::nullopt, hours(24) - seconds(1), false},
      {"a new chunk moves the expiry", plain, hours(12), hours(25), false},
      {"... for a day from that chunk", plain, hours(12), hours(36) + seconds(1), true},
      {"done and idle for an hour", done, std::nullopt, hours(1) + seconds(1), true},
      {"done and idle for less", done, std::nullopt, minutes(59), false},
      {"aborted and idle for an hour", aborted, std::nullopt, hours(1) + seconds(1), true},
  };
  for (const auto& c : cases) {
    const db::Instant start = clock_.Now();
    Session s = c.make();
    if (c.chunk_after) {
      clock_.Advance(*c.chunk_after);
      ASSERT_TRUE(Put(s, 0, content));
    }
    // Takes off the time already passed: with a chunk at hour 12 and the expiry run at hour 25,
    // the clock moves 13 more hours.
    clock_.Advance(c.expire_after - (clock_.Now() - start));
    auto removed = uploads_.Expire();
    ASSERT_TRUE(removed) << c.what;
    EXPECT_EQ(*removed, c.removed ? 1 : 0) << c.what;
    EXPECT_EQ(StateOf(s.id) == "(gone)", c.removed) << c.what;
    // A done or aborted session has already lost its temporary file, so only the idle ones can
    // show that Expire removes it.
    if (s.name == "idle.bin") EXPECT_EQ(std::filesystem::exists(TempPath(s)), !c.removed) << c.what;
    // Clears the sessions that were meant to survive, or the next case's Expire could count them
    // too.
    ASSERT_TRUE(db_.pool->Exec("DELETE FROM upload_sessions"));
    clock_.Advance(hours(100));
  }
}

TEST_F(UploadTest, ClientTimesBecomeTheFilesMetadata) {
  const std::string content = Bytes(kMiB, 20);
  const db::Instant taken = db::ParseTime("2019-07-14T18:30:05.25Z"), modified = db::ParseTime("2020-01-02T03:04:05Z");
  struct Case {
    std::optional<db::Instant> taken_at, modified_at;
    std::string want_taken, want_modified, want_source;  // empty source: no metadata row
  };
  // The fraction .25 must come through unchanged. One given time is enough for a metadata row;
  // with neither, no row is written.
  const Case cases[] = {
      {taken, modified, "2019-07-14T18:30:05.25Z", "2020-01-02T03:04:05Z", "upload"},
      {std::nullopt, modified, "", "2020-01-02T03:04:05Z", "upload"},
      {db::Instant(), std::nullopt, "", "", ""},  // the zero time counts as not given
      {std::nullopt, std::nullopt, "", "", ""},
  };
  for (const auto& c : cases) {
    CreateInput input = Input("photo.jpg", kMiB);
    input.taken_at = c.taken_at;
    input.modified_at = c.modified_at;
    Session s = MustCreate(input);
    MustPutAll(s, content);
    auto node = Complete(s);
    ASSERT_TRUE(node) << node.error().Message();
    EXPECT_EQ(node->taken_at, c.want_taken);
    EXPECT_EQ(node->modified_at, c.want_modified);
    auto meta = db_.pool->QueryRow("SELECT source FROM node_meta WHERE node_id = ?", node->id);
    EXPECT_EQ(meta ? meta->Text(0) : "", c.want_source);
  }
}

// Size 0 gives 0 chunks, so even index 0 is out of range and completion has nothing to wait for.
// The temporary file is still created, with 0 bytes.
TEST_F(UploadTest, AnEmptyFileHasNoChunksAndCompletesAtOnce) {
  Session s = MustCreate(Input("empty.txt", 0));
  EXPECT_EQ(s.chunk_count, 0);
  EXPECT_EQ(std::filesystem::file_size(TempPath(s)), 0u);
  StringReader body("");
  auto put = uploads_.PutChunk(owner_.user_id, s.id, 0, body);
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().Is(ErrBadChunk));
  auto node = Complete(s);
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_EQ(node->size, 0);
  EXPECT_EQ(Stored(node->id), "");
}

// A chunk whose state check passed before completion claimed the session
// must not write into the file being hashed and moved into the blob store:
// completion waits for it, so what is committed is what was recorded.
TEST_F(UploadTest, ChunkStillWritingWhenCompletionStartsIsNeverMixedIn) {
  const std::string content = Bytes(2 * kMiB, 16), resent = Bytes(kMiB, 17);
  Session s = MustCreate(Input("mixed.bin", 2 * kMiB));
  MustPutAll(s, content);

  GatedReader body(resent, kMiB / 2);
  Result<Session> put = Fail(Error::Msg("not run"));
  std::jthread chunk([&] { put = uploads_.PutChunk(owner_.user_id, s.id, 0, body); });
  testing::OpenOnExit open_on_exit(body);
  EXPECT_TRUE(body.WaitReached());
  auto completion = std::async(std::launch::async, [&] { return Complete(s); });
  // Give completion the time to finish if nothing holds it back.
  for (int i = 0; i < 100 && StateOf(s.id) != "done" && StateOf(s.id) != "aborted"; ++i) {
    // At most 100 rounds of 10 ms, about a second. While completion waits for the chunk, the state
    // cannot reach done, so the loop runs its full length.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  body.Open();
  chunk.join();
  auto node = completion.get();
  ASSERT_TRUE(node) << node.error().Message();

  const std::string committed = Stored(node->id);
  // Either outcome is right as long as it is whole: a put that succeeded must be in the file with
  // both halves, a refused one with neither.
  if (put) {
    EXPECT_TRUE(committed == resent + content.substr(kMiB)) << "the re-sent chunk is only partly in the file";
  } else {
    EXPECT_TRUE(put.error().Is(ErrClosed)) << put.error().Message();
    EXPECT_TRUE(committed == content) << "the refused chunk reached the file";
  }
  auto blob = db_.pool->QueryRow("SELECT blob_id FROM nodes WHERE id = ?", node->id);
  ASSERT_TRUE(blob);
  EXPECT_TRUE(store_.Verify(blob->Text(0))) << "a chunk wrote into the stored blob";
}

// Blocks the file tree's commit, leaving the session claimed.
class HoldingGuard final : public files::Guard {
 public:
  Status Observe(const authz::Subject&, std::string_view, std::string_view) override { return {}; }
  // One promise tells the test that the commit has come this far, the other holds it here until
  // the test sets release. Each works once, so a guard serves a single call; a second would throw.
  bool LooksLikeRansomNote(std::string_view) override {
    reached.set_value();
    release.get_future().wait();
    return false;
  }
  bool ExtensionChanged(std::string_view, std::string_view) override { return false; }
  bool LooksEncrypted(std::string_view, const std::filesystem::path&) override { return false; }

  std::promise<void> reached, release;
};

TEST_F(UploadTest, AChunkArrivingDuringCompletionIsRefused) {
  const std::string content = Bytes(2 * kMiB, 18), late = Bytes(kMiB, 19);
  Session s = MustCreate(Input("late.bin", 2 * kMiB));
  MustPutAll(s, content);
  HoldingGuard guard;
  tree_.SetGuard(&guard);
  auto completion = std::async(std::launch::async, [&] { return Complete(s); });
  // EXPECT rather than ASSERT: returning here would leave the completion stuck in the guard, and a
  // future from std::async waits for its thread when destroyed.
  EXPECT_EQ(guard.reached.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(StateOf(s.id), "completing");
  StringReader body(late);
  // Runs on the test's own thread before the release, so it has to be refused at once; a put that
  // waited for the completion would hang here.
  auto put = uploads_.PutChunk(owner_.user_id, s.id, 0, body);
  guard.release.set_value();
  auto node = completion.get();
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().Is(ErrClosed)) << put.error().Message();
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_TRUE(Stored(node->id) == content);
}

// What a process killed during completion leaves behind: the claimed row
// and the store's second link of the chunks.
TEST_F(UploadTest, ACompletionCutShortIsReopenedWithItsChunks) {
  const std::string content = Bytes(2 * kMiB, 20);
  // In the first case a new service's ReopenInterrupted does the work. In the second, Complete
  // itself meets a completing row that has no completion running and reopens it before going on.
  const struct {
    const char* how;
    bool restart;
  } cases[] = {{"at start", true}, {"when completion is asked again", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Session s = MustCreate(Input(std::string("cut-") + (c.restart ? "start" : "retry") + ".bin", 2 * kMiB));
    MustPutAll(s, content);
    ASSERT_TRUE(db_.pool->Exec("UPDATE upload_sessions SET state = 'completing' WHERE id = ?", s.id));
    std::filesystem::create_hard_link(TempPath(s), TempPath(s).string() + ".completing");
    if (c.restart) {
      Service restarted{*db_.pool, store_, tree_, 0, [this] { return clock_.Now(); }};
      EXPECT_EQ(restarted.ReopenInterrupted().value_or(-1), 1);
      EXPECT_EQ(StateOf(s.id), "open");
      EXPECT_THAT(restarted.Get(owner_.user_id, s.id)->received, ElementsAre(0, 1));
      EXPECT_THAT(TempEntries(), ElementsAre("resumable-" + s.id));
    }
    auto node = Complete(s);
    ASSERT_TRUE(node) << node.error().Message();
    EXPECT_TRUE(Stored(node->id) == content);
    EXPECT_EQ(StateOf(s.id), "done");
    EXPECT_THAT(TempEntries(), IsEmpty());
  }
}

TEST_F(UploadTest, ACompletionStillRunningIsNotReopened) {
  const std::string content = Bytes(2 * kMiB, 21);
  Session s = MustCreate(Input("running.bin", 2 * kMiB));
  MustPutAll(s, content);
  HoldingGuard guard;
  tree_.SetGuard(&guard);
  auto completion = std::async(std::launch::async, [&] { return Complete(s); });
  EXPECT_EQ(guard.reached.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The row looks just like a leftover one, but this service has the completion marked as running,
  // so nothing is reopened.
  EXPECT_EQ(uploads_.ReopenInterrupted().value_or(-1), 0);
  // The first completion is still held, so this call must return without waiting for it. The state
  // must stay completing afterwards: a refused call may not reopen a session that another has
  // claimed.
  auto again = Complete(s);
  EXPECT_EQ(StateOf(s.id), "completing");
  guard.release.set_value();
  auto node = completion.get();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrClosed)) << again.error().Message();
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE kind = 'file'"), 1);
}

// Killed after the blob's file took the chunks' bytes but before the file
// was recorded: a chunk sent again must not write into that file.
TEST_F(UploadTest, AReopenedSessionNoLongerSharesItsBytes) {
  const std::string content = Bytes(2 * kMiB, 22), resent = Bytes(kMiB, 23);
  Session s = MustCreate(Input("shared.bin", 2 * kMiB));
  MustPutAll(s, content);
  ASSERT_TRUE(db_.pool->Exec("UPDATE upload_sessions SET state = 'completing' WHERE id = ?", s.id));
  // A hard link is a second name for the same bytes, so writing through the temporary file would
  // change this one too, as it would the blob's file.
  const std::filesystem::path elsewhere = dirs_ / "volume" / "placed";
  std::filesystem::create_hard_link(TempPath(s), elsewhere);
  ASSERT_EQ(uploads_.ReopenInterrupted().value_or(-1), 1);
  // One link means that the session's file has bytes of its own again, although elsewhere still
  // exists.
  EXPECT_EQ(std::filesystem::hard_link_count(TempPath(s)), 1u);
  // Put cuts chunk 0 from this string, which is exactly resent. The linked file must keep the old
  // bytes, and the new node must get the new ones.
  ASSERT_TRUE(Put(s, 0, resent + content.substr(kMiB)));
  EXPECT_TRUE(testutil::ReadFile(elsewhere) == content);
  auto node = Complete(s);
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_TRUE(Stored(node->id) == resent + content.substr(kMiB));
}

}  // namespace
}  // namespace tallowmere::uploads
