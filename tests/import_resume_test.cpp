// An import through the real server that is killed mid-way and continues
// from its saved cursor once the server starts again.
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "server_process.h"
#include "testutil/testutil.h"

namespace tallowmere::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Batches made small for the test, so that few files cross several and the
// kill, after a quarter of the files, lands while one is being gathered.
constexpr int kBatchFiles = 8;
// At 8 files a batch, 120 files make fifteen batches. The kill waits for a quarter, 30 files,
// which falls inside the fourth batch (files 25 to 32), with most of the import still to do.
constexpr int kFiles = 120;

// Gives -1 for a field that is absent or not a signed integer, so a missing counter cannot pass
// for the 0 expected of duplicates.
int64_t Int(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : -1;
}

// Start() may run more than once in a test: each call makes a new server process over the same
// data folder, and that folder is what carries the import across the kill.
class ImportResume : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testutil::ServerBinary().empty()) << "TALLOWMERE_BINARY is not set";
    SKIP_WITHOUT("python3");
    testutil::WriteFile(config_, "data_dir = \"" + data_.string() +
                                     "\"\n[security.argon2]\nmemory_kib = 32768\ntime = 2\nthreads = 1\n");
    ASSERT_EQ(PrepareOwnedData(data_, config_, "margit", kOwnerPassword, volume_), "");
  }

  void Start() {
    server_ = std::make_unique<ServerProcess>(data_, std::vector<std::string>{"-config", config_});
    // A process gets its environment when it is launched, so this has to come before Start().
    server_->AddEnvironment("TALLOWMERE_TEST_IMPORT_BATCH_FILES=" + std::to_string(kBatchFiles));
    ASSERT_TRUE(server_->Start()) << server_->Log();
    // Each start signs in again and replaces bearer_, which Fetch() adds to every request. Fetch()
    // therefore needs a completed Start().
    Response login = server_->Fetch(
        "/api/v1/auth/login", {.method = "POST",
                               .body = boost::json::serialize(boost::json::object{
                                   {"login", "margit"}, {"password", kOwnerPassword}, {"client_profile", "phone"}})});
    ASSERT_EQ(login.status, 200) << login.body;
    bearer_ = "Authorization: Bearer " + TextOf(JsonOf(login), "token");
  }

  Response Fetch(const std::string& path, RequestOptions options = {}) {
    options.headers.push_back(bearer_);
    return server_->Fetch(path, options);
  }

  // Polls the import until `done` holds for it, for at most two minutes.
  boost::json::object WaitFor(const std::string& id, const std::function<bool(const boost::json::object&)>& done) {
    boost::json::object im;
    // 6000 rounds of 20 ms sleep make 120 seconds. Running out of rounds is no failure here: the
    // last answer is returned as it is, and the caller has to assert on its state.
    for (int i = 0; i < 6000; ++i) {
      im = JsonOf(Fetch("/api/v1/imports/" + id));
      if (done(im)) break;
      std::this_thread::sleep_for(20ms);
    }
    return im;
  }

  testutil::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  fs::path volume_ = dir_.path() / "volume";
  std::string config_ = (dir_.path() / "tallowmere.toml").string();
  std::unique_ptr<ServerProcess> server_;
  std::string bearer_;
};

