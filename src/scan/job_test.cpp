/*
 * Runs the scan job against a file tree and database, mostly with a real clamd and in one test
 * with a scripted peer. A test uploads files, builds a job from the fixture, runs it, and then
 * reads the outcome from the node's row, the audit events, the log and the recorded mails.
 * CountingDial makes events happen at a known point of a run, because the PING and each scan open
 * a connection of their own. Where the order of the queue matters, the fixture's clock is moved on
 * between uploads.
 */
#include "scan/job.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "files/test_fixture.h"
#include "scan/connection.h"
#include "settings/settings.h"
#include "testutil/clamd.h"
#include "testutil/testutil.h"

namespace tallowmere::scan {
namespace {

using testutil::Clamd;

class RecordingNotifier final : public Notifier {
 public:
  Status Notify(std::stop_token, std::string_view subject, std::string_view body) override {
    // Copied, because the views point to strings the job builds only for this call.
    mails.push_back({std::string(subject), std::string(body)});
    return Fail(Error::Msg("alerts: not configured"));  // the job must not care
  }
  std::vector<std::pair<std::string, std::string>> mails;
};

// Dials the real daemon, first calling `before` with the number of this
// connection (1 is the run's PING).
DialFunc CountingDial(std::atomic<int>& count, std::function<void(int)> before = {}) {
  // The counter is held by reference and must outlive the job. The hook runs before the connection
  // is made, so what it does to the daemon or the file already holds when the scan begins.
  return [&count, before](const Endpoint& endpoint, std::stop_token stop) -> Result<int> {
    int n = ++count;
    if (before) before(n);
    return DialDirect(endpoint, kDialTimeout, stop);
  };
}

class ScanJob : public files::testing::TreeTest {
 protected:
  void SetUp() override {
    SKIP_WITHOUT("clamd");
    clamd_ = Clamd::Start();
    ASSERT_TRUE(clamd_);
    // With this on, uploads start as "pending", which is what the job looks for.
    tree_.SetScanOnUpload(true);
    alice_ = MakeUser("alice");
    root_ = Root(alice_).id;
  }

  // The size limit and the batch stay at 0, so a test that does not set them runs with the
  // defaults, 104857600 bytes and 50 files.
  Job MakeJob() {
    return Job{.scanner = {.addr = clamd_->UnixAddress()},
               .files = tree_,
               .db = *db_.pool,
               .logger = log::New(log_, "debug", "json"),
               .notifier = &notifier_,
               .product = "Fernholt"};
  }

  // Joins status and detail with a space, as in "skipped larger than the scan limit (100 bytes)";
  // without a detail the status stands alone.
  std::string State(const std::string& id) {
    auto row = db_.pool->QueryRow("SELECT scan_status, COALESCE(scan_detail, '') FROM nodes WHERE id = ?", id);
    return row ? row->Text(0) + (row->Text(1).empty() ? "" : " " + row->Text(1)) : "missing";
  }

  std::string LastRunValue() { return settings::GetOr(*db_.pool, kLastRunKey, ""); }

  std::unique_ptr<Clamd> clamd_;
  RecordingNotifier notifier_;
  StringWriter log_;
  authz::Subject alice_;
  std::string root_;
};

TEST_F(ScanJob, QuarantinesEicarAndPassesACleanFile) {
  files::Node bad = MustUpload(root_, "invoice.com", Clamd::Eicar(), alice_);
  files::Node good = MustUpload(root_, "notes.txt", "nothing to see here", alice_);

  auto summary = MakeJob().Run({});
  ASSERT_TRUE(summary) << summary.error().Message() << "\n" << clamd_->Log();
  EXPECT_EQ(*summary, "1 clean, 1 infected (quarantined)");

  EXPECT_TRUE(tree_.OpenContent(bad.id).error().Is(files::ErrQuarantined));
  EXPECT_EQ(Content(good.id), "nothing to see here");
  EXPECT_EQ(State(good.id), "clean");
  const std::string infected = State(bad.id);
  ASSERT_TRUE(infected.starts_with("infected Test.EICAR.NDB")) << infected;
  // The full signature is taken from the row, so that the quarantine list, the mail and the log
  // can be checked to carry the very same one.
  const std::string signature = infected.substr(std::string("infected ").size());
  auto listed = tree_.Quarantined();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].node_id, bad.id);
  EXPECT_EQ((*listed)[0].detail, signature);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'scan.infected' AND result = 'failure'"), 1);

