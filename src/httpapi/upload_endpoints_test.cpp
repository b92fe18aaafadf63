/*
 * Drives the upload routes end to end, first the one-request upload and then resumable sessions,
 * and checks after refusals that usage, folders, temporary files or received bytes are unchanged.
 * Most cases go through the handler in process; those about when a body is read or how it is
 * framed use a real listener and a raw connection, because the in-process call hands over a
 * finished body. Both fixtures sign in two users, with Alice owning the target folder and Bob
 * trying to reach it. Stored files are read back through the content route to prove that the bytes
 * survived.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "files/files.h"
#include "http/fixture_test.h"
#include "ids/ids.h"
#include "httpapi/files_fixture.h"
#include "kernel/text.h"
#include "uploads/uploads.h"

namespace tallowmere::httpapi {
namespace {

using testing::Call;
using testing::Member;
using testing::Received;
using namespace std::chrono_literals;

// 1 MiB, small enough that a body one byte over it can be built in memory.
constexpr int64_t kLimit = 1 << 20;

// The digest as a client declares it: the same as a token's hash.
std::string Sha256Hex(std::string_view data) { return ids::Hash(data); }

// Fixture for the one-request upload: a server with the file tree and a low size limit, and
// helpers that measure what a request left behind.
class SimpleUploadTest : public testing::FilesApiTest {
 protected:
  SimpleUploadTest() {
    server_ = MakeServer([this](Deps& deps) {
      deps.files = &tree_;
      deps.config.storage.max_simple_upload_bytes = kLimit;
    });
    alice_ = SignedIn("alice");
    bob_ = SignedIn("bob");
    // Alice must be signed in before her root folder can be looked up.
    root_ = Root(alice_).id;
  }

  Received Upload(const Member& member, const std::string& query, const std::string& body,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    Call call("PUT", "/api/v1/uploads/simple" + query);
    call.Body(body);
    for (auto& [name, value] : headers) call.With(name, value);
    return As(member, call);
  }

  int64_t UsedBytes(const Member& member) { return tree_.GetUsage(member.user.id).value().bytes; }
  // Lists as Alice whoever made the request, since the folders under test are hers.
  size_t Children(const std::string& folder) {
    return tree_.ListChildren(folder, SubjectOf(alice_), {}).value().items.size();
  }
  // Counts what is left in the volume's folder for unfinished writes. The folder may not exist
  // yet, which counts as 0 where the iterator would throw.
  size_t TempFiles() {
    const auto tmp = files_dir_ / "volume" / "tmp";
    if (!std::filesystem::exists(tmp)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(tmp), {}));
  }
  static std::string Code(const Received& r) {
    const boost::json::object body = Json(r);
    const std::string type = body.contains("type") ? Text(body.at("type")) : "";
    // Keeps what follows the last colon of the problem type. Without a colon rfind gives npos, and
    // adding 1 wraps to 0, so the whole text is kept.
    return type.substr(type.rfind(':') + 1);
  }

  Member alice_, bob_;
  std::string root_;
};

TEST_F(SimpleUploadTest, RefusalsStoreNothingAndLeaveUsageAlone) {
  files::Node existing = MustFile(alice_, root_, "a.txt", "first");
  // The quota is the 5 bytes of "first" plus 100 more. The quota case sends 101, which makes 106
  // against 105 and is the smallest body that fails.
  ASSERT_TRUE(tree_.SetQuota("", alice_.user.id, 5 + 100, "", ""));
  const std::string q = "?parent=" + root_ + "&name=new.txt";
  struct Case {
    const char* name;
    const Member& who;
    std::string query;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string code;
  };
  // Each row breaks one thing. The stale version claims 7 while the file is at 1, and the hash is
  // a valid digest of other bytes, so it fails on comparison and not on its form.
  const Case cases[] = {
      {"no parent", alice_, "?name=x.txt", "x", {}, 400, "bad_request"},
      {"no name", alice_, "?parent=" + root_, "x", {}, 400, "bad_request"},
      {"another user's folder", bob_, q, "x", {}, 404, "not_found"},
      {"tampered parent", alice_, "?parent=" + root_ + "0&name=x.txt", "x", {}, 404, "not_found"},
      {"length above the limit", alice_, q, std::string(kLimit + 1, 'b'), {}, 413, "too_large"},
      {"hash of other bytes", alice_, q, "payload", {{"X-Content-SHA256", Sha256Hex("other")}}, 400, "hash_mismatch"},
      {"quota", alice_, q, std::string(101, 'q'), {}, 507, "quota_exceeded"},
      {"stale version", alice_, "?parent=" + root_ + "&name=a.txt&replace=1", "second", {{"If-Match", "\"7\""}}, 409,
       "version_mismatch"},
      {"name with a path", alice_, "?parent=" + root_ + "&name=a%2Fb.txt", "x", {}, 400, "invalid_name"},
  };
  for (const Case& c : cases) {
    Received r = Upload(c.who, c.query, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Code(r), c.code) << c.name;
    // Checked after every row, so a refusal that leaves something behind is reported under its own
    // name: still the 5 bytes and the one file from the start, and no temporary file.
    EXPECT_EQ(UsedBytes(alice_), 5) << c.name;
    EXPECT_EQ(Children(root_), 1u) << c.name;
    EXPECT_EQ(TempFiles(), 0u) << c.name;
  }
  EXPECT_EQ(Text(Json(Upload(alice_, "?name=x", "x")).at("detail")), "parent and name query parameters are required.");
  // The refused replacement did not raise the version.
  EXPECT_EQ(tree_.Get(existing.id, SubjectOf(alice_))->version, 1);
}

TEST_F(SimpleUploadTest, StoresTheBodyWithItsNameVersionAndTimes) {
  const std::string body = "holiday photo bytes";
  std::string upper = Sha256Hex(body);
  // Sends the digest in capitals to show that its case does not matter. The cast is needed because
  // toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One time is valid and one is junk: the upload succeeds, keeps the first and leaves the second
  // out of the answer.
  Received made = Upload(alice_, "?parent=" + root_ + "&name=a.txt&taken_at=2024-05-01T12:00:00Z&modified_at=junk",
                         body, {{"X-Content-SHA256", upper}});
  ASSERT_EQ(made.status, 201) << made.body;
  boost::json::object node = Json(made);
  EXPECT_EQ(Text(node.at("name")), "a.txt");
  EXPECT_EQ(node.at("size").to_number<int64_t>(), static_cast<int64_t>(body.size()));
  EXPECT_EQ(Text(node.at("taken_at")), "2024-05-01T12:00:00Z");
  EXPECT_FALSE(node.contains("modified_at"));
  const std::string id = Text(node.at("id"));
  EXPECT_EQ(As(alice_, Call("GET", "/api/v1/content/" + id)).body, body);

  struct Step {
    const char* name;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string stored_as;
    int64_t version;
  };
  const std::string replace = "?parent=" + root_ + "&name=a.txt&replace=1";
  // The order matters, as each row starts from the version the one before left: 1 becomes 2, 3 and
  // then 4. The entity tag begins with a 1 that is stale by then, so it would fail if it were read
  // as a version. The last row makes a second file, which starts at version 1.
  const Step steps[] = {
      {"the version it has", replace, {{"If-Match", "\"1\""}}, "a.txt", 2},
      {"an entity tag checks nothing", replace, {{"If-Match", "\"1-" + id.substr(0, 8) + "\""}}, "a.txt", 3},
      {"no If-Match", replace, {}, "a.txt", 4},
      {"replace other than 1", "?parent=" + root_ + "&name=a.txt&replace=true", {}, "a (2).txt", 1},
  };
  for (const Step& s : steps) {
    // The body carries the step's name, so the content read at the end shows which write came
    // last.
    Received r = Upload(alice_, s.query, std::string("v") + s.name, s.headers);
    ASSERT_EQ(r.status, 201) << s.name << ": " << r.body;
    boost::json::object stored = Json(r);
    EXPECT_EQ(Text(stored.at("name")), s.stored_as) << s.name;
    EXPECT_EQ(stored.at("version").to_number<int64_t>(), s.version) << s.name;
  }
  // The third step's bytes: the fourth went to "a (2).txt" and left this file alone.
  EXPECT_EQ(As(alice_, Call("GET", "/api/v1/content/" + id)).body, "vno If-Match");
}

// Over a real listener: the refusal of a declared length arrives while the
// client has sent the headers only, and a body without a length is cut one
// byte past the limit.
TEST_F(SimpleUploadTest, OversizedBodiesAreRefusedBeforeTheyAreRead) {
  http::testing::TestServer listener(server().Handler());
  http::testing::RawConnection raw(listener.Port());
  // Declares 10 GiB and sends none of it. A server that waited for the body would give no answer
  // within the five seconds.
  raw.Send("PUT /api/v1/uploads/simple?parent=" + root_ + "&name=big.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
           alice_.token + "\r\nContent-Length: 10737418240\r\n\r\n");
  const std::string answer = raw.ReadUntil("too_large", 5s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  EXPECT_NE(answer.find("too_large"), std::string::npos) << answer;

  http::testing::FetchOptions chunked;
  chunked.method = "PUT";
  chunked.headers = {"Authorization: Bearer " + alice_.token, "Transfer-Encoding: chunked"};
  // Held by shared pointer so that copies of the callback keep one count.
  auto sent = std::make_shared<int64_t>(0);
  // Offers up to four times the limit in pieces of at most 64 KiB; returning 0 ends the body. With
  // no length declared, only the limit applied while reading can refuse it.
  chunked.upload = [sent](char* buffer, size_t room) -> size_t {
    if (*sent >= 4 * kLimit) return 0;
    const size_t n = std::min<size_t>(room, 65536);
    std::fill_n(buffer, n, 'c');
    *sent += static_cast<int64_t>(n);
    return n;
  };
  http::testing::Reply reply = http::testing::Fetch(listener.Url("/api/v1/uploads/simple?parent=" + root_ + "&name=c.bin"), chunked);
  EXPECT_EQ(reply.status, 413) << reply.body;
  EXPECT_NE(reply.body.find("too_large"), std::string::npos);
  EXPECT_EQ(UsedBytes(alice_), 0);
  EXPECT_EQ(Children(root_), 0u);
  EXPECT_EQ(TempFiles(), 0u);
}

// Fixture for resumable sessions: a real upload service over the same tree and store, and one test
// file cut into three chunks.
class ResumableUploadTest : public testing::FilesApiTest {
 protected:
  ResumableUploadTest() {
    server_ = MakeServer([this](Deps& deps) {
      deps.files = &tree_;
      deps.uploads = &uploads_;
    });
    // The upload service takes the tree when it is built, so the tree can be told of the service
    // only afterwards.
    tree_.SetReservations(&uploads_);
    alice_ = SignedIn("alice");
    bob_ = SignedIn("bob");
    root_ = Root(alice_).id;
    // The letters repeat every 26 bytes, which does not divide the chunk size, so the chunks start
    // with 'a', 'y' and 'w'. Chunks put together in the wrong order would therefore not equal
    // data_.
    for (int64_t i = 0; i < kSize; ++i) data_ += static_cast<char>('a' + (i * 7) % 26);
  }

  // A session for data_ in chunks of 1 MiB: three, the last one short.
  std::string Open(const std::string& name = "film.bin") {
    boost::json::object body{{"parent_id", root_}, {"name", name}, {"size", kSize}, {"chunk_size", kChunk},
                             {"sha256", ids::Hash(data_)}, {"taken_at", "2024-05-01T12:00:00Z"}};
    Received r = As(alice_, Call("POST", "/api/v1/uploads").Body(boost::json::serialize(body)));
    EXPECT_EQ(r.status, 201) << r.body;
    // 2109497 bytes are two chunks of 1048576 and a rest of 12345, which makes three.
    EXPECT_EQ(Json(r).at("chunk_count").to_number<int64_t>(), 3);
    return Text(Json(r).at("id"));
  }
  // The index is text so that a test can send one that is not a number.
  Received Chunk(const Member& who, const std::string& session, const std::string& index, std::string body) {
    return As(who, Call("PUT", "/api/v1/uploads/" + session + "/chunks/" + index).Body(std::move(body)));
  }
  // substr stops at the end of the data, so Part(2) is 12345 bytes long. k must be 0 to 2; a
  // larger one starts past the end and throws.
  std::string Part(int64_t k) const { return data_.substr(static_cast<size_t>(k * kChunk), kChunk); }
  // Expects a problem document: at() throws when the answer has no type.
  static std::string Code(const Received& r) {
    const std::string type = Text(Json(r).at("type"));
    return type.substr(type.rfind(':') + 1);
  }

  static constexpr int64_t kChunk = uploads::kMinChunkSize;
  static constexpr int64_t kSize = 2 * kChunk + 12345;
  // Built from the base fixture's store and tree, and before the constructor body hands its
  // address to the server.
  uploads::Service uploads_{*db_.pool, store_, tree_, 0};
  Member alice_, bob_;
  std::string root_;
  std::string data_;
};

TEST_F(ResumableUploadTest, ChunksInAnyOrderCompleteIntoTheFile) {
  const std::string session = Open();
  // The short last chunk goes first, so a chunk's place must come from its index and not from the
  // order of arrival.
  for (int64_t k : {2, 0, 0, 1}) {  // out of order, one sent twice
    Received r = Chunk(alice_, session, std::to_string(k), Part(k));
    ASSERT_EQ(r.status, 200) << k << ": " << r.body;
  }
  Received status = As(alice_, Call("GET", "/api/v1/uploads/" + session));
  ASSERT_EQ(status.status, 200);
  // Chunk 0 came twice but counts once, so the total is the file's size and no more.
  EXPECT_EQ(Json(status).at("received_bytes").to_number<int64_t>(), kSize);
  EXPECT_EQ(boost::json::serialize(Json(status).at("received_chunks")), "[0,1,2]");

  Received done = As(alice_, Call("POST", "/api/v1/uploads/" + session + "/complete"));
  ASSERT_EQ(done.status, 201) << done.body;
  boost::json::object node = Json(done);
  EXPECT_EQ(Text(node.at("name")), "film.bin");
  EXPECT_EQ(Text(node.at("taken_at")), "2024-05-01T12:00:00Z");
  Received content = As(alice_, Call("GET", "/api/v1/content/" + Text(node.at("id"))));
  // A plain truth check, because EXPECT_EQ would print both bodies of about 2 MB on a mismatch.
  EXPECT_TRUE(content.body == data_);

  // A completed session is still known, so completing it again or sending it a chunk gives 409 and
  // not 404.
  Received again = As(alice_, Call("POST", "/api/v1/uploads/" + session + "/complete"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Code(again), "upload_closed");
  EXPECT_EQ(Code(Chunk(alice_, session, "0", Part(0))), "upload_closed");
}

TEST_F(ResumableUploadTest, MisusedChunksAndSessionsAreRefusedWithTheirCodes) {
  const std::string session = Open();
  // A good chunk 0 is in place first, so the wrong bodies sent for index 0 below have something to
  // damage.
  ASSERT_EQ(Chunk(alice_, session, "0", Part(0)).status, 200);
  struct Case {
    const char* name;
    // A function, so each request is sent when the loop reaches its row and not while the table is
    // built.
    std::function<Received()> send;
    int status;
    std::string code;
    std::string detail;  // "" when not checked
  };
  // Valid indexes are 0 to 2, so -1 and 3 are the nearest wrong ones on each side. The chunk that
  // is too long has 1048577 bytes, far below the body cap, and so gets 400 with the expected
  // length rather than 413.
  const Case cases[] = {
      {"index not a number", [&] { return Chunk(alice_, session, "x", Part(1)); }, 400, "bad_chunk",
       "Chunk index must be a number."},
      {"negative index", [&] { return Chunk(alice_, session, "-1", Part(1)); }, 400, "bad_chunk", ""},
      {"index past the end", [&] { return Chunk(alice_, session, "3", Part(1)); }, 400, "bad_chunk", ""},
      {"chunk too long", [&] { return Chunk(alice_, session, "0", std::string(kChunk + 1, 'X')); }, 400, "bad_chunk",
       "uploads: chunk index or size is not valid: chunk 0 must be 1048576 bytes, got 1048577"},
      {"chunk too short", [&] { return Chunk(alice_, session, "0", "XXXXX"); }, 400, "bad_chunk", ""},
      {"another user's session", [&] { return Chunk(bob_, session, "1", Part(1)); }, 404, "not_found",
       "No such upload session."},
      {"another user's status", [&] { return As(bob_, Call("GET", "/api/v1/uploads/" + session)); }, 404,
       "not_found", "No such upload session."},
      {"another user's abort", [&] { return As(bob_, Call("DELETE", "/api/v1/uploads/" + session)); }, 404,
       "not_found", ""},
      {"tampered session id", [&] { return Chunk(alice_, session + "0", "1", Part(1)); }, 404, "not_found", ""},
      {"complete with chunks missing", [&] { return As(alice_, Call("POST", "/api/v1/uploads/" + session + "/complete")); },
       409, "upload_incomplete", ""},
      {"unknown key", [&] { return As(alice_, Call("POST", "/api/v1/uploads").Body("{\"parent_id\":\"x\",\"extra\":1}")); },
       400, "bad_request", ""},
      {"chunk size above the largest", [&] {
         // One byte above 64 MiB. The refusal comes when the session is opened, before any chunk
         // is sent.
         boost::json::object body{{"parent_id", root_}, {"name", "big"}, {"size", 1 << 30}, {"chunk_size", (64 << 20) + 1}};
         return As(alice_, Call("POST", "/api/v1/uploads").Body(boost::json::serialize(body)));
       }, 400, "bad_chunk", ""},
  };
  for (const Case& c : cases) {
    Received r = c.send();
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Code(r), c.code) << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(Text(Json(r).at("detail")), c.detail) << c.name;
    }
  }
  // None of it touched the chunk that arrived: the file completes intact.
  ASSERT_EQ(Chunk(alice_, session, "1", Part(1)).status, 200);
  ASSERT_EQ(Chunk(alice_, session, "2", Part(2)).status, 200);
  Received done = As(alice_, Call("POST", "/api/v1/uploads/" + session + "/complete"));
  ASSERT_EQ(done.status, 201) << done.body;
  EXPECT_TRUE(As(alice_, Call("GET", "/api/v1/content/" + Text(Json(done).at("id")))).body == data_);

  // An aborted session disappears, unlike a completed one, which stays and answers that it is
  // closed.
  const std::string dropped = Open("dropped.bin");
  EXPECT_EQ(As(alice_, Call("DELETE", "/api/v1/uploads/" + dropped)).status, 204);
  EXPECT_EQ(As(alice_, Call("GET", "/api/v1/uploads/" + dropped)).status, 404);
}

// The refusal of a chunk length above the cap arrives while the client has
// sent its headers only.
TEST_F(ResumableUploadTest, ChunkAboveTheCapIsRefusedBeforeItsBody) {
  const std::string session = Open();
  http::testing::TestServer listener(server().Handler());
  http::testing::RawConnection raw(listener.Port());
  // The declared length is 64 MiB plus two bytes, which is past the cap of one byte above the
  // largest chunk. No body follows, so the answer cannot depend on reading one.
  raw.Send("PUT /api/v1/uploads/" + session + "/chunks/0 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
           alice_.token + "\r\nContent-Length: 67108866\r\n\r\n");
  const std::string answer = raw.ReadUntil("too_large", 5s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  EXPECT_EQ(Json(As(alice_, Call("GET", "/api/v1/uploads/" + session))).at("received_bytes").to_number<int64_t>(), 0);
}

// A drive that fills while content is written: the volume's tmp folder is a
// small tmpfs, so the volume's own drive still shows room and every check
// before the write passes.
class SmallTmpMount {
 public:
  // The folder must exist before it can be mounted on. Mounting needs privileges a test run may
  // lack, so a failure is kept for the caller to ask about and not thrown.
  explicit SmallTmpMount(std::filesystem::path at) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    // 512 KiB is less than either body the test writes, the 1 MiB chunk or the whole file of about
    // 2 MB, so both run out of room partway.
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=512k") == 0) {
      mounted_ = true;
    } else {
      // Read at once, before another call can change errno.
      why_ = std::strerror(errno);
    }
  }
  ~SmallTmpMount() {
    // Only a mount that succeeded is undone. MNT_DETACH takes it out of the tree even while
    // something still has a file open there, where a plain unmount would fail as busy.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_;
};

TEST_F(ResumableUploadTest, ADriveThatFillsDuringAWriteAnswersStorageFull) {
  // Mounted before the first write, and as a local it is unmounted when the test body ends, before
  // the fixture is torn down.
  SmallTmpMount tmp(files_dir_ / "volume" / "tmp");
  if (!tmp.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << tmp.why();
  // Opening a session still succeeds on the small mount; it is the content that does not fit.
  const std::string session = Open();
  struct Case {
    const char* name;
    std::function<Received()> send;
  };
  const Case cases[] = {
      {"simple upload",
       [&] { return As(alice_, Call("PUT", "/api/v1/uploads/simple?parent=" + root_ + "&name=big.bin").Body(data_)); }},
      {"chunk", [&] { return Chunk(alice_, session, "0", Part(0)); }},
  };
  for (const Case& c : cases) {
    Received r = c.send();
    // Both ways of writing must report the full drive alike, as 507 with the code no_volume.
    EXPECT_EQ(r.status, 507) << c.name << ": " << r.body;
    EXPECT_EQ(Code(r), "no_volume") << c.name;
  }
  EXPECT_EQ(tree_.GetUsage(alice_.user.id)->bytes, 0);
  // The chunk that failed partway is not counted as received.
  EXPECT_EQ(Json(As(alice_, Call("GET", "/api/v1/uploads/" + session))).at("received_bytes").to_number<int64_t>(), 0);
}

// Over a real listener: body framing that cannot be parsed is the client's
// fault.
TEST_F(ResumableUploadTest, AMalformedChunkedBodyAnswers400) {
  http::testing::TestServer listener(server().Handler());
  http::testing::RawConnection raw(listener.Port());
  // The first chunk is well formed, 4 bytes of "abcd". The next size line is "zz", which is not
  // hexadecimal, so the error comes after some of the body was read.
  raw.Send("PUT /api/v1/uploads/simple?parent=" + root_ + "&name=bad.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
           alice_.token + "\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\nzz\r\nnot hex\r\n0\r\n\r\n");
  std::string answer;
  // Reads until the server closes the connection: once the framing is broken, it cannot tell where
  // a next request would begin.
  raw.ReadUntilClosed(&answer, 5s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_NE(answer.find("bad_request"), std::string::npos) << answer;
  // The four good bytes are not charged to Alice.
  EXPECT_EQ(tree_.GetUsage(alice_.user.id)->bytes, 0);
}

}  // namespace
}  // namespace tallowmere::httpapi
