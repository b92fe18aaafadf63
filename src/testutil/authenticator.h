// A software authenticator that answers a relying party's creation and
// request options the way a browser with a platform authenticator does:
// resident P-256 or Ed25519 credentials, "none" (or "packed" self)
// attestation, a signature counter, and switches that spoil one part of
// an answer for the relying party's refusal tests.
//
//   testutil::SoftAuthenticator device("https://example.com");
//   std::string registration = device.Create(begun.options.at("publicKey").as_object());
//   std::string assertion = device.Get(login.options.at("publicKey").as_object());
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallowmere::testutil {

class SoftAuthenticator {
 public:
  enum class Key { kP256, kEd25519 };
  struct Options {
    Key key = Key::kP256;
    bool packed = false;    // "packed" self attestation instead of "none"
    bool counter = true;    // false: every signature counter is zero
    bool backup_eligible = false;
  };
  // One answer spoiled on purpose; the defaults spoil nothing.
  struct Tamper {
    std::string origin{};     // the client data's origin instead of the device's
    std::string rp_id{};      // hashed instead of the options' relying-party id
    std::string type{};       // the client data's type
    std::string challenge{};  // the client data's challenge
    bool cross_origin = false;
    bool flip_signature = false;  // one bit of the signature
    bool user_verified = true;
    bool user_present = true;
    std::optional<uint32_t> sign_count{};  // reported instead of the next count
    bool reuse_credential = false;  // Create answers with the newest credential again
  };

  explicit SoftAuthenticator(std::string origin) : SoftAuthenticator(std::move(origin), Options()) {}
  SoftAuthenticator(std::string origin, Options options);
  ~SoftAuthenticator();
  SoftAuthenticator(const SoftAuthenticator&) = delete;
  SoftAuthenticator& operator=(const SoftAuthenticator&) = delete;

  // navigator.credentials.create: makes a resident credential and answers
  // the registration response in its JSON form.
  std::string Create(const boost::json::object& public_key_options, const Tamper& tamper);
  std::string Create(const boost::json::object& public_key_options) { return Create(public_key_options, Tamper()); }
  // navigator.credentials.get without allowed credentials: signs with the
  // newest resident credential of the relying party.
  std::string Get(const boost::json::object& public_key_options, const Tamper& tamper);
  std::string Get(const boost::json::object& public_key_options) { return Get(public_key_options, Tamper()); }

  // The raw id of the newest credential.
  std::string LastCredentialId() const;

 private:
  struct Credential;

  std::string origin_;
  Options options_;
  std::vector<std::unique_ptr<Credential>> credentials_;
};

}  // namespace tallowmere::testutil