  ASSERT_EQ(notifier_.mails.size(), 1u);
  EXPECT_EQ(notifier_.mails[0].first, "[Fernholt] File quarantined: invoice.com");
  EXPECT_EQ(notifier_.mails[0].second,
            "The malware scanner flagged \"invoice.com\" (" + signature +
                ").\n\nThe file has been quarantined: nobody can open or download it. Review it under "
                "Administration \u2192 Security, where you can delete it or release it if it is a false positive.\n");
  // One search over the neighbouring fields also fixes their order in the log line.
  EXPECT_NE(log_.str().find("\"msg\":\"file quarantined\",\"node\":\"" + bad.id + "\",\"name\":\"invoice.com\","
                            "\"signature\":\"" + signature + "\""),
            std::string::npos)
      << log_.str();
  EXPECT_TRUE(std::regex_match(LastRunValue(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << LastRunValue();

  // Both verdicts took their files off the queue, so a second run finds none.
  auto again = MakeJob().Run({});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "nothing pending");
}

TEST_F(ScanJob, WithoutAScannerNothingIsTouched) {
  files::Node file = MustUpload(root_, "a.txt", "a", alice_);
  Job job = MakeJob();
  // A blank address must count as no scanner, just as a missing one does.
  job.scanner.addr = " ";
  auto summary = job.Run({});
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, "no scanner configured");
  EXPECT_EQ(State(file.id), "pending");
  EXPECT_EQ(LastRunValue(), "");
}

TEST_F(ScanJob, AStoppedDaemonLeavesFilesPendingAndTheLastRunAsItWas) {
  // A known earlier time is stored first, so that "left as it was" can be told from "never
  // written".
  ASSERT_TRUE(settings::Set(*db_.pool, kLastRunKey, "2026-01-02T03:04:05Z"));
  files::Node file = MustUpload(root_, "a.txt", "a", alice_);
  clamd_->Stop();
  auto summary = MakeJob().Run({});
  ASSERT_FALSE(summary);
  EXPECT_TRUE(summary.error().Is(ErrUnreachable)) << summary.error().Message();
  EXPECT_EQ(State(file.id), "pending");
  EXPECT_EQ(LastRunValue(), "2026-01-02T03:04:05Z");
}

// The daemon going away (or falling silent) mid-run tells nothing about the
// file being sent: it and the rest are scanned by a later run, never given
// the final state "error" that would make them downloadable unscanned.
TEST_F(ScanJob, ADaemonLostDuringTheRunLeavesTheUnjudgedFilesPending) {
  // A stopped daemon fails at the connection; a paused one gives no answer and is noticed only
  // through the timeout.
  struct Case {
    const char* name;
    std::function<void(Clamd&)> lose;
  } cases[] = {
      {"stopped", [](Clamd& c) { c.Stop(); }},
      {"silent", [](Clamd& c) { c.Pause(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clamd_ = Clamd::Start();
    ASSERT_TRUE(clamd_);
    ASSERT_TRUE(settings::Set(*db_.pool, kLastRunKey, "2026-01-02T03:04:05Z"));
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
      ids.push_back(MustUpload(root_, fmt::format("{}-{}.txt", c.name, i), fmt::format("{} {}", c.name, i), alice_).id);
      // A second between the uploads makes the queue follow the order of the ids.
      clock_.Advance(std::chrono::seconds(1));
    }
    std::atomic<int> connections{0};
    Job job = MakeJob();
    // Short, so that the silent case does not hold up the test.
    job.scanner.timeout = std::chrono::milliseconds(300);
    job.scanner.dial = CountingDial(connections, [&](int n) {
      if (n == 3) c.lose(*clamd_);  // after the PING and the first file
    });
    auto summary = job.Run({});
    ASSERT_FALSE(summary);
    EXPECT_EQ(State(ids[0]), "clean");
    EXPECT_EQ(State(ids[1]), "pending");
    EXPECT_EQ(State(ids[2]), "pending");
    // The PING, the first file and the file on which the daemon was lost; the third file is not
    // tried.
    EXPECT_EQ(connections.load(), 3) << "the run ends at the lost daemon";
    EXPECT_EQ(LastRunValue(), "2026-01-02T03:04:05Z");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'scan.error'"), 0);
    clamd_ = Clamd::Start();
    ASSERT_TRUE(clamd_);
    Job next = MakeJob();
    // With one file a run, the file that gets judged shows which one was at the head of the queue.
    next.batch = 1;
    ASSERT_TRUE(next.Run({}));
    EXPECT_EQ(State(ids[2]), "clean") << "the file the daemon was lost on waits behind the others";
    EXPECT_EQ(State(ids[1]), "pending");
    // This also empties the queue for the next case, whose hook counts on connection 2 being its
    // own first file.
    ASSERT_TRUE(next.Run({}));
    EXPECT_EQ(State(ids[1]), "clean");
  }
}

// A daemon whose own stream limit is below the server's judges nothing of
// such a file: it is skipped with the reason, as one over the server's limit
// is, so it never holds the head of the queue; the limits' mismatch is told
// once a run.
TEST_F(ScanJob, TheDaemonsOwnSizeLimitSkipsThatFileAndSaysSoOnce) {
  // The files below have 2 MiB each: over the daemon's 1 MiB and well under the server's default
  // of 104857600 bytes, so only the daemon can refuse them.
  clamd_ = Clamd::Start({.stream_max_length = "1M"});
  ASSERT_TRUE(clamd_);
  std::vector<std::string> big;
  for (int i = 0; i < 3; ++i) {
    // A letter of its own for each file makes the three contents differ.
    big.push_back(MustUpload(root_, fmt::format("big-{}.bin", i), std::string(2 << 20, char('a' + i)), alice_).id);
    clock_.Advance(std::chrono::seconds(1));
  }
  files::Node small = MustUpload(root_, "small.txt", "small", alice_);
  Job job = MakeJob();
  // Just the three big files fit in the batch, so the small one has to wait for the second run.
  job.batch = 3;
  auto summary = job.Run({});
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ(*summary, "0 clean, 3 skipped");
  for (const auto& id : big) EXPECT_EQ(State(id), "skipped larger than the scanner's stream limit");
  std::string log = log_.str();
  const std::string warning = "\"msg\":\"scanner stream limit is below the scan limit\",\"scan_max_bytes\":104857600";
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  // The first and the last match are at the same place, so the line occurs once.
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << "told once";
  // Had the refused files kept their places, they would fill this batch again and the small file
  // would never be reached.
  ASSERT_TRUE(job.Run({}));
  EXPECT_EQ(State(small.id), "clean");
}

// A file that replaced the one being scanned is not judged by that scan;
// infected content stays refused in every version until it is released.
TEST_F(ScanJob, AVerdictBelongsToTheContentItJudged) {
  files::Node file = MustUpload(root_, "report.doc", "harmless first draft", alice_);
  std::atomic<int> connections{0};
  Job job = MakeJob();
  job.scanner.dial = CountingDial(connections, [&](int n) {
    // Connection 2 is the scan of the draft. The job opened the draft before dialling, so it still
    // sends the old content while the node already points to the new one.
    if (n == 2) {
      ASSERT_TRUE(Upload(root_, "report.doc", Clamd::Eicar(), alice_, true));  // during its scan
    }
  });
  ASSERT_EQ(job.Run({}).value_or(""), "1 clean");
  // The clean verdict went to the draft's blob; the replacement is still to be judged.
  EXPECT_EQ(State(file.id), "pending");
  ASSERT_EQ(MakeJob().Run({}).value_or(""), "0 clean, 1 infected (quarantined)");
  EXPECT_TRUE(files::testing::FailsWith(tree_.OpenContent(file.id), files::ErrQuarantined));

  // Clean content over it is served once scanned; the infected version is not.
  ASSERT_TRUE(Upload(root_, "report.doc", "clean second draft", alice_, true));
  ASSERT_EQ(MakeJob().Run({}).value_or(""), "1 clean");
  EXPECT_EQ(Content(file.id), "clean second draft");
  auto versions = tree_.ListVersions(file.id, alice_);
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 2u);
  // The list holds the two replaced contents, newest first, so the infected upload comes before
  // the first draft.
  const files::Version& infected = (*versions)[0];
  EXPECT_TRUE(files::testing::FailsWith(tree_.OpenVersion(file.id, infected.id, alice_), files::ErrQuarantined));
  EXPECT_TRUE(files::testing::FailsWith(tree_.RestoreVersion(file.id, infected.id, alice_, "", ""), files::ErrQuarantined));
  auto listed = tree_.Quarantined();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].node_id, file.id);
  // The entry gives the size of the infected version, although the file's current content is the
  // clean draft.
  EXPECT_EQ((*listed)[0].size, static_cast<int64_t>(Clamd::Eicar().size()));
  EXPECT_TRUE((*listed)[0].detail.starts_with("Test.EICAR")) << (*listed)[0].detail;

