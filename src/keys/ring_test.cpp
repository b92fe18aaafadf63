/*
 * Checks the key ring's MACs, sealed envelopes and signing keys. Values computed with openssl and
 * python pin the key derivation and the byte layout, so a change that still round-trips within
 * this code but no longer matches stored data fails. Other cases seal with the ring itself, then
 * damage the envelope, switch purpose or switch master key, and expect a particular error kind.
 * The RingTest cases each start from the same known master key, loaded from a key file in a
 * temporary directory of their own.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "ids/encoding.h"
#include "keys/keys.h"
#include "keys/test_fixture.h"
#include "testutil/testutil.h"

namespace tallowmere::keys {
namespace {

using testing::FromHex;
using testing::KnownRing;
using testutil::TempDir;

class RingTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Must stay declared after dir_: members are initialised in order, and KnownRing writes the
  // fixed key file into that directory before loading the ring from it.
  Ring ring_ = KnownRing(dir_);
};

TEST_F(RingTest, MacMatchesHkdfAndHmacComputedOutside) {
  EXPECT_EQ(ring_.MAC(kPurposeRecoveryCode, "abcd-efgh-2345").value(), testing::kKnownRecoveryCodeMac);
  // Empty data: printf '' | openssl mac -digest SHA256 -macopt hexkey:$K HMAC (K as in the fixture).
  EXPECT_EQ(ring_.MAC(kPurposeRecoveryCode, "").value(),
            "0d0b8c9e3ca2b5c1b16301d31ce97b540847e0cfed354b837111c27ef678bc05");
  // Empty purpose keys with info "tallowmere/keys/v1/mac/":
  //   K=$(openssl kdf ... -kdfopt info:tallowmere/keys/v1/mac/ HKDF); printf 'x' | openssl mac ... HMAC
  EXPECT_EQ(ring_.MAC("", "x").value(), "f0da8079d8d51303ecbf30f7e2ab94a7ccad49998aacec19879cf71e1995f6f5");
}

TEST_F(RingTest, DecryptOpensAnEnvelopeSealedOutside) {
  // python3 with the cryptography package:
  //   k = HKDF key of info "tallowmere/keys/v1/share-link-token" (openssl kdf, as in the fixture)
  //   b"\x01" + bytes(range(12)) + AESGCM(k).encrypt(bytes(range(12)), b"hello, ring", b"share-link-token")
  std::string envelope = FromHex("01000102030405060708090a0b1b9b109b5bdd2edc7142f161ecfea2616d597969c3ee21fb575ac4");
  // The 40 bytes are the version 01, the 12 nonce bytes 00 to 0b, 11 bytes of ciphertext and a
  // 16-byte tag. The purpose enters twice, in the key's info and as the associated data.
  Result<std::string> plain = ring_.Decrypt(kPurposeShareLinkToken, envelope);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, "hello, ring");
}

TEST_F(RingTest, SigningKeyIsTheDerivedSeedAndItsEd25519PublicKey) {
  // seed: openssl kdf ... -kdfopt info:tallowmere/keys/v1/sign/cloud-identity HKDF
  // public key: the seed as PKCS#8 (prefix 302e020100300506032b657004220420) through
  //   openssl pkey -inform DER -pubout -outform DER | tail -c 32
  Result<SigningKeyBytes> key = ring_.SigningKey(kPurposeServerIdentity);
  ASSERT_TRUE(key) << key.error().Message();
  // 64 bytes in all: the first row of hex is the 32-byte seed, the second the 32-byte public key.
  EXPECT_EQ(ids::HexLower(std::string_view(reinterpret_cast<const char*>(key->data()), key->size())),
            "e6601588575301be4e2cc05a51265b8ee98ba98a6398d1c00f546c0809eaa90f"
            "4ca744a7ae6ef74dd16d38bf15c7dd87bb011c6159e32d72afe6e4ad1666cfaf");
  // Nothing random enters the derivation, so asking again gives the same key.
  EXPECT_EQ(ring_.SigningKey(kPurposeServerIdentity).value(), *key);
  EXPECT_NE(ring_.SigningKey("another").value(), *key);
}

TEST_F(RingTest, EncryptSealsInTheVersionedEnvelopeAndDecryptOpensIt) {
  // Sizes at and past the short-string buffer, whose growth doubles.
  for (const std::string& plain : {std::string(), std::string("x"), std::string(15, 'a'), std::string(16, 'b'),
                                   std::string(31, 'c'), std::string(100000, '\xab')}) {
    Result<std::string> envelope = ring_.Encrypt(kPurposeMailPassword, plain);
    ASSERT_TRUE(envelope) << envelope.error().Message();
    // The overhead does not depend on the text; the fixed envelope above spends 29 bytes on it, 40
    // for 11 of text.
    EXPECT_EQ(envelope->size(), plain.size() + kEnvelopeOverhead);
    EXPECT_EQ((*envelope)[0], 1);
    Result<std::string> opened = ring_.Decrypt(kPurposeMailPassword, *envelope);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, plain);
  }
  // Equal texts must seal differently, because a nonce used twice with one AES-GCM key reveals how
  // the two texts relate.
  EXPECT_NE(ring_.Encrypt(kPurposeMailPassword, "same").value(), ring_.Encrypt(kPurposeMailPassword, "same").value());
}

TEST_F(RingTest, DecryptRefusesDamagedEnvelopesWithoutCrashing) {
  const std::string good = ring_.Encrypt(kPurposeBlobKey, "a content key of 32 bytes.......").value();
  // Works on a copy, so `good` stays intact for the other cases; flipping the lowest bit is sure
  // to change the byte.
  auto flipped = [&](size_t at) {
    std::string e = good;
    e[at] ^= 0x01;
    return e;
  };
  struct Case {
    const char* name;
    std::string envelope;
    const ErrorKind* kind;
  };
  // Length and version faults are told apart from the rest, which fail authentication. `good` has
  // 61 bytes: version at 0, nonce at 1 to 12, 32 of ciphertext from 13, then the tag. "only a tag"
  // joins 13 and 16 bytes into 29, one more than the refused 28, so it gets as far as the tag
  // check.
  const Case cases[] = {
      {"empty", "", &ErrMalformedCiphertext},
      {"28 bytes", good.substr(0, 28), &ErrMalformedCiphertext},
      {"version 0", std::string(1, '\0') + good.substr(1), &ErrMalformedCiphertext},
      {"version 2", std::string(1, '\2') + good.substr(1), &ErrMalformedCiphertext},
      {"nonce changed", flipped(5), &ErrDecryptionFailed},
      {"ciphertext changed", flipped(20), &ErrDecryptionFailed},
      {"tag changed", flipped(good.size() - 1), &ErrDecryptionFailed},
      {"cut by one byte", good.substr(0, good.size() - 1), &ErrDecryptionFailed},
      {"one byte added", good + "x", &ErrDecryptionFailed},
      {"only a tag", good.substr(0, 13) + good.substr(good.size() - 16), &ErrDecryptionFailed},
  };
  for (const Case& c : cases) {
    Result<std::string> opened = ring_.Decrypt(kPurposeBlobKey, c.envelope);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_TRUE(opened.error().Is(*c.kind)) << c.name << ": " << opened.error().Message();
    // The message is the kind's bare text, with no detail about what was wrong in the envelope.
    EXPECT_EQ(opened.error().Message(), c.kind->text) << c.name;
  }
}

TEST_F(RingTest, EnvelopeOpensOnlyUnderItsPurposeAndItsMasterKey) {
  const std::string envelope = ring_.Encrypt(kPurposeTotpSecret, "JBFHX9CSUMMI2IFV").value();
  // A wrong purpose looks the same as a damaged envelope.
  EXPECT_TRUE(ring_.Decrypt(kPurposeDeviceToken, envelope).error().Is(ErrDecryptionFailed));
  TempDir other_dir;
  Ring other = Generate(other_dir.path()).value();
  EXPECT_TRUE(other.Decrypt(kPurposeTotpSecret, envelope).error().Is(ErrDecryptionFailed));
  EXPECT_NE(other.MAC(kPurposeRecoveryCode, "abcd-efgh-2345").value(), testing::kKnownRecoveryCodeMac);
}

TEST_F(RingTest, EncryptAndDecryptNeedAPurpose) {
  // MAC takes an empty purpose, as the fixed value above shows; sealing and opening do not.
  EXPECT_TRUE(ring_.Encrypt("", "x").error().Is(ErrPurposeRequired));
  std::string envelope = ring_.Encrypt(kPurposeBlobKey, "x").value();
  EXPECT_TRUE(ring_.Decrypt("", envelope).error().Is(ErrPurposeRequired));
}

TEST(Purposes, EveryUseHasItsOwnLabel) {
  const std::set<std::string_view> labels(kPurposes.begin(), kPurposes.end());
  // The set drops duplicates, so equal sizes mean that no two purposes share a label, and so none
  // share a key.
  EXPECT_EQ(labels.size(), kPurposes.size());
  EXPECT_EQ(labels.size(), 10u);
  EXPECT_EQ(labels.count(""), 0u);
}

TEST_F(RingTest, OneRingServesManyThreadsAtOnce) {
  std::vector<std::jthread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string plain = "value " + std::to_string(t) + "/" + std::to_string(i);
        auto envelope = ring_.Encrypt(kPurposeShareLinkToken, plain);
        // A failed Encrypt becomes an empty envelope, which Decrypt refuses, so it is counted
        // below as a failure too.
        auto opened = ring_.Decrypt(kPurposeShareLinkToken, envelope.value_or(""));
        auto mac = ring_.MAC(kPurposeRecoveryCode, "abcd-efgh-2345");
        if (!opened || *opened != plain || mac.value_or("") != testing::kKnownRecoveryCodeMac) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so all 1,600 rounds are over before the count is read.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tallowmere::keys
