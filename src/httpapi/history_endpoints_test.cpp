/*
 * Sends requests to the version, folder restore, duplicate, sync feed and storage administration
 * routes, then checks the answers against the file tree, the tables and the audit rows. The base
 * fixture signs in ann and bob and takes ann's root folder; the derived one adds an administrator
 * and helpers for volumes. Writing a file again under the same name with a final true argument
 * turns the earlier content into a version, so the order of those calls decides what each version
 * holds. Refusals are gathered in tables whose requests run in row order while the table is built,
 * so state checked after ExpectAnswers has seen them all.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "blobs/disk.h"
#include "http/serve_content.h"
#include "httpapi/content_headers.h"
#include "httpapi/files_fixture.h"

namespace tallowmere::httpapi {
namespace {

using testing::Call;
using testing::Expected;
using testing::Member;
using testing::Received;

// The answer when the file is within reach but the version id is not one of its own. A user
// without access to the file gets a different text.
constexpr char kNoVersion[] = "No such version.";

// Each test starts with two separate users, so one can own the data while the other plays the
// stranger. Requests go through Get and Send, which take the member who makes them.
class HistoryEndpointsTest : public testing::FilesApiTest {
 protected:
  // Root(ann_) needs a finished ann_. Members are initialised in the order of their declarations,
  // not in the order written here.
  HistoryEndpointsTest() : ann_(SignedIn("ann")), bob_(SignedIn("bob")), root_(Root(ann_)) {}

  // Joins the text as it is, without escaping: Nodes("7/versions") gives
  // "/api/v1/nodes/7/versions".
  static std::string Nodes(std::string_view rest) { return "/api/v1/nodes/" + std::string(rest); }

  Received Get(const Member& m, const std::string& target) { return As(m, Call("GET", target)); }
  // An argument of {} makes a default JSON value, which is null, so the body sent is then the text
  // null and not an empty object.
  Received Send(const Member& m, const std::string& method, const std::string& target, const boost::json::value& body) {
    return As(m, Call(method, target).Body(boost::json::serialize(body)));
  }

  // Gives back the body whatever the status was, so an error answer shows up as a mismatch in the
  // compared text.
  std::string CurrentContent(const Member& m, const std::string& id) {
    return Get(m, "/api/v1/content/" + id).body;
  }

  // Uses the text form the database uses for times. The restore-to route accepts the same form as
  // `at`, so a test can take a point in time between two writes and send it back later.
  static std::string Now() { return db::FormatTime(db::Instant(std::chrono::system_clock::now())); }

  // The values of one key over the objects of a list.
  static std::vector<std::string> Column(const boost::json::value& list, std::string_view key) {
    std::vector<std::string> out;
    // at() throws when an object lacks the key, so a malformed answer stops the test here instead
    // of giving a shorter column. The order of the list is kept, and callers compare it.
    for (const auto& item : list.as_array()) out.push_back(Text(item.as_object().at(key)));
    return out;
  }

  // ann_ must stay above root_, whose initialiser reads it.
  Member ann_;
  Member bob_;
  files::Node root_;
};

TEST_F(HistoryEndpointsTest, VersionsAreListedWithThePolicyEvenWhenThereAreNone) {
  const files::Node file = MustFile(ann_, root_.id, "notes.txt", "first");
  // The first write of a file displaces nothing, so the list is empty but still present, next to
  // the default policy of 10 versions and 90 days.
  const Received none = Get(ann_, Nodes(file.id + "/versions"));
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(boost::json::serialize(Json(none)), R"({"versions":[],"policy":{"keep":10,"days":90}})");

  // Each overwrite pushes out one content: this one displaces "first", and the next one displaces
  // "second".
  MustFile(ann_, root_.id, "notes.txt", "second", true);
  MustFile(ann_, root_.id, "notes.txt", "third!", true);
  const Received two = Get(ann_, Nodes(file.id + "/versions"));
  ASSERT_EQ(two.status, 200) << two.body;
  const boost::json::array versions = Json(two).at("versions").as_array();
  // Three writes leave two versions, because the current content is not listed as one.
  ASSERT_EQ(versions.size(), 2u);
  // Newest first: the content that "third!" displaced.
  EXPECT_EQ(versions[0].at("size").as_int64(), 6);
  // The last entry is the oldest content, "first", with 5 bytes; "second", with 6, stands before
  // it.
  EXPECT_EQ(versions[1].at("size").as_int64(), 5);
  // A stranger gets 404 rather than 403, so the status does not tell whether the file exists.
  EXPECT_EQ(Get(bob_, Nodes(file.id + "/versions")).status, 404);

  // Builds another server over the same tree with different limits. The policy in the answer must
  // follow the configuration, so 3 and 0 replace 10 and 90.
  server_ = MakeServer([this](Deps& deps) {
    deps.files = &tree_;
    deps.config.storage.versions_keep = 3;
    deps.config.storage.versions_days = 0;
  });
  EXPECT_EQ(boost::json::serialize(Json(Get(ann_, Nodes(file.id + "/versions")))["policy"]),
            R"({"keep":3,"days":0})");
}

TEST_F(HistoryEndpointsTest, VersionContentIsAnAttachmentWithRangesAndItsEndOfValidity) {
  const files::Node file = MustFile(ann_, root_.id, "page.html", "<p>old page</p>");
  MustFile(ann_, root_.id, "page.html", "<p>new</p>", true);
  // Read from the tree rather than over HTTP, because valid_until is needed below to work out the
  // expected date.
  const files::Version version = tree_.ListVersions(file.id, SubjectOf(ann_)).value().at(0);
  const std::string target = Nodes(file.id + "/versions/" + version.id + "/content");

  const Received whole = Get(ann_, target);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, "<p>old page</p>");
  // Active content never runs, and never inline.
  EXPECT_EQ(whole.headers.Get("Content-Type"), "application/octet-stream");
  // The name is given twice: the plain form for simple clients and the filename* form, which
  // carries its character set and can hold names outside ASCII.
  EXPECT_EQ(whole.headers.Get("Content-Disposition"), "attachment; filename=page.html; filename*=UTF-8''page.html");
  EXPECT_EQ(whole.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(whole.headers.Get("Cache-Control"), "private, no-store");
  // Without an ETag, a client can only revalidate by date, which the last request of this test
  // does.
  EXPECT_EQ(whole.headers.Get("ETag"), "");
  const std::string modified(whole.headers.Get("Last-Modified"));
  // The date is when the version stopped being current, not when its content was written.
  EXPECT_EQ(modified, http::FormatHttpDate(TimePoint(db::ParseTime(version.valid_until))));

  // Both ends of a byte range are included and counting starts at 0. The tag "<p>" takes bytes 0
  // to 2, so bytes 3 to 5 are "old".
  const Received part = As(ann_, Call("GET", target).With("Range", "bytes=3-5"));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "old");
  // Sends the date back exactly as it was received. Nothing is newer than that, so the answer is
  // 304.
  const Received unchanged = As(ann_, Call("GET", target).With("If-Modified-Since", modified));
  EXPECT_EQ(unchanged.status, 304);
}

TEST_F(HistoryEndpointsTest, VersionsOfOtherFilesAndOtherUsersAreRefused) {
  const files::Node file = MustFile(ann_, root_.id, "a.txt", "a1");
  MustFile(ann_, root_.id, "a.txt", "a2", true);
  // The second file is overwritten too, so the misplaced id below names a version that really
  // exists and is wrong only for this file. A made-up id would not show that the route ties a
  // version to its file.
  const files::Node other = MustFile(ann_, root_.id, "b.txt", "b1");
  MustFile(ann_, root_.id, "b.txt", "b2", true);
  const std::string other_version = tree_.ListVersions(other.id, SubjectOf(ann_)).value().at(0).id;
  const std::string own_version = tree_.ListVersions(file.id, SubjectOf(ann_)).value().at(0).id;
  const std::string misplaced = Nodes(file.id + "/versions/" + other_version);
  const std::string own = Nodes(file.id + "/versions/" + own_version);
  // The first two rows fail on the version and the other two on the file itself, so ann reads
  // about a missing version while bob reads about a missing item.
  const Expected table[] = {
      {"content of another file's version", Get(ann_, misplaced + "/content"), 404, "not_found", kNoVersion},
      {"restore of another file's version", Send(ann_, "POST", misplaced + "/restore", {}), 404, "not_found",
       kNoVersion},
      {"content by a stranger", Get(bob_, own + "/content"), 404, "not_found",
       "No such item, or you do not have access to it."},
      {"restore by a stranger", Send(bob_, "POST", own + "/restore", {}), 404, "not_found"},
  };
  ExpectAnswers(table);
  // Two restores were sent above. The content is still "a2", so neither of them took effect before
  // it was refused.
  EXPECT_EQ(CurrentContent(ann_, file.id), "a2");
}

TEST_F(HistoryEndpointsTest, RestoringAVersionMakesItCurrentAndKeepsTheDisplacedContent) {
  const files::Node file = MustFile(ann_, root_.id, "draft.txt", "draft one");
  MustFile(ann_, root_.id, "draft.txt", "draft two", true);
  const std::string version = tree_.ListVersions(file.id, SubjectOf(ann_)).value().at(0).id;

  const Received restored = Send(ann_, "POST", Nodes(file.id + "/versions/" + version + "/restore"), {});
  ASSERT_EQ(restored.status, 200) << restored.body;
  // The node keeps its id through a restore; only its content changes.
  EXPECT_EQ(Text(Json(restored)["id"]), file.id);
  EXPECT_EQ(Json(restored)["size"].as_int64(), 9);
  EXPECT_EQ(CurrentContent(ann_, file.id), "draft one");
  const Received versions = Get(ann_, Nodes(file.id + "/versions"));
  // One version existed before the restore and two exist after it, because "draft two" became a
  // version when it was displaced.
  EXPECT_EQ(Json(versions).at("versions").as_array().size(), 2u);
  // One restore leaves exactly one audit row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'node.restore_version'"), 1);
}

TEST_F(HistoryEndpointsTest, AFolderIsPlannedAndThenTakenBackToAPointInTime) {
  const files::Node folder = MustFolder(ann_, root_.id, "Project");
  const files::Node kept = MustFile(ann_, folder.id, "plan.txt", "plan v1");
  // Taken after "plan v1" and before both later writes. At this instant the folder holds plan.txt
  // in its first content and no later.txt.
  const std::string then = Now();
  MustFile(ann_, folder.id, "plan.txt", "plan v2", true);
  const files::Node added = MustFile(ann_, folder.id, "later.txt", "later");
  const std::string target = Nodes(folder.id + "/restore-to");

  // With apply false the route works out the same actions as the real run but only reports them.
  const Received plan = Send(ann_, "POST", target, {{"at", then}, {"apply", false}});
  ASSERT_EQ(plan.status, 200) << plan.body;
  EXPECT_FALSE(Json(plan)["applied"].as_bool());
  const boost::json::value actions = Json(plan)["actions"];
  EXPECT_EQ(Column(actions, "name"), (std::vector<std::string>{"later.txt", "plan.txt"}));
  // later.txt did not exist at that time, so it goes to the trash. plan.txt did exist with other
  // content, so its old version comes back.
  EXPECT_EQ(Column(actions, "action"), (std::vector<std::string>{"trash", "restore_version"}));
  // Only planned: nothing changed.
  EXPECT_EQ(CurrentContent(ann_, kept.id), "plan v2");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE trashed_at IS NOT NULL"), 0);

  const Received applied = Send(ann_, "POST", target, {{"at", then}, {"apply", true}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_TRUE(Json(applied)["applied"].as_bool());
  EXPECT_EQ(CurrentContent(ann_, kept.id), "plan v1");
  // The newer file is trashed and not erased: the tree still finds it by id.
  EXPECT_TRUE(tree_.Get(added.id, SubjectOf(ann_)).value().trashed);
  // Two requests were sent but only one row exists, so the plan left no such row. The folder
  // restore counts as one event, however many items it touched.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'node.restore_folder_to'"), 1);
}

TEST_F(HistoryEndpointsTest, RestorePlansRefuseBadTimesAndChangeNothingOutsideTheFoldersLife) {
  // Must be taken before the folder is made, since the last part of the test goes back to a time
  // when it did not exist.
  const std::string before = Now();
  const files::Node folder = MustFolder(ann_, root_.id, "Young");
  const files::Node file = MustFile(ann_, folder.id, "only.txt", "only");
  const std::string target = Nodes(folder.id + "/restore-to");
  constexpr char kBadTime[] = "`at` must be an RFC 3339 time.";
  // A missing time and a date without a clock time are refused like plain words. A misspelt or
  // unknown key is refused as well, instead of being ignored while the rest of the request runs.
  const Expected table[] = {
      {"time in words", Send(ann_, "POST", target, {{"at", "yesterday at noon"}}), 400, "bad_request", kBadTime},
      {"no time", Send(ann_, "POST", target, {{"apply", true}}), 400, "bad_request", kBadTime},
      {"date only", Send(ann_, "POST", target, {{"at", "2026-01-01"}}), 400, "bad_request", kBadTime},
      {"unknown key", Send(ann_, "POST", target, {{"at", before}, {"when", 1}}), 400, "bad_request",
       "The request body is not valid JSON for this endpoint."},
      {"a stranger's folder", Send(bob_, "POST", target, {{"at", before}, {"apply", true}}), 404, "not_found"},
      {"a file", Send(ann_, "POST", Nodes(file.id + "/restore-to"), {{"at", before}}), 400, "not_a_folder"},
  };
  ExpectAnswers(table);

  // A future time finds nothing to undo, even when applied.
  const Received future = Send(ann_, "POST", target, {{"at", "2999-01-01T00:00:00.5+02:00"}, {"apply", true}});
  ASSERT_EQ(future.status, 200) << future.body;
  EXPECT_TRUE(Json(future)["actions"].as_array().empty());
  // Before the folder existed everything in it would go, but a plan only
  // shows that.
  const Received early = Send(ann_, "POST", target, {{"at", before}});
  ASSERT_EQ(early.status, 200) << early.body;
  // The single action is for only.txt. The folder itself is not among the items to trash, although
  // it is also younger than the given time.
  EXPECT_EQ(Column(Json(early)["actions"], "action"), std::vector<std::string>{"trash"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE trashed_at IS NOT NULL"), 0);
  EXPECT_EQ(CurrentContent(ann_, file.id), "only");
}

TEST_F(HistoryEndpointsTest, DuplicatesAreTheOwnersFilesThatShareContent) {
  // The two equal files lie in different folders and have different names, so only their content
  // can bring them together. bob's equal file must stay out of ann's answer.
  const files::Node photos = MustFolder(ann_, root_.id, "Photos");
  const files::Node one = MustFile(ann_, root_.id, "cat.jpg", "same bytes");
  const files::Node two = MustFile(ann_, photos.id, "cat copy.jpg", "same bytes");
  MustFile(ann_, root_.id, "dog.jpg", "other bytes");
  MustFile(bob_, Root(bob_).id, "cat.jpg", "same bytes");

  const Received answer = Get(ann_, "/api/v1/me/duplicates");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const boost::json::array groups = Json(answer).at("groups").as_array();
  // dog.jpg shares its content with no other file and so forms no group.
  ASSERT_EQ(groups.size(), 1u);
  std::vector<std::string> ids = Column(groups[0].at("files"), "id");
  // Both lists are sorted, so the test does not depend on the order of files inside a group.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected{one.id, two.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  // A user without duplicates gets an empty list, not a missing key.
  EXPECT_EQ(boost::json::serialize(Json(Get(SignedIn("cid"), "/api/v1/me/duplicates"))), R"({"groups":[]})");
}

TEST_F(HistoryEndpointsTest, TheCursorIsTheLatestChangeOfTheUsersOwnTree) {
  const Member cid = SignedIn("cid");
  // cid has made no folder or file here, and the cursor then reads 0 instead of giving an error.
  EXPECT_EQ(boost::json::serialize(Json(Get(cid, "/api/v1/sync/cursor"))), R"({"cursor":0})");
  MustFolder(ann_, root_.id, "A");
  const int64_t ann_cursor = Json(Get(ann_, "/api/v1/sync/cursor"))["cursor"].as_int64();
  EXPECT_GT(ann_cursor, 0);
  MustFolder(bob_, Root(bob_).id, "B");
  // A change in bob's tree must not move ann's cursor, or her client would fetch pages with
  // nothing new in them.
  EXPECT_EQ(Json(Get(ann_, "/api/v1/sync/cursor"))["cursor"].as_int64(), ann_cursor);
}

TEST_F(HistoryEndpointsTest, FollowingTheFeedEndsOnOneEmptyPage) {
  for (const char* name : {"a", "b", "c"}) MustFolder(ann_, root_.id, name);
  std::vector<std::string> seen;
  int64_t cursor = 0;
  int pages = 0;
  // The limit of 10 pages turns a feed that never reports its end into a failed test instead of an
  // endless loop.
  for (bool more = true; more && pages < 10; ++pages) {
    const Received page = Get(ann_, "/api/v1/sync/changes?limit=2&cursor=" + std::to_string(cursor));
    ASSERT_EQ(page.status, 200) << page.body;
    boost::json::object body = Json(page);
    for (const auto& change : body["changes"].as_array()) {
      seen.push_back(Text(change.as_object().at("node").as_object().at("name")));
    }
    more = body["more"].as_bool();
    // The end is reported by a page of its own. It is empty and repeats the cursor it was asked
    // with, so a client that always stores next_cursor does not lose its place.
    if (!more) {
      EXPECT_TRUE(body["changes"].as_array().empty());
      EXPECT_EQ(body["next_cursor"].as_int64(), cursor);
    }
    cursor = body["next_cursor"].as_int64();
  }
  EXPECT_LT(pages, 10) << "the feed never ended";
  // Looks only for the three names, so other entries in the feed do no harm.
  for (const char* name : {"a", "b", "c"}) EXPECT_NE(std::ranges::find(seen, name), seen.end()) << name;
  // Reading the feed to its end leads to the same position as asking for the cursor directly, so a
  // client may start from either.
  EXPECT_EQ(cursor, Json(Get(ann_, "/api/v1/sync/cursor"))["cursor"].as_int64());
}

TEST_F(HistoryEndpointsTest, FeedQueriesThatCannotBeReadStartFromTheBeginning) {
  MustFolder(ann_, root_.id, "a");
  const std::string from_start = boost::json::serialize(Json(Get(ann_, "/api/v1/sync/changes?cursor=0")));
  // Makes sure the reference page holds the folder. Otherwise the comparisons below could pass on
  // two empty pages.
  ASSERT_NE(from_start.find("\"name\":\"a\""), std::string::npos) << from_start;
  // "12abc" must not be read as 12, and the long number does not fit in 64 bits. Like the empty
  // text, they are answered as if the cursor were 0.
  for (const char* cursor : {"abc", "12abc", "99999999999999999999999", ""}) {
    EXPECT_EQ(boost::json::serialize(Json(Get(ann_, std::string("/api/v1/sync/changes?cursor=") + cursor))),
              from_start)
        << cursor;
  }
  // A readable cursor past the newest change is kept and echoed, not reset to the beginning. The
  // number is also too large for 32 bits.
  const Received beyond = Get(ann_, "/api/v1/sync/changes?cursor=9000000000");
  EXPECT_EQ(boost::json::serialize(Json(beyond)), R"({"changes":[],"next_cursor":9000000000,"more":false})");
}

TEST_F(HistoryEndpointsTest, FeedPagesReadAtMostFiveHundredRowsUnlessAskedForUpToAThousand) {
  // One folder more than the default page size, so a page of 500 rows cannot reach the end and has
  // to report more.
  for (int i = 0; i < 501; ++i) MustFolder(ann_, root_.id, "f" + std::to_string(i));
  const std::string five_hundred = Get(ann_, "/api/v1/sync/changes?limit=500").body;
  // Values out of range are not cut to the nearest bound: 1001 gives the page for 500, not for
  // 1000, and 0 does not give an empty page.
  for (const char* limit : {"5000", "1001", "0", "-3", "junk"}) {
    const Received page = Get(ann_, std::string("/api/v1/sync/changes?limit=") + limit);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.body, five_hundred) << limit;
    EXPECT_TRUE(Json(page)["more"].as_bool()) << limit;
  }
  const Received thousand = Get(ann_, "/api/v1/sync/changes?limit=1000");
  // Compares the two pages with each other, since the limit counts rows read and the test fixes no
  // number of changes for a page.
  EXPECT_GT(Json(thousand)["changes"].as_array().size(), Json(Get(ann_, "/api/v1/sync/changes?limit=500"))["changes"].as_array().size());
}

// Adds a member with the admin role. ann stays an ordinary user and serves as the one who is
// refused or whose quota is set.
class StorageAdminTest : public HistoryEndpointsTest {
 protected:
  // The base class has already signed in ann and bob, so this user is the youngest of the three.
  // The user list test relies on that order.
  StorageAdminTest() : admin_(SignedIn("root", {"admin"})) {}

  Received AddVolume(const boost::json::value& body) {
    return Send(admin_, "POST", "/api/v1/admin/storage/volumes", body);
  }
  // Makes the folder under the directory of the fixture and returns its full path, as the add
  // route refuses relative ones. Calling it again with the same name is no error.
  std::string NewDir(const std::string& name) {
    const auto path = files_dir_ / name;
    std::filesystem::create_directories(path);
    return path.string();
  }
  // The fixture brings one volume of its own, so a test that adds nothing expects 1 and not 0.
  int64_t Volumes() { return Count("SELECT COUNT(*) FROM volumes"); }

  Member admin_;
};

TEST_F(StorageAdminTest, OnlyAdministratorsReachTheStorageRoutes) {
  // A signed-in user without the role gets 403 and a request without a session gets 401. ann may
  // not set a quota even for herself.
  const Expected table[] = {
      {"volumes", Get(ann_, "/api/v1/admin/storage/volumes"), 403},
      {"add", As(ann_, Call("POST", "/api/v1/admin/storage/volumes").Body(R"({"path":"/tmp"})")), 403},
      {"candidates", Get(ann_, "/api/v1/admin/storage/candidates"), 403},
      {"quota", Send(ann_, "PUT", "/api/v1/admin/users/" + ann_.user.id + "/quota", {{"limit_bytes", 1}}), 403},
      {"anonymous", Serve(Call("GET", "/api/v1/admin/storage/volumes")), 401},
  };
  ExpectAnswers(table);
  EXPECT_EQ(Volumes(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM quotas"), 0);
}

TEST_F(StorageAdminTest, TheVolumeListChecksEveryVolumeNow) {
  const std::string second = NewDir("second");
  ASSERT_EQ(AddVolume({{"path", second}, {"label", "Second"}}).status, 201);
  // The second drive went away.
  std::filesystem::remove(std::filesystem::path(second) / ".tallowmere-volume");

  const Received answer = Get(admin_, "/api/v1/admin/storage/volumes");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const boost::json::value volumes = Json(answer)["volumes"];
  // Only the marker file was removed and the folder is still there, so a volume is judged by its
  // marker and not merely by an existing path.
  EXPECT_EQ(Column(volumes, "label"), (std::vector<std::string>{"volume", "Second"}));
  EXPECT_EQ(Column(volumes, "health"), (std::vector<std::string>{"good", "critical"}));
  EXPECT_EQ(Column(volumes, "state"), (std::vector<std::string>{"online", "degraded"}));
  // The result of the check is also written to the table, not just shown in the answer.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM volumes WHERE health = 'critical' AND state = 'degraded'"), 1);

  // The drive fills: each list reads its figures anew (the reserve of a
  // 100 GiB drive is 5 GiB).
  const std::pair<int64_t, const char*> fills[] = {{6, "warning"}, {4, "critical"}, {50, "good"}};
  // 6 GiB free is just above the 5 GiB reserve and gives a warning, 4 GiB is below it and is
  // critical, and 50 GiB makes the volume good again without any other step.
  for (const auto& [free_gib, health] : fills) {
    drive_.usage.free = free_gib * blobs::testing::kGiB;
    const Received now = Get(admin_, "/api/v1/admin/storage/volumes");
    // The first entry is the volume of the fixture. The second one still lacks its marker.
    EXPECT_EQ(Column(Json(now)["volumes"], "health").front(), health) << free_gib << " GiB free";
  }
}

TEST_F(StorageAdminTest, AVolumeIsAddedWithItsAllocationInGibibytes) {
  const Received one = AddVolume({{"path", NewDir("one")}, {"label", "One"}, {"allocation_gib", 1}});
  ASSERT_EQ(one.status, 201) << one.body;
  EXPECT_EQ(Text(Json(one)["label"]), "One");
  EXPECT_EQ(Json(one)["allocation_cap_bytes"].as_int64(), int64_t{1} << 30);

  // 0 and the largest count that still fits leave the cap to the drive.
  const Received by_default = AddVolume({{"path", NewDir("default")}, {"allocation_gib", 0}});
  // 2^33 - 1 GiB is 2^63 - 2^30 bytes, which still fits a signed 64-bit number. One GiB more would
  // be 2^63, one past the largest value.
  const Received largest = AddVolume({{"path", NewDir("largest")}, {"allocation_gib", (int64_t{1} << 33) - 1}});
  ASSERT_EQ(by_default.status, 201) << by_default.body;
  ASSERT_EQ(largest.status, 201) << largest.body;
  const boost::json::object drive = Json(largest);
  // So large a wish is cut to what the drive can give: its capacity less the reserve.
  EXPECT_EQ(drive.at("allocation_cap_bytes").as_int64(),
            drive.at("capacity_bytes").as_int64() - drive.at("reserved_bytes").as_int64());
  EXPECT_GT(Json(by_default)["allocation_cap_bytes"].as_int64(), 0);
  const Received reserved = AddVolume({{"path", NewDir("reserved")}, {"reserve_mib", 2048}});
  ASSERT_EQ(reserved.status, 201) << reserved.body;
  // The reserve is given in MiB, unlike the allocation: 2048 MiB is 2^31 bytes.
  EXPECT_EQ(Json(reserved)["reserved_bytes"].as_int64(), int64_t{2048} << 20);
  // Rows about signing in are left out of the count. Adding volumes is expected to write no audit
  // row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action NOT LIKE 'auth.%'"), 0);
}

TEST_F(StorageAdminTest, BadVolumesAreRefusedAndNothingIsAdded) {
  const std::string file = (files_dir_ / "plain-file").string();
  std::ofstream(file) << "not a folder";
  // Several rows below share this folder. As each of them is refused, it never becomes a volume
  // and no row can fail as a duplicate because of an earlier one.
  const std::string fresh = NewDir("fresh");
  // These two are sent ahead of the table because parts of their texts are checked after it.
  const Received relative = AddVolume({{"path", "drives/usb"}});
  const Received tiny_reserve = AddVolume({{"path", fresh}, {"reserve_mib", 1}});
  const Expected table[] = {
      {"relative path", relative, 400, "invalid_volume"},
      {"a file", AddVolume({{"path", file}}), 400, "invalid_volume", "storage: invalid volume root: not a directory"},
      {"missing path", AddVolume({{"path", (files_dir_ / "nowhere").string()}}), 400, "invalid_volume"},
      // sysfs refuses new files and folders even to the superuser.
      {"a folder that cannot be written", AddVolume({{"path", "/sys/kernel"}}), 400, "invalid_volume",
       "storage: invalid volume root: not writable by the server account. Give the account that runs the server "
       "write access to \"/sys/kernel\", then try again."},
      {"the existing volume", AddVolume({{"path", (files_dir_ / "volume").string()}}), 409, "duplicate_volume",
       "That path is already a volume."},
      {"allocation of 2^33 GiB", AddVolume({{"path", fresh}, {"allocation_gib", int64_t{1} << 33}}), 400,
       "invalid_volume", "storage: invalid volume root: allocation_gib must be at most 8589934591"},
      {"largest allocation", AddVolume({{"path", fresh}, {"allocation_gib", INT64_MAX}}), 400, "invalid_volume"},
      {"allocation as text", AddVolume({{"path", fresh}, {"allocation_gib", "10"}}), 400, "bad_request"},
      {"unknown key", AddVolume({{"path", fresh}, {"reserve", 1}}), 400, "bad_request"},
      {"reserve below the rule", tiny_reserve, 400, "invalid_volume"},
  };
  ExpectAnswers(table);
  // 1 MiB is 1048576 bytes, far below the smallest reserve allowed. The text goes on with figures
  // of the drive, so only its beginning is compared.
  EXPECT_TRUE(DetailOf(tiny_reserve).starts_with(
      "storage: invalid volume root: reserve of 1048576 bytes refused: a reserve may be given from 1 percent of the "
      "drive (at most 1 GiB) to half of it, here "))
      << DetailOf(tiny_reserve);
  EXPECT_TRUE(DetailOf(relative).ends_with("path must be absolute")) << DetailOf(relative);
  EXPECT_EQ(Volumes(), 1);
}

TEST_F(StorageAdminTest, CandidatesAreTheMountedDrives) {
  const Received answer = Get(admin_, "/api/v1/admin/storage/candidates");
  ASSERT_EQ(answer.status, 200) << answer.body;
  std::vector<std::string> expected;
  // Asks the same detection the route should report, so the test fits whatever drives the machine
  // has. The order must agree too.
  for (const blobs::Candidate& c : blobs::Detect()) expected.push_back(c.mount_point);
  EXPECT_EQ(Column(Json(answer)["candidates"], "mount_point"), expected);
}

TEST_F(StorageAdminTest, QuotasAreSetAndReturnedToTheDefault) {
  // Set to a value unlike the limits given below, so an answer of 5000 can only mean the default.
  tree_.default_quota_bytes = 5000;
  MustFile(ann_, root_.id, "a.txt", "1234");
  const std::string target = "/api/v1/admin/users/" + ann_.user.id + "/quota";

  const Received set = Send(admin_, "PUT", target, {{"limit_bytes", 1000}});
  ASSERT_EQ(set.status, 200) << set.body;
  // The answer gives usage along with the new limit: "1234" is one file of 4 bytes.
  EXPECT_EQ(boost::json::serialize(Json(set)), R"({"bytes":4,"files":1,"limit_bytes":1000})");
  // The row must name the administrator as the one who acted and ann as the one acted on.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'quota.set' AND actor_user_id = '" +
                  admin_.user.id + "' AND object_id = '" + ann_.user.id + "'"),
            1);

  // The body is raw text, so a null, a missing key and a very large number reach the server
  // exactly as written.
  struct Row {
    std::string body;
    int64_t limit;
  };
  // The second limit is 2^60 + 1. A double would round it to 2^60, so it comes back unchanged only
  // if it stays an integer throughout. 0 is a real limit and does not mean the default.
  const Row rows[] = {
      {R"({"limit_bytes":null})", 5000},
      {R"({"limit_bytes":1152921504606846977})", 1152921504606846977},
      {R"({"limit_bytes":0})", 0},
      // Any negative limit drops the user's own quota.
      {R"({"limit_bytes":-5})", 5000},
      {R"({})", 5000},
  };
  // The rows build on each other: the null drops the 1000 set above, and the -5 drops the 0 of the
  // row before it.
  for (const Row& row : rows) {
    const Received answer = As(admin_, Call("PUT", target).Body(row.body));
    ASSERT_EQ(answer.status, 200) << row.body << ": " << answer.body;
    EXPECT_EQ(Json(answer)["limit_bytes"].as_int64(), row.limit) << row.body;
    // The tree must agree with the answer, which shows that the limit was stored and not just
    // echoed.
    EXPECT_EQ(tree_.GetUsage(ann_.user.id).value().limit_bytes, row.limit) << row.body;
  }
}

TEST_F(StorageAdminTest, TheUserListShowsEveryoneOldestFirstWithStatusAndUsage) {
  tree_.default_quota_bytes = 5000;
  MustFile(ann_, root_.id, "a.txt", "1234");
  MustFile(ann_, root_.id, "b.txt", "56");
  // Changed directly in the table. A disabled user must still appear in the list.
  ASSERT_TRUE(db_.pool->Exec("UPDATE users SET status = 'disabled' WHERE username = 'bob'"));
  const Received answer = Get(admin_, "/api/v1/admin/users");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const boost::json::array list = Json(answer)["users"].as_array();
  EXPECT_EQ(Column(list, "username"), (std::vector<std::string>{"ann", "bob", "root"}));
  EXPECT_EQ(Column(list, "status"), (std::vector<std::string>{"active", "disabled", "active"}));
  // The list is built from user records, and the password hash must not leave the server with
  // them.
  EXPECT_FALSE(list[0].as_object().contains("password_hash"));
  // The usage adds up both files: 4 bytes and 2 bytes make 6. bob has no files and still gets a
  // full usage object below.
  EXPECT_EQ(boost::json::serialize(list[0].at("usage")), R"({"bytes":6,"files":2,"limit_bytes":5000})");
  EXPECT_EQ(boost::json::serialize(list[1].at("usage")), R"({"bytes":0,"files":0,"limit_bytes":5000})");
}

TEST_F(StorageAdminTest, QuotasOfUnknownUsersAndBadLimitsChangeNothing) {
  const std::string own = "/api/v1/admin/users/" + ann_.user.id + "/quota";
  // The last number is 2^64 - 1. Wrapped into a signed value it would become -1, and a negative
  // limit drops the quota, so it has to be refused. The fraction is likewise refused rather than
  // cut to 1.
  const Expected table[] = {
      {"unknown user", Send(admin_, "PUT", "/api/v1/admin/users/nobody/quota", {{"limit_bytes", 10}}), 404,
       "not_found", "No such user."},
      {"limit as text", Send(admin_, "PUT", own, {{"limit_bytes", "10"}}), 400, "bad_request"},
      {"limit with a fraction", As(admin_, Call("PUT", own).Body(R"({"limit_bytes":1.5})")), 400, "bad_request"},
      {"limit beyond 64 bits", As(admin_, Call("PUT", own).Body(R"({"limit_bytes":18446744073709551615})")), 400,
       "bad_request"},
  };
  ExpectAnswers(table);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM quotas"), 0);
  // Refused requests leave no audit row either, so the log holds only limits that were really set.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'quota.set'"), 0);
}

}  // namespace
}  // namespace tallowmere::httpapi