  // The same content uploaded again is refused before any scan.
  files::Node again = MustUpload(root_, "again.com", Clamd::Eicar(), alice_);
  // No job ran since this upload, so the refusal rests on the earlier verdict about the same
  // content.
  EXPECT_TRUE(files::testing::FailsWith(tree_.OpenContent(again.id), files::ErrQuarantined));

  // The release names only the first file, yet it frees the content wherever it is used: the
  // second upload and the old version both open afterwards.
  ASSERT_TRUE(tree_.ReleaseQuarantine("admin", file.id, "", ""));
  EXPECT_EQ(Content(again.id), Clamd::Eicar());
  auto opened = tree_.OpenVersion(file.id, infected.id, alice_);
  ASSERT_TRUE(opened);
  EXPECT_EQ(ReadAll(*opened->content, 1 << 10).value_or(""), Clamd::Eicar());
}

// A folder's archive leaves a quarantined file out and stays whole.
TEST_F(ScanJob, AFolderArchiveLeavesQuarantinedFilesOut) {
  files::Node folder = MustFolder(root_, "Inbox", alice_);
  MustUpload(folder.id, "invoice.com", Clamd::Eicar(), alice_);
  MustUpload(folder.id, "notes.txt", "nothing to see here", alice_);
  ASSERT_TRUE(MakeJob().Run({}));
  StringWriter zip;
  auto written = tree_.WriteZip(folder.id, zip, alice_);
  ASSERT_TRUE(written) << written.error().Message();
  const std::string bytes = zip.str();
  ASSERT_GE(bytes.size(), 22u);
  // A zip without a comment ends in a 22-byte record that starts with this signature. Finding it
  // there shows that the archive was written to its end.
  EXPECT_EQ(bytes.compare(bytes.size() - 22, 4, "PK\x05\x06"), 0) << "ends with its central directory";
  // Zip headers hold file names uncompressed, so a plain search of the bytes finds them.
  EXPECT_NE(bytes.find("notes.txt"), std::string::npos);
  EXPECT_EQ(bytes.find("invoice.com"), std::string::npos);
}

