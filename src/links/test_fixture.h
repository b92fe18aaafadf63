// For tests: the link service over a real database, file tree and key ring,
// Argon2id at its minimum cost and the tree's stopped clock.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "files/test_fixture.h"
#include "ids/ids.h"
#include "keys/keys.h"
#include "links/links.h"

namespace tallowmere::links::testing {

class LinkTest : public files::testing::TreeTest {
 protected:
  LinkTest()
      : alice_(MakeUser("alice")),
        bob_(MakeUser("bob")),
        folder_(MustFolder(Root(alice_).id, "Trip", alice_)),
        file_(MustUpload(folder_.id, "beach.jpg", "jpeg bytes", alice_)) {}

  // Gives `to` an allow entry on the node, as a share would.
  void Grant(const authz::Subject& to, const std::string& node_id, authz::Capability caps) {
    auto granted = db_.pool->Exec(
        "INSERT INTO acl_entries (id, object_type, object_id, subject_type, subject_id, capabilities, effect, "
        "created_at) VALUES (?, 'node', ?, 'user', ?, ?, 'allow', ?)",
        ids::New(), node_id, to.user_id, caps.bits, db::Now());
    if (!granted) Fatal(granted.error().Message());
  }

  CreateInput Input(authz::Capability caps = authz::kView | authz::kDownload) {
    return {.subject = alice_, .node_id = folder_.id, .capabilities = caps};
  }

  Link MustCreate(const CreateInput& in) {
    auto link = links_.Create("198.51.100.7", "browser/1", in);
    if (!link) Fatal(link.error().Message());
    return *link;
  }

  Link MustResolve(const Link& link) {
    auto found = links_.Resolve(link.token);
    if (!found) Fatal(found.error().Message());
    return *found;
  }

  // A visitor's unlock from the given address.
  Result<Opened> Unlock(const Link& link, std::string_view password, std::string_view ip = "203.0.113.9") {
    return links_.Open(link, password, "", "", ip, "visitor/1");
  }

  // A handoff code of a new viewer session of an open link.
  std::string Handoff(const Link& link) {
    auto opened = Unlock(link, "");
    if (!opened) Fatal(opened.error().Message());
    auto code = links_.IssueHandoff(link, opened->session, opened->token);
    if (!code) Fatal(code.error().Message());
    return *code;
  }

  int64_t CountOf(const std::string& sql, const std::string& arg) {
    auto row = db_.pool->QueryRow(sql, arg);
    return row ? row->Int(0) : -1;
  }

  // Moves the clock to the next whole second plus `fraction`.
  void AlignClock(std::chrono::nanoseconds fraction) {
    clock_.Advance(std::chrono::seconds(1) - std::chrono::nanoseconds(clock_.Now().Nanos()) + fraction);
  }

  // Whether the call failed with that kind; a success is a plain false.
  template <typename T>
  static bool Refused(const Result<T>& result, const ErrorKind& kind) {
    return !result && result.error().Is(kind);
  }

  testutil::TempDir key_dir_;
  keys::Ring ring_ = keys::Generate(key_dir_.path()).value();
  authz::Subject alice_;
  authz::Subject bob_;
  files::Node folder_;
  files::Node file_;
  Service links_{*db_.pool, tree_, ring_, auth::kMinimumArgon2, [this] { return clock_.Now(); }};
};

}  // namespace tallowmere::links::testing
