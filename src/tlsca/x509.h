// The OpenSSL side of the authority: P-256 keys, the root and server
// certificates, and their PEM, DER and SEC 1 forms. Internal to tlsca.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kernel/error.h"
#include "kernel/netaddr.h"

namespace tallowmere::tlsca {

using Time = std::chrono::system_clock::time_point;

struct KeyFree {
  void operator()(EVP_PKEY* key) const;
};
struct CertFree {
  void operator()(X509* cert) const;
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

Result<KeyPtr> NewP256Key();
// The private key as an ECPrivateKey structure (SEC 1), DER.
Result<std::string> EncodeSec1(EVP_PKEY* key);
Result<KeyPtr> DecodeSec1(std::string_view der);
std::string EncodeKeyPem(EVP_PKEY* key);

// The DER bytes of the first PEM block of any type, or nothing.
std::optional<std::string> FirstPemBlock(std::string_view text);
Result<CertPtr> DecodeCertDer(std::string_view der);
std::string EncodeCertDer(X509* cert);
std::string EncodeCertPem(X509* cert);
Time NotAfter(X509* cert);
bool KeyMatches(X509* cert, EVP_PKEY* key);

// A self-signed authority that signs server certificates only.
Result<CertPtr> IssueRoot(EVP_PKEY* key, std::string_view product, Time now);

struct LeafRequest {
  std::span<const std::string> names;
  std::span<const IPAddress> addresses;
  EVP_PKEY* key;  // the leaf's own key
  Time now;
};
Result<CertPtr> IssueLeaf(const LeafRequest& request, X509* root, EVP_PKEY* root_key);

// The canonical text of an address; IPv4-mapped IPv6 addresses as IPv4.
std::string FormatIP(const IPAddress& address);

}  // namespace tallowmere::tlsca
