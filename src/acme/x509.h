// The OpenSSL side of the ACME client: the account's signatures and public
// key, the certificate request, the TLS-ALPN challenge certificate and the
// checks an issued chain must pass before it is served. Internal to acme.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "tlsca/x509.h"

namespace tallowmere::acme {

using tlsca::CertPtr;
using tlsca::KeyPtr;
using Time = std::chrono::system_clock::time_point;

Result<KeyPtr> DecodeKeyPem(std::string_view pem);

// ES256 (RFC 7518): the raw r and s, 32 bytes each.
Result<std::string> SignES256(EVP_PKEY* key, std::string_view data);

// The public key as a JWK with its members in lexical order, the form its
// thumbprint (RFC 7638) is taken of.
std::string PublicJwk(EVP_PKEY* key);
// Base64url of the SHA-256 of PublicJwk.
std::string Thumbprint(EVP_PKEY* key);

// A PKCS #10 request for `domain` (as its only DNS name), DER.
Result<std::string> CertificateRequest(EVP_PKEY* key, std::string_view domain);

// The self-signed certificate that answers a TLS-ALPN-01 challenge
// (RFC 8737): `domain` as its DNS name and the SHA-256 of the key
// authorization in the critical acmeIdentifier extension.
Result<CertPtr> ChallengeCertificate(EVP_PKEY* key, std::string_view domain, std::string_view key_authorization,
                                     Time now);

struct Chain {
  std::vector<CertPtr> certs;  // leaf first
  Time not_before;
  Time not_after;
};

// Parses a PEM chain and checks that it may be served for `domain` with
// `key` at `now`: the leaf names the domain, belongs to the key and is
// valid now, and each certificate is issued and signed by the next one.
Result<Chain> CheckChain(std::string_view pem, std::string_view domain, EVP_PKEY* key, Time now);

// The certificates of the chain as PEM, leaf first.
std::string ChainPem(const Chain& chain);

}  // namespace tallowmere::acme
