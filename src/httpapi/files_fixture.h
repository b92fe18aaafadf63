// For the tests of the file endpoints: the API server of accounts_fixture.h
// with a real file tree over a blob store with one volume in a temporary
// folder on a drive whose figures the test sets, and the steps of a
// signed-in client.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "blobs/blobs.h"
#include "blobs/test_drive.h"
#include "files/files.h"
#include "httpapi/accounts_fixture.h"

namespace tallowmere::httpapi::testing {

// The answer for an item that is missing or not the caller's to see.
inline constexpr char kNoAccess[] = "No such item, or you do not have access to it.";

// A signed-in user: the account and its bearer token.
struct Member {
  users::User user{};
  std::string token{};
};

template <class Base = ::testing::Test>
class FilesApiTestOn : public AccountsApiTestOn<Base> {
 protected:
  FilesApiTestOn() {
    std::filesystem::create_directories(files_dir_ / "data");
    std::filesystem::create_directories(files_dir_ / "volume");
    auto volume = store_.AddVolume({.root = (files_dir_ / "volume").string()});
    if (!volume) ADD_FAILURE() << volume.error().Message();
    this->server_ = this->MakeServer([this](Deps& deps) { deps.files = &tree_; });
  }

  Member SignedIn(const std::string& username, std::vector<std::string> roles = {"user"}) {
    Member member{.user = this->AddUser({.username = username, .roles = std::move(roles)})};
    // The sign-in endpoint has tests of its own; its password hash would be
    // most of these tests' time.
    auto issued = this->accounts_->IssueSession(member.user.id, "phone", {.ip = "192.0.2.7", .user_agent = "test"},
                                                "password");
    if (!issued) ADD_FAILURE() << issued.error().Message();
    member.token = issued ? issued->token : "";
    return member;
  }

  // A request as the member's client sends it.
  Received As(const Member& member, Call call) { return this->Serve(this->WithBearer(std::move(call), member.token)); }

  // The subject the file tree sees for a member, for arranging state
  // directly on the service.
  authz::Subject SubjectOf(const Member& member) {
    authz::Subject subject;
    subject.user_id = member.user.id;
    return subject;
  }

  files::Node Root(const Member& member) {
    auto root = tree_.EnsureRoot(member.user.id);
    if (!root) Fatal(root.error().Message());
    return *root;
  }

  files::Node MustFolder(const Member& member, const std::string& parent, const std::string& name) {
    auto folder = tree_.CreateFolder(parent, name, SubjectOf(member), "", "");
    if (!folder) Fatal(folder.error().Message());
    return *folder;
  }

  // With `replace`, a file of that name gets the content and keeps what it
  // held as a version.
  files::Node MustFile(const Member& member, const std::string& parent, const std::string& name,
                       const std::string& content, bool replace = false) {
    StringReader source(content);
    auto pending = store_.Receive(source, 1 << 30, static_cast<int64_t>(content.size()), "");
    if (!pending) Fatal(pending.error().Message());
    auto file = tree_.CreateFile(parent, name, *pending, replace, SubjectOf(member), "", "");
    if (!file) Fatal(file.error().Message());
    return *file;
  }

  testutil::TempDir files_dir_;
  blobs::testing::FakeDrive drive_;
  blobs::Store store_{*this->db_.pool, files_dir_ / "data", drive_.Env()};
  files::Service tree_{*this->db_.pool, store_};
};

using FilesApiTest = FilesApiTestOn<>;

}  // namespace tallowmere::httpapi::testing
