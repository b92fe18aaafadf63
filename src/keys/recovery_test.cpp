/*
 * Checks the text form of recovery keys and the wrapping of the master key under them. A copy
 * computed with outside tools pins the stored format, while round trips through Wrap and Unwrap
 * cover fresh salts and both costs. Rings are compared by a known MAC as well as by ID, because
 * Unwrap takes the ID from the wrapper and only the MAC depends on the master key. The refusal
 * tests start from the same known values and spoil one thing at a time.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "keys/crypto.h"
#include "keys/keys.h"
#include "keys/test_fixture.h"
#include "testutil/testutil.h"

namespace tallowmere::keys {
namespace {

using testing::FromHex;
using testing::kCheap;
using testing::KnownRing;
using testutil::TempDir;

// `s` must hold at least 20 bytes, as the copy reads that many without checking.
RecoveryKeyBytes BytesOf(std::string_view s) {
  RecoveryKeyBytes out;
  std::memcpy(out.data(), s.data(), out.size());
  return out;
}

// The Recovery Kit key "ABCDEFGHIJKLMNOPQRST" as text:
//   python3 base64.b32encode(b"ABCDEFGHIJKLMNOPQRST") grouped by four.
const RecoveryKeyBytes kKitBytes = BytesOf("ABCDEFGHIJKLMNOPQRST");
constexpr const char* kKitText = "IFBE-GRCF-IZDU-QSKK-JNGE-2TSP-KBIV-EU2U";

// The known master key wrapped under kKitBytes at 64 KiB, 1 pass, 1 lane:
//   kek: printf 'ABCDEFGHIJKLMNOPQRST' | argon2 saltsaltsaltsalt -id -t 1 -k 64 -p 1 -l 32 -r
//        = aece11aba9c834a49ce421f4d2ac8db7f6ba4786e0f36579b1ed1eb9f98eb18a
//   python3: n = bytes(range(16, 28)); n + AESGCM(kek).encrypt(n, bytes(range(32)), b"0123456789abcdef")
constexpr const char* kKnownKek = "aece11aba9c834a49ce421f4d2ac8db7f6ba4786e0f36579b1ed1eb9f98eb18a";
// The cost stands only in param_json and params stays zero, so tests can move it from one to the
// other.
Wrapper KnownWrapper() {
  return Wrapper{
      .key_id = testing::kKnownId,
      .salt = "saltsaltsaltsalt",
      .params = {},
      .wrapped = FromHex("101112131415161718191a1b6abee6603377febdca30443a17edd789a0052f91"
                         "bca83350b5f39d6fb0bb77b1a8cce6fbb5cdbf222ac84d35c8cec031"),
      .param_json = R"({"memory_kib":64,"time":1,"threads":1})",
  };
}

TEST(RecoveryKey, TextIsGroupedBase32) {
  EXPECT_EQ(FormatRecoveryKey(kKitBytes), kKitText);
  Result<RecoveryKey> fresh = NewRecoveryKey();
  ASSERT_TRUE(fresh);
  // Seven groups with a dash and one without, using just the Base32 alphabet of A to Z and 2 to 7.
  EXPECT_TRUE(std::regex_match(fresh->text, std::regex("^([A-Z2-7]{4}-){7}[A-Z2-7]{4}$"))) << fresh->text;
  EXPECT_EQ(ParseRecoveryKey(fresh->text).value(), fresh->bytes);
  EXPECT_NE(NewRecoveryKey()->bytes, fresh->bytes);
}

// In the last spelling 1F8E reads as IFBE and K81V as KBIV. The kit key has no letter O, so the 0
// is checked on its own after the loop.
TEST(RecoveryKey, ParseForgivesCaseSeparatorsAndLookAlikeDigits) {
  for (std::string_view typed :
       {"IFBE-GRCF-IZDU-QSKK-JNGE-2TSP-KBIV-EU2U", "ifbe-grcf-izdu-qskk-jnge-2tsp-kbiv-eu2u",
        "IFBE GRCF IZDU QSKK JNGE 2TSP KBIV EU2U", "IFBEGRCFIZDUQSKKJNGE2TSPKBIVEU2U",
        "\tIFBE-GRCF\tIZDU-QSKK JNGE-2TSP-KBIV-EU2U ", "1F8E-GRCF-1ZDU-QSKK-JNGE-2TSP-K81V-EU2U"}) {
    Result<RecoveryKeyBytes> bytes = ParseRecoveryKey(typed);
    ASSERT_TRUE(bytes) << typed;
    EXPECT_EQ(*bytes, kKitBytes) << typed;
  }
  EXPECT_EQ(ParseRecoveryKey("0000-0000-0000-0000-0000-0000-0000-0000").value(),
            ParseRecoveryKey("OOOO-OOOO-OOOO-OOOO-OOOO-OOOO-OOOO-OOOO").value());
}

TEST(RecoveryKey, ParseRefusesWhatIsNotTwentyBytesOfBase32) {
  // In order: nothing, 31 symbols, 33 symbols, a 9 that stands for no letter, "=" padding, "_" as
  // separator, and a letter outside ASCII. 31 symbols carry 155 bits, one byte short of a key.
  for (std::string_view bad : {"", "IFBE-GRCF-IZDU-QSKK-JNGE-2TSP-KBIV-EU2", "IFBE-GRCF-IZDU-QSKK-JNGE-2TSP-KBIV-EU2UA",
                               "IFBE-GRCF-IZDU-QSKK-JNGE-2TSP-KBIV-EU29",
                               "IFBE-GRCF-IZDU-QSKK-JNGE-2TSP-KBIV-EU==", "IFBE_GRCF_IZDU_QSKK_JNGE_2TSP_KBIV_EU2U",
                               "IFBE-GRCF-IZDU-QSKK-JNGE-2TSP-KBIV-EU\xc3\x9c"}) {
    Result<RecoveryKeyBytes> bytes = ParseRecoveryKey(bad);
    ASSERT_FALSE(bytes) << bad;
    EXPECT_TRUE(bytes.error().Is(ErrBadRecoveryKey));
    EXPECT_EQ(bytes.error().Message(), "recovery key is not in the expected format");
  }
}

// A round trip alone would still pass if Wrap and Unwrap changed in the same way; this fixed copy
// would then stop opening.
TEST(Unwrap, OpensACopyWrappedOutside) {
  Result<Ring> ring = Unwrap(KnownWrapper(), kKitBytes);
  ASSERT_TRUE(ring) << ring.error().Message();
  EXPECT_EQ(ring->ID(), testing::kKnownId);
  EXPECT_EQ(ring->MAC(kPurposeRecoveryCode, "abcd-efgh-2345").value(), testing::kKnownRecoveryCodeMac);
}

TEST(Unwrap, CostJsonIsDecodedOverTheStoredParams) {
  // With no JSON the cost must come from params, which here hold the values the copy was made
  // with.
  Wrapper without_json = KnownWrapper();
  without_json.param_json.clear();
  without_json.params = kCheap;
  EXPECT_TRUE(Unwrap(without_json, kKitBytes)) << "params alone";

  Wrapper partial = KnownWrapper();
  // Nine passes would derive another key and fail. The copy opens only if time becomes 1 while
  // memory 64 and one thread are kept.
  partial.params = {64, 9, 1};
  partial.param_json = R"({"time":1})";
  EXPECT_TRUE(Unwrap(partial, kKitBytes)) << "time from the JSON, the rest from params";
}

TEST(Wrap, RoundTripsTheMasterKeyUnderTheRecoveryKey) {
  TempDir dir;
  Ring ring = KnownRing(dir);
  Result<Wrapper> wrapper = ring.Wrap(kKitBytes, kCheap);
  ASSERT_TRUE(wrapper) << wrapper.error().Message();
  EXPECT_EQ(wrapper->key_id, testing::kKnownId);
  EXPECT_EQ(wrapper->salt.size(), 16u);
  // 12-byte nonce, 32-byte master key and 16-byte tag.
  EXPECT_EQ(wrapper->wrapped.size(), 60u);
  EXPECT_EQ(wrapper->param_json, R"({"memory_kib":64,"time":1,"threads":1})");

  Result<Ring> back = Unwrap(*wrapper, kKitBytes);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->ID(), ring.ID());
  EXPECT_EQ(back->MAC(kPurposeRecoveryCode, "abcd-efgh-2345").value(), testing::kKnownRecoveryCodeMac);
  // The same key and cost again, yet with another salt.
  EXPECT_NE(ring.Wrap(kKitBytes, kCheap)->salt, wrapper->salt);

  TempDir restored;
  ASSERT_TRUE(back->WriteFile(restored.path()));
  // The recovered ring writes the same key file as the known one, so a kit can restore a lost file
  // exactly.
  EXPECT_EQ(testutil::ReadFile(Path(restored.path())), testing::kKnownKeyFile);
}

TEST(Wrap, DefaultCostRoundTrips) {
  TempDir dir;
  Ring ring = KnownRing(dir);
  // The only test at the full cost, 64 MiB and three passes; the others use a cheap one to stay
  // quick.
  Wrapper wrapper = ring.Wrap(kKitBytes, kDefaultKDFParams).value();
  EXPECT_EQ(wrapper.param_json, R"({"memory_kib":65536,"time":3,"threads":2})");
  EXPECT_EQ(Unwrap(wrapper, kKitBytes).value().ID(), ring.ID());
}

TEST(Unwrap, RefusesWrongKeysAndDamagedCopiesWithTheirKind) {
  // Sealed under the known key-encryption key, but not a 32-byte master key.
  auto sealed_short = [] {
    Key kek;
    std::memcpy(kek.data(), FromHex(kKnownKek).data(), kek.size());
    std::string nonce(12, '\7');
    Wrapper w = KnownWrapper();
    // The seal itself is valid, so Open succeeds and the refusal can only come from the size check
    // on the 31 bytes.
    w.wrapped = nonce + Seal(kek, nonce, std::string(31, 'm'), w.key_id).value();
    return w;
  };
  // Each call edits its own new copy, so no case sees another's change.
  auto changed = [](auto edit) {
    Wrapper w = KnownWrapper();
    edit(w);
    return w;
  };
  struct Case {
    const char* name;
    Wrapper wrapper;
    RecoveryKeyBytes key;
    const ErrorKind* kind;
  };
  // The limits are hit by one: 27 bytes against a minimum of 28, 256 threads in a uint8_t, 2^32 in
  // a uint32_t, and a recovery key differing in its last byte. Byte 30 lies past the nonce, inside
  // the sealed master key. Zero passes decode as valid JSON and are refused at the key derivation,
  // with the same kind as a decoding error.
  const Case cases[] = {
      {"wrong recovery key", KnownWrapper(), BytesOf("ABCDEFGHIJKLMNOPQRSU"), &ErrRecoveryMismatch},
      {"wrapped byte changed", changed([](Wrapper& w) { w.wrapped[30] ^= 1; }), kKitBytes, &ErrRecoveryMismatch},
      {"other key id", changed([](Wrapper& w) { w.key_id = "fedcba9876543210"; }), kKitBytes, &ErrRecoveryMismatch},
      {"other salt", changed([](Wrapper& w) { w.salt = "pepperpepperpepp"; }), kKitBytes, &ErrRecoveryMismatch},
      {"27 bytes", changed([](Wrapper& w) { w.wrapped.resize(27); }), kKitBytes, &ErrMalformedWrapper},
      {"not json", changed([](Wrapper& w) { w.param_json = "memory=64"; }), kKitBytes, &ErrKdfParams},
      {"json array", changed([](Wrapper& w) { w.param_json = "[64,1,1]"; }), kKitBytes, &ErrKdfParams},
      {"negative", changed([](Wrapper& w) { w.param_json = R"({"time":-1})"; }), kKitBytes, &ErrKdfParams},
      {"fraction", changed([](Wrapper& w) { w.param_json = R"({"time":1.5})"; }), kKitBytes, &ErrKdfParams},
      {"threads 256", changed([](Wrapper& w) { w.param_json = R"({"threads":256})"; }), kKitBytes, &ErrKdfParams},
      {"memory 2^32", changed([](Wrapper& w) { w.param_json = R"({"memory_kib":4294967296})"; }), kKitBytes,
       &ErrKdfParams},
      {"zero passes", changed([](Wrapper& w) { w.param_json = R"({"memory_kib":64,"time":0,"threads":1})"; }),
       kKitBytes, &ErrKdfParams},
      {"short master", sealed_short(), kKitBytes, &ErrInvalidMasterMaterial},
  };
  for (const Case& c : cases) {
    Result<Ring> ring = Unwrap(c.wrapper, c.key);
    ASSERT_FALSE(ring) << c.name;
    EXPECT_TRUE(ring.error().Is(*c.kind)) << c.name << ": " << ring.error().Message();
    // Only the start is compared, since a detail may follow the kind's text.
    EXPECT_TRUE(ring.error().Message().starts_with(c.kind->text)) << c.name << ": " << ring.error().Message();
  }
}

}  // namespace
}  // namespace tallowmere::keys
