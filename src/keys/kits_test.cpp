/*
 * Runs the kit functions against a migrated database with wrappers made by a known ring. The
 * fixture remembers the recovery key of each kit it makes, so a row read back can be unwrapped and
 * the resulting ring compared with a known MAC. The tests cover order and column types,
 * revocation, and behaviour inside a transaction.
 */
#include "keys/kits.h"

#include <gtest/gtest.h>

#include <map>

#include "db/test_fixture.h"
#include "keys/test_fixture.h"

namespace tallowmere::keys {
namespace {

using testing::kCheap;

class KitsTest : public ::testing::Test {
 protected:
  // Makes a kit under a fresh recovery key and files that key under the kit's id. The filing must
  // come first, because the id is moved from when the Kit is built.
  Kit NewKit(std::string id, std::string created_at) {
    RecoveryKey key = NewRecoveryKey().value();
    recovery_keys_[id] = key.bytes;
    return Kit{.id = std::move(id),
               .wrapper = ring_.Wrap(key.bytes, kCheap).value(),
               .label = "initial",
               .created_by = "console",
               .created_at = std::move(created_at)};
  }

  db::testing::MigratedDb db_;
  testutil::TempDir key_dir_;
  // Declared after key_dir_, since members are initialised in order and this one uses the folder.
  Ring ring_ = testing::KnownRing(key_dir_);
  std::map<std::string, RecoveryKeyBytes> recovery_keys_;
};

TEST_F(KitsTest, ActiveKitsComeBackNewestFirstAndUnwrapWithTheirKeys) {
  Kit older = NewKit("kit-older", "2024-05-01T09:00:00Z");
  Kit newer = NewKit("kit-newer", "2024-05-02T09:00:00Z");
  // The older kit goes in first, so plain insertion order would fail the check below.
  ASSERT_TRUE(InsertKit(*db_.pool, older));
  ASSERT_TRUE(InsertKit(*db_.pool, newer));

  std::vector<Kit> kits = ActiveKits(*db_.pool).value();
  ASSERT_EQ(kits.size(), 2u);
  EXPECT_EQ(kits[0].id, "kit-newer");
  EXPECT_EQ(kits[1].id, "kit-older");
  EXPECT_EQ(kits[0].wrapper.salt, newer.wrapper.salt);
  EXPECT_EQ(kits[0].wrapper.wrapped, newer.wrapper.wrapped);
  EXPECT_EQ(kits[0].wrapper.param_json, R"({"memory_kib":64,"time":1,"threads":1})");
  for (const Kit& kit : kits) {
    // The wrapper now holds just what the row gave back, with params at zero, so this also proves
    // that the stored JSON is enough to repeat the key derivation.
    Result<Ring> ring = Unwrap(kit.wrapper, recovery_keys_.at(kit.id));
    ASSERT_TRUE(ring) << kit.id << ": " << ring.error().Message();
    EXPECT_EQ(ring->MAC(kPurposeRecoveryCode, "abcd-efgh-2345").value(), testing::kKnownRecoveryCodeMac);
  }
  EXPECT_EQ(CountActiveKits(*db_.pool).value(), 2);

  // typeof shows that salt and wrapped key are stored as blobs and not as text.
  db::Row stored = db_.pool
                       ->QueryRow(
                           "SELECT kind, typeof(kdf_salt), typeof(wrapped_key), label, created_by, "
                           "acknowledged_at IS NULL, revoked_at IS NULL FROM key_wrappers WHERE id = ?",
                           "kit-older")
                       .value();
  EXPECT_EQ(stored.Text(0), "recovery_kit");
  EXPECT_EQ(stored.Text(1), "blob");
  EXPECT_EQ(stored.Text(2), "blob");
  EXPECT_EQ(stored.Text(3), "initial");
  EXPECT_EQ(stored.Text(4), "console");
  EXPECT_TRUE(stored.Bool(5));
  EXPECT_TRUE(stored.Bool(6));
}

TEST_F(KitsTest, RevokedKitsKeepTheirRowsButAreNoLongerActive) {
  ASSERT_TRUE(InsertKit(*db_.pool, NewKit("kit-1", "2024-05-01T09:00:00Z")));
  ASSERT_TRUE(InsertKit(*db_.pool, NewKit("kit-2", "2024-05-01T10:00:00Z")));
  EXPECT_EQ(RevokeActiveKits(*db_.pool, "2024-06-01T00:00:00Z").value(), 2);
  EXPECT_EQ(CountActiveKits(*db_.pool).value(), 0);
  EXPECT_TRUE(ActiveKits(*db_.pool).value().empty());

  ASSERT_TRUE(InsertKit(*db_.pool, NewKit("kit-3", "2024-06-01T00:00:01Z")));
  // Counts 1 and not 3: kit-1 and kit-2 were already revoked, and kit-1 keeps its first revocation
  // time.
  EXPECT_EQ(RevokeActiveKits(*db_.pool, "2024-06-02T00:00:00Z").value(), 1);
  db::Row first = db_.pool->QueryRow("SELECT revoked_at FROM key_wrappers WHERE id = 'kit-1'").value();
  EXPECT_EQ(first.Text(0), "2024-06-01T00:00:00Z");
  EXPECT_EQ(db_.pool->QueryRow("SELECT COUNT(*) FROM key_wrappers").value().Int(0), 3);
}

TEST_F(KitsTest, InsertJoinsTheCallersTransactionAndRefusesADuplicateId) {
  {
    db::Tx tx = db_.pool->BeginWrite().value();
    ASSERT_TRUE(InsertKit(tx, NewKit("kit-1", "2024-05-01T09:00:00Z")));
    // Read through the same transaction, which sees its own uncommitted row.
    EXPECT_EQ(CountActiveKits(tx).value(), 1);
  }  // rolled back
  EXPECT_EQ(CountActiveKits(*db_.pool).value(), 0);

  // The rollback freed the id, so the first insert succeeds and only the second hits the unique
  // constraint.
  ASSERT_TRUE(InsertKit(*db_.pool, NewKit("kit-1", "2024-05-01T09:00:00Z")));
  Status again = InsertKit(*db_.pool, NewKit("kit-1", "2024-05-01T09:00:00Z"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(db::ErrUnique)) << again.error().Message();
  EXPECT_TRUE(again.error().Message().starts_with("keys: insert recovery kit: ")) << again.error().Message();
}

}  // namespace
}  // namespace tallowmere::keys
