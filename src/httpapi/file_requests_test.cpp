/*
 * Checks the shared request helpers at the level of single calls. For error answers, a handler
 * that does nothing but call FileError is served, and the received status, code and detail are
 * compared with texts spelled out here. For subjects, a handler behind Authenticated captures what
 * Server::Subject returns, with or without a link context placed in the request first. ClientTime
 * is a plain function and is tested without the server fixture, against a fixed `now`.
 */
#include "httpapi/file_requests.h"

#include <gtest/gtest.h>

#include "blobs/blobs.h"
#include "files/files.h"
#include "guard/guard.h"
#include "httpapi/files_fixture.h"
#include "kernel/fs.h"

namespace tallowmere::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Expected;
using testing::FilesApiTest;
using testing::kNoAccess;

class FileRequestsTest : public FilesApiTest {
 protected:
  // The answer FileError gives for `error`.
  testing::Received Answer(const Error& error) {
    // The request itself is an empty default, because FileError looks only at the error and the
    // writer.
    return Serve(Call(), [&](http::Request&, http::ResponseWriter& w) { server().FileError(w, error); });
  }
  using FilesApiTest::Serve;
  // Declaring a Serve in this class would hide the inherited ones, which is why the using
  // declaration stands above. This overload runs the given handler directly.
  testing::Received Serve(const Call& call, const http::Handler& handler) { return testing::Serve(handler, call); }

  // The subject of a request that passed Authenticated with `token`;
  // `visitor` puts a link context into it first.
  Result<authz::Subject> SubjectSeen(const std::string& token, const std::string& visitor = "") {
    // Starts as a failure, so that a token refused by Authenticated shows up as this message and
    // not as an empty subject.
    Result<authz::Subject> seen = Fail(Error::Msg("handler not reached"));
    http::Handler handler = server().Authenticated([&](http::Request& req, http::ResponseWriter& w) {
      // Set inside the handler, after authentication, so that the request carries a principal and
      // a link context at the same time.
      if (!visitor.empty()) SetLinkContext(req, {.link = links::Link{.id = visitor}, .session = std::nullopt});
      seen = server().Subject(req);
      w.WriteHeader(204);
    });
    // The lambda writes to `seen` by reference, so the call has to be served before `seen` is
    // returned.
    Serve(WithBearer(Call(), token), handler);
    return seen;
  }
};

// Repeats the expected answers literally instead of reading kFileErrors, so an unintended change
// to a tested row's status, code or text fails here.
TEST_F(FileRequestsTest, EachErrorKindAnswersItsRowThroughWrapping) {
  struct Row {
    const ErrorKind& kind;
    int status;
    std::string code;
    std::string detail;
  };
  const Row rows[] = {
      {authz::ErrDenied, 404, "not_found", kNoAccess},
      {files::ErrNotFound, 404, "not_found", kNoAccess},
      {files::ErrShareNotFound, 404, "not_found", kNoAccess},
      {files::ErrVersionMismatch, 409, "version_mismatch",
       "The file changed on the server since you last saw it. Fetch it again and keep both copies if yours differs."},
      {guard::ErrSuspended, 403, "session_suspended",
       "This session was paused because of unusual activity. Confirm it was you from another signed-in device."},
      {files::ErrQuarantined, 423, "quarantined",
       "This file was flagged by the malware scanner and is quarantined. An administrator can release or delete it."},
      {files::ErrNameExists, 409, "conflict", "An item with that name already exists here."},
      {files::ErrNotFolder, 400, "not_a_folder", "The target is not a folder."},
      {files::ErrCycle, 400, "cycle", "A folder cannot be moved into itself."},
      {files::ErrQuotaExceeded, 507, "quota_exceeded", "Your storage quota is full."},
      {files::ErrRootImmutable, 400, "root_immutable", "The root folder cannot be changed."},
      {files::ErrCrossOwner, 400, "cross_owner", "Items can only be moved within their owner's files. Copy it instead."},
      {files::ErrInTrash, 409, "in_trash", "The item is in the trash. Restore it first."},
      {files::ErrNotInTrash, 409, "not_in_trash", "Only items in the trash can be deleted permanently."},
      {files::ErrShareSelf, 400, "share_self", "You already own this item."},
      {files::ErrShareTooWide, 400, "share_too_wide", "You cannot grant more than you hold on this item."},
      {files::ErrNoSuchUser, 400, "no_such_user", "No account or group with that name."},
      {blobs::ErrNoOnlineVolume, 507, "no_volume", "No storage volume has room for this upload. Ask the administrator."},
      {ErrReadOnlyDrive, 507, "read_only",
       "The storage volume is read-only, so nothing can be saved right now. Ask the administrator to check the drive."},
      {blobs::ErrTooLarge, 413, "too_large", "The file is larger than the server allows for a single upload."},
      {blobs::ErrHashMismatch, 400, "hash_mismatch", "The uploaded content did not match the declared hash."},
      {blobs::ErrBlobMissing, 503, "content_unavailable", "The storage holding this file is not available right now."},
  };
  std::vector<Expected> table;
  for (const Row& row : rows) {
    // The kind sits beneath a wrap and an added detail, as it might arrive from a service. Rows
    // with a fixed text must still match, and must answer that text without "node 7" or "while
    // asked".
    const Error error = Error(row.kind).Wrap("node 7").WithDetail("while asked");
    table.push_back({row.kind.text, Answer(error), row.status, row.code, row.detail});
  }
  ExpectAnswers(table);
  // FileError hands the name "files" to InternalError for unmatched errors only, so its absence
  // from the log shows that no row above fell through.
  EXPECT_EQ(log_.str().find("\"files\""), std::string::npos) << "known kinds are not logged";
}

