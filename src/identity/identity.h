// The server's identity for the phone and TV apps: an Ed25519 key pair
// derived from the master key, a short cloud id derived from its public
// key, and the addresses under which apps may reach the server.
//
//   identity::Identity id = TRY(identity::Identity::New(ring));
//   std::vector<std::string> urls = identity::Addresses(identity::InterfaceAddrs(), effective);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "kernel/netaddr.h"
#include "keys/keys.h"
#include "netcfg/netcfg.h"

namespace tallowmere::identity {

// Placed before the cloud id, a line feed and the caller's nonce in every
// identity proof, so the endpoint never signs bare caller bytes. Apps that
// check a proof use the same 25 bytes.
inline constexpr std::string_view kProofLabel = "tallowmere-cloud-proof-1\n";

class Identity {
 public:
  // The signing key of the identity purpose; its error as it comes.
  static Result<Identity> New(const keys::Ring& ring);

  const std::string& CloudID() const { return cloud_id_; }
  // The 32 raw public key bytes.
  const std::string& Pub() const { return pub_; }
  // Standard base64 of Pub, 44 characters.
  std::string PublicKeyB64() const;
  // The 64-byte Ed25519 signature.
  Result<std::string> Sign(std::string_view message) const;

 private:
  explicit Identity(const keys::SigningKeyBytes& key);
  keys::SigningKeyBytes priv_;
  std::string pub_;
  std::string cloud_id_;
};

// Twelve Crockford base32 symbols of the key's SHA-256 in three groups of
// four: "7K3M-Q9ZT-01HX".
std::string CloudIDFor(std::string_view public_key);

// At most 8 URLs: the public URL first (unless it is a ".local" one), then
// in the modes other than "https-domain" the private IPv4 addresses of
// `interfaces` and the host's ".local" name, on the listener's port.
std::vector<std::string> Addresses(const std::vector<IPAddress>& interfaces, const netcfg::Effective& eff);

std::vector<IPAddress> InterfaceAddrs();

}  // namespace tallowmere::identity
