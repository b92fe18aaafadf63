/*
 * Checks how CA::LoadOrCreate makes, stores, reloads and refuses a local root certificate and its
 * sealed private key. The tests create a pair in a temporary folder, often alter the files, load
 * again, and compare fingerprints, file contents or error messages. Together they pin down three
 * outcomes: a good pair is loaded as it is, a complete but unusable pair is refused and left
 * untouched, and a half pair gives way to a new root. They also cover file modes, leftover part
 * files and a write that stops between the two files.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "kernel/text.h"
#include "tlsca/test_fixture.h"

namespace tallowmere::tlsca {
namespace {

using testing::CATest;
using testing::IsCritical;
using testing::kProduct;
using testing::NameEntries;
using testing::ParsePemChain;
using testing::Seconds;
namespace fs = std::filesystem;

TEST_F(CATest, FreshFolderGetsARootThatSignsServerCertificatesOnly) {
  const std::time_t before = std::time(nullptr);
  std::shared_ptr<CA> ca = MustLoad();
  ASSERT_TRUE(ca);
  const std::string file = Read(kCertFile);
  EXPECT_EQ(ca->CertPEM(), file);
  EXPECT_TRUE(file.starts_with("-----BEGIN CERTIFICATE-----\n")) << file;
  std::vector<CertPtr> certs = ParsePemChain(file);
  ASSERT_EQ(certs.size(), 1u);
  X509* root = certs[0].get();

  const std::vector<std::string> subject{"O=Fernholt", "CN=Fernholt local authority"};
  EXPECT_EQ(NameEntries(X509_get_subject_name(root)), subject);
  EXPECT_EQ(NameEntries(X509_get_issuer_name(root)), subject);
  // X509_check_issued compares names and extensions but not the signature, so the signature is
  // verified separately with the root's own key.
  EXPECT_EQ(X509_verify(root, X509_get0_pubkey(root)), 1);
  EXPECT_EQ(X509_check_issued(root, root), X509_V_OK);
  EXPECT_EQ(X509_get_signature_nid(root), NID_ecdsa_with_SHA256);
  EXPECT_EQ(testing::CurveName(X509_get0_pubkey(root)), "prime256v1");
  // A positive number of at most 127 bits fits 16 bytes with the top bit clear, so its DER form
  // needs no extra leading zero byte.
  EXPECT_LE(testing::SerialBits(root), 127);

  EXPECT_TRUE(X509_get_extension_flags(root) & EXFLAG_CA);
  EXPECT_TRUE(IsCritical(root, NID_basic_constraints));
  // Path length 0 lets the root sign end certificates but allows no intermediate authority beneath
  // it.
  EXPECT_EQ(X509_get_pathlen(root), 0);
  // Without the extension this call returns all bits set, so the exact comparison also proves that
  // key usage is present and grants nothing more.
  EXPECT_EQ(X509_get_key_usage(root), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_TRUE(IsCritical(root, NID_key_usage));
  EXPECT_NE(X509_get0_subject_key_id(root), nullptr);

  // From one hour before creation to the same moment ten calendar years on.
  const std::time_t created = Seconds(X509_get0_notBefore(root)) + 3600;
  // `before` was taken ahead of the load, so the creation time must lie between it and the
  // present, all in whole seconds.
  EXPECT_GE(created, before);
  EXPECT_LE(created, std::time(nullptr));
  std::tm start{}, end{};
  gmtime_r(&created, &start);
  const std::time_t not_after = Seconds(X509_get0_notAfter(root));
  gmtime_r(&not_after, &end);
  EXPECT_EQ(end.tm_year, start.tm_year + 10);
  // Ten years after a leap year is never a leap year: a root made on 29 February 2028 would end in
  // 2038, which lacks that day. Month and day are therefore compared on other dates only; tm_mon
  // counts from 0, so 1 is February.
  if (!(start.tm_mon == 1 && start.tm_mday == 29)) {
    EXPECT_EQ(end.tm_mon, start.tm_mon);
    EXPECT_EQ(end.tm_mday, start.tm_mday);
  }
  EXPECT_EQ(end.tm_hour * 3600 + end.tm_min * 60 + end.tm_sec, start.tm_hour * 3600 + start.tm_min * 60 + start.tm_sec);
  EXPECT_EQ(Seconds(ca->NotAfter()), not_after);

  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why OPENSSL_free releases
  // it below.
  int der_size = i2d_X509(root, &der);
  EXPECT_EQ(ca->CertDER(), std::string(reinterpret_cast<char*>(der), static_cast<size_t>(der_size)));
  OPENSSL_free(der);

  // A second authority with the same ring and product must still draw its own serial number.
  testutil::TempDir other_dir;
  Result<std::shared_ptr<CA>> other = CA::LoadOrCreate(other_dir.path(), &ring_, kProduct);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(root),
                             X509_get0_serialNumber(ParsePemChain((*other)->CertPEM()).at(0).get())),
            0);
}

TEST_F(CATest, RootKeyIsSealedInSec1FormUnderTheAuthorityPurpose) {
  std::shared_ptr<CA> ca = MustLoad();
  ASSERT_TRUE(ca);
  const std::string sealed = Read(kKeyFile);
  // The purpose is bound to the sealed text: the same ring must fail to open it under another
  // purpose, and succeed under the right one.
  EXPECT_FALSE(ring_.Decrypt(keys::kPurposeBlobKey, sealed));
  Result<std::string> der = ring_.Decrypt(keys::kPurposeLocalCaKey, sealed);
  ASSERT_TRUE(der) << der.error().Message();

  // ECPrivateKey: SEQUENCE { INTEGER 1, OCTET STRING (32), [0] prime256v1, [1] public key }.
  ASSERT_EQ(der->size(), 121u);
  // The parts add up to the 121 bytes: 2 for the outer header, whose length 0x77 says that 119
  // follow, 3 for the version, 2 + 32 for the private key, 12 for the curve and 70 for the public
  // key. That puts the curve at offset 7 + 32 = 39, the public key's header at 39 + 12 = 51 and
  // the point at 51 + 5 = 56.
  EXPECT_EQ(der->substr(0, 7), std::string("\x30\x77\x02\x01\x01\x04\x20", 7));
  EXPECT_EQ(der->substr(39, 12), std::string("\xa0\x0a\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 12));
  // The explicit length matters here: without it the string would end before the zero byte, which
  // is the count of unused bits in the BIT STRING.
  EXPECT_EQ(der->substr(51, 5), std::string("\xa1\x44\x03\x42\x00", 5));
  // An uncompressed P-256 point is one form byte and two 32-byte coordinates, 65 in all, which is
  // just what remains after offset 56.
  unsigned char point[65];
  size_t point_size = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(X509_get0_pubkey(ParsePemChain(ca->CertPEM()).at(0).get()),
                                            "encoded-pub-key", point, sizeof point, &point_size),
            1);
  EXPECT_EQ(der->substr(56), std::string(reinterpret_cast<char*>(point), point_size));
}

TEST_F(CATest, FilesGetExactModesWhateverTheUmask) {
  // The masks catch opposite mistakes. Under 0077 a file merely created with 0644 would end up as
  // 0600, and under 0000 a key file that relied on the mask for its privacy would stay open to
  // others.
  for (mode_t mask : {0000, 0022, 0077}) {
    testutil::TempDir dir;
    // The mask belongs to the whole process, so it is put back right after the load, before a
    // failed assertion can leave the test.
    mode_t old = ::umask(mask);
    Result<std::shared_ptr<CA>> ca = CA::LoadOrCreate(dir.path(), &ring_, kProduct);
    ::umask(old);
    ASSERT_TRUE(ca) << ca.error().Message();
    EXPECT_EQ(testutil::ModeOf(dir / std::string(kCertFile)), 0644u) << "umask " << mask;
    EXPECT_EQ(testutil::ModeOf(dir / std::string(kKeyFile)), 0600u) << "umask " << mask;
  }
}

TEST_F(CATest, LoadingAgainGivesTheSameAuthorityAndKeepsTheFiles) {
  std::shared_ptr<CA> first = MustLoad();
  ASSERT_TRUE(first);
  const std::string cert_file = Read(kCertFile), key_file = Read(kKeyFile);
  std::shared_ptr<CA> second = MustLoad();
  ASSERT_TRUE(second);
  // An equal fingerprint shows that the second load took the stored root instead of making a new
  // one; the file comparisons below show that it did not rewrite the pair either.
  EXPECT_EQ(second->Fingerprint(), first->Fingerprint());
  EXPECT_EQ(second->CertPEM(), first->CertPEM());
  EXPECT_EQ(second->NotAfter(), first->NotAfter());
  EXPECT_EQ(Read(kCertFile), cert_file);
  EXPECT_EQ(Read(kKeyFile), key_file);

  // The loaded key is the root's: what it signs verifies against the first root.
  const std::vector<std::string> names{"studio-box"};
  Result<std::shared_ptr<const http::Certificate>> leaf = second->Leaf(names, {});
  ASSERT_TRUE(leaf) << leaf.error().Message();
  std::vector<CertPtr> chain = ParsePemChain((*leaf)->chain_pem);
  EXPECT_TRUE(testing::VerifyServer(chain.at(0).get(), {}, ParsePemChain(first->CertPEM()).at(0).get(), "studio-box", "")
                  .ok);
}

TEST_F(CATest, CertificateFileIsReadFromItsFirstBlockOfAnyType) {
  std::shared_ptr<CA> ca = MustLoad();
  ASSERT_TRUE(ca);
  testutil::TempDir other_dir;
  const std::string other_pem = CA::LoadOrCreate(other_dir.path(), &ring_, kProduct).value()->CertPEM();
  std::string relabelled = ca->CertPEM();
  // Renames the label in both the BEGIN and the END line. CERTIFICATE is 11 characters long, and
  // the new label does not contain the searched text, so the loop ends.
  for (size_t at; (at = relabelled.find("CERTIFICATE-----")) != std::string::npos;) {
    relabelled.replace(at, 11, "ROOT OF TRUST");
  }
  // The first text has a stray line before the root and a second root after it, so the fingerprint
  // tells which block was taken. The other holds the right bytes under an unusual label.
  for (const std::string& text : {"Installed by hand\r\n" + ca->CertPEM() + other_pem, relabelled}) {
    Write(kCertFile, text);
    std::shared_ptr<CA> loaded = MustLoad();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Fingerprint(), ca->Fingerprint());
    // CertPEM returns the file's text as it stands, the stray line and the second block included,
    // not a fresh encoding of the root.
    EXPECT_EQ(loaded->CertPEM(), text);
  }
}

TEST_F(CATest, FingerprintIsTheSha256OfTheRootAsTheOpenSslToolPrintsIt) {
  SKIP_WITHOUT("openssl");
  std::shared_ptr<CA> ca = MustLoad();
  ASSERT_TRUE(ca);
  const std::string command = "openssl x509 -noout -fingerprint -sha256 -in " + (dir_ / std::string(kCertFile)).string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = "";
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  // pclose gives the exit status of the command, so a tool that printed a line but failed does not
  // pass.
  ASSERT_EQ(::pclose(pipe), 0);
  std::string expected(line);
  // The tool prints a label, an equals sign and upper-case hex pairs with colons between them.
  // Only the part after the sign is kept, without its line end and in lower case.
  expected = expected.substr(expected.find('=') + 1);
  expected.erase(expected.find_last_not_of("\r\n") + 1);
  expected = AsciiLower(expected);

  const std::string fingerprint = ca->Fingerprint();
  EXPECT_EQ(fingerprint, expected);
  // 32 bytes make 64 hex digits, with 31 colons between the pairs: 95 characters.
  EXPECT_EQ(fingerprint.size(), 95u);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef:"), std::string::npos) << fingerprint;
}

TEST_F(CATest, MissingRingIsRefusedBeforeTheFolderIsTouched) {
  testutil::TempDir dir;
  Result<std::shared_ptr<CA>> ca = CA::LoadOrCreate(dir.path(), nullptr, kProduct);
  ASSERT_FALSE(ca);
  EXPECT_TRUE(ca.error().Is(ErrRingRequired));
  EXPECT_EQ(ca.error().Message(), "tlsca: key ring required");
  // An empty folder proves that the ring is checked before anything is written, part files
  // included.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(CATest, AnUnusablePairIsRefusedAndLeftAsItIs) {
  // This pair is valid under the same ring. Swapping one of its files into another folder
  // therefore gives two halves that can each be read, and only the comparison of key and
  // certificate can refuse them.
  testutil::TempDir other_dir;
  ASSERT_TRUE(CA::LoadOrCreate(other_dir.path(), &ring_, kProduct));
  testutil::TempDir foreign_dir;
  // A ring with another master key, for a sealed text that is well formed but cannot be opened
  // with `ring_`.
  keys::Ring foreign_ring = keys::Generate(foreign_dir.path()).value();

  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> damage;
    std::string message;  // the whole message, or its beginning when `prefix`
    bool prefix = false;
  };
  auto write = [](const fs::path& path, const std::string& data) { testutil::WriteFile(path, data); };
  auto sealed_key = [&](const fs::path& dir) { return testutil::ReadFile(dir / std::string(kKeyFile)); };
  const std::vector<Case> cases = {
      {"certificate without a PEM block",
       [&](const fs::path& dir) { write(dir / std::string(kCertFile), "MIIB this is no PEM\n"); },
       "tlsca: local-ca.crt is not PEM"},
      {"PEM block that is no certificate",
       [&](const fs::path& dir) {
         // The block has proper PEM lines and valid base64, so the PEM step passes and the failure
         // has to come from parsing the certificate.
         write(dir / std::string(kCertFile), "-----BEGIN CERTIFICATE-----\nAAECAw==\n-----END CERTIFICATE-----\n");
       },
       "tlsca: parse root: ", true},
      {"key sealed under another master key",
       [&](const fs::path& dir) {
         // The root key itself stays the right one and only its sealing changes, so the error
         // cannot stem from a mismatched pair.
         std::string der = ring_.Decrypt(keys::kPurposeLocalCaKey, sealed_key(dir)).value();
         write(dir / std::string(kKeyFile), foreign_ring.Encrypt(keys::kPurposeLocalCaKey, der).value());
       },
       "tlsca: unseal root key: keys: decryption failed"},
      {"tampered sealed key",
       [&](const fs::path& dir) {
         std::string sealed = sealed_key(dir);
         // Flipping one bit keeps the length, so decryption is expected to fail; the text cut to
         // 20 bytes in the next case is reported as malformed instead.
         sealed[40] ^= 0x01;
         write(dir / std::string(kKeyFile), sealed);
       },
       "tlsca: unseal root key: keys: decryption failed"},
      {"truncated sealed key",
       [&](const fs::path& dir) { write(dir / std::string(kKeyFile), sealed_key(dir).substr(0, 20)); },
       "tlsca: unseal root key: keys: malformed ciphertext"},
      {"sealed text that is no key",
       [&](const fs::path& dir) {
         // Sealed with the right ring and purpose, so unsealing succeeds and the error must come
         // from parsing the key.
         write(dir / std::string(kKeyFile), ring_.Encrypt(keys::kPurposeLocalCaKey, "not a key").value());
       },
       "tlsca: parse root key: ", true},
      {"key of another root",
       [&](const fs::path& dir) { write(dir / std::string(kKeyFile), sealed_key(other_dir.path())); },
       ErrKeyMismatch.text},
      {"certificate of another root",
       [&](const fs::path& dir) {
         write(dir / std::string(kCertFile), testutil::ReadFile(other_dir / std::string(kCertFile)));
       },
       ErrKeyMismatch.text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    // Each case damages a fresh, valid pair, so the one change made is the only reason for the
    // refusal.
    ASSERT_TRUE(CA::LoadOrCreate(dir.path(), &ring_, kProduct));
    c.damage(dir.path());
    // Read after the damage and compared after the load, which shows that a refused load neither
    // repairs nor replaces the files.
    const std::string cert_file = testutil::ReadFile(dir / std::string(kCertFile));
    const std::string key_file = testutil::ReadFile(dir / std::string(kKeyFile));

    Result<std::shared_ptr<CA>> ca = CA::LoadOrCreate(dir.path(), &ring_, kProduct);
    ASSERT_FALSE(ca);
    if (c.prefix) {
      EXPECT_TRUE(ca.error().Message().starts_with(c.message)) << ca.error().Message();
      // The text after the prefix is the cause, which the table does not fix; it only has to be
      // there.
      EXPECT_GT(ca.error().Message().size(), c.message.size()) << "the cause is missing";
    } else {
      EXPECT_EQ(ca.error().Message(), c.message);
    }
    EXPECT_EQ(testutil::ReadFile(dir / std::string(kCertFile)), cert_file);
    EXPECT_EQ(testutil::ReadFile(dir / std::string(kKeyFile)), key_file);
  }
}

TEST_F(CATest, ErrorKindsSurviveTheirContext) {
  ASSERT_TRUE(MustLoad());
  Write(kCertFile, "nothing\n");
  // `Is` compares the kind of an error and not its text, so callers can tell the cases apart even
  // when the message has gained context such as "tlsca: unseal root key".
  EXPECT_TRUE(CA::LoadOrCreate(dir_.path(), &ring_, kProduct).error().Is(ErrNotPEM));

  testutil::TempDir dir;
  ASSERT_TRUE(CA::LoadOrCreate(dir.path(), &ring_, kProduct));
  std::string sealed = testutil::ReadFile(dir / std::string(kKeyFile));
  sealed.back() ^= 0x01;
  testutil::WriteFile(dir / std::string(kKeyFile), sealed);
  EXPECT_TRUE(CA::LoadOrCreate(dir.path(), &ring_, kProduct).error().Is(keys::ErrDecryptionFailed));
}

TEST_F(CATest, AHalfPairIsReplacedByANewRoot) {
  // Either half may be the lost one: a certificate without its key and a key without its
  // certificate are treated alike.
  for (std::string_view lost : {kKeyFile, kCertFile}) {
    SCOPED_TRACE(lost);
    testutil::TempDir dir;
    std::shared_ptr<CA> old = CA::LoadOrCreate(dir.path(), &ring_, kProduct).value();
    fs::remove(dir / std::string(lost));

    Result<std::shared_ptr<CA>> fresh = CA::LoadOrCreate(dir.path(), &ring_, kProduct);
    ASSERT_TRUE(fresh) << fresh.error().Message();
    // A different fingerprint shows that the surviving half was not reused for the new root.
    EXPECT_NE((*fresh)->Fingerprint(), old->Fingerprint());
    EXPECT_EQ(testutil::ReadFile(dir / std::string(kCertFile)), (*fresh)->CertPEM());
    // Loading once more proves that both new files reached the disk and belong together; a
    // leftover old half would give a mismatch or yet another root.
    Result<std::shared_ptr<CA>> again = CA::LoadOrCreate(dir.path(), &ring_, kProduct);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ((*again)->Fingerprint(), (*fresh)->Fingerprint());
  }
}

TEST_F(CATest, LeftoverPartFilesNeverReachTheLiveFiles) {
  const std::string cert_part = std::string(kCertFile) + ".part", key_part = std::string(kKeyFile) + ".part";

  // Beside a good pair they are not read.
  std::shared_ptr<CA> ca = MustLoad();
  ASSERT_TRUE(ca);
  // Neither part file holds usable contents, so a load that read them in place of the live files
  // would fail or give another root.
  Write(cert_part, "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n");
  Write(key_part, "half a key");
  std::shared_ptr<CA> loaded = MustLoad();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Fingerprint(), ca->Fingerprint());

  // A new pair replaces them, and writes through no link they may be.
  testutil::TempDir dir;
  testutil::WriteFile(dir / "victim", "keep me");
  // Both part names lead to the same victim file, one by a symbolic and one by a hard link.
  // Opening either for writing would overwrite the victim, so its unchanged text shows that the
  // names were removed and created anew.
  fs::create_symlink(dir / "victim", dir / cert_part);
  fs::create_hard_link(dir / "victim", dir / key_part);
  Result<std::shared_ptr<CA>> created = CA::LoadOrCreate(dir.path(), &ring_, kProduct);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(testutil::ReadFile(dir / "victim"), "keep me");
  // symlink_status asks about the link itself, where a plain exists would follow it to its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / cert_part)));
  EXPECT_FALSE(fs::exists(dir / key_part));
  EXPECT_EQ(CA::LoadOrCreate(dir.path(), &ring_, kProduct).value()->Fingerprint(), (*created)->Fingerprint());
}

TEST_F(CATest, AWriteCutShortBetweenTheTwoFilesLeavesNoMismatchedPair) {
  std::shared_ptr<CA> old = MustLoad();
  ASSERT_TRUE(old);
  // With the key gone the next load has to make a new pair, while the old certificate still lies
  // in the folder.
  fs::remove(dir_ / std::string(kKeyFile));
  // Stands in for a crash: the key is written, the certificate cannot be.
  const fs::path obstacle = dir_ / (std::string(kCertFile) + ".part");
  // A folder under the part file's name cannot be removed the way a file is, so the load stops at
  // the certificate, after the new key is in place.
  fs::create_directory(obstacle);
  Result<std::shared_ptr<CA>> failed = CA::LoadOrCreate(dir_.path(), &ring_, testing::kProduct);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "tlsca: remove " + obstacle.string() + ": Is a directory");
  // The state left behind must be a half pair. Were the old certificate still beside the new key,
  // the next load would find a complete but mismatched pair and refuse it every time; a lone key
  // is simply replaced.
  EXPECT_TRUE(fs::exists(dir_ / std::string(kKeyFile)));
  EXPECT_FALSE(fs::exists(dir_ / std::string(kCertFile))) << "the old certificate does not belong to the new key";

  fs::remove(obstacle);
  // With the obstacle gone the load recovers without help and makes a new root.
  std::shared_ptr<CA> fresh = MustLoad();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->Fingerprint(), old->Fingerprint());
}

TEST_F(CATest, FilesThatCannotBeReadOrWrittenFailTheLoad) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> setup;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"certificate is a folder",
       [](const fs::path& dir) {
         // A folder under the file's name exists but cannot be read as a file. Unlike missing
         // permissions this also fails for root, and it must not pass for an absent file, which
         // would lead to a new pair.
         fs::create_directory(dir / std::string(kCertFile));
         testutil::WriteFile(dir / std::string(kKeyFile), "sealed");
       },
       "tlsca: read {dir}/local-ca.crt: "},
      {"both are folders, the certificate is named",
       [](const fs::path& dir) {
         // With both unreadable the error names the certificate, which fixes which of the two is
         // reported first.
         fs::create_directory(dir / std::string(kCertFile));
         fs::create_directory(dir / std::string(kKeyFile));
       },
       "tlsca: read {dir}/local-ca.crt: "},
      {"key is a folder, certificate missing",
       [](const fs::path& dir) { fs::create_directory(dir / std::string(kKeyFile)); },
       "tlsca: read {dir}/local-ca.key.sealed: "},
      {"data folder missing", [](const fs::path& dir) { fs::remove(dir); },
       "tlsca: create {dir}/local-ca.key.sealed.part: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    c.setup(dir.path());
    Result<std::shared_ptr<CA>> ca = CA::LoadOrCreate(dir.path(), &ring_, kProduct);
    ASSERT_FALSE(ca);
    std::string expected = c.message_start;
    // The temporary folder's name is known only once the case runs, so the 5 characters of the
    // placeholder are replaced here.
    expected.replace(expected.find("{dir}"), 5, dir.path().string());
    EXPECT_TRUE(ca.error().Message().starts_with(expected)) << ca.error().Message();
  }
}

}  // namespace
}  // namespace tallowmere::tlsca