// The invalid_name row has an empty detail, so the client gets the error's full message, including
// the "rename: " prefix that the wrap puts in front.
TEST_F(FileRequestsTest, AnInvalidNameAnswersItsOwnTextWithTheReason) {
  const Error error(files::ErrInvalidName, "invalid name: contains a path separator");
  const testing::Received r = Answer(error.Wrap("rename"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(CodeOf(r), "invalid_name");
  EXPECT_EQ(DetailOf(r), "rename: invalid name: contains a path separator");
}

// The join names the quota error first, but the not-found row stands earlier in kFileErrors. The
// answer is therefore 404 and not 507: table order decides, not the order inside the error.
TEST_F(FileRequestsTest, TheEarlierRowWinsWhenAnErrorIsOfTwoKinds) {
  const testing::Received r = Answer(Error::Join({Error(files::ErrQuotaExceeded), Error(files::ErrNotFound)}));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(DetailOf(r), kNoAccess);
}

// An error made by Error::Msg matches no row and reaches InternalError. The cause must be in the
// log, while the client sees only a general sentence.
TEST_F(FileRequestsTest, AnyOtherErrorIsLoggedAndAnsweredAsInternal) {
  const testing::Received r = Answer(Error::Msg("disk on fire"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(CodeOf(r), "internal_error");
  EXPECT_EQ(DetailOf(r), "Something went wrong.");
  const std::string log = log_.str();
  EXPECT_NE(log.find("\"level\":\"ERROR\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"files\""), std::string::npos) << log;
  EXPECT_NE(log.find("disk on fire"), std::string::npos) << log;
  EXPECT_EQ(r.body.find("disk on fire"), std::string::npos) << "the cause stays in the log";
}

TEST_F(FileRequestsTest, APrincipalBecomesItsUserWithGroupsRolesAndSession) {
  const testing::Member ann = SignedIn("ann", {"admin"});
  const testing::Member bob = SignedIn("bob");
  const std::string now = db::Now();
  // Groups and memberships are written straight to the database, so the test relies only on how
  // Server::Subject reads them. Bob is left out of both groups on purpose for the second half.
  ASSERT_TRUE(db_.pool->Exec("INSERT INTO groups (id, name, created_at, updated_at) VALUES ('g1', 'Family', ?, ?), "
                             "('g2', 'Band', ?, ?)",
                             now, now, now, now));
  ASSERT_TRUE(db_.pool->Exec("INSERT INTO group_members (group_id, user_id) VALUES ('g1', ?), ('g2', ?)",
                             ann.user.id, ann.user.id));

  Result<authz::Subject> admin = SubjectSeen(ann.token);
  ASSERT_TRUE(admin) << admin.error().Message();
  EXPECT_EQ(admin->user_id, ann.user.id);
  std::vector<std::string> groups = admin->groups;
  // Sorted before comparing, so the test does not depend on the order in which the groups are
  // returned.
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_TRUE(admin->is_admin);
  // The admin role alone must not make a user the owner.
  EXPECT_FALSE(admin->is_owner);
  // "phone" is the client profile with which SignedIn issues its sessions.
  EXPECT_EQ(admin->profile, "phone");
  // Member keeps only the token, so the expected session id is found by authenticating that token
  // again.
  EXPECT_EQ(admin->session_id, accounts_->Authenticate(ann.token)->session.id);
  EXPECT_TRUE(admin->link_id.empty());

  Result<authz::Subject> plain = SubjectSeen(bob.token);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_FALSE(plain->is_admin);
  // Belonging to no group gives an empty list, not an error.
  EXPECT_TRUE(plain->groups.empty());
}

// Ann is signed in as an administrator and also comes through a link. The subject must hold the
// link's id and the "web" profile and nothing of her account, since her role would otherwise widen
// what the link grants.
TEST_F(FileRequestsTest, ALinkContextWinsOverTheSignedInPrincipal) {
  const testing::Member ann = SignedIn("ann", {"admin"});
  Result<authz::Subject> visitor = SubjectSeen(ann.token, "link-42");
  ASSERT_TRUE(visitor) << visitor.error().Message();
  EXPECT_EQ(visitor->link_id, "link-42");
  EXPECT_EQ(visitor->profile, "web");
  EXPECT_TRUE(visitor->user_id.empty());
  EXPECT_TRUE(visitor->session_id.empty());
  EXPECT_FALSE(visitor->is_admin);
}

TEST_F(FileRequestsTest, ARequestWithoutIdentityIsDeniedAndAnsweredNotFound) {
  Result<authz::Subject> seen = Fail(Error::Msg("handler not reached"));
  // The handler is served without Authenticated around it, so the request has neither principal
  // nor link context.
  const testing::Received r = Serve(Call(), [&](http::Request& req, http::ResponseWriter& w) {
    seen = server().Subject(req);
    if (!seen) server().FileError(w, seen.error());
  });
  ASSERT_FALSE(seen);
  // Checking the kind also rules out the initial "handler not reached" error, which would fail
  // this line.
  EXPECT_TRUE(seen.error().Is(authz::ErrDenied));
  EXPECT_EQ(r.status, 404);
}

TEST(ClientTimeTest, AcceptsRFC3339FromTheEpochToADayAhead) {
  const db::Instant now = db::ParseTime("2026-03-01T12:00:00Z");
  struct Case {
    std::string text;
    std::optional<std::string> want;  // as stored, or nothing
  };
  // The offsets show that the instant is judged, not the written date: 01:00 at +02:00 on 1
  // January 1970 is 23:00 UTC the day before and is refused, while 14:00 at +02:00 on 2 March is
  // 12:00 UTC, exactly 24 hours after `now`, and is accepted. 30 February does not exist and
  // counts as unreadable.
  const Case cases[] = {
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-02-30T10:00:00", std::nullopt},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"1970-01-01T01:00:00+02:00", std::nullopt},
      {"2026-03-02T12:00:00Z", "2026-03-02T12:00:00Z"},
      {"2026-03-02T12:00:00.000000001Z", std::nullopt},
      {"2026-03-02T14:00:00+02:00", "2026-03-02T12:00:00Z"},
      {"2021-07-04T09:30:15.25Z", "2021-07-04T09:30:15.25Z"},
  };
  for (const Case& c : cases) {
    std::optional<db::Instant> got = ClientTime(c.text, now);
    // Compared as formatted text, so that an accepted time is also checked for its UTC form; a
    // refused one stays empty and equals an empty expectation.
    std::optional<std::string> text;
    if (got) text = db::FormatTime(*got);
    EXPECT_EQ(text, c.want) << c.text;
  }
}

}  // namespace
}  // namespace tallowmere::httpapi
