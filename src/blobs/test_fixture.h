// For tests: a migrated database, a data folder and a volume folder, with a
// drive whose figures the test sets.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blobs/blobs.h"
#include "blobs/layout.h"
#include "blobs/test_drive.h"
#include "ids/ids.h"
#include "db/test_fixture.h"
#include "keys/keys.h"
#include "testutil/testutil.h"

namespace tallowmere::blobs::testing {


// The order of the fields matters: store_ is built from db_, data_dir_ and an Environment whose
// callbacks point into this object, so those fields stand above it and outlive it. The folders are
// made only in the constructor body, after store_ exists.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    std::filesystem::create_directories(data_dir_);
    std::filesystem::create_directories(volume_root_);
  }

  // The clock reads now_ at the time of the call, so a test moves the store's time by assigning
  // now_, just as it changes drive_.
  Environment Env() {
    Environment env = drive_.Env();
    env.clock = [this] { return now_; };
    return env;
  }

  // A failure is recorded but does not stop the test; the caller then gets an empty Volume.
  Volume MustAddVolume(const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    auto v = store_.AddVolume({.root = root.string()});
    if (!v) ADD_FAILURE() << v.error().Message();
    return v.value_or(Volume{});
  }

  // Passes the exact content length as the declared size, under a 1 GiB limit. Fatal must not
  // return, since the next line takes the value out of pending.
  Pending MustReceive(const std::string& content) {
    StringReader source(content);
    auto pending = store_.Receive(source, 1 << 30, static_cast<int64_t>(content.size()), "");
    if (!pending) Fatal(pending.error().Message());
    return std::move(*pending);
  }

  // Receives and commits on the pool.
  PutResult MustPut(const std::string& content) {
    auto pending = MustReceive(content);
    auto put = pending.Commit(*db_.pool);
    if (!put) Fatal(put.error().Message());
    return *put;
  }

  // Errors come back as text starting with "error: ", so one comparison covers both content and
  // failure.
  std::string ReadBlob(std::string_view blob_id) {
    auto opened = store_.Open(blob_id);
    if (!opened) return "error: " + opened.error().Message();
    auto all = ReadAll(*opened->content, 1 << 30);
    return all ? *all : "error: " + all.error().Message();
  }

  // Gives -1 when there is no row to read, which keeps a missing blob apart from a stored count of
  // 0.
  int64_t Refcount(std::string_view blob_id) {
    auto row = db_.pool->QueryRow("SELECT refcount FROM blobs WHERE id = ?", blob_id);
    return row ? row->Int(0) : -1;
  }

  // The names in the volume's tmp folder.
  std::vector<std::string> TempEntries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(volume_root_ / "tmp")) names.push_back(e.path().filename());
    return names;
  }

  // Worked out from the content alone; the file need not exist.
  std::filesystem::path BlobFile(const std::string& content) { return BlobPath(volume_root_, ids::Hash(content)); }

  // Generated on the first call and kept, so later calls in the same test see the same keys.
  keys::Ring& Ring() {
    if (!ring_) ring_ = std::make_unique<keys::Ring>(keys::Generate(data_dir_).value());
    return *ring_;
  }

  db::testing::MigratedDb db_;
  testutil::TempDir dirs_;
  std::filesystem::path data_dir_ = dirs_ / "data";
  std::filesystem::path volume_root_ = dirs_ / "volume";
  db::Instant now_ = db::ParseTime("2026-01-02T03:04:05Z");
  FakeDrive drive_;
  Store store_{*db_.pool, data_dir_, Env()};
  std::unique_ptr<keys::Ring> ring_;
};

}  // namespace tallowmere::blobs::testing
