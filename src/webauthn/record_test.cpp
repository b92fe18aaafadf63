/*
 * Checks that Credential and Ceremony survive being written to JSON and read back, and that a
 * credential's written text keeps its exact form. Sample fills a credential for the first test,
 * which compares whole serialized strings, so a renamed, reordered or differently encoded member
 * fails it. The other tests cover values that are left out, texts that must come back as
 * ErrRecord, and the ceremony's round trip. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "webauthn/webauthn.h"

namespace tallowmere::webauthn {
namespace {

Credential Sample() {
  Credential c;
  c.id = "\x01\x02\x03";
  c.public_key = "\xa5\x01\x02";
  c.attestation_type = "none";
  c.attestation_format = "none";
  c.transports = {"internal", "hybrid"};
  c.flags = {.user_present = true, .user_verified = true, .backup_eligible = true, .backup_state = false};
  // The AAGUID is 16 bytes. The zeros come from the counted constructor, since a plain literal
  // starting with a zero byte would end there. Sixteen bytes give 24 base64 characters, the last
  // two of them padding.
  c.authenticator = {.aaguid = std::string(15, '\0') + "\x01", .sign_count = 7, .clone_warning = true,
                     .attachment = "platform"};
  c.attestation = {.client_data_json = "{}", .client_data_hash = "h", .authenticator_data = "ad",
                   .public_key_algorithm = -7, .object = "obj"};
  c.extensions = {{"credProps", {{"rk", true}}}};
  return c;
}

TEST(CredentialRecord, KeysInOrderWithPaddedBase64AndRoundTrip) {
  const Credential c = Sample();
  EXPECT_EQ(boost::json::serialize(c.ToJSON()),
            R"({"id":"AQID","publicKey":"pQEC","attestationType":"none","attestationFormat":"none",)"
            R"("transport":["internal","hybrid"],)"
            R"("flags":{"userPresent":true,"userVerified":true,"backupEligible":true,"backupState":false},)"
            R"("authenticator":{"AAGUID":"AAAAAAAAAAAAAAAAAAAAAQ==","signCount":7,"cloneWarning":true,"attachment":"platform"},)"
            R"("attestation":{"clientDataJSON":"e30=","clientDataHash":"aA==","authenticatorData":"YWQ=",)"
            R"("publicKeyAlgorithm":-7,"object":"b2Jq"},"extensions":{"credProps":{"rk":true}}})");
  const Credential back = Credential::FromJSON(boost::json::serialize(c.ToJSON())).value();
  EXPECT_EQ(boost::json::serialize(back.ToJSON()), boost::json::serialize(c.ToJSON()));
}

TEST(CredentialRecord, EmptyAndZeroValuesAreLeftOut) {
  Credential c;
  c.id = "i";
  c.public_key = "k";
  // Sixteen zero bytes count as no AAGUID, so "authenticator" comes out as {}. The four flags are
  // written even when false.
  c.authenticator.aaguid = std::string(16, '\0');
  EXPECT_EQ(boost::json::serialize(c.ToJSON()),
            R"({"id":"aQ==","publicKey":"aw==",)"
            R"("flags":{"userPresent":false,"userVerified":false,"backupEligible":false,"backupState":false},)"
            R"("authenticator":{},"attestation":{}})");
}

TEST(CredentialRecord, RecordsThatDoNotDecodeAreRefused) {
  // "aQ" lacks the padding this format needs, and 4294967296 is 2^32, one more than a 32-bit
  // counter can hold.
  for (std::string_view bad : {"", "[]", R"({"id":"aQ=="})", R"({"id":"aQ","publicKey":"aw=="})",
                               R"({"id":"aQ==","publicKey":"aw==","flags":{"userPresent":"yes"}})",
                               R"({"id":"aQ==","publicKey":"aw==","authenticator":{"signCount":-1}})",
                               R"({"id":"aQ==","publicKey":"aw==","authenticator":{"signCount":4294967296}})"}) {
    auto decoded = Credential::FromJSON(bad);
    EXPECT_TRUE(!decoded && decoded.error().Is(ErrRecord)) << bad;
  }
}

TEST(CeremonyRecord, RoundTrips) {
  Ceremony c{.challenge = "abc",
             .rp_id = "localhost",
             .user_handle = std::string("\x00\xff", 2),
             .allowed_credentials = {"\x01"},
             .expires = Clock::time_point(std::chrono::milliseconds(1'750'000'000'123)),
             .user_verification = "required",
             .credential_params = {-7, -8, -257},
             .extensions = {},
             .mediation = ""};
  Ceremony back = Ceremony::FromJSON(c.ToJSON()).value();
  EXPECT_EQ(back.ToJSON(), c.ToJSON());
  EXPECT_EQ(back.user_handle, c.user_handle);
  // The expiry's 123 ms would be lost here if the record kept whole seconds.
  EXPECT_EQ(back.expires, c.expires);
  EXPECT_FALSE(Ceremony::FromJSON(R"({"challenge":""})"));
  EXPECT_FALSE(Ceremony::FromJSON(R"({"challenge":"a","user_handle":"a="})"));
}

}  // namespace
}  // namespace tallowmere::webauthn
