/*
 * Exercises the three parsing layers from the bottom up: CBOR items, authenticator data and COSE
 * keys. Most inputs are byte strings written out by hand, and the refusal tests loop over lists of
 * bad inputs and check the kind of error. RSA keys are generated by OpenSSL during the test and
 * encoded as COSE here, so that real signatures can be verified.
 */
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <string>

#include "webauthn/authdata.h"
#include "webauthn/cbor.h"
#include "webauthn/cose.h"

namespace tallowmere::webauthn {
namespace {

using namespace std::string_literals;

TEST(Cbor, DecodesWellFormedItems) {
  // {1: 2, 3: -7, "k": h'0102'}
  auto item = cbor::Decode("\xa3\x01\x02\x03\x26\x61k\x42\x01\x02"s).value();
  EXPECT_EQ(cbor::Int(cbor::Find(item.get(), 1)), 2);
  EXPECT_EQ(cbor::Int(cbor::Find(item.get(), 3)), -7);
  EXPECT_EQ(cbor::Bytes(cbor::Find(item.get(), "k")), "\x01\x02"s);
  EXPECT_EQ(cbor::Find(item.get(), "missing"), nullptr);
  // An item of another type reads as nothing; it is not converted.
  EXPECT_EQ(cbor::Text(cbor::Find(item.get(), 1)), std::nullopt);
  // DecodeFirst stops after the first byte and reports it. Decode refuses the same two bytes in
  // the next test.
  auto first = cbor::DecodeFirst("\x01\x02"s).value();
  EXPECT_EQ(first.length, 1u);
}

TEST(Cbor, RefusesMalformedInput) {
  // Each 0x81 is an array of one element, so every length is true and only the limit of kMaxDepth,
  // 16, can refuse the 40 levels.
  std::string deep(40, '\x81');  // arrays of arrays
  deep += '\x01';
  // The s suffix keeps the zero bytes inside these inputs; a plain literal turned into a string
  // would end at the first one. The cases with huge counts must be refused from the head alone,
  // before anything is allocated for them.
  const std::string cases[] = {
      ""s,
      "\xa1\x01"s,                          // map cut short
      "\x42\x01"s,                          // byte string cut short
      "\x5b\xff\xff\xff\xff\xff\xff\xff\xff"s,  // 2^64-1 bytes announced
      "\x9b\x00\x00\x00\x01\x00\x00\x00\x00\x01"s,  // 2^32 elements announced
      "\xbb\x00\x00\x00\x00\x80\x00\x00\x00"s,      // 2^31 pairs announced
      "\x9f\x01\xff"s,                       // indefinite array
      "\x5f\x41\x01\xff"s,                   // indefinite byte string
      "\x1c"s,                               // reserved length
      deep,
      "\x01\x02"s,                           // bytes after the item
  };
  for (const std::string& bad : cases) {
    auto item = cbor::Decode(bad);
    EXPECT_TRUE(!item && item.error().Is(cbor::ErrMalformed)) << ::testing::PrintToString(bad);
  }
}

// Builds the 37 fixed bytes: 32 for the hash, one for the flags and four for the counter, highest
// byte first.
std::string Fixed(uint8_t flags, uint32_t count) {
  std::string data(32, 'h');
  data += static_cast<char>(flags);
  data += {static_cast<char>(count >> 24), static_cast<char>(count >> 16), static_cast<char>(count >> 8),
           static_cast<char>(count)};
  return data;
}

TEST(AuthenticatorData, ReadsFlagsCounterAndCredential) {
  // The map {1: 2} is no usable key, but it is enough here: ParseAuthenticatorData checks only
  // that the key is a well-formed map.
  const std::string cose = "\xa1\x01\x02"s;
  // 0x5d is 0x40 + 0x10 + 0x08 + 0x04 + 0x01, which sets each flag except extensions. The counter
  // has four different bytes, so a wrong byte order would show.
  std::string data = Fixed(0x5d, 0x01020304) + std::string(16, 'g') + "\x00\x02"s + "id" + cose;
  AuthenticatorData parsed = ParseAuthenticatorData(data).value();
  EXPECT_EQ(parsed.rp_id_hash, std::string(32, 'h'));
  EXPECT_TRUE(parsed.flags.user_present);
  EXPECT_TRUE(parsed.flags.user_verified);
  EXPECT_TRUE(parsed.flags.backup_eligible);
  EXPECT_TRUE(parsed.flags.backup_state);
  EXPECT_TRUE(parsed.attested);
  EXPECT_EQ(parsed.sign_count, 0x01020304u);
  EXPECT_EQ(parsed.aaguid, std::string(16, 'g'));
  EXPECT_EQ(parsed.credential_id, "id");
  EXPECT_EQ(parsed.public_key, cose);

  AuthenticatorData plain = ParseAuthenticatorData(Fixed(0x01, 9)).value();
  EXPECT_FALSE(plain.attested);
  EXPECT_FALSE(plain.flags.user_verified);
  // 0x81 sets user presence and extensions without a credential, so the map starts right after the
  // fixed part. 0xa0 is an empty map of one byte.
  EXPECT_EQ(ParseAuthenticatorData(Fixed(0x81, 9) + "\xa0"s).value().extensions, "\xa0"s);
}

TEST(AuthenticatorData, RefusesWhatDoesNotAddUp) {
  // 0x45 announces a credential, and the AAGUID is complete, so the cases that add to this head
  // reach the checks on the id and the key.
  const std::string head = Fixed(0x45, 0) + std::string(16, 'g');
  // The id of 2,000 bytes (0x07d0) is there in full and followed by a valid map, so only the cap
  // on the length can refuse it. The case therefore needs kMaxCredentialIdBytes to stay below
  // 2,000.
  const std::string cases[] = {
      std::string(36, 'h'),                        // shorter than the fixed part
      Fixed(0x01, 0) + "x",                        // bytes left over
      Fixed(0x45, 0) + std::string(10, 'g'),       // AAGUID cut short
      head + "\x00\x00"s + "\xa0"s,                // credential id of zero bytes
      head + "\x07\xd0"s + std::string(2000, 'i') + "\xa0"s,  // of 2,000 bytes
      head + "\x00\x05"s + "abc",                  // id cut short
      head + "\x00\x02"s + "id" + "\x01"s,         // key not a map
      head + "\x00\x02"s + "id" + "\xa1\x01"s,     // key cut short
      Fixed(0x81, 0) + "\x01"s,                    // extensions not a map
  };
  for (const std::string& bad : cases) {
    auto parsed = ParseAuthenticatorData(bad);
    // The kind matters: failures from the CBOR layer have to arrive as ErrRefused and not as
    // ErrMalformed.
    EXPECT_TRUE(!parsed && parsed.error().Is(ErrRefused)) << ::testing::PrintToString(bad);
  }
}

// An RSA key as a COSE_Key, signed with by OpenSSL.
struct RSAFixture {
  // The bit count is passed through a variadic call that reads a size_t, so an argument of plain
  // unsigned type would not do.
  explicit RSAFixture(unsigned bits) : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{bits})) {}
  ~RSAFixture() { EVP_PKEY_free(key); }