TEST_F(ScanJob, FilesOverTheLimitAreSkippedWithoutTheDaemon) {
  struct Case {
    int64_t max_bytes;
    int64_t size;  // as the file's row says
    std::string state;
  } cases[] = {
      {100, 101, "skipped larger than the scan limit (100 bytes)"},
      {100, 100, "clean"},
      {0, int64_t{100} << 20, "clean"},
      {0, (int64_t{100} << 20) + 1, "skipped larger than the scan limit (104857600 bytes)"},
      {-5, (int64_t{100} << 20) + 1, "skipped larger than the scan limit (104857600 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The content has 100 bytes in each case; only the row's size changes.
    files::Node file = MustUpload(root_, fmt::format("f{}-{}.txt", c.max_bytes, c.size), std::string(100, 'x'), alice_);
    // The limit is checked against the row, so a file of 100 MiB and one byte can be tested
    // without uploading one.
    ASSERT_TRUE(db_.pool->Exec("UPDATE nodes SET size = ? WHERE id = ?", c.size, file.id));
    std::atomic<int> connections{0};
    Job job = MakeJob();
    job.max_bytes = c.max_bytes;
    job.scanner.dial = CountingDial(connections);
    ASSERT_TRUE(job.Run({}));
    EXPECT_EQ(State(file.id), c.state);
    // A skipped file leaves only the PING; a scanned one adds a second connection.
    EXPECT_EQ(connections.load(), c.state == "clean" ? 2 : 1) << "the PING, and the file only when scanned";
  }
}

// A peer that reads one command (and an INSTREAM's pieces) and answers
// `reply`: PONG for a PING, `scan_reply` for a scan.
class FakeDaemon {
 public:
  explicit FakeDaemon(std::string scan_reply) : scan_reply_(std::move(scan_reply)) {}
  ~FakeDaemon() {
    // Serve returns once it has replied or its peer has closed, so the joins end when the job has
    // let go of its sockets.
    for (auto& t : threads_) t.join();
  }
  DialFunc Dial() {
    return [this](const Endpoint&, std::stop_token) -> Result<int> {
      int fds[2];
      // The pair stands in for a dialled connection: the job gets one end and owns it, and a
      // thread serves and closes the other. The lambda holds this, so the daemon must outlive the
      // job's use of it.
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Fail(Error::Msg("socketpair"));
      threads_.emplace_back([this, peer = fds[1]] { Serve(peer); });
      return fds[0];
    };
  }

 private:
  // A stream may deliver less than asked for, so it reads on until n bytes are there; the end of
  // the stream or an error before that gives false.
  static bool ReadExactly(int fd, char* out, size_t n) {
    for (ssize_t got; n > 0; out += got, n -= static_cast<size_t>(got)) {
      got = ::read(fd, out, n);
      if (got <= 0) return false;
    }
    return true;
  }
  void Serve(int peer) {
    std::string command;
    // Read byte by byte up to the null, so that nothing of the piece that follows is swallowed.
    for (char c; ReadExactly(peer, &c, 1) && c != '\0';) command.push_back(c);
    std::string reply = "PONG";
    if (command == "zINSTREAM") {
      reply = scan_reply_;
      // Each piece is preceded by its length in four bytes, highest first: 0, 0, 1, 0 means 256
      // bytes. A length of 0 ends the stream. The bytes are unsigned so that values above 127 do
      // not turn negative in the shifts.
      for (unsigned char n[4]; ReadExactly(peer, reinterpret_cast<char*>(n), 4);) {
        uint32_t size = uint32_t(n[0]) << 24 | uint32_t(n[1]) << 16 | uint32_t(n[2]) << 8 | n[3];
        if (size == 0) break;
        std::string piece(size, '\0');
        if (!ReadExactly(peer, piece.data(), size)) break;
      }
    }
    // Commands with the "z" prefix are answered with a null at the end.
    reply.push_back('\0');
    ::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(peer);
  }

  std::string scan_reply_;
  std::vector<std::thread> threads_;
};

TEST_F(ScanJob, OnlyADefiniteAnswerOrUnreadableContentRecordsAnError) {
  struct Case {
    std::string reply;
    std::string state;
  } cases[] = {
      {"stream: Can't allocate memory ERROR", "error scan: scanner error: stream: Can't allocate memory ERROR"},
      {"I am no daemon", "error scan: unexpected reply: \"I am no daemon\""},
      {"stream: INSTREAM size limit exceeded. ERROR", "skipped larger than the scanner's stream limit"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    files::Node file = MustUpload(root_, fmt::format("reply-{}.txt", i++), c.reply, alice_);
    FakeDaemon daemon(c.reply);
    Job job = MakeJob();
    job.scanner.dial = daemon.Dial();
    ASSERT_TRUE(job.Run({}));
    EXPECT_EQ(State(file.id), c.state);
    ASSERT_TRUE(db_.pool->Exec("UPDATE nodes SET scan_status = 'clean' WHERE id = ?", file.id));
  }
  // The first two replies count as errors; the size limit was recorded as a skip.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'scan.error' AND result = 'failure'"), 2);

  files::Node lost = MustUpload(root_, "lost.txt", "its blob goes missing", alice_);
  auto place = tree_.BlobLocation(lost.blob_id);
  ASSERT_TRUE(place);
  const std::string& sha = place->sha256;
  // Blobs lie two levels deep, named after the start of their hash: one beginning "abcd" is under
  // "ab/cd". With the blob gone, the content fails while the real daemon is well.
  ASSERT_TRUE(std::filesystem::remove(std::filesystem::path(place->volume_root) / "blobs" / sha.substr(0, 2) /
                                      sha.substr(2, 2) / sha));
  auto summary = MakeJob().Run({});
  ASSERT_TRUE(summary);
  // The run itself succeeds: unreadable content concerns that file alone and does not end the
  // batch.
  EXPECT_EQ(*summary, "0 clean, 1 error(s)");
  EXPECT_TRUE(State(lost.id).starts_with("error ")) << State(lost.id);
}

TEST_F(ScanJob, AStopRequestEndsTheRunKeepingWhatWasRecorded) {
  files::Node first = MustUpload(root_, "1.txt", "one", alice_);
  clock_.Advance(std::chrono::seconds(1));
  files::Node second = MustUpload(root_, "2.txt", "two", alice_);
  std::stop_source stop;
  std::atomic<int> connections{0};
  Job job = MakeJob();
  job.scanner.dial = CountingDial(connections, [&](int n) {
    // The stop comes before the dial for the first file, so that file has no verdict and the
    // second is not reached.
    if (n == 2) stop.request_stop();  // as the first file's scan begins
  });
  auto summary = job.Run(stop.get_token());
  ASSERT_FALSE(summary);
  EXPECT_TRUE(summary.error().Is(ErrCancelled)) << summary.error().Message();
  EXPECT_EQ(State(first.id), "pending");
  EXPECT_EQ(State(second.id), "pending");
  // A cancelled run does not count as a last run, so the setting is still unset.
  EXPECT_EQ(LastRunValue(), "");
}

}  // namespace
}  // namespace tallowmere::scan
