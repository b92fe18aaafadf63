/*
 * Sends HTTP requests to the node, share, trash and usage routes and checks the status, error code
 * and body that come back. The fixture signs in ann and bob and looks up ann's root; its helpers
 * build the targets and bodies and pick values out of the JSON answers. Tests set up nodes through
 * the routes or the Must helpers, act as one member or another, then read the state back over
 * HTTP, from the tree or by counting rows. Steps inside a test depend on each other, since later
 * expectations rest on what earlier requests left behind.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <set>

#include "httpapi/files_fixture.h"

namespace tallowmere::httpapi {
namespace {

using testing::Call;
using testing::Expected;
using testing::kNoAccess;
using testing::Member;
using testing::Received;


// Holds the two members and the root that the tests share. Bob starts with no rights in ann's
// tree, so he serves as the outsider until a test shares something with him.
class FileEndpointsTest : public testing::FilesApiTest {
 protected:
  // root_ is built from ann_, and members are initialized in the order they are declared, so ann_
  // must stay declared before root_.
  FileEndpointsTest() : ann_(SignedIn("ann")), bob_(SignedIn("bob")), root_(Root(ann_)) {}

  // Joins the text as it is and encodes nothing, so a test that wants special bytes in a path has
  // to write them percent-encoded.
  static std::string Nodes(std::string_view rest) { return "/api/v1/nodes/" + std::string(rest); }

  Received Get(const Member& m, const std::string& target) { return As(m, Call("GET", target)); }
  // The body is sent untouched, which lets tests send empty or malformed JSON.
  Received Send(const Member& m, const std::string& method, const std::string& target, const std::string& body) {
    return As(m, Call(method, target).Body(body));
  }
  // Leaves out kind, so each use also relies on a missing kind meaning a folder. The name is
  // serialized and not pasted in, so its characters cannot break the JSON.
  Received CreateFolder(const Member& m, const std::string& parent, const std::string& name) {
    return Send(m, "POST", Nodes(parent + "/children"), boost::json::serialize(boost::json::object{{"name", name}}));
  }

  // For top-level keys only; a value inside "node" or an array has to be reached through Json
  // directly.
  static std::string Field(const Received& r, std::string_view key) { return Text(Json(r)[key]); }
  // The names of a list under `key`, in order.
  static std::vector<std::string> Names(const Received& r, std::string_view key = "items") {
    // Kept in a local because the loop walks a reference into it; before C++23, ranging straight
    // over a temporary's array would leave that reference dangling.
    const boost::json::object body = Json(r);
    std::vector<std::string> names;
    // at() throws when the list or a name is missing, so a test should check the status first
    // where an error answer is possible.
    for (const auto& item : body.at(key).as_array()) names.push_back(Text(item.as_object().at("name")));
    return names;
  }

  Member ann_;
  Member bob_;
  // Ann's root, the parent of most nodes made in these tests.
  files::Node root_;
};

// Two reads must give one root. The equal ids show that the second read found the first one's
// node, and the row count shows that no spare root was left in the table.
TEST_F(FileEndpointsTest, TheRootIsMadeOnceAndHoldsEveryCapability) {
  const Member cid = SignedIn("cid");
  const Received first = Get(cid, Nodes("root"));
  const Received second = Get(cid, Nodes("root"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Field(first, "id"), Field(second, "id"));
  EXPECT_TRUE(Json(first)["is_root"].as_bool());
  // The whole text is compared, so both the set of words and their order are fixed by this test.
  EXPECT_EQ(Field(first, "capabilities"), "view,preview,play,download,upload,edit,delete,share,manage");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE is_root = 1 AND owner_id = '" + cid.user.id + "'"), 1);
}

// Builds Photos/2024, once without a kind and once with "folder", and expects a folder to be made
// either way.
TEST_F(FileEndpointsTest, FoldersAreCreatedReadWithTheirPathAndListed) {
  const Received photos = CreateFolder(ann_, root_.id, "Photos");
  ASSERT_EQ(photos.status, 201) << photos.body;
  EXPECT_EQ(Field(photos, "kind"), "folder");
  const Received explicit_kind =
      Send(ann_, "POST", Nodes(Field(photos, "id") + "/children"), R"({"name":"2024","kind":"folder"})");
  ASSERT_EQ(explicit_kind.status, 201) << explicit_kind.body;

  const Received got = Get(ann_, Nodes(Field(explicit_kind, "id")));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Text(Json(got)["node"].as_object()["name"]), "2024");
  // The path starts at the root and ends with the node itself.
  EXPECT_EQ(Names(got, "path"), (std::vector<std::string>{root_.name, "Photos", "2024"}));

  const Received listed = Get(ann_, Nodes(root_.id + "/children"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Only direct children are listed: "2024" lies inside Photos and must not show up here.
  EXPECT_EQ(Names(listed), std::vector<std::string>{"Photos"});
  EXPECT_EQ(Field(listed, "next_cursor"), "");
}

TEST_F(FileEndpointsTest, ListingPagesSortsAndShrugsOffTamperedQueries) {
  // Made out of order, so a listing in order of creation would not pass for one sorted by name.
  for (const std::string name : {"b", "a", "d", "c"}) MustFolder(ann_, root_.id, name);
  const std::string children = Nodes(root_.id + "/children");

  // Four folders with a limit of 3 give a first page of a, b, c and a cursor; the second request
  // follows it to d and gets an empty cursor.
  const Received first = Get(ann_, children + "?limit=3");
  EXPECT_EQ(Names(first), (std::vector<std::string>{"a", "b", "c"}));
  const std::string cursor = Field(first, "next_cursor");
  ASSERT_FALSE(cursor.empty());
  const Received last = Get(ann_, children + "?limit=3&cursor=" + cursor);
  EXPECT_EQ(Names(last), std::vector<std::string>{"d"});
  EXPECT_EQ(Field(last, "next_cursor"), "");

  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // What a plain listing gives. Cases that expect it show that a bad value is ignored and the
  // default used in its place.
  const std::vector<std::string> all{"a", "b", "c", "d"};
  // Order is matched by exact case, so "DESC" stays ascending. Limits that are no number, negative
  // or too big for an int still list all four, and a cursor that was altered or made up starts
  // again from the first folder.
  const Case cases[] = {
      {"?order=desc", {"d", "c", "b", "a"}},
      {"?order=DESC", all},
      {"?limit=ten", all},
      {"?limit=-4", all},
      {"?limit=99999999999999999999", all},
      {"?cursor=" + cursor + "x", all},
      {"?cursor=%27%20OR%201%3D1%20--", all},
      {"?cursor=b%3A9", all},
      {"?sort=name%3B%20DROP%20TABLE%20nodes", all},
  };
  for (const Case& c : cases) {
    const Received r = Get(ann_, children + c.query);
    // A bad query must still answer 200; the query is printed because the cases share these lines.
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(Names(r), c.want) << c.query;
  }
}

// The page is written as it is made; its text must stay what its values
// serialize to, each child's own capabilities included. Names cannot hold
// what JSON escapes; the stream's own test covers escapes.
TEST_F(FileEndpointsTest, APageIsTheTextOfItsNodesAsValues) {
  // Four children and a limit of 3 leave one over, so the page compared below has a cursor that is
  // not empty.
  const files::Node mixed = MustFolder(ann_, root_.id, "Mixed");
  MustFolder(ann_, mixed.id, "Ann's & Bob's");
  const files::Node own = MustFile(ann_, mixed.id, "plan.txt", "text");
  // The space after \x9c ends the escape; a letter b right behind it would be read as one more hex
  // digit. The name brings two-byte and four-byte UTF-8 into the page.
  MustFile(ann_, mixed.id, "\xc3\x9c berraschung \xf0\x9f\x8e\x89.jpg", "\xff\xd8\xff");
  MustFolder(ann_, mixed.id, "zz last");
  // Bob gets view on the folder and view with edit on one file in it, so nodes on the same page
  // carry different capabilities.
  ASSERT_EQ(Send(ann_, "POST", Nodes(mixed.id + "/shares"), R"({"username":"bob","capabilities":"view"})").status, 201);
  ASSERT_EQ(Send(ann_, "POST", Nodes(own.id + "/shares"), R"({"username":"bob","capabilities":"view,edit"})").status,
            201);

  const Received page = Get(bob_, Nodes(mixed.id + "/children?limit=3"));
  ASSERT_EQ(page.status, 200) << page.body;
  // The same listing, read straight from the tree as bob with the same limit, so that items,
  // capabilities and cursor can be compared with the HTTP answer.
  auto listed = tree_.ListChildren(mixed.id, SubjectOf(bob_), {.limit = 3});
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->items.size(), 3u);
  ASSERT_FALSE(listed->next_cursor.empty());
  // Two different capability texts must be on the page. Without this check the comparison could
  // pass on a page where one value was repeated for each node.
  std::set<std::string> held;
  for (const files::Node& node : listed->items) held.insert(node.capabilities);
  ASSERT_EQ(held.size(), 2u) << "plan.txt's own share is on this page";
  const std::string values =
      boost::json::serialize(boost::json::object{{"items", boost::json::value_from(listed->items)},
                                                 {"next_cursor", listed->next_cursor}});
  // The body is compared byte for byte, which also fixes the order of the keys and the newline at
  // the end.
  EXPECT_EQ(page.body, values + "\n");
  EXPECT_EQ(page.headers.Get("Content-Type"), "application/json");
}

TEST_F(FileEndpointsTest, CreatingAChildRefusesFilesAndBadInput) {
  // Serves as a parent that is not a folder.
  const files::Node file = MustFile(ann_, root_.id, "notes.txt", "hello");
  MustFolder(ann_, root_.id, "Taken");
  const std::string children = Nodes(root_.id + "/children");
  // The requests run while the table is being built, from top to bottom, and their answers are
  // checked afterwards. "TAKEN" clashes with "Taken" because names are compared without regard to
  // case, and bob gets 404 in ann's root, as he would for a node that does not exist.
  const Expected table[] = {
      {"kind file", Send(ann_, "POST", children, R"({"name":"x","kind":"file"})"), 400, "bad_request",
       "Only folders can be created here; upload files with /api/v1/uploads/simple."},
      {"unknown key", Send(ann_, "POST", children, R"({"name":"x","mode":"0777"})"), 400, "bad_request",
       "The request body is not valid JSON for this endpoint."},
      {"empty body", Send(ann_, "POST", children, ""), 400, "bad_request",
       "The request body is not valid JSON for this endpoint."},
      {"separator", CreateFolder(ann_, root_.id, "a/b"), 400, "invalid_name"},
      {"taken in other case", CreateFolder(ann_, root_.id, "TAKEN"), 409, "conflict",
       "An item with that name already exists here."},
      {"under a file", CreateFolder(ann_, file.id, "x"), 400, "not_a_folder", "The target is not a folder."},
      {"someone else's folder", CreateFolder(bob_, root_.id, "x"), 404, "not_found", kNoAccess},
  };
  ExpectAnswers(table);
  // Four of the refused requests asked for the name x, so a row with that name would mean that one
  // of them created a node after all.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE name = 'x'"), 0);
}

// A node the caller may not see must answer just like one that does not exist, so that the answer
// does not give away which ids are real.
TEST_F(FileEndpointsTest, TamperedNodeIdsLookLikeMissingOnes) {
  const files::Node mine = MustFolder(ann_, root_.id, "Mine");
  // Only the first id belongs to a real node; the others are unknown, shaped like paths or SQL,
  // end in a zero byte or are very long.
  const std::vector<std::string> ids{
      mine.id,  // bob asks for ann's folder
      "no-such-id",
      "..%2F..%2Fetc%2Fpasswd",
      "%27%20OR%20%271%27%3D%271",
      mine.id + "%00",
      std::string(4096, 'a'),
  };
  // Each of the six ids goes through six operations, reading and changing alike, and all 36
  // answers must be the same 404.
  for (const std::string& id : ids) {
    const Expected table[] = {
        {"get " + id, Get(bob_, Nodes(id)), 404, "not_found", kNoAccess},
        {"children " + id, Get(bob_, Nodes(id + "/children")), 404, "not_found", kNoAccess},
        {"rename " + id, Send(bob_, "PATCH", Nodes(id), R"({"name":"x"})"), 404, "not_found", kNoAccess},
        {"copy " + id, Send(bob_, "POST", Nodes(id + "/copy"), R"({"parent_id":"x"})"), 404, "not_found", kNoAccess},
        {"trash " + id, As(bob_, Call("DELETE", Nodes(id))), 404, "not_found", kNoAccess},
        {"share " + id, Send(bob_, "POST", Nodes(id + "/shares"), R"({"username":"ann","capabilities":"view"})"), 404,
         "not_found", kNoAccess},
    };
    ExpectAnswers(table);
  }
  // Bob's rename and trash requests named this folder, so ann reads it again to show that it is
  // still there for her.
  EXPECT_EQ(Get(ann_, Nodes(mine.id)).status, 200);
  EXPECT_EQ(Field(Get(ann_, Nodes(mine.id + "/children")), "next_cursor"), "");
}

// First does one rename and one move that succeed, then a table of refusals, and at the end checks
// that the refusals left the file where the two changes had put it.
TEST_F(FileEndpointsTest, PatchRenamesOrMovesButNeverBoth) {
  const files::Node inbox = MustFolder(ann_, root_.id, "Inbox");
  const files::Node archive = MustFolder(ann_, root_.id, "Archive");
  const files::Node file = MustFile(ann_, inbox.id, "a.txt", "alpha");

  const Received renamed = Send(ann_, "PATCH", Nodes(file.id), R"({"name":"b.txt"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Field(renamed, "name"), "b.txt");
  // A null name counts as absent, so this body holds only a parent_id and is a move.
  const Received moved = Send(ann_, "PATCH", Nodes(file.id), R"({"name":null,"parent_id":")" + archive.id + R"("})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(Field(moved, "parent_id"), archive.id);

  // Lies inside Archive, so moving Archive into it would close a loop.
  const std::string inside = MustFolder(ann_, archive.id, "Inside").id;
  const std::string exactly_one = "Provide exactly one of name (rename) or parent_id (move).";
  // An empty text counts as present: {"name":""} gets past the check for exactly one key and is
  // refused by the tree as invalid_name, while two nulls are refused by that check. An empty
  // parent_id likewise reaches the tree and answers 404.
  const Expected table[] = {
      {"both", Send(ann_, "PATCH", Nodes(file.id), R"({"name":"c.txt","parent_id":")" + inbox.id + R"("})"), 400,
       "bad_request", exactly_one},
      {"neither", Send(ann_, "PATCH", Nodes(file.id), "{}"), 400, "bad_request", exactly_one},
      {"both null", Send(ann_, "PATCH", Nodes(file.id), R"({"name":null,"parent_id":null})"), 400, "bad_request",
       exactly_one},
      {"empty name", Send(ann_, "PATCH", Nodes(file.id), R"({"name":""})"), 400, "invalid_name"},
      {"name with a slash", Send(ann_, "PATCH", Nodes(file.id), R"({"name":"../b.txt"})"), 400, "invalid_name"},
      {"target with a slash", Send(ann_, "PATCH", Nodes(file.id), R"({"parent_id":")" + inbox.id + R"(/.."})"), 404,
       "not_found", kNoAccess},
      {"empty target", Send(ann_, "PATCH", Nodes(file.id), R"({"parent_id":""})"), 404, "not_found", kNoAccess},
      {"target is a file", Send(ann_, "PATCH", Nodes(inbox.id), R"({"parent_id":")" + file.id + R"("})"), 400,
       "not_a_folder"},
      {"into itself", Send(ann_, "PATCH", Nodes(archive.id), R"({"parent_id":")" + inside + R"("})"), 400, "cycle",
       "A folder cannot be moved into itself."},
      {"the root", Send(ann_, "PATCH", Nodes(root_.id), R"({"name":"Top"})"), 400, "root_immutable"},
  };
  ExpectAnswers(table);
  // Still b.txt in Archive: neither "c.txt" nor the target Inbox from the refused request with
  // both keys was applied.
  auto after = tree_.Get(file.id, SubjectOf(ann_));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->name, "b.txt");
  EXPECT_EQ(after->parent_id, archive.id);
}

TEST_F(FileEndpointsTest, ACopyOfAFileTakesItsNameAndClientTimes) {
  const files::Node source = MustFile(ann_, root_.id, "a.txt", "alpha");
  const files::Node other = MustFolder(ann_, root_.id, "Other");
  // Each call makes another copy of the same source, so the number of files in Other grows through
  // the test.
  auto copy = [&](const std::string& body) { return Send(ann_, "POST", Nodes(source.id + "/copy"), body); };

  // Times are answered in UTC: 10:00 at +01:00 comes back as 09:00Z. The first second of 1970 is
  // still accepted as a time.
  const Received named = copy(R"({"parent_id":")" + other.id +
                              R"(","name":"b.txt","taken_at":"1970-01-01T00:00:00Z","modified_at":"2020-02-02T10:00:00+01:00"})");
  ASSERT_EQ(named.status, 201) << named.body;
  EXPECT_EQ(Field(named, "name"), "b.txt");
  EXPECT_NE(Field(named, "id"), source.id);
  EXPECT_EQ(Field(named, "taken_at"), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Field(named, "modified_at"), "2020-02-02T09:00:00Z");

  // One second before 1970 and the year 9999 are both dropped, yet the copy is made. It can be
  // called a.txt because the earlier copy in this folder was renamed to b.txt.
  const Received out_of_range =
      copy(R"({"parent_id":")" + other.id + R"(","taken_at":"1969-12-31T23:59:59Z","modified_at":"9999-01-01T00:00:00Z"})");
  ASSERT_EQ(out_of_range.status, 201) << out_of_range.body;
  EXPECT_FALSE(Json(out_of_range).contains("taken_at"));
  EXPECT_FALSE(Json(out_of_range).contains("modified_at"));
  EXPECT_EQ(Field(out_of_range, "name"), "a.txt");

  // A name the tree refuses leaves the copy under its first name.
  const Received refused_name = copy(R"({"parent_id":")" + other.id + R"(","name":"x/y"})");
  // Other already holds an a.txt, so the tree picks a different first name; the test checks only
  // how it begins and ends.
  ASSERT_EQ(refused_name.status, 201) << refused_name.body;
  const std::string first_name = Field(refused_name, "name");
  EXPECT_TRUE(first_name.starts_with("a") && first_name.ends_with(".txt")) << first_name;
  // Three successful copies so far, the one with the refused name included.
  EXPECT_EQ(Names(Get(ann_, Nodes(other.id + "/children"))).size(), 3u);

  // An unknown target is refused by the tree with 404, while a parent_id that is a number does not
  // decode and is answered with 400.
  const Expected table[] = {
      {"missing target", copy(R"({"parent_id":"nowhere"})"), 404, "not_found", kNoAccess},
      {"bad body", copy(R"({"parent_id":7})"), 400, "bad_request"},
  };
  ExpectAnswers(table);
}

// Name and times are applied to file copies only, so a folder copy answers 201 and leaves both out
// without an error.
TEST_F(FileEndpointsTest, AFolderCopyIgnoresNameAndTimes) {
  const files::Node folder = MustFolder(ann_, root_.id, "Trip");
  MustFile(ann_, folder.id, "day1.jpg", "jpeg bytes");
  const files::Node other = MustFolder(ann_, root_.id, "Other");
  const Received r = Send(ann_, "POST", Nodes(folder.id + "/copy"),
                          R"({"parent_id":")" + other.id + R"(","name":"Renamed","taken_at":"2020-01-01T00:00:00Z"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Field(r, "name"), "Trip");
  EXPECT_FALSE(Json(r).contains("taken_at"));
  // Read through the copy's id, which shows that the folder's content was copied along with it.
  EXPECT_EQ(Names(Get(ann_, Nodes(Field(r, "id") + "/children"))), std::vector<std::string>{"day1.jpg"});
}

TEST_F(FileEndpointsTest, TrashRestoreAndDeleteForGoodWithUsage) {
  // A fresh member, so usage and trash start empty and can be compared as whole texts.
  const Member cid = SignedIn("cid");
  const files::Node root = Root(cid);
  // With no quota set the limit is reported as 0.
  const std::string empty_usage = R"({"bytes":0,"files":0,"limit_bytes":0})";
  EXPECT_EQ(Get(cid, "/api/v1/me/usage").body, empty_usage + "\n");
  EXPECT_EQ(Get(cid, "/api/v1/trash").body, "{\"items\":[]}\n");

  // 1000 bytes in one file, the two numbers that the usage answer must show next.
  const files::Node file = MustFile(cid, root.id, "song.mp3", std::string(1000, 'm'));
  const Received usage = Get(cid, "/api/v1/me/usage");
  EXPECT_EQ(Json(usage)["bytes"].as_int64(), 1000);
  EXPECT_EQ(Json(usage)["files"].as_int64(), 1);

  // Deleting for good is refused while the file is still in the tree; it has to be put in the
  // trash first.
  const Received not_yet = As(cid, Call("DELETE", Nodes(file.id + "/permanent")));
  EXPECT_EQ(not_yet.status, 409);
  EXPECT_EQ(CodeOf(not_yet), "not_in_trash");

  const Received trashed = As(cid, Call("DELETE", Nodes(file.id)));
  EXPECT_EQ(trashed.status, 204);
  EXPECT_EQ(trashed.body, "");
  EXPECT_EQ(Names(Get(cid, "/api/v1/trash")), std::vector<std::string>{"song.mp3"});
  EXPECT_TRUE(Names(Get(cid, Nodes(root.id + "/children"))).empty());
  // Putting the file in the trash twice is a conflict and not a silent success.
  const Received again = As(cid, Call("DELETE", Nodes(file.id)));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(CodeOf(again), "in_trash");

  const Received restored = As(cid, Call("POST", Nodes(file.id + "/restore")));
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_FALSE(Json(restored)["trashed"].as_bool());
  EXPECT_EQ(Names(Get(cid, Nodes(root.id + "/children"))), std::vector<std::string>{"song.mp3"});
  // The file is back in the tree, so there is nothing left to restore.
  EXPECT_EQ(As(cid, Call("POST", Nodes(file.id + "/restore"))).status, 409);

  // Back to the trash, since only from there can the next request delete it for good.
  ASSERT_EQ(As(cid, Call("DELETE", Nodes(file.id))).status, 204);
  const Received gone = As(cid, Call("DELETE", Nodes(file.id + "/permanent")));
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(Get(cid, Nodes(file.id)).status, 404);
  EXPECT_EQ(Get(cid, "/api/v1/trash").body, "{\"items\":[]}\n");
  // The bytes and the file count are given back, so usage is the same text as at the start.
  EXPECT_EQ(Get(cid, "/api/v1/me/usage").body, empty_usage + "\n");
  // The root itself cannot be put in the trash.
  EXPECT_EQ(As(cid, Call("DELETE", Nodes(root.id))).status, 400);
}

// The file takes 600 of 1000 bytes. A copy would bring the total to 1200, so it is refused with
// 507, and usage and listing must stay as they were.
TEST_F(FileEndpointsTest, ACopyOverQuotaIsRefusedAndChangesNothing) {
  const files::Node file = MustFile(ann_, root_.id, "big.bin", std::string(600, 'b'));
  ASSERT_TRUE(tree_.SetQuota(ann_.user.id, ann_.user.id, 1000, "", ""));
  // Read after the quota is set, so the text compared below already holds the limit of 1000.
  const Received before = Get(ann_, "/api/v1/me/usage");
  const Received r = Send(ann_, "POST", Nodes(file.id + "/copy"), R"({"parent_id":")" + root_.id + R"("})");
  EXPECT_EQ(r.status, 507) << r.body;
  EXPECT_EQ(CodeOf(r), "quota_exceeded");
  EXPECT_EQ(DetailOf(r), "Your storage quota is full.");
  EXPECT_EQ(Get(ann_, "/api/v1/me/usage").body, before.body);
  EXPECT_EQ(Json(before)["limit_bytes"].as_int64(), 1000);
  EXPECT_EQ(Names(Get(ann_, Nodes(root_.id + "/children"))), std::vector<std::string>{"big.bin"});
}

// Follows one share from before it exists until after it is revoked, looking from both sides.
TEST_F(FileEndpointsTest, ASharedFileShowsUpForTheOtherUserUntilRevoked) {
  EXPECT_EQ(Get(bob_, "/api/v1/shared-with-me").body, "{\"items\":[]}\n");
  EXPECT_EQ(Get(ann_, "/api/v1/shared-by-me").body, "{\"shares\":[]}\n");
  const files::Node file = MustFile(ann_, root_.id, "plan.txt", "the plan");

  // The spaces around the words are dropped, and the share answers "view,download".
  const Received shared =
      Send(ann_, "POST", Nodes(file.id + "/shares"), R"({"username":"bob","capabilities":" view , download "})");
  ASSERT_EQ(shared.status, 201) << shared.body;
  EXPECT_EQ(Field(shared, "capabilities"), "view,download");
  EXPECT_EQ(Field(shared, "subject_id"), bob_.user.id);

  EXPECT_EQ(Names(Get(bob_, "/api/v1/shared-with-me")), std::vector<std::string>{"plan.txt"});
  const Received by_me = Get(ann_, "/api/v1/shared-by-me");
  ASSERT_EQ(Json(by_me)["shares"].as_array().size(), 1u);
  EXPECT_EQ(Text(Json(by_me)["shares"].as_array()[0].as_object()["id"]), Field(shared, "id"));
  const Received seen = Get(bob_, Nodes(file.id));
  ASSERT_EQ(seen.status, 200) << seen.body;
  // What bob holds on the node is wider than the words of the share: view and download also bring
  // preview and play.
  EXPECT_EQ(Text(Json(seen)["node"].as_object()["capabilities"]), "view,preview,play,download");

  // Bob may look, not change or pass it on.
  EXPECT_EQ(Send(bob_, "PATCH", Nodes(file.id), R"({"name":"mine.txt"})").status, 404);
  EXPECT_EQ(Get(bob_, "/api/v1/shared-by-me").body, "{\"shares\":[]}\n");

  const std::string share_path = "/api/v1/shares/" + Field(shared, "id");
  // Receiving a share gives no right to revoke it, and bob is told the same as for a share that
  // does not exist.
  EXPECT_EQ(As(bob_, Call("DELETE", share_path)).status, 404);
  const Received revoked = As(ann_, Call("DELETE", share_path));
  EXPECT_EQ(revoked.status, 204);
  EXPECT_EQ(revoked.body, "");
  EXPECT_EQ(Get(bob_, "/api/v1/shared-with-me").body, "{\"items\":[]}\n");
  // Revoking takes effect on the next request: the node is gone for bob, not only from his list.
  EXPECT_EQ(Get(bob_, Nodes(file.id)).status, 404);
  // The share no longer exists, so a second attempt answers 404 and not another 204.
  const Received twice = As(ann_, Call("DELETE", share_path));
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(DetailOf(twice), kNoAccess);
}

TEST_F(FileEndpointsTest, AShareWithAGroupReachesItsMembers) {
  // Signed in but not in the group; shows below that the share reaches members only.
  const Member cid = SignedIn("cid");
  const std::string now = db::Now();
  // The group and its one member, bob, are written straight to the database, so this test does not
  // depend on other routes.
  ASSERT_TRUE(db_.pool->Exec("INSERT INTO groups (id, name, created_at, updated_at) VALUES ('band', 'Band', ?, ?)",
                             now, now));
  ASSERT_TRUE(db_.pool->Exec("INSERT INTO group_members (group_id, user_id) VALUES ('band', ?)", bob_.user.id));
  const files::Node folder = MustFolder(ann_, root_.id, "Setlists");
  const Received shared =
      Send(ann_, "POST", Nodes(folder.id + "/shares"), R"({"group_id":"band","capabilities":"view"})");
  ASSERT_EQ(shared.status, 201) << shared.body;
  EXPECT_EQ(Field(shared, "subject_type"), "group");
  EXPECT_EQ(Names(Get(bob_, "/api/v1/shared-with-me")), std::vector<std::string>{"Setlists"});
  // A share on a folder also lets the group's members list what is in it.
  EXPECT_EQ(Get(bob_, Nodes(folder.id + "/children")).status, 200);
  EXPECT_EQ(Get(cid, "/api/v1/shared-with-me").body, "{\"items\":[]}\n");
  EXPECT_EQ(Get(cid, Nodes(folder.id)).status, 404);
}

TEST_F(FileEndpointsTest, ShareRefusals) {
  const files::Node file = MustFile(ann_, root_.id, "plan.txt", "the plan");
  auto share = [&](const Member& who, const std::string& body) {
    return Send(who, "POST", Nodes(file.id + "/shares"), body);
  };
  // The one share that succeeds. It gives bob view only, which matters for his own attempt to
  // share below.
  ASSERT_EQ(share(ann_, R"({"username":"bob","capabilities":"view"})").status, 201);
  // One unknown word refuses the whole list, so "view,launch" does not grant view, and words are
  // matched by exact case. Bob, who only holds view, gets 404 when he tries to pass the file on.
  const Expected table[] = {
      {"unknown word", share(ann_, R"({"username":"bob","capabilities":"view,launch"})"), 400, "bad_request",
       "authz: unknown capability \"launch\""},
      {"letter case", share(ann_, R"({"username":"bob","capabilities":"View"})"), 400, "bad_request",
       "authz: unknown capability \"View\""},
      {"with yourself", share(ann_, R"({"username":"ann","capabilities":"view"})"), 400, "share_self",
       "You already own this item."},
      {"nobody", share(ann_, R"({"username":"zed","capabilities":"view"})"), 400, "no_such_user",
       "No account or group with that name."},
      {"more than held", share(bob_, R"({"username":"cid","capabilities":"edit"})"), 404, "not_found"},
      {"bad body", share(ann_, R"({"username":"bob","capabilities":["view"]})"), 400, "bad_request",
       "The request body is not valid JSON for this endpoint."},
  };
  ExpectAnswers(table);
  // Only the entry from the successful share is there; none of the refusals added one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM acl_entries"), 1);
}

TEST_F(FileEndpointsTest, EveryRouteNeedsASignedInClient) {
  // Most ids are a made-up x: the client must be turned away before any node is looked up, so a
  // 404 here would mean the checks ran in the wrong order.
  const std::pair<std::string, std::string> routes[] = {
      {"GET", Nodes("root")},          {"GET", Nodes(root_.id)},      {"GET", Nodes(root_.id + "/children")},
      {"POST", Nodes("x/children")},   {"PATCH", Nodes("x")},         {"POST", Nodes("x/copy")},
      {"DELETE", Nodes("x")},          {"POST", Nodes("x/restore")},  {"DELETE", Nodes("x/permanent")},
      {"POST", Nodes("x/shares")},     {"DELETE", "/api/v1/shares/x"}, {"GET", "/api/v1/shared-with-me"},
      {"GET", "/api/v1/shared-by-me"}, {"GET", "/api/v1/trash"},      {"GET", "/api/v1/me/usage"},
  };
  for (const auto& [method, target] : routes) {
    // Goes through Serve and not As, so no member is signed in and the made-up bearer token is all
    // the request has to show.
    const Received r = Serve(Call(method, target).Body("{}").With("Authorization", "Bearer forged"));
    EXPECT_EQ(r.status, 401) << method << " " << target;
  }
}

}  // namespace
}  // namespace tallowmere::httpapi