  std::string Cose() const {
    // Both pointers start as null so that OpenSSL allocates the numbers, which are then freed
    // below.
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    // The sizes are exact, without leading zeros. The modulus gets a two-byte length, 01 00 for
    // 2048 bits and 00 80 for 1024. The exponent's length goes into its head byte, which works
    // below 24 bytes: 65537 takes three and gives 0x43.
    std::string nb(BN_num_bytes(n), '\0'), eb(BN_num_bytes(e), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(nb.data()));
    BN_bn2bin(e, reinterpret_cast<unsigned char*>(eb.data()));
    BN_free(n);
    BN_free(e);
    // {1: 3, 3: -257, -1: n, -2: e}
    return "\xa4\x01\x03\x03\x39\x01\x00\x20\x59"s + static_cast<char>(nb.size() >> 8) +
           static_cast<char>(nb.size() & 0xff) + nb + "\x21"s + static_cast<char>(0x40 + eb.size()) + eb;
  }

  std::string Sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    // With no buffer this call only reports the room a signature needs; the second call signs.
    EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    std::string signature(length, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return signature;
  }

  // Owned by the fixture and freed in its destructor, so a fixture must not be copied.
  EVP_PKEY* key;
};

TEST(PublicKey, RS256VerifiesAndShortModuliAreRefused) {
  RSAFixture rsa(2048);
  PublicKey key = PublicKey::FromCOSE(rsa.Cose()).value();
  EXPECT_EQ(key.Algorithm(), -257);
  std::string signature = rsa.Sign("message");
  EXPECT_TRUE(key.Verify("message", signature));
  // One changed letter in the message has to break the signature.
  EXPECT_FALSE(key.Verify("messagf", signature));

  auto weak = PublicKey::FromCOSE(RSAFixture(1024).Cose());
  // The message is checked as well, so that a refusal for some other reason does not pass for the
  // size limit.
  EXPECT_TRUE(!weak && weak.error().Message().find("under 2048 bits") != std::string::npos);
}

TEST(PublicKey, RefusesKeysOfOtherAlgorithmsAndPointsOffTheCurve) {
  const std::string x(32, '\x01'), y(32, '\x02');
  // Each input fails at a different step. The first has no coordinates and falls at its algorithm,
  // as 0x38 0x22 is -1 - 34 = -35. The second differs from P-256 by its curve number. The third
  // has the right curve number and sizes, so only OpenSSL's check of the point refuses it. The
  // empty map has neither type nor algorithm.
  const std::string cases[] = {
      "\xa2\x01\x02\x03\x38\x22"s,  // ES384
      "\xa5\x01\x02\x03\x26\x20\x02\x21\x58\x20"s + x + "\x22\x58\x20"s + y,  // P-384 curve id
      "\xa5\x01\x02\x03\x26\x20\x01\x21\x58\x20"s + x + "\x22\x58\x20"s + y,  // not on P-256
      "\xa4\x01\x01\x03\x27\x20\x06\x21\x41\x01"s,  // Ed25519 key of one byte
      "\xa0"s,
  };
  for (const std::string& bad : cases) {
    auto key = PublicKey::FromCOSE(bad);
    EXPECT_TRUE(!key && key.error().Is(ErrRefused)) << ::testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace tallowmere::webauthn
