/*
 * Drives the import endpoints and two per-member lookups through the HTTP layer, with two
 * signed-in members so that each answer can also be checked from a stranger's side. A POST only
 * queues an import; the test then runs it itself with RunNext, which makes the states before and
 * after predictable. Server and importer work on the same file tree, so what one import stores is
 * there for the next request or import to find.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "httpapi/files_fixture.h"
#include "importer/importer.h"
#include "importer/test_archives.h"

namespace tallowmere::httpapi {
namespace {

using testing::Call;
using testing::Expected;
using testing::Member;
using testing::Received;

class ImportEndpointsTest : public testing::FilesApiTest {
 protected:
  // Members are initialised in the order they are declared, so ann_ must stay declared before
  // root_, whose initialiser reads it.
  ImportEndpointsTest() : ann_(SignedIn("ann")), bob_(SignedIn("bob")), root_(Root(ann_)) {
    server_ = MakeServer([this](Deps& deps) {
      deps.files = &tree_;
      deps.importer = &importer_;
    });
    // The name matters: the duplicates test expects existing paths that start with "Imports/".
    target_ = MustFolder(ann_, root_.id, "Imports").id;
  }

  Received Post(const Member& m, const std::string& target, const std::string& body) {
    return As(m, Call("POST", target).Body(body));
  }
  // Sends no "source" key, which is why the first test can expect the import to report "auto".
  Received CreateImport(const Member& m, const std::vector<std::string>& archives, const std::string& target) {
    boost::json::object body{{"archive_ids", boost::json::value_from(archives)}, {"target_id", target}};
    return Post(m, "/api/v1/imports", boost::json::serialize(body));
  }
  static std::string Field(const Received& r, std::string_view key) { return Text(Json(r)[key]); }
  // Ann's "trip.zip" of Trip/a.txt and Trip/b.txt: its node id.
  std::string UploadTripZip() {
    // The contents give the byte count checked later: "alpha" is 5 and "beta" is 4, together 9.
    const std::string zip = importer::testing::BuildWithPython(files_dir_.path(), R"(
with zipfile.ZipFile(out, 'w') as z:
    z.writestr('Trip/a.txt', 'alpha')
    z.writestr('Trip/b.txt', 'beta')
)");
    // The archive is stored as an ordinary file first; an import refers to it by node id and
    // uploads nothing itself.
    return MustFile(ann_, root_.id, "trip.zip", zip).id;
  }

  Member ann_, bob_;
  files::Node root_;
  std::string target_;
  // Being a member, it is built before the constructor body, so the server can be given its
  // address there.
  importer::Importer importer_{*db_.pool, tree_, store_};
};

TEST_F(ImportEndpointsTest, AnImportIsCreatedRunListedAndEndsFinal) {
  SKIP_WITHOUT("python3");
  const std::string archive = UploadTripZip();
  const Received created = CreateImport(ann_, {archive}, target_);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Field(created, "id");
  EXPECT_EQ(Field(created, "state"), "queued");
  EXPECT_EQ(Field(created, "source"), "auto");
  // Before the run these keys are left out altogether, not sent as null.
  EXPECT_FALSE(Json(created).contains("detected"));
  EXPECT_FALSE(Json(created).contains("finished_at"));

  // Nothing moves the import on by itself here, so this has to stand between the create and the
  // checks for "done".
  ASSERT_TRUE(importer_.RunNext({}));
  const Received got = As(ann_, Call("GET", "/api/v1/imports/" + id));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Field(got, "state"), "done");
  EXPECT_EQ(Field(got, "detected"), "folder_archive");
  EXPECT_EQ(Json(got)["files_imported"].as_int64(), 2);
  EXPECT_EQ(Json(got)["bytes_imported"].as_int64(), 9);
  // Two, not three: the zip has entries for its two files and none for the Trip folder.
  EXPECT_EQ(Json(got)["total_entries"].as_int64(), 2);

  const Received listed = As(ann_, Call("GET", "/api/v1/imports"));
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(Json(listed)["items"].as_array().size(), 1u);
  EXPECT_EQ(Json(As(bob_, Call("GET", "/api/v1/imports")))["items"].as_array().size(), 0u);

  // The requests are sent while the table is being filled, from top to bottom; ExpectAnswers only
  // compares the stored answers. Bob gets the same 404 code for Ann's import as Ann gets for an id
  // that does not exist.
  const Expected table[] = {
      {"resume a done import", Post(ann_, "/api/v1/imports/" + id + "/resume", ""), 409, "bad_state",
       "The import cannot do that now."},
      {"cancel a done import", As(ann_, Call("DELETE", "/api/v1/imports/" + id)), 409, "bad_state"},
      {"someone else's import", As(bob_, Call("GET", "/api/v1/imports/" + id)), 404, "not_found", "No such import."},
      {"someone else's cancel", As(bob_, Call("DELETE", "/api/v1/imports/" + id)), 404, "not_found"},
      {"no such import", As(ann_, Call("GET", "/api/v1/imports/nope")), 404, "not_found"},
      {"signed out", Serve(Call("GET", "/api/v1/imports")), 401},
  };
  ExpectAnswers(table);
}

// Holes in a re-imported tree are explained: each duplicate with the copy
// that was already there.
TEST_F(ImportEndpointsTest, DuplicatesAreListedWithTheCopyFound) {
  SKIP_WITHOUT("python3");
  const std::string archive = UploadTripZip();
  ASSERT_EQ(CreateImport(ann_, {archive}, target_).status, 201);
  // The first import has to finish before the second runs, or there would be no copies to find.
  ASSERT_TRUE(importer_.RunNext({}));
  // A different folder, so the duplicates cannot come from a name clash in the target.
  const std::string again = MustFolder(ann_, root_.id, "Again").id;
  const std::string id = Field(CreateImport(ann_, {archive}, again), "id");
  ASSERT_TRUE(importer_.RunNext({}));
  const Received listed = As(ann_, Call("GET", "/api/v1/imports/" + id + "/duplicates"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  const std::string a = tree_.ChildByName(tree_.ChildByName(target_, "Trip").value().id, "a.txt").value().id;
  const std::string b = tree_.ChildByName(tree_.ChildByName(target_, "Trip").value().id, "b.txt").value().id;
  // Comparing the whole text also fixes the order of the keys and rules out extra ones. "path" is
  // relative to the archive, while "existing_path" starts at the member's root.
  EXPECT_EQ(boost::json::serialize(Json(listed)),
            R"({"items":[{"path":"Trip/a.txt","existing_id":")" + a +
                R"(","existing_path":"Imports/Trip/a.txt"},{"path":"Trip/b.txt","existing_id":")" + b +
                R"(","existing_path":"Imports/Trip/b.txt"}]})");
  const Expected table[] = {
      {"someone else's import", As(bob_, Call("GET", "/api/v1/imports/" + id + "/duplicates")), 404, "not_found"},
      {"a bad cursor", As(ann_, Call("GET", "/api/v1/imports/" + id + "/duplicates?cursor=x")), 400, "bad_request"},
  };
  ExpectAnswers(table);
}

TEST_F(ImportEndpointsTest, CreateAnswersBadRequestsWithTheirProblem) {
  // The content is no real zip, yet creating an import from it succeeds below: create does not
  // judge what is inside.
  const std::string archive = MustFile(ann_, root_.id, "a.zip", "PK not really").id;
  const std::string bobs = MustFile(bob_, Root(bob_).id, "b.zip", "bob's").id;
  const Expected table[] = {
      {"no archives", CreateImport(ann_, {}, target_), 400, "bad_request",
       "Choose one or more archive files (zip or tar.gz) and a folder to import into."},
      {"bad source", Post(ann_, "/api/v1/imports",
                          R"({"archive_ids":[")" + archive + R"("],"target_id":")" + target_ + R"(","source":"x"})"),
       400, "bad_request"},
      {"unknown key", Post(ann_, "/api/v1/imports", R"({"archives":[]})"), 400, "bad_request"},
      {"a file as target", CreateImport(ann_, {archive}, archive), 400, "not_a_folder"},
      {"someone else's archive", CreateImport(ann_, {bobs}, target_), 404, "not_found"},
      {"someone else's folder", CreateImport(bob_, {bobs}, target_), 404, "not_found"},
  };
  ExpectAnswers(table);
  // None of the refused requests may leave a row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM imports"), 0);

  const Received created = CreateImport(ann_, {archive}, target_);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Field(created, "id");
  // RunNext was not called, so the import is still waiting and can be cancelled, unlike the
  // finished one in the first test.
  const Received cancelled = As(ann_, Call("DELETE", "/api/v1/imports/" + id));
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(Field(cancelled, "state"), "cancelled");
  EXPECT_FALSE(Field(cancelled, "finished_at").empty());
  // Only the accepted create is audited, not the refused ones above.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'import.create'"), 1);
}

TEST_F(ImportEndpointsTest, HashesPresentAndSpaceCheck) {
  const files::Node file = MustFile(ann_, root_.id, "x.txt", "known content");
  const std::string sha = tree_.Get(file.id, SubjectOf(ann_)).value().sha256;
  boost::json::array many;
  // One more than the 500 allowed. They are all the same value, so the limit counts what is sent
  // and not the distinct hashes.
  for (int i = 0; i < 501; ++i) many.emplace_back(std::string(64, 'a'));
  const Received too_many = Post(ann_, "/api/v1/me/hashes", boost::json::serialize(boost::json::object{{"sha256", many}}));
  const Received none = Post(ann_, "/api/v1/me/hashes", R"({"sha256":["not a hash"]})");
  // The spaces around the hash must be ignored, and the answer must show it without them.
  const std::string padded = "  " + std::string(sha.begin(), sha.end()) + " ";
  const Received found =
      Post(ann_, "/api/v1/me/hashes", boost::json::serialize(boost::json::object{{"sha256", {padded, std::string(64, 'b')}}}));
  const Received negative = Post(ann_, "/api/v1/me/space-check", R"({"bytes":-1})");
  const Received zero = Post(ann_, "/api/v1/me/space-check", R"({"bytes":0})");
  const Expected table[] = {
      {"501 hashes", too_many, 400, "too_many", "Ask about at most 500 files at a time."},
      {"no valid hash", none, 200},
      {"one known hash", found, 200},
      {"negative bytes", negative, 400, "bad_request", "bytes must not be negative."},
      {"zero bytes", zero, 200},
  };
  ExpectAnswers(table);
  // A malformed hash is simply not present; it does not fail the request.
  EXPECT_EQ(Json(none)["present"].as_array().size(), 0u);
  EXPECT_EQ(boost::json::serialize(Json(found)["present"]), "[\"" + sha + "\"]");
  EXPECT_EQ(Text(Json(found)["nodes"].as_object()[sha]), file.id);
  EXPECT_TRUE(Json(zero)["fits"].as_bool());
  EXPECT_EQ(Json(zero)["needed"].as_int64(), 0);
  // "fits" is true although "needed" (0) is greater than this -1, so a client must not work out
  // the fit by comparing the two.
  EXPECT_EQ(Json(zero)["quota_free"].as_int64(), -1);
}

}  // namespace
}  // namespace tallowmere::httpapi
