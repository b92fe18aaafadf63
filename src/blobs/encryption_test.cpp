/*
 * Runs the store's encryption against a real database and volume folder: writing, reading back,
 * converting plain blobs and recovering after a crash. Whether SetEncryption is called before or
 * after MustPut decides if a blob starts out encrypted or plain. The checks compare three views
 * that have to agree: the bytes of the file, the columns of the row and the content read through
 * the store. Crashes and damage are staged by writing files and rows directly, behind the store's
 * back.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "blobs/layout.h"
#include "blobs/test_fixture.h"
#include "blobs/tmb1.h"
#include "ids/ids.h"

namespace tallowmere::blobs {
namespace {

using testutil::ReadFile;
using testutil::WriteFile;

class Encryption : public testing::StoreTest {
 protected:
  void SetUp() override { volume_ = MustAddVolume(volume_root_); }

  // Tests read the columns by position: 0 enc_version, 1 key_wrapped, 2 stored_sha256, 3
  // stored_size. An id without a row ends in Fatal.
  db::Row BlobRow(std::string_view id) {
    auto row = db_.pool->QueryRow("SELECT enc_version, key_wrapped, stored_sha256, stored_size FROM blobs WHERE id = ?", id);
    if (!row) Fatal(row.error().Message());
    return *row;
  }

  // Looks at the magic at the start of the file alone; whether the rest decrypts is for ReadBlob
  // and Verify to show.
  bool EncryptedOnDisk(const PutResult& put) { return tmb1::HasMagic(ReadFile(put.path)); }

  Volume volume_;
};

TEST_F(Encryption, SwitchNeedsARing) {
  store_.SetEncryption(nullptr, true);
  EXPECT_FALSE(store_.Encrypting());
  store_.SetEncryption(&Ring(), true);
  EXPECT_TRUE(store_.Encrypting());
  // The ring stays set while the switch goes off, a state in which old encrypted blobs can still
  // be read.
  store_.SetEncryption(&Ring(), false);
  EXPECT_FALSE(store_.Encrypting());
}

TEST_F(Encryption, NewBlobsAreStoredEncrypted) {
  store_.SetEncryption(&Ring(), true);
  const std::string content(70000, 'q');
  auto put = MustPut(content);
  EXPECT_TRUE(put.blob.encrypted);
  EXPECT_TRUE(EncryptedOnDisk(put));
  EXPECT_TRUE(TempEntries().empty());
  auto row = BlobRow(put.blob.id);
  EXPECT_EQ(row.Int(0), 1);
  EXPECT_EQ(row.Bytes(1).size(), 61u);
  // The stored hash and size describe the encrypted file, not the content, so the file can be
  // checked without its key.
  EXPECT_EQ(row.Text(2), ids::Hash(ReadFile(put.path)));
  EXPECT_EQ(row.Int(3), tmb1::FileLength(70000));
  EXPECT_EQ(ReadBlob(put.blob.id), content);
  EXPECT_TRUE(store_.Verify(put.blob.id));

  auto access = store_.Access(put.blob.id);
  ASSERT_TRUE(access);
  EXPECT_TRUE(access->encrypted);
  // The file holds ciphertext, so neither a path nor a descriptor is given out: a caller has to
  // read through the opened content, whose size is the plain 70000.
  EXPECT_TRUE(access->path.empty());
  auto opened = access->open();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->content->FileDescriptor(), -1);
  EXPECT_EQ(opened->content->Size(), 70000);

  // Deduplication and space figures see the plain content.
  auto again = MustPut(content);
  EXPECT_TRUE(again.reused);
  // Two puts of the same content count once, and at their plain size.
  EXPECT_EQ(store_.GetVolume(volume_.id)->used_bytes, 70000);

  // A lost file comes back byte for byte under the row's key.
  const std::string before = ReadFile(put.path);
  std::filesystem::remove(put.path);
  // The content's row is still there, so its wrapped key is used again. A fresh key would give
  // other bytes, which would no longer match the row's stored hash.
  MustPut(content);
  EXPECT_EQ(ReadFile(put.path), before);
  EXPECT_TRUE(store_.Verify(put.blob.id));

  auto stats = store_.Stats();
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->enabled);
  EXPECT_EQ(stats->encrypted, 1);
  EXPECT_EQ(stats->encrypted_bytes, 70000);
  EXPECT_EQ(stats->plain, 0);
}

TEST_F(Encryption, EncryptedBlobsNeedTheirKeyAndIntactFiles) {
  store_.SetEncryption(&Ring(), true);
  auto put = MustPut(std::string(3 * 65536, 'w'));
  store_.SetEncryption(nullptr, false);
  EXPECT_EQ(store_.Open(put.blob.id).error().Message(), "storage: blob is encrypted but no key ring is loaded");
  store_.SetEncryption(&Ring(), false);
  EXPECT_TRUE(store_.Open(put.blob.id));  // reading needs the ring, not the switch

  std::string file = ReadFile(put.path);
  // Passing over 16 bytes and one whole record, then 30 bytes more, lands in the second record,
  // which the error counts as chunk 1.
  file[16 + tmb1::kRecordSize + 30] ^= 1;  // chunk 1
  WriteFile(put.path, file);
  // Opening succeeds in spite of the damage, which comes to light when the chunk is read. Verify
  // reports the same damage as a hash mismatch.
  auto opened = store_.Open(put.blob.id);
  ASSERT_TRUE(opened);
  auto all = ReadAll(*opened->content, 1 << 20);
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().Is(ErrBlobAuth));
  EXPECT_EQ(all.error().Message(), "storage: encrypted blob failed authentication: chunk 1");
  EXPECT_TRUE(store_.Verify(put.blob.id).error().Is(ErrHashMismatch));

  // A wrapped key that does not unwrap fails already at Open, before any content is read.
  ASSERT_TRUE(db_.pool->Exec("UPDATE blobs SET key_wrapped = ? WHERE id = ?", db::Blob{"not a key"}, put.blob.id));
  auto unwrapped = store_.Open(put.blob.id);
  ASSERT_FALSE(unwrapped);
  EXPECT_TRUE(unwrapped.error().Message().starts_with("storage: unwrap blob key: ")) << unwrapped.error().Message();
}

TEST_F(Encryption, ConversionNeedsTheSwitch) {
  auto put = MustPut("plain");
  auto run = store_.EncryptExisting({}, 200);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->Message(), "storage: encryption is off");
  EXPECT_EQ(run.converted, 0);
  EXPECT_FALSE(EncryptedOnDisk(put));
  EXPECT_EQ(BlobRow(put.blob.id).Int(0), 0);
}

TEST_F(Encryption, ConversionWorksInBatches) {
  std::vector<PutResult> puts;
  for (int i = 0; i < 3; ++i) puts.push_back(MustPut("content " + std::to_string(i)));
  store_.SetEncryption(&Ring(), true);
  // The stop is checked before each blob, so a token stopped beforehand converts none, yet the run
  // still counts the 3 that remain.
  std::stop_source cancelled;
  cancelled.request_stop();
  auto stopped = store_.EncryptExisting(cancelled.get_token(), 200);
  ASSERT_TRUE(stopped.error);
  EXPECT_EQ(stopped.converted, 0);
  EXPECT_EQ(stopped.remaining, 3);

  // The limit caps the rows fetched per run: 2 of 3 are converted and 1 remains, which the next
  // call picks up.
  auto first = store_.EncryptExisting({}, 2);
  EXPECT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(first.converted, 2);
  EXPECT_EQ(first.remaining, 1);
  auto second = store_.EncryptExisting({}, 2);
  EXPECT_EQ(second.converted, 1);
  EXPECT_EQ(second.remaining, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(EncryptedOnDisk(puts[i]));
    EXPECT_EQ(ReadBlob(puts[i].blob.id), "content " + std::to_string(i));
    EXPECT_TRUE(store_.Verify(puts[i].blob.id));
    // The encrypted copy is renamed onto the blob's file, so nothing is left under its working
    // name.
    EXPECT_FALSE(std::filesystem::exists(puts[i].path.string() + ".enc"));
  }
  auto stats = store_.Stats();
  EXPECT_EQ(stats->encrypted, 3);
  EXPECT_EQ(stats->plain, 0);
}

TEST_F(Encryption, ConversionStopsAtAFileEncryptedWithoutAKey) {
  auto put = MustPut("was interrupted");
  store_.SetEncryption(&Ring(), true);
  const std::string foreign = "TMB1 and then something";
  // The row still says plain while the file begins with the format's magic. With no key on record
  // the run ends with an error, and neither file nor row is touched.
  WriteFile(put.path, foreign);
  auto run = store_.EncryptExisting({}, 200);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->Message(),
            "storage: blob " + put.blob.id + " is encrypted on disk but its row has no key; restore it from backup");
  EXPECT_EQ(ReadFile(put.path), foreign);
  EXPECT_EQ(BlobRow(put.blob.id).Int(0), 0);
}

TEST_F(Encryption, ConversionPassesOverFilesItCannotRead) {
  auto missing = MustPut("file gone");
  auto shrunk = MustPut("file cut short");
  auto good = MustPut("file intact");
  std::filesystem::remove(missing.path);
  // 8 bytes where the row says 14: the size check catches it. The missing file fails earlier, when
  // it is opened.
  WriteFile(shrunk.path, "file cut");
  store_.SetEncryption(&Ring(), true);
  // The damaged blobs keep enc_version 0, so the second run meets them again, reports them again
  // and has nothing left to convert.
  for (int run_number = 0; run_number < 2; ++run_number) {
    SCOPED_TRACE(run_number);
    auto run = store_.EncryptExisting({}, 200);
    EXPECT_FALSE(run.error) << run.error->Message();
    EXPECT_EQ(run.converted, run_number == 0 ? 1 : 0);
    EXPECT_EQ(run.remaining, 2);
    std::set<std::string> skipped;
    for (const auto& u : run.unreadable) skipped.insert(u.blob_id);
    EXPECT_EQ(skipped, (std::set<std::string>{missing.blob.id, shrunk.blob.id}));
  }
  EXPECT_EQ(ReadBlob(good.blob.id), "file intact");
  EXPECT_TRUE(EncryptedOnDisk(good));
  EXPECT_EQ(ReadFile(shrunk.path), "file cut") << "a damaged file stays as it is for the scrub to report";
  EXPECT_EQ(BlobRow(shrunk.blob.id).Int(0), 0);
}

// What a crash can leave: the sealed file in place with its row not yet
// committed, or the committed conversion with its plain bytes still kept.
TEST_F(Encryption, RecoveryFinishesConversionsACrashInterrupted) {
  auto uncommitted = MustPut("sealed, row not committed");
  auto committed = MustPut("sealed and committed");
  store_.SetEncryption(&Ring(), true);
  ASSERT_EQ(store_.EncryptExisting({}, 200).converted, 2);
  // The first one's row as it was before its commit, its plain bytes kept.
  ASSERT_TRUE(db_.pool->Exec("UPDATE blobs SET enc_version = 0, key_wrapped = NULL WHERE id = ?", uncommitted.blob.id));
  // RecoverConversions finds kept files by this prefix and takes the blob's id from the rest of
  // the name.
  WriteFile(volume_root_ / "tmp" / ("sealing-" + uncommitted.blob.id), "sealed, row not committed");
  WriteFile(volume_root_ / "tmp" / ("sealing-" + committed.blob.id), "sealed and committed");
  // The row says plain but the file is encrypted, so the blob cannot be read until recovery puts
  // the plain bytes back.
  ASSERT_TRUE(ReadBlob(uncommitted.blob.id).starts_with("error: "));

  // One counts as recovered. The other's row says encrypted, so its kept plain bytes are deleted
  // and its file is left alone.
  EXPECT_EQ(store_.RecoverConversions(), 1);
  EXPECT_TRUE(TempEntries().empty()) << "no plain copy stays behind";
  EXPECT_EQ(ReadBlob(uncommitted.blob.id), "sealed, row not committed");
  EXPECT_FALSE(EncryptedOnDisk(uncommitted));
  EXPECT_EQ(ReadBlob(committed.blob.id), "sealed and committed");
  EXPECT_TRUE(EncryptedOnDisk(committed));
  auto again = store_.EncryptExisting({}, 200);
  EXPECT_FALSE(again.error) << again.error->Message();
  // The restored blob is an ordinary plain one again and converts; the other is no longer
  // selected.
  EXPECT_EQ(again.converted, 1);
  EXPECT_EQ(ReadBlob(uncommitted.blob.id), "sealed, row not committed");
}

// The row's change fails at commit: the file stays plain and readable, and
// no encrypted copy whose key is lost is left behind.
TEST_F(Encryption, FailedConversionCommitKeepsThePlainBlob) {
  auto put = MustPut("must stay readable");
  ASSERT_TRUE(db_.pool->Exec("CREATE TABLE test_parent (id INTEGER PRIMARY KEY)"));
  // A deferred foreign key is checked at commit, not at the insert. The trigger's row 42 has no
  // parent, so the UPDATE itself succeeds and the failure comes after the file has been swapped,
  // which is the moment under test.
  ASSERT_TRUE(db_.pool->Exec(
      "CREATE TABLE test_child (parent INTEGER REFERENCES test_parent (id) DEFERRABLE INITIALLY DEFERRED)"));
  ASSERT_TRUE(db_.pool->Exec(
      "CREATE TRIGGER test_fail_commit AFTER UPDATE OF enc_version ON blobs BEGIN INSERT INTO test_child VALUES (42); END"));
  store_.SetEncryption(&Ring(), true);
  auto run = store_.EncryptExisting({}, 200);
  ASSERT_TRUE(run.error);
  EXPECT_NE(run.error->Message().find("FOREIGN KEY"), std::string::npos) << run.error->Message();
  EXPECT_EQ(run.converted, 0);
  // The kept plain file was renamed back over the encrypted one, which also empties the tmp
  // folder.
  EXPECT_FALSE(EncryptedOnDisk(put));
  EXPECT_FALSE(std::filesystem::exists(put.path.string() + ".enc"));
  EXPECT_EQ(BlobRow(put.blob.id).Int(0), 0);
  EXPECT_EQ(ReadBlob(put.blob.id), "must stay readable");
  EXPECT_TRUE(TempEntries().empty());
}

// Readers running through a conversion always get the plain content: never
// the encrypted bytes as if they were the content, nor a row and file that
// disagree.
TEST_F(Encryption, ReadersNeverSeeCiphertextDuringConversion) {
  std::vector<PutResult> puts;
  // 150 blobs stay below the limit of 200, so a single run converts them all while the reader goes
  // round.
  for (int i = 0; i < 150; ++i) puts.push_back(MustPut("blob number " + std::to_string(i)));
  store_.SetEncryption(&Ring(), true);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (int i = 0; i < 150 && !done.load(); ++i) {
        std::string got = ReadBlob(puts[i].blob.id);
        // Mismatches are counted in an atomic and judged after the join. An error text from
        // ReadBlob counts as wrong too, so a read that fails during the swap is caught.
        if (got != "blob number " + std::to_string(i)) wrong.fetch_add(1);
        reads.fetch_add(1);
      }
    }
  });
  auto run = store_.EncryptExisting({}, 200);
  done.store(true);
  reader.join();
  EXPECT_FALSE(run.error) << run.error->Message();
  EXPECT_EQ(run.converted, 150);
  // Without a single read the check for wrong content would pass while proving nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Encryption, StatsJson) {
  // Figures not set here default to 0 and are still written out.
  auto json = boost::json::value_from(EncryptionStats{.enabled = true, .encrypted = 2, .encrypted_bytes = 10});
  EXPECT_EQ(boost::json::serialize(json),
            R"({"enabled":true,"encrypted":2,"encrypted_bytes":10,"plain":0,"plain_bytes":0})");
}

}  // namespace
}  // namespace tallowmere::blobs
