/*
 * Derives the server's identity from the key ring and lists the URLs offered to apps. New fetches
 * the signing key, the constructor takes the public half out of it, and CloudIDFor hashes that
 * half into the short id, so one key settles everything. Addresses uses none of this and works
 * from the interfaces and network settings passed in.
 */
#include "identity/identity.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>

#include "kernel/base64.h"
#include "kernel/interfaces.h"
#include "keys/ed25519.h"
#include "tlsca/x509.h"

namespace tallowmere::identity {
namespace {

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr size_t kMaxAddresses = 8;

bool AppReachable(const IPAddress& ip) {
  if (!ip.is_v4) return false;
  const uint8_t a = ip.bytes[0], b = ip.bytes[1];
  return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) || (a == 100 && (b & 0xc0) == 64);
}

}  // namespace

// The public key is the second half of the 64 key bytes. cloud_id_ is computed from pub_, so pub_
// must stay declared before it.
Identity::Identity(const keys::SigningKeyBytes& key)
    : priv_(key), pub_(reinterpret_cast<const char*>(key.data()) + 32, 32), cloud_id_(CloudIDFor(pub_)) {}

Result<Identity> Identity::New(const keys::Ring& ring) {
  keys::SigningKeyBytes key = TRY(ring.SigningKey(keys::kPurposeServerIdentity));
  return Identity(key);
}

std::string Identity::PublicKeyB64() const { return EncodeBase64(pub_); }

Result<std::string> Identity::Sign(std::string_view message) const { return keys::Ed25519Sign(priv_, message); }

std::string CloudIDFor(std::string_view public_key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size(), digest);
  uint64_t top = 0;
  // Reads the first eight digest bytes as a big-endian number; dropping four bits then leaves 60,
  // exactly twelve symbols of five.
  for (int i = 0; i < 8; ++i) top = top << 8 | digest[i];
  top >>= 4;
  std::string id;
  for (int symbol = 11; symbol >= 0; --symbol) {
    id += kCrockford[(top >> (5 * symbol)) & 31];
    if (symbol == 8 || symbol == 4) id += '-';
  }
  return id;
}

std::vector<std::string> Addresses(const std::vector<IPAddress>& interfaces, const netcfg::Effective& eff) {
  std::vector<std::string> out;
  if (!eff.public_url.empty() && !eff.public_url.ends_with(".local") &&
      eff.public_url.find(".local:") == std::string::npos) {
    std::string url = eff.public_url;
    if (url.ends_with('/')) url.pop_back();
    out.push_back(std::move(url));
  }
  if (eff.mode == netcfg::kModeHTTPSDomain) return out;
  const bool tls = eff.mode == netcfg::kModeHTTPSLocal;
  const std::string scheme = tls ? "https" : "http";
  Result<HostPort> listener = SplitHostPort(tls ? eff.https_listen : eff.http_listen);
  if (!listener) return out;
  // Other devices cannot reach a loopback listener, so just the public URL can remain. A name such
  // as "localhost" does not parse as an address and passes.
  if (std::optional<IPAddress> ip = ParseIP(listener->host); ip && IsLoopback(listener->host)) return out;
  const bool default_port = (scheme == "http" && listener->port == "80") || (scheme == "https" && listener->port == "443");
  const auto url = [&](std::string_view host) {
    return default_port ? fmt::format("{}://{}", scheme, host) : fmt::format("{}://{}:{}", scheme, host, listener->port);
  };
  for (const IPAddress& ip : interfaces) {
    if (AppReachable(ip)) out.push_back(url(tlsca::FormatIP(ip)));
  }
  if (!eff.hostname.empty()) out.push_back(url(eff.hostname + ".local"));
  // Cuts from the end, so the public URL stays and the ".local" name goes first.
  if (out.size() > kMaxAddresses) out.resize(kMaxAddresses);
  return out;
}

std::vector<IPAddress> InterfaceAddrs() { return InterfaceAddresses(); }

}  // namespace tallowmere::identity
