// The migration scripts against the tables, indexes, triggers and rules the
// rest of the system relies on.
#include <gtest/gtest.h>

#include <set>

#include "db/db.h"
#include "db/migrations.h"
#include "db/test_fixture.h"
#include "testutil/testutil.h"

namespace tallowmere::db {
namespace {

using Objects = std::set<std::pair<std::string, std::string>>;  // (type, name)

// Named objects, without SQLite's own (sqlite_sequence, automatic indexes).
Objects SchemaObjects(Querier& q) {
  Objects out;
  // In LIKE the underscore matches any one character, so every name with "sqlite" and at least one
  // more character is left out.
  auto rows = q.QueryAll("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'").value();
  for (const Row& row : rows) out.emplace(row.Text(0), row.Text(1));
  return out;
}

// Every object with its full definition, to compare schemas exactly.
std::vector<std::string> SchemaText(Querier& q) {
  std::vector<std::string> out;
  // Joining with a NULL would make the whole line NULL, hence the coalesce. The fixed order lets
  // two lists be compared directly, whatever order the objects were created in.
  auto rows = q.QueryAll(
                   "SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM sqlite_master"
                   " WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name")
                  .value();
  for (const Row& row : rows) out.push_back(row.Text(0));
  return out;
}

// The complete list, compared for equality: a migration that adds, renames or drops a table, index
// or trigger has to change it too. An object too many fails the test just as a missing one does.
Objects ExpectedObjects() {
  // Kept apart from the other tables because it belongs to the migration runner and stays when
  // every migration has been undone.
  Objects out{{"table", "schema_migrations"}};
  for (const char* name :
       {"users", "user_roles", "sessions", "audit_events", "volumes", "settings", "key_wrappers", "totp_credentials",
        "recovery_codes", "mfa_pending", "webauthn_credentials", "webauthn_challenges", "groups", "group_members",
        "acl_entries", "blobs", "nodes", "quotas", "usage", "upload_sessions", "upload_chunks", "media_metadata",
        "playback_positions", "job_runs", "backup_runs", "share_links", "share_link_sessions", "share_link_access",
        "share_link_attempts", "handoff_codes", "device_codes", "node_versions", "node_changes", "guard_incidents",
        "admin_access_grants", "invitations", "node_meta", "imports", "import_duplicates", "quarantined_blobs",
        "share_link_downloads"}) {
    out.emplace("table", name);
  }
  // Only indexes created by name belong here. Those SQLite makes itself for UNIQUE and PRIMARY KEY
  // are called sqlite_autoindex_ and are filtered out by SchemaObjects.
  for (const char* name :
       {"users_single_owner", "sessions_user", "sessions_expires", "audit_events_ts", "audit_events_actor",
        "recovery_codes_user", "webauthn_credentials_user", "acl_entries_object", "acl_entries_subject",
        "nodes_one_root_per_user", "nodes_sibling_name", "nodes_parent", "nodes_owner_trashed", "nodes_blob",
        "upload_sessions_user", "upload_sessions_expires", "playback_positions_recent", "job_runs_job",
        "share_links_node", "share_links_creator", "share_link_sessions_link", "share_link_access_link",
        "nodes_scan_pending", "device_codes_expires", "node_versions_node", "node_changes_owner",
        "guard_incidents_user", "admin_access_grants_admin", "imports_user", "imports_state",
        "import_duplicates_import", "import_duplicates_existing",
        "share_link_access_session", "share_link_access_ts", "handoff_codes_session"}) {
    out.emplace("index", name);
  }
  for (const char* name : {"audit_events_no_update", "audit_events_no_delete", "nodes_change_insert",
                           "nodes_change_update", "nodes_change_delete", "blobs_count_insert",
                           "blobs_count_delete", "blobs_count_update"}) {
    out.emplace("trigger", name);
  }
  return out;
}

// Goes all the way up and all the way down in one run each, while the next test takes the versions
// one at a time.
TEST(Schema, UpCreatesEveryObjectAndDownRemovesThem) {
  testutil::TempDir dir;
  auto pool = std::move(Open(dir / "metadata.db").value());
  // MigrateUp returns how many migrations it applied. A new migration changes this 15, the two in
  // the way down below and the loop bound in the next test.
  ASSERT_EQ(MigrateUp(*pool).value(), 15);
  EXPECT_EQ(SchemaObjects(*pool), ExpectedObjects());

  // The comparison above sees names of objects but not their columns, so columns are looked up one
  // by one.
  const std::pair<const char*, const char*> added[] = {
      {"users", "webauthn_handle"},  {"users", "protected_until"},      {"sessions", "suspended_at"},
      {"sessions", "suspend_reason"}, {"blobs", "enc_version"},         {"blobs", "key_wrapped"},
      {"blobs", "stored_sha256"},     {"blobs", "stored_size"},         {"nodes", "scan_status"},
      {"nodes", "scan_detail"},       {"nodes", "scanned_at"},          {"nodes", "scan_postponed_at"},
      {"upload_sessions", "taken_at"}, {"upload_sessions", "modified_at"}, {"volumes", "used_bytes"}, {"users", "failed_mfa_count"},
      {"share_link_access", "session_id"}, {"handoff_codes", "session_id"}, {"handoff_codes", "nonce"}};
  for (auto [table, column] : added) {
    EXPECT_TRUE(pool->QueryRow("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", table, column))
        << table << "." << column;
  }

  ASSERT_EQ(MigrateDown(*pool, 15).value(), 15);
  EXPECT_EQ(SchemaObjects(*pool), (Objects{{"table", "schema_migrations"}}));
}

// Compares the stored definitions and not just the names. SQLite keeps the text of each CREATE
// statement, so a down script that rebuilds a table with other wording or column order fails here,
// even if the table would work the same.
TEST(Schema, EachDownScriptRevertsItsUpScriptExactly) {
  testutil::TempDir dir;
  auto pool = std::move(Open(dir / "metadata.db").value());
  auto all = EmbeddedMigrations();
  // Without this the first snapshot would lack schema_migrations while the one taken after the
  // down script has it, and version 1 would seem not to revert.
  ASSERT_TRUE(GetStatus(*pool));  // creates schema_migrations
  for (size_t version = 1; version <= 15; ++version) {
    // Two files for each version: version 3 sees the first 6 files, of which the 4 of versions 1
    // and 2 are already applied. That is why exactly one migration runs in each step.
    auto files = all.first(2 * version);  // name order keeps each version's pair together
    std::vector<std::string> before = SchemaText(*pool);
    ASSERT_EQ(MigrateUp(*pool, files).value(), 1) << version;
    ASSERT_EQ(MigrateDown(*pool, 1, files).value(), 1) << version;
    EXPECT_EQ(SchemaText(*pool), before) << "migration " << version;
    // Applied again so that the next version starts from a schema that includes this one.
    ASSERT_EQ(MigrateUp(*pool, files).value(), 1) << version;
  }
}

// Rows written before the upgrade keep their meaning: a quarantined file's
// content stays quarantined, and names that clash only beyond A to Z are
// told apart, the oldest keeping its name.
TEST(Schema, UpgradeKeepsQuarantinesAndUntanglesFoldedNames) {
  testutil::TempDir dir;
  auto pool = std::move(Open(dir / "metadata.db").value());
  auto all = EmbeddedMigrations();
  // The first 16 files are versions 1 to 8, the schema as it was before quarantines and names
  // changed.
  ASSERT_EQ(MigrateUp(*pool, all.first(16)).value(), 8);
  ASSERT_TRUE(pool->Exec("INSERT INTO users (id, username, display_name, password_hash, password_changed_at, "
                         "created_at, updated_at) VALUES ('u1', 'alice', 'alice', 'x', ?, ?, ?)",
                         Now(), Now(), Now()));
  ASSERT_TRUE(pool->Exec("INSERT INTO volumes (id, label, root_path, created_at, updated_at) "
                         "VALUES ('v1', 'disk', '/srv', ?, ?)",
                         Now(), Now()));
  ASSERT_TRUE(pool->Exec("INSERT INTO blobs (id, volume_id, sha256, size, created_at) VALUES ('b1', 'v1', 'h', 1, ?)",
                         Now()));
  // One statement for all three nodes. The values are id, parent, kind, name, blob, root flag,
  // scan status, scan detail, quarantine time, creation time and update time; the owner is fixed
  // to u1.
  const char* insert =
      "INSERT INTO nodes (id, owner_id, parent_id, kind, name, blob_id, is_root, scan_status, scan_detail, "
      "quarantined_at, created_at, updated_at) VALUES (?, 'u1', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  ASSERT_TRUE(pool->Exec(insert, "root", nullptr, "folder", "root", nullptr, 1, "none", nullptr, nullptr,
                         "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"));
  // The names are "Été.txt" here and "été.txt" below. The old schema accepts both in one folder,
  // because SQLite's NOCASE folds only A to Z. This node is two days older, so it is the one to
  // keep its name.
  ASSERT_TRUE(pool->Exec(insert, "n1", "root", "file", "\xC3\x89t\xC3\xA9.txt", "b1", 0, "infected", "Eicar",
                         "2026-01-02T00:00:00Z", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"));
  // Shares the blob b1 with n1 but has no quarantine of its own, so the row expected below must
  // come from n1.
  ASSERT_TRUE(pool->Exec(insert, "n2", "root", "file", "\xC3\xA9t\xC3\xA9.txt", "b1", 0, "clean", nullptr, nullptr,
                         "2026-01-03T00:00:00Z", "2026-01-03T00:00:00Z"));

  // Files 17 to 20, versions 9 and 10.
  ASSERT_EQ(MigrateUp(*pool, all.first(20)).value(), 2);
  // The quarantine now hangs on the content: the node's scan_detail has become the signature, and
  // its time is carried over unchanged.
  auto quarantined = pool->QueryRow("SELECT blob_id, node_id, signature, quarantined_at FROM quarantined_blobs");
  ASSERT_TRUE(quarantined);
  EXPECT_EQ(quarantined->Text(0), "b1");
  EXPECT_EQ(quarantined->Text(1), "n1");
  EXPECT_EQ(quarantined->Text(2), "Eicar");
  EXPECT_EQ(quarantined->Text(3), "2026-01-02T00:00:00Z");
  EXPECT_EQ(pool->QueryRow("SELECT name FROM nodes WHERE id = 'n1'")->Text(0), "\xC3\x89t\xC3\xA9.txt");
  // The younger node gets its own id appended, which makes the name unique in the folder.
  EXPECT_EQ(pool->QueryRow("SELECT name FROM nodes WHERE id = 'n2'")->Text(0), "\xC3\xA9t\xC3\xA9.txt (n2)");

  ASSERT_EQ(MigrateDown(*pool, 2, all.first(20)).value(), 2);
  // Going back down must put the quarantine time on the node again, or a downgrade would release
  // the file.
  EXPECT_EQ(pool->QueryRow("SELECT quarantined_at FROM nodes WHERE id = 'n1'")->Text(0), "2026-01-02T00:00:00Z");
}

// GoogleTest builds a new fixture for each test, so every test has its own database and can reuse
// ids such as u1 and root. The helpers return the Result unchecked, since many tests want the
// insert to fail and look at its error.
class SchemaRules : public ::testing::Test {
 protected:
  // The username doubles as display name. Without an e-mail the column is NULL, not empty text,
  // which matters for the unique rule.
  Result<ExecResult> AddUser(const std::string& id, const std::string& username, std::optional<std::string> email = {},
                 int is_owner = 0) {
    return pool_->Exec(
        "INSERT INTO users (id, username, email, display_name, password_hash, is_owner,"
                    " password_changed_at, created_at, updated_at) VALUES (?, ?, ?, ?, 'hash', ?, ?, ?, ?)",
                    id, username, email, username, is_owner, Now(), Now(), Now());
  }
  // A node without a parent is stored as a root, with is_root 1; any other gets 0. To break the
  // rule between the two, a test has to write its own SQL.
  Result<ExecResult> AddNode(const std::string& id, const std::string& owner, std::optional<std::string> parent,
                 const std::string& kind, const std::string& name, std::optional<std::string> blob = {}) {
    return pool_->Exec(
        "INSERT INTO nodes (id, owner_id, parent_id, kind, name, blob_id, is_root, created_at, updated_at)"
                    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    id, owner, parent, kind, name, blob, parent ? 0 : 1, Now(), Now());
  }
  int64_t Count(const std::string& sql) { return pool_->QueryRow(sql).value().Int(0); }

  // Must stay declared before pool_, which is initialised from it.
  testing::MigratedDb db_;
  Pool* pool_ = db_.pool.get();
};

TEST_F(SchemaRules, UsersAreUniqueByOwnerNameAndEmailIgnoringCase) {
  // The only owner in the table, which the first case below runs into.
  ASSERT_TRUE(AddUser("u1", "Alice", "alice@example.org", 1));
  ASSERT_TRUE(AddUser("u2", "bob", std::nullopt));
  ASSERT_TRUE(AddUser("u3", "carol", std::nullopt));  // several users without e-mail
  struct Case {
    Result<ExecResult> result;
    const char* columns;
  };
  // The inserts run here, in this order, while the array is filled. Each breaks one rule alone, so
  // the columns in the error show which rule refused it: a second owner, a username and an e-mail
  // that differ only in case.
  Case cases[] = {
      {AddUser("u4", "dave", std::nullopt, 1), "users.is_owner"},
      {AddUser("u5", "ALICE"), "users.username"},
      {AddUser("u6", "erin", "ALICE@example.org"), "users.email"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.columns;
    EXPECT_EQ(UniqueColumns(c.result.error()), c.columns);
  }
}

TEST_F(SchemaRules, AuditEventsAreAppendOnly) {
  // The triggers fire for each row touched, so there has to be one; on an empty table both
  // statements would succeed.
  ASSERT_TRUE(pool_->Exec("INSERT INTO audit_events (ts, action, result) VALUES (?, 'auth.login', 'success')", Now()));
  for (const char* sql : {"UPDATE audit_events SET action = 'x'", "DELETE FROM audit_events"}) {
    auto result = pool_->Exec(sql);
    ASSERT_FALSE(result) << sql;
    // The text comes from the triggers themselves, so it changes only together with their
    // migration.
    EXPECT_EQ(result.error().Message(), "audit_events is append-only");
    EXPECT_TRUE(result.error().Is(ErrConstraint));
  }
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), 1);
}

TEST_F(SchemaRules, NodeShapeAndSiblingNames) {
  ASSERT_TRUE(AddUser("u1", "alice"));
  ASSERT_TRUE(pool_->Exec("INSERT INTO volumes (id, label, root_path, created_at, updated_at)"
                          " VALUES ('v1', 'disk', '/srv', ?, ?)", Now(), Now()));
  ASSERT_TRUE(pool_->Exec("INSERT INTO blobs (id, volume_id, sha256, size, created_at) VALUES ('b1', 'v1', 'h', 1, ?)",
                          Now()));
  ASSERT_TRUE(AddNode("root", "u1", std::nullopt, "folder", "root"));
  ASSERT_TRUE(AddNode("f1", "u1", "root", "folder", "Photos"));

  // Four refused shapes: a file without content, a folder with content, a second root for one
  // user, and a root given a parent. The blob b1 exists, so x2 is not refused for a dangling
  // reference.
  EXPECT_TRUE(AddNode("x1", "u1", "root", "file", "no-blob").error().Is(ErrConstraint));
  EXPECT_TRUE(AddNode("x2", "u1", "root", "folder", "with-blob", "b1").error().Is(ErrConstraint));
  EXPECT_TRUE(AddNode("x3", "u1", std::nullopt, "folder", "second root").error().Is(ErrUnique));
  EXPECT_TRUE(pool_->Exec("UPDATE nodes SET parent_id = 'f1' WHERE id = 'root'").error().Is(ErrConstraint));

  auto clash = AddNode("f2", "u1", "root", "folder", "photos");
  ASSERT_FALSE(clash);
  EXPECT_EQ(UniqueColumns(clash.error()), "nodes.parent_id, nodes.name");
  // A trashed node gives its name free. The same insert of f2 that failed above now succeeds.
  ASSERT_TRUE(pool_->Exec("UPDATE nodes SET trashed_at = ? WHERE id = 'f1'", Now()));
  EXPECT_TRUE(AddNode("f2", "u1", "root", "folder", "photos"));
  EXPECT_TRUE(AddNode("f3", "u1", "root", "file", "a.txt", "b1"));
  ASSERT_TRUE(AddNode("f4", "u1", "root", "file", "\xC3\x89t\xC3\xA9.txt", "b1"));  // "Été.txt"
  // Outside A to Z the case is ignored as well, in the accented letters and the extension alike.
  auto folded = AddNode("f5", "u1", "root", "file", "\xC3\xA9t\xC3\xA9.TXT", "b1");  // "été.TXT"
  ASSERT_FALSE(folded);
  EXPECT_TRUE(folded.error().Is(ErrUnique));

  // The volume still holds b1, and the root still has children.
  EXPECT_TRUE(pool_->Exec("DELETE FROM volumes WHERE id = 'v1'").error().Is(ErrConstraint));
  EXPECT_TRUE(pool_->Exec("DELETE FROM nodes WHERE id = 'root'").error().Is(ErrConstraint));
}

// The file tree's listing order, folders first, as the index gives it: a
// sort of its own on every page was most of a large folder's cost.
TEST_F(SchemaRules, AFoldersChildrenComeInListingOrderWithoutASortOfTheirOwn) {
  // EXPLAIN QUERY PLAN only describes the query, so the folder need not exist and the bound values
  // do not matter. DESC on kind puts folders first because "folder" sorts after "file".
  auto plan = pool_->QueryAll(
      "EXPLAIN QUERY PLAN SELECT id FROM nodes WHERE parent_id = ? AND trashed_at IS NULL "
      "ORDER BY kind DESC, name COLLATE NOCASE LIMIT ? OFFSET ?",
      "root", 501, 0);
  ASSERT_TRUE(plan) << plan.error().Message();
  std::string steps;
  // Column 3 of the plan is the readable description of each step.
  for (const auto& row : *plan) steps += row.Text(3) + "\n";
  EXPECT_NE(steps.find("USING INDEX nodes_parent"), std::string::npos) << steps;
  // SQLite names a temporary B-tree in the plan when it has to sort the rows itself.
  EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
}

TEST_F(SchemaRules, TriggersLogEveryNodeChange) {
  ASSERT_TRUE(AddUser("u1", "alice"));
  ASSERT_TRUE(AddNode("root", "u1", std::nullopt, "folder", "root"));
  ASSERT_TRUE(AddNode("f1", "u1", "root", "folder", "a"));
  // An update that leaves every value as it was still counts as a change and is logged.
  ASSERT_TRUE(pool_->Exec("UPDATE nodes SET updated_at = updated_at WHERE id = 'f1'"));  // changes nothing visible
  ASSERT_TRUE(pool_->Exec("DELETE FROM nodes WHERE id = 'f1'"));

  auto rows = pool_->QueryAll("SELECT node_id, parent_id, op, ts FROM node_changes ORDER BY seq").value();
  // In order: root created, f1 created, f1 updated, f1 deleted. The root's entry has no parent.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Text(2), "create");
  EXPECT_TRUE(rows[0].IsNull(1));
  EXPECT_EQ(rows[1].Text(0), "f1");
  EXPECT_EQ(rows[2].Text(2), "update");
  EXPECT_EQ(rows[3].Text(2), "delete");
  // The parent is recorded from the deleted row, so a reader still learns which folder lost the
  // node.
  EXPECT_EQ(rows[3].Text(1), "root");
  std::string ts = rows[3].Text(3);
  // The trigger writes its own time with three digits of fraction. The first 19 characters are
  // date and clock, so the point is at index 19, and ParseTime must be able to read the whole.
  ASSERT_EQ(ts.size(), std::string("2024-05-01T09:30:00.123Z").size()) << ts;
  EXPECT_EQ(ts[19], '.');
  EXPECT_FALSE(ParseTime(ts).IsZero());
}

TEST_F(SchemaRules, DeletingAUserCascadesOrRefuses) {
  ASSERT_TRUE(AddUser("u1", "alice"));
  ASSERT_TRUE(AddUser("u2", "bob"));
  // The short texts stand in for times and hashes; these columns take any text. The invitation
  // comes from u2, so it does not get in the way of deleting u1.
  ASSERT_TRUE(pool_->ExecScript(
      "INSERT INTO user_roles VALUES ('u1', 'admin');"
      "INSERT INTO sessions (id, user_id, token_hash, client_profile, created_at, last_seen_at, expires_at)"
      " VALUES ('s1', 'u1', 'h1', 'web', 'a', 'b', 'c');"
      "INSERT INTO groups (id, name, created_at, updated_at) VALUES ('g1', 'family', 'a', 'b');"
      "INSERT INTO group_members VALUES ('g1', 'u1');"
      "INSERT INTO usage (user_id, updated_at) VALUES ('u1', 'a');"
      "INSERT INTO invitations (id, token_hash, invited_by, created_at, expires_at)"
      " VALUES ('i1', 'h2', 'u2', 'a', 'b');"));
  ASSERT_TRUE(pool_->Exec("DELETE FROM users WHERE id = 'u1'"));
  for (const char* table : {"user_roles", "sessions", "group_members", "usage"}) {
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // The membership goes with the user, but the group itself stays.
  EXPECT_EQ(Count("SELECT count(*) FROM groups"), 1);

  EXPECT_TRUE(pool_->Exec("DELETE FROM users WHERE id = 'u2'").error().Is(ErrConstraint));  // sent an invitation
  // With the invitation gone, the next refusal can come only from the node that u2 owns.
  ASSERT_TRUE(pool_->Exec("DELETE FROM invitations"));
  ASSERT_TRUE(AddNode("root", "u2", std::nullopt, "folder", "root"));
  EXPECT_TRUE(pool_->Exec("DELETE FROM users WHERE id = 'u2'").error().Is(ErrConstraint));  // owns nodes
}

TEST_F(SchemaRules, DeletingANodeCascadesButKeepsItsChanges) {
  ASSERT_TRUE(AddUser("u1", "alice"));
  ASSERT_TRUE(AddNode("root", "u1", std::nullopt, "folder", "root"));
  ASSERT_TRUE(AddNode("f1", "u1", "root", "folder", "shared"));
  // Everything here hangs on f1, partly at second hand: sessions, accesses and attempts belong to
  // the link l1, and the duplicate belongs to the import im1. Deleting the node has to reach all
  // of them.
  ASSERT_TRUE(pool_->ExecScript(
      "INSERT INTO share_links (id, node_id, created_by, token_hash, token_enc, capabilities, created_at,"
      " updated_at) VALUES ('l1', 'f1', 'u1', 'h', x'00', 1, 'a', 'b');"
      "INSERT INTO share_link_sessions (id, link_id, token_hash, created_at, expires_at)"
      " VALUES ('ls1', 'l1', 'h2', 'a', 'b');"
      "INSERT INTO share_link_access (link_id, ts, action) VALUES ('l1', 'a', 'open');"
      "INSERT INTO share_link_attempts (link_id, ip, updated_at) VALUES ('l1', '::1', 'a');"
      "INSERT INTO node_meta (node_id, latitude) VALUES ('f1', 45.5);"
      "INSERT INTO imports (id, user_id, target_id, archive_ids, created_at, updated_at)"
      " VALUES ('im1', 'u1', 'f1', '[]', 'a', 'b');"
      "INSERT INTO import_duplicates (import_id, path, existing_id) VALUES ('im1', 'a.jpg', 'f1');"));
  // A latitude of 45.5 was accepted above and 91 is not. It is tried on root, which has no
  // node_meta row yet, so an existing row cannot be what refuses it.
  EXPECT_TRUE(pool_->Exec("INSERT INTO node_meta (node_id, latitude) VALUES ('root', 91)").error().Is(ErrConstraint));
  ASSERT_TRUE(pool_->Exec("DELETE FROM nodes WHERE id = 'f1'"));
  for (const char* table :
       {"share_links", "share_link_sessions", "share_link_access", "share_link_attempts", "node_meta", "imports",
        "import_duplicates"}) {
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // Its creation and its deletion: the log keeps the entries of a node that no longer exists.
  EXPECT_EQ(Count("SELECT count(*) FROM node_changes WHERE node_id = 'f1'"), 2);
}

}  // namespace
}  // namespace tallowmere::db
