// For tests: a file tree service on a migrated database and one volume in a
// temporary folder, with users made on demand.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "blobs/blobs.h"
#include "blobs/test_drive.h"
#include "db/test_fixture.h"
#include "files/files.h"
#include "ids/ids.h"
#include "testutil/testutil.h"

namespace tallowmere::files::testing {

// Notes what the tree reports ("kind detail") and refuses when told to.
class RecordingGuard final : public Guard {
 public:
  Status Observe(const authz::Subject&, std::string_view kind, std::string_view detail) override {
    seen.push_back(std::string(kind) + " " + std::string(detail));
    if (refuse) return Fail(Error::Msg("session suspended"));
    return {};
  }
  bool LooksLikeRansomNote(std::string_view name) override { return name.starts_with("HOW_TO_DECRYPT"); }
  bool ExtensionChanged(std::string_view, std::string_view new_name) override { return new_name.ends_with(".locked"); }
  bool LooksEncrypted(std::string_view, const std::filesystem::path&) override { return false; }

  std::vector<std::string> seen;
  bool refuse = false;
};

// Whether the call failed with that kind: false, not a crash, on success.
template <typename T>
bool FailsWith(const Result<T>& result, const ErrorKind& kind) {
  return !result && result.error().Is(kind);
}

class TreeTest : public ::testing::Test {
 protected:
  TreeTest() {
    std::filesystem::create_directories(dirs_ / "data");
    std::filesystem::create_directories(dirs_ / "volume");
    auto v = store_.AddVolume({.root = (dirs_ / "volume").string()});
    if (!v) Fatal(v.error().Message());
  }

  // A user row; the subject acting as that user.
  authz::Subject MakeUser(const std::string& name) {
    const std::string id = ids::New();
    auto made = db_.pool->Exec(
        "INSERT INTO users (id, username, display_name, password_hash, password_changed_at, created_at, updated_at) "
        "VALUES (?, ?, ?, 'x', ?, ?, ?)",
        id, name, name, db::Now(), db::Now(), db::Now());
    if (!made) Fatal(made.error().Message());
    authz::Subject subject;
    subject.user_id = id;
    return subject;
  }

  Node Root(const authz::Subject& s) {
    auto root = tree_.EnsureRoot(s.user_id);
    if (!root) Fatal(root.error().Message());
    return *root;
  }

  Node MustFolder(const std::string& parent, const std::string& name, const authz::Subject& s) {
    auto folder = tree_.CreateFolder(parent, name, s, "", "");
    if (!folder) Fatal(folder.error().Message());
    return *folder;
  }

  blobs::Pending Receive(const std::string& content) {
    StringReader source(content);
    auto pending = store_.Receive(source, 1 << 30, static_cast<int64_t>(content.size()), "");
    if (!pending) Fatal(pending.error().Message());
    return std::move(*pending);
  }

  Result<Node> Upload(const std::string& parent, const std::string& name, const std::string& content,
                      const authz::Subject& s, bool replace = false) {
    auto pending = Receive(content);
    return tree_.CreateFile(parent, name, pending, replace, s, "203.0.113.5", "test-agent");
  }

  Node MustUpload(const std::string& parent, const std::string& name, const std::string& content,
                  const authz::Subject& s) {
    auto file = Upload(parent, name, content, s);
    if (!file) Fatal(file.error().Message());
    return *file;
  }

  // The scan job's infected verdict on the file's content.
  void MarkInfected(const Node& file, const std::string& signature = "Eicar") {
    auto recorded = tree_.RecordScan(file.id, file.blob_id, "infected", signature);
    if (!recorded) Fatal(recorded.error().Message());
  }

  std::string Content(const std::string& id) {
    auto opened = tree_.OpenContent(id);
    if (!opened) return "error: " + opened.error().Message();
    return ReadAll(*opened->content, 1 << 20).value_or("error");
  }

  int64_t Count(const std::string& sql) {
    auto row = db_.pool->QueryRow(sql);
    return row ? row->Int(0) : -1;
  }

  std::vector<std::string> TempEntries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dirs_ / "volume/tmp")) names.push_back(e.path().filename());
    return names;
  }

  db::testing::MigratedDb db_;
  testutil::TempDir dirs_;
  blobs::testing::FakeDrive drive_;
  blobs::Store store_{*db_.pool, dirs_ / "data", drive_.Env()};
  // Starts at the real time so that rows the tests write with db::Now()
  // sort with the tree's own.
  db::testing::Clock clock_{db::Instant(std::chrono::system_clock::now())};
  Service tree_{*db_.pool, store_, [this] { return clock_.Now(); }};
};

}  // namespace tallowmere::files::testing
