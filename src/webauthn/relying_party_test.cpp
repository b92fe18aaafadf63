/*
 * Runs whole ceremonies between a RelyingParty and a software authenticator, then checks what is
 * accepted, what is refused and for which reason. The fixture holds the relying party, one device
 * and the user alice; Register and SignIn each go from Begin through the device to Finish on a
 * fixed clock. A sign-in can succeed only after Enrol has put a credential into alice_, and SignIn
 * does not save its result, so tests that follow the counter write the credential back themselves.
 * Later tests edit the device's JSON by hand, and the last one checks configurations alone.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <functional>

#include "ids/encoding.h"
#include "testutil/authenticator.h"
#include "webauthn/webauthn.h"

namespace tallowmere::webauthn {
namespace {

using testutil::SoftAuthenticator;
using Tamper = SoftAuthenticator::Tamper;
using namespace std::chrono_literals;

// Both the first allowed origin and the one the device reports unless a test tampers with it.
constexpr std::string_view kOrigin = "https://files.example.com";
// A fixed time, so that the edges of the five-minute limit can be tested exactly.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'750'000'000));

std::shared_ptr<const RelyingParty> NewParty() {
  return RelyingParty::New({"files.example.com", "Fernholt", {std::string(kOrigin), "http://localhost:9000"}}).value();
}

// Returns a copy of the inner object, the part a web page would hand to the browser's credential
// call.
boost::json::object PublicKeyOptions(const Begun& begun) { return begun.options.at("publicKey").as_object(); }

// Asks for the error kind and a piece of the message. Failure alone would not do, since a case
// could then pass by being refused for some other reason.
bool RefusedWith(const Status& status, std::string_view reason) {
  return !status && status.error().Is(ErrRefused) && status.error().Message().find(reason) != std::string::npos;
}
template <class T>
bool RefusedWith(const Result<T>& result, std::string_view reason) {
  // Drops the value and keeps only the error. A success becomes an empty Status, which the
  // overload above reports as not refused.
  return RefusedWith(result ? Status() : Status(std::unexpected(result.error())), reason);
}

// Used for failure messages: gives the refusal text, or "accepted" if the call wrongly succeeded.
std::string Why(const auto& result) { return result ? "accepted" : result.error().Message(); }

class RelyingPartyTest : public ::testing::Test {
 protected:
  explicit RelyingPartyTest(SoftAuthenticator::Options device = {}) : device_(std::string(kOrigin), device) {
    // The handle is 64 bytes, the longest WebAuthn allows.
    alice_ = {.handle = std::string(64, 'a'), .name = "alice", .display_name = "Alice", .credentials = {}};
  }

  // Registers with the device but leaves alice_ unchanged, so it can be called repeatedly with
  // different tampering. Finishing one minute after the start is well within the limit.
  Result<Credential> Register(const Tamper& tamper = {}) {
    Begun begun = rp_->BeginRegistration(alice_, kNow);
    std::string answer = device_.Create(PublicKeyOptions(begun), tamper);
    return rp_->FinishRegistration(alice_, begun.ceremony, answer, kNow + 1min);
  }

  // Registers a credential for alice and keeps it as stored.
  void Enrol() {
    auto credential = Register();
    // ASSERT_TRUE needs a function returning void and leaves only Enrol on failure; the calling
    // test goes on.
    ASSERT_TRUE(credential) << credential.error().Message();
    alice_.credentials.push_back(*credential);
  }

  // Captures the fixture and copies alice_ at the time of the call, so a credential saved between
  // sign-ins is seen by the next one. The credential id is ignored, which leaves the ownership
  // check to the relying party.
  Resolver FindAlice() {
    return [this](std::string_view, std::string_view handle) -> Result<User> {
      if (handle != alice_.handle) return Fail(Error::Msg("unknown handle"));
      return alice_;
    };
  }

  // The answer is judged against the record in alice_ at that moment. The updated credential is
  // only returned, so without writing it back the next call compares with the old counter.
  Result<Assertion> SignIn(const Tamper& tamper = {}) {
    Begun begun = rp_->BeginDiscoverableLogin(kNow);
    std::string answer = device_.Get(PublicKeyOptions(begun), tamper);
    return rp_->FinishDiscoverableLogin(FindAlice(), begun.ceremony, answer, kNow + 1min);
  }

  std::shared_ptr<const RelyingParty> rp_ = NewParty();
  SoftAuthenticator device_;
  User alice_;
};

TEST_F(RelyingPartyTest, CreationOptionsAskForAResidentVerifiedCredentialAndExcludeKnownOnes) {
  // Without a stored credential the excludeCredentials list checked below would be empty.
  Enrol();
  Begun begun = rp_->BeginRegistration(alice_, kNow);
  const boost::json::object options = PublicKeyOptions(begun);
  EXPECT_EQ(boost::json::serialize(options.at("rp")), R"({"name":"Fernholt","id":"files.example.com"})");
  EXPECT_EQ(options.at("user").at("id").as_string(), ids::Base64Url(alice_.handle));
  EXPECT_EQ(options.at("user").at("name").as_string(), "alice");
  EXPECT_EQ(options.at("user").at("displayName").as_string(), "Alice");
  EXPECT_EQ(options.at("challenge").as_string(), begun.ceremony.challenge);
  EXPECT_EQ(options.at("timeout").as_int64(), 300000);
  // Comparing the text also pins the order, which tells the browser which algorithm is preferred.
  EXPECT_EQ(boost::json::serialize(options.at("pubKeyCredParams")),
            R"([{"type":"public-key","alg":-7},{"type":"public-key","alg":-8},{"type":"public-key","alg":-257}])");
  EXPECT_EQ(boost::json::serialize(options.at("authenticatorSelection")),
            R"({"residentKey":"required","requireResidentKey":true,"userVerification":"required"})");
  EXPECT_EQ(options.at("attestation").as_string(), "none");
  const std::string excluded = boost::json::serialize(options.at("excludeCredentials"));
  EXPECT_EQ(excluded, R"([{"type":"public-key","id":")" + ids::Base64Url(alice_.credentials[0].id) +
                          R"(","transports":["internal"]}])");
  EXPECT_EQ(begun.ceremony.expires, kNow + 5min);
  EXPECT_EQ(begun.ceremony.user_handle, alice_.handle);

  // Every ceremony gets its own challenge of 32 random bytes.
  Begun login = rp_->BeginDiscoverableLogin(kNow);
  // The whole text is compared, which shows that a login names neither a user nor any credentials.
  EXPECT_EQ(boost::json::serialize(login.options),
            R"({"publicKey":{"challenge":")" + login.ceremony.challenge +
                R"(","timeout":300000,"rpId":"files.example.com","userVerification":"required"}})");
  EXPECT_NE(login.ceremony.challenge, begun.ceremony.challenge);
  EXPECT_EQ(ids::DecodeBase64Url(login.ceremony.challenge)->size(), 32u);
}

TEST_F(RelyingPartyTest, RegistrationAndSignInRoundTrip) {
  Enrol();
  // A reference into the vector, so it shows the new record once credentials[0] is assigned below.
  const Credential& stored = alice_.credentials[0];
  EXPECT_EQ(stored.id, device_.LastCredentialId());
  EXPECT_EQ(stored.attestation_format, "none");
  EXPECT_EQ(stored.attestation_type, "none");
  EXPECT_EQ(stored.transports, std::vector<std::string>{"internal"});
  EXPECT_TRUE(stored.flags.user_present);
  EXPECT_TRUE(stored.flags.user_verified);
  EXPECT_EQ(stored.authenticator.attachment, "platform");
  EXPECT_EQ(stored.attestation.public_key_algorithm, kES256);

  auto first = SignIn();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->user.name, "alice");
  EXPECT_EQ(first->credential.id, stored.id);
  EXPECT_EQ(first->credential.authenticator.sign_count, 1u);
  EXPECT_FALSE(first->credential.authenticator.clone_warning);
  // Saves the count of 1, so that the second sign-in has to move from 1 to 2.
  alice_.credentials[0] = first->credential;
  auto second = SignIn();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->credential.authenticator.sign_count, 2u);
}

// Each case spoils one part of an otherwise good registration.
TEST_F(RelyingPartyTest, RegistrationRefusesWhatDoesNotAnswerTheCeremony) {
  struct Case {
    const char* name;
    Tamper tamper;
    const char* reason;
  };
  // "example.com" is a parent of the configured id, yet its hash differs, so a related domain is
  // not enough.
  const Case cases[] = {
      {"other origin", {.origin = "https://evil.example"}, "origin \"https://evil.example\" is not allowed"},
      {"other relying party", {.rp_id = "example.com"}, "relying-party id hash does not match"},
      {"cross origin", {.cross_origin = true}, "cross-origin"},
      {"assertion type", {.type = "webauthn.get"}, "not of type webauthn.create"},
      {"other challenge", {.challenge = ids::Base64Url(std::string(32, 'x'))}, "challenge does not match"},
      {"no user presence", {.user_present = false}, "user not present"},
  };
  for (const Case& c : cases) {
    // The text after << is built only when the expectation fails, so the second Register call runs
    // just for the message.
    EXPECT_TRUE(RefusedWith(Register(c.tamper), c.reason)) << c.name << ": " << Why(Register(c.tamper));
  }
}

TEST_F(RelyingPartyTest, RegistrationReportsMissingUserVerificationInTheFlags) {
  // The same tampering is refused at sign-in; registration only records it.
  auto credential = Register({.user_verified = false});
  ASSERT_TRUE(credential) << credential.error().Message();
  EXPECT_FALSE(credential->flags.user_verified);
}

TEST_F(RelyingPartyTest, RegistrationIsBoundToItsUserAndItsTime) {
  // One answer is finished three times, with only the user or the time differing, so each refusal
  // comes from that difference alone.
  Begun begun = rp_->BeginRegistration(alice_, kNow);
  std::string answer = device_.Create(PublicKeyOptions(begun));
  User bob{.handle = std::string(64, 'b'), .name = "bob", .display_name = "Bob", .credentials = {}};
  EXPECT_TRUE(RefusedWith(rp_->FinishRegistration(bob, begun.ceremony, answer, kNow), "ceremony of another user"));
  EXPECT_TRUE(RefusedWith(rp_->FinishRegistration(alice_, begun.ceremony, answer, kNow + 5min + 1s), "timed out"));
  // Exactly five minutes equals ceremony.expires and still counts; the line above is one second
  // past it.
  EXPECT_TRUE(rp_->FinishRegistration(alice_, begun.ceremony, answer, kNow + 5min));
}

TEST_F(RelyingPartyTest, SignInRefusesWhatDoesNotAnswerTheCeremony) {
  Enrol();
  struct Case {
    const char* name;
    Tamper tamper;
    const char* reason;
  };
  const Case cases[] = {
      {"other origin", {.origin = "https://files.example.com:8443"}, "is not allowed"},
      {"other relying party", {.rp_id = "example.com"}, "relying-party id hash does not match"},
      {"flipped signature bit", {.flip_signature = true}, "signature does not verify"},
      {"no user verification", {.user_verified = false}, "user not verified"},
      {"no user presence", {.user_present = false}, "user not present"},
      {"replayed challenge", {.challenge = ids::Base64Url(std::string(32, 'y'))}, "challenge does not match"},
      {"registration type", {.type = "webauthn.create"}, "not of type webauthn.get"},
      {"cross origin", {.cross_origin = true}, "cross-origin"},
  };
  // alice_ is not updated in the loop, so each case starts from the same stored credential.
  for (const Case& c : cases) {
    auto result = SignIn(c.tamper);
    EXPECT_TRUE(RefusedWith(result, c.reason)) << c.name << ": " << Why(result);
  }
}

TEST_F(RelyingPartyTest, SignInNeedsACredentialOfTheUserTheHandleNames) {
  Enrol();
  Begun begun = rp_->BeginDiscoverableLogin(kNow);
  // The same genuine answer serves all the calls below; only the resolver or the time changes.
  std::string answer = device_.Get(PublicKeyOptions(begun));

  // The resolver's refusal is the answer.
  Resolver unknown = [](std::string_view, std::string_view) -> Result<User> {
    return Fail(Error(ErrRefused, "no such user"));
  };
  EXPECT_TRUE(RefusedWith(rp_->FinishDiscoverableLogin(unknown, begun.ceremony, answer, kNow), "no such user"));

  // A user who does not hold the credential, found for the handle.
  Resolver other = [this](std::string_view, std::string_view) -> Result<User> {
    User other = alice_;
    other.credentials.clear();
    return other;
  };
  EXPECT_TRUE(RefusedWith(rp_->FinishDiscoverableLogin(other, begun.ceremony, answer, kNow),
                          "credential does not belong to the user"));

  // A resolver that finds someone else than the handle names.
  Resolver mismatched = [this](std::string_view, std::string_view) -> Result<User> {
    User bob = alice_;
    bob.handle = std::string(64, 'b');
    return bob;
  };
  // This user still holds the credential, so only the comparison of handles can refuse the login.
  EXPECT_TRUE(RefusedWith(rp_->FinishDiscoverableLogin(mismatched, begun.ceremony, answer, kNow),
                          "user handle does not match"));
  // One millisecond past the limit is enough, even with the right resolver.
  EXPECT_TRUE(RefusedWith(rp_->FinishDiscoverableLogin(FindAlice(), begun.ceremony, answer, kNow + 5min + 1ms),
                          "timed out"));
}

TEST_F(RelyingPartyTest, ACounterThatDoesNotMoveForwardSetsTheCloneWarning) {
  Enrol();
  alice_.credentials[0] = SignIn()->credential;  // count 1
  alice_.credentials[0] = SignIn()->credential;  // count 2
  // The stored count is 2, so an equal, a lower and a zero count must each raise the warning. Zero
  // is accepted quietly only when the stored count is zero too. The results are not saved, so each
  // round starts without a warning.
  for (uint32_t count : {2u, 1u, 0u}) {
    auto cloned = SignIn({.sign_count = count});
    // The sign-in itself succeeds; the warning is left for the caller to act on.
    ASSERT_TRUE(cloned) << cloned.error().Message();
    EXPECT_TRUE(cloned->credential.authenticator.clone_warning) << count;
    EXPECT_EQ(cloned->credential.authenticator.sign_count, 2u);
  }
}

// The same fixture with a device that uses Ed25519, signs its own attestation, reports no counter
// and marks its credentials as eligible for backup.
class CounterlessTest : public RelyingPartyTest {
 protected:
  CounterlessTest() : RelyingPartyTest({.key = SoftAuthenticator::Key::kEd25519, .packed = true, .counter = false,
                                        .backup_eligible = true}) {}
};

TEST_F(CounterlessTest, Ed25519WithPackedSelfAttestationAndNoCounterKeepsWorking) {
  Enrol();
  const Credential& stored = alice_.credentials[0];
  EXPECT_EQ(stored.attestation_format, "packed");
  // "packed" is the format that was sent; "self" is the verdict of VerifyAttestation, given when
  // the credential's own key made the signature.
  EXPECT_EQ(stored.attestation_type, "self");
  EXPECT_EQ(stored.attestation.public_key_algorithm, kEdDSA);
  EXPECT_TRUE(stored.flags.backup_eligible);
  // Saving the record each time shows that zero after zero never turns into a clone warning, not
  // even after several sign-ins.
  for (int i = 0; i < 3; ++i) {
    auto signed_in = SignIn();
    ASSERT_TRUE(signed_in) << signed_in.error().Message();
    EXPECT_FALSE(signed_in->credential.authenticator.clone_warning);
    EXPECT_EQ(signed_in->credential.authenticator.sign_count, 0u);
    alice_.credentials[0] = signed_in->credential;
  }
  // Only this device can test a spoilt attestation signature, as a "none" attestation carries no
  // signature at all.
  EXPECT_TRUE(RefusedWith(Register({.flip_signature = true}), "attestation signature does not verify"));
}

// The registration answer, parsed, changed by `edit` and written again.
std::string Edited(const std::string& answer, const std::function<void(boost::json::object&)>& edit) {
  // parse throws on bad JSON, so this is for changing well-formed answers; the broken texts among
  // the cases are written out by hand.
  boost::json::value value = boost::json::parse(answer);
  edit(value.as_object());
  return boost::json::serialize(value);
}

TEST_F(RelyingPartyTest, MalformedResponsesAreRefused) {
  Begun begun = rp_->BeginRegistration(alice_, kNow);
  const std::string answer = device_.Create(PublicKeyOptions(begun));
  // Makes an edit that replaces one outer member. The value is turned into a JSON value when the
  // edit is made, so texts and numbers both work. The key is kept as a view and must outlive the
  // edit, as the literals used here do.
  auto set = [](std::string_view key, auto v) {
    return [key, v = boost::json::value(v)](boost::json::object& o) { o[key] = v; };
  };
  // The same for a member inside "response".
  auto set_response = [](std::string_view key, auto v) {
    return [key, v = boost::json::value(v)](boost::json::object& o) { o["response"].as_object()[key] = v; };
  };
  // The case below puts this text into both id and rawId, so that the two agree and the length is
  // the only fault.
  const std::string long_id = ids::Base64Url(std::string(2000, 'i'));
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"not JSON", "{\"id\":"},
      {"an array", "[]"},
      {"type", Edited(answer, set("type", "password"))},
      {"rawId a number", Edited(answer, set("rawId", 7))},
      {"rawId padded", Edited(answer, set("rawId", std::string(boost::json::parse(answer).at("rawId").as_string()) + "=="))},
      {"rawId with +", Edited(answer, set("rawId", "ab+/"))},
      {"empty credential id", Edited(answer, [](boost::json::object& o) { o["id"] = ""; o["rawId"] = ""; })},
      {"2000-byte credential id", Edited(answer, [&](boost::json::object& o) { o["id"] = long_id; o["rawId"] = long_id; })},
      {"id differs from rawId", Edited(answer, set("id", "AAAA"))},
      {"response a text", Edited(answer, set("response", "x"))},
      {"clientDataJSON not base64url", Edited(answer, set_response("clientDataJSON", "e30="))},
      {"clientDataJSON not JSON", Edited(answer, set_response("clientDataJSON", ids::Base64Url("{")))},
      {"attestation object truncated", Edited(answer, [](boost::json::object& o) {
         auto& r = o["response"].as_object();
         // The cut is made on the decoded bytes and the rest is encoded again, so the base64url
         // stays well formed and the damage reaches the CBOR decoder.
         std::string bytes = *ids::DecodeBase64Url(r["attestationObject"].as_string());
         r["attestationObject"] = ids::Base64Url(bytes.substr(0, bytes.size() - 5));
       })},
      {"attestation object not CBOR", Edited(answer, set_response("attestationObject", ids::Base64Url("\xff\xff")))},
      {"transports wrong", Edited(answer, set_response("transports", "internal"))},
  };
  for (const Case& c : cases) {
    auto result = rp_->FinishRegistration(alice_, begun.ceremony, c.body, kNow);
    // Only the error kind is checked, since these cases fail in different layers with different
    // messages.
    EXPECT_TRUE(!result && result.error().Is(ErrRefused)) << c.name << ": " << Why(result);
  }
  // The unedited answer still passes with the same ceremony, so the refusals above come from the
  // edits.
  EXPECT_TRUE(rp_->FinishRegistration(alice_, begun.ceremony, answer, kNow));
}

TEST(RelyingPartyConfig, RefusesWhatNoBrowserCouldUse) {
  struct Case {
    Config config;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {{"localhost", "F", {"http://localhost:9000", "http://127.0.0.1:9000"}}, ""},
      {{"Files.Example.COM", "F", {"https://files.example.com"}}, ""},
      {{"", "F", {"https://a.example"}}, "relying-party id \"\" is not a host name"},
      {{"a.example:443", "F", {"https://a.example"}}, "is not a host name"},
      {{"https://a.example", "F", {"https://a.example"}}, "is not a host name"},
      {{"a..example", "F", {"https://a.example"}}, "is not a host name"},
      {{"192.168.1.5", "F", {"https://192.168.1.5"}}, "relying-party id \"192.168.1.5\" is not a host name"},
      {{"a.example", "F", {}}, "no origins"},
      {{"a.example", "F", {"https://a.example/files"}}, "origin \"https://a.example/files\" is not"},
      {{"a.example", "F", {"ftp://a.example"}}, "is not an http(s)"},
      {{"a.example", "F", {"a.example"}}, "is not an http(s)"},
      {{"a.example", "", {"https://a.example"}}, "empty display name"},
  };
  for (const Case& c : cases) {
    auto rp = RelyingParty::New(c.config);
    // Wrapped in a string_view to test the text; a bare const char* would be tested as a pointer.
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(rp) << c.config.rp_id << ": " << Why(rp);
    } else {
      EXPECT_TRUE(!rp && rp.error().Is(ErrConfig) && rp.error().Message().find(c.error) != std::string::npos)
          << c.config.rp_id << ": " << Why(rp);
    }
  }
  // Shows that the lowercased id is what the object keeps, and so what it later sends and hashes.
  EXPECT_EQ(RelyingParty::New({"Files.Example.COM", "F", {"https://files.example.com"}}).value()->config().rp_id,
            "files.example.com");
}

}  // namespace
}  // namespace tallowmere::webauthn