TEST_F(ImportResume, KilledMidImportContinuesFromItsCursor) {
  const fs::path archive = dir_.path() / "many.tar.gz";
  // The index in each file's text makes all contents differ, so any duplicate counted later comes
  // from the import repeating itself. The archive has no entry for the Batch folder, which keeps
  // total_entries equal to the number of files. addfile reads exactly info.size bytes, so the size
  // must be set first.
  const std::string script =
      "import io, sys, tarfile\n"
      "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
      "    for i in range(" + std::to_string(kFiles) + "):\n"
      "        data = ('file %d ' % i).encode() * 8\n"
      "        info = tarfile.TarInfo('Batch/%04d.txt' % i)\n"
      "        info.size = len(data)\n"
      "        t.addfile(info, io.BytesIO(data))\n";
  testutil::WriteFile(dir_.path() / "make.py", script);
  ASSERT_EQ(std::system(("python3 '" + (dir_.path() / "make.py").string() + "' '" + archive.string() + "'").c_str()), 0);

  Start();
  const std::string root = TextOf(JsonOf(Fetch("/api/v1/nodes/root")), "id");
  Response target = Fetch("/api/v1/nodes/" + root + "/children",
                          {.method = "POST", .body = R"({"name":"Imported","kind":"folder"})"});
  ASSERT_EQ(target.status, 201) << target.body;
  // The archive goes into the root, beside the target folder and not in it, so that the first
  // child of the target is the imported Batch folder.
  Response uploaded = Fetch("/api/v1/uploads/simple?parent=" + root + "&name=many.tar.gz",
                            {.method = "PUT", .body = testutil::ReadFile(archive)});
  ASSERT_EQ(uploaded.status, 201) << uploaded.body;
  Response created = Fetch(
      "/api/v1/imports",
      {.method = "POST",
       .body = boost::json::serialize(boost::json::object{{"archive_ids", {TextOf(JsonOf(uploaded), "id")}},
                                                          {"target_id", TextOf(JsonOf(target), "id")}})});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = TextOf(JsonOf(created), "id");

  // Killed by the files the tree shows, not by the saved progress: a kill
  // just after a save would hide files committed past the cursor.
  const std::string target_id = TextOf(JsonOf(target), "id");
  const boost::json::object before = WaitFor(id, [&](const boost::json::object& im) {
    // An import that has already ended stops the wait at once, and the state assertion after the
    // kill then reports it.
    if (TextOf(im, "state") != "queued" && TextOf(im, "state") != "running") return true;
    const boost::json::array folders = JsonOf(Fetch("/api/v1/nodes/" + target_id + "/children"))["items"].as_array();
    if (folders.empty()) return false;
    const std::string folder = TextOf(folders.at(0).as_object(), "id");
    return JsonOf(Fetch("/api/v1/nodes/" + folder + "/children?limit=500"))["items"].as_array().size() >= kFiles / 4;
  });
  // SIGKILL cannot be caught, so the server gets no chance to save anything on its way out. The
  // expected code is 128 plus the signal number: 128 + 9 = 137.
  ASSERT_EQ(server_->Stop(SIGKILL, 20s), 128 + SIGKILL) << server_->Log();
  ASSERT_EQ(TextOf(before, "state"), "running") << "the import ended before the kill; make it longer";
  const int64_t imported_before = Int(before, "files_imported");
  ASSERT_LT(imported_before, kFiles);

  // No request asks for the import to go on: starting the server on the same data has to be
  // enough.
  Start();
  const boost::json::object after = WaitFor(id, [](const boost::json::object& im) {
    return TextOf(im, "state") == "done" || TextOf(im, "state") == "failed";
  });
  EXPECT_EQ(TextOf(after, "state"), "done") << boost::json::serialize(after);
  EXPECT_EQ(Int(after, "total_entries"), kFiles);
  // Files and the cursor past them are committed together: none stored
  // before the kill comes back as a duplicate of itself.
  EXPECT_EQ(Int(after, "files_imported"), kFiles);
  EXPECT_EQ(Int(after, "duplicates"), 0);
  Response batch = Fetch("/api/v1/nodes/" + TextOf(JsonOf(target), "id") + "/children");
  ASSERT_EQ(batch.status, 200);
  const std::string batch_id = TextOf(JsonOf(batch)["items"].as_array().at(0).as_object(), "id");
  int64_t listed = 0;
  std::string cursor;
  // The first request carries no cursor and an empty next_cursor ends the loop. One page of 500
  // has room for all 120 files, but the loop still follows a cursor if the server hands out
  // shorter pages.
  do {
    Response page = Fetch("/api/v1/nodes/" + batch_id + "/children?limit=500" + (cursor.empty() ? "" : "&cursor=" + cursor));
    for (const boost::json::value& item : JsonOf(page)["items"].as_array()) {
      const boost::json::object& node = item.as_object();
      const std::string name = TextOf(node, "name");
      ++listed;
      // Each file holds its own bytes: "file 7 " eight times for 0007.txt.
      std::string expected;
      // The first four characters of the name are the index: "0007" becomes 7, without the zeros,
      // as the script wrote it.
      for (int k = 0; k < 8; ++k) expected += "file " + std::to_string(std::stoi(name.substr(0, 4))) + " ";
      EXPECT_EQ(Fetch("/api/v1/content/" + TextOf(node, "id")).body, expected) << name;
    }
    cursor = TextOf(JsonOf(page), "next_cursor");
  } while (!cursor.empty());
  // The count catches files lost or stored twice around the kill, which the content check of each
  // listed file would not notice.
  EXPECT_EQ(listed, kFiles);
  EXPECT_EQ(server_->Stop(SIGTERM, 20s), 0) << server_->Log();
}

}  // namespace
}  // namespace tallowmere::testing
