/*
 * Makes and checks the keys, signatures and certificates of the ACME exchange with OpenSSL.
 * RunOrder passes one key first to CertificateRequest and later to CheckChain, which confirms that
 * the issued leaf belongs to it; ChallengeCertificate serves the TLS-ALPN-01 answer. OpenSSL
 * objects sit in unique_ptrs, and raw pointers appear where ownership is about to pass to another
 * object. Since the error queue of OpenSSL belongs to the thread, failures drain it into the
 * message and checks that may simply answer "no" clear it, so that a later error does not report
 * an old reason.
 */
#include "acme/x509.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

#include "ids/encoding.h"
#include "ids/ids.h"

namespace tallowmere::acme {
namespace {

using namespace std::chrono_literals;

// The OID of id-pe-acmeIdentifier (RFC 8737).
constexpr const char* kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
// Gives the two-argument call the one-argument shape Deleter needs; it frees the elements along
// with the stack.
void FreeExtensions(STACK_OF(X509_EXTENSION) * extensions) {
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}
using ExtensionsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), Deleter<STACK_OF(X509_EXTENSION), FreeExtensions>>;

// "acme: <what>: <the oldest queued OpenSSL reason>", leaving the queue empty.
Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::Msg(fmt::format("acme: {}", what));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return Error::Msg(fmt::format("acme: {}: {}", what, reason));
}

// Fills with zeros on the left, so the value 1 becomes 31 zero bytes and 0x01. About one P-256
// number in 256 starts with a zero byte, and without the padding it would come out too short for a
// JWK or a JWS signature.
std::string Padded32(const BIGNUM* n) {
  std::string bytes(32, '\0');
  BN_bn2binpad(n, reinterpret_cast<unsigned char*>(bytes.data()), 32);
  return bytes;
}

std::string PublicCoordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* n = nullptr;
  // Starting from null, OpenSSL allocates the number and `owned` frees it. A failure goes to
  // Fatal, which lets PublicJwk and Thumbprint return plain strings.
  if (!EVP_PKEY_get_bn_param(key, name, &n)) Fatal(OpenSslError("public key").Message());
  BnPtr owned(n);
  return ids::Base64Url(Padded32(n));
}

Result<GeneralNamesPtr> DnsNames(std::string_view domain) {
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* value = ASN1_IA5STRING_new();
  // The free functions accept null, so one branch handles whichever allocation failed.
  if (!names || !name || !value || !ASN1_STRING_set(value, domain.data(), static_cast<int>(domain.size()))) {
    GENERAL_NAME_free(name);
    ASN1_STRING_free(value);
    return Fail(OpenSslError("subject alternative name"));
  }
  // From here `name` owns `value`, so the next failure path frees only `name`; after the push the
  // stack owns both.
  GENERAL_NAME_set0_value(name, GEN_DNS, value);
  if (!sk_GENERAL_NAME_push(names.get(), name)) {
    GENERAL_NAME_free(name);
    return Fail(OpenSslError("subject alternative name"));
  }
  return names;
}

Status SetTime(ASN1_TIME* field, Time at) {
  if (!ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(at))) return Fail(OpenSslError("validity"));
  return {};
}

// Held at the clock's range: a certificate may run to the year 9999.
Time TimeOf(const ASN1_TIME* field) {
  std::tm parts{};
  // An unreadable time becomes the clock's epoch; as an end of validity, that makes CheckChain
  // refuse the certificate.
  if (!ASN1_TIME_to_tm(field, &parts)) return Time{};
  // Rounded inwards, so that converting whole seconds back to Time cannot overflow. A clock of
  // 64-bit nanoseconds ends in the year 2262, and later dates are held there.
  constexpr auto kFirst = std::chrono::ceil<std::chrono::seconds>(Time::min().time_since_epoch());
  constexpr auto kLast = std::chrono::floor<std::chrono::seconds>(Time::max().time_since_epoch());
  return Time(std::clamp(std::chrono::seconds(timegm(&parts)), kFirst, kLast));
}

// Whether `issuer` issued and signed `cert`.
bool IssuedBy(X509* cert, X509* issuer) {
  // Compares names and key identifiers but not the signature, which is why X509_verify follows.
  // Its issuer argument comes first, the reverse of this function.
  bool issued = X509_check_issued(issuer, cert) == X509_V_OK;
  EVP_PKEY* issuer_key = X509_get0_pubkey(issuer);
  bool signed_by = issued && issuer_key && X509_verify(cert, issuer_key) == 1;
  ERR_clear_error();
  return signed_by;
}

}  // namespace

Result<KeyPtr> DecodeKeyPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return Fail(OpenSslError("not a PEM private key"));
  // An RSA key parses without error and is turned away only here; SignES256 needs an ECDSA key.
  if (!EVP_PKEY_is_a(key.get(), "EC")) return Fail(Error::Msg("acme: not an ECDSA key"));
  return key;
}

// OpenSSL returns an ECDSA signature as DER of varying length, while JWS wants r and s as 32 bytes
// each, so the result is taken apart and joined again to 64 bytes.
Result<std::string> SignES256(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  size_t size = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Fail(OpenSslError("sign"));
  }
  std::string der(size, '\0');
  // The first call gave only an upper bound; this one sets `size` to the real length, often a byte
  // or two less, and the decoding below relies on it.
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Fail(OpenSslError("sign"));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size)));
  if (!sig) return Fail(OpenSslError("sign"));
  return Padded32(ECDSA_SIG_get0_r(sig.get())) + Padded32(ECDSA_SIG_get0_s(sig.get()));
}

// The text is also what Thumbprint hashes. Its members must stay in alphabetical order without
// spaces, or the authority would compute a different thumbprint. The doubled braces are fmt's
// escape for single ones.
std::string PublicJwk(EVP_PKEY* key) {
  return fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})", PublicCoordinate(key, OSSL_PKEY_PARAM_EC_PUB_X),
                     PublicCoordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y));
}

std::string Thumbprint(EVP_PKEY* key) { return ids::Base64Url(ids::Sha256(PublicJwk(key))); }

// The domain is put only into the subject alternative name; the subject stays empty. The result is
// binary DER, which RunOrder encodes for JSON.
Result<std::string> CertificateRequest(EVP_PKEY* key, std::string_view domain) {
  ReqPtr req(X509_REQ_new());
  if (!req || !X509_REQ_set_version(req.get(), 0) || !X509_REQ_set_pubkey(req.get(), key)) {
    return Fail(OpenSslError("certificate request"));
  }
  GeneralNamesPtr names = TRY(DnsNames(domain));
  ExtensionsPtr extensions(sk_X509_EXTENSION_new_null());
  X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  // A successful push hands `san` to the stack; only on failure does it have to be freed here.
  if (!extensions || !san || !sk_X509_EXTENSION_push(extensions.get(), san)) {
    X509_EXTENSION_free(san);
    return Fail(OpenSslError("certificate request"));
  }
  // The extensions go in before signing because the signature covers them. X509_REQ_sign returns
  // the signature's length, hence the comparison with zero.
  if (!X509_REQ_add_extensions(req.get(), extensions.get()) || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return Fail(OpenSslError("certificate request"));
  }
  // A null pointer makes i2d_X509_REQ allocate the buffer, which is copied and then released with
  // OPENSSL_free.
  unsigned char* data = nullptr;
  int size = i2d_X509_REQ(req.get(), &data);
  if (size < 0) return Fail(OpenSslError("certificate request"));
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  OPENSSL_free(data);
  return der;
}

Result<CertPtr> ChallengeCertificate(EVP_PKEY* key, std::string_view domain, std::string_view key_authorization,
                                     Time now) {
  CertPtr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3) || !X509_set_pubkey(cert.get(), key) ||
      !ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1)) {
    return Fail(OpenSslError("challenge certificate"));
  }
  // Starting an hour back keeps the certificate acceptable to an authority whose clock is behind
  // ours.
  TRY(SetTime(X509_getm_notBefore(cert.get()), now - 1h));
  TRY(SetTime(X509_getm_notAfter(cert.get()), now + 24h));
  GeneralNamesPtr names = TRY(DnsNames(domain));
  if (!X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT)) {
    return Fail(OpenSslError("challenge certificate"));
  }
  // The extension's value is an OCTET STRING holding the digest.
  const std::string digest = ids::Sha256(key_authorization);
  // 0x04 is the DER tag of an OCTET STRING and 0x20 its length, the 32 bytes of a SHA-256 digest,
  // 34 bytes in all. The ASN1_OCTET_STRING below is the outer wrapping that every extension value
  // has.
  std::string value = std::string("\x04\x20", 2) + digest;
  std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>> oid(OBJ_txt2obj(kAcmeIdentifierOid, 1));
  std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>> data(ASN1_OCTET_STRING_new());
  if (!oid || !data ||
      !ASN1_OCTET_STRING_set(data.get(), reinterpret_cast<const unsigned char*>(value.data()),
                             static_cast<int>(value.size()))) {
    return Fail(OpenSslError("challenge certificate"));
  }
  // The 1 marks the extension critical, as RFC 8737 demands.
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, data.get());
  bool added = ext && X509_add_ext(cert.get(), ext, -1);
  // X509_add_ext stores a copy, so `ext` is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  if (!added) return Fail(OpenSslError("challenge certificate"));
  // Points into the certificate and must not be freed. Using it as issuer too makes the
  // certificate self-signed, and signing comes last so that it covers all the fields.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("acme challenge"),
                                  -1, -1, 0) ||
      !X509_set_issuer_name(cert.get(), subject) || X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
    return Fail(OpenSslError("challenge certificate"));
  }
  return cert;
}

// The name, key and validity checks look at the first certificate, which ACME defines to be the
// issued one; the rest matter only for the links between neighbours.
Result<Chain> CheckChain(std::string_view pem, std::string_view domain, EVP_PKEY* key, Time now) {
  Chain chain;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
    chain.certs.emplace_back(cert);
  }
  ERR_clear_error();  // the end of the PEM text
  if (chain.certs.empty()) return Fail(Error::Msg("acme: the certificate chain holds no certificate"));
  X509* leaf = chain.certs.front().get();
  const std::string name(domain);
  // Only 1 means a match; 0 and the negative error results are both refused. The flag keeps
  // "*.example.com" from matching "a.example.com".
  if (X509_check_host(leaf, name.data(), name.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) != 1) {
    ERR_clear_error();
    return Fail(Error::Msg(fmt::format("acme: the certificate is not for \"{}\"", domain)));
  }
  if (!tlsca::KeyMatches(leaf, key)) return Fail(Error::Msg("acme: the certificate is not for our key"));
  chain.not_before = TimeOf(X509_get0_notBefore(leaf));
  chain.not_after = TimeOf(X509_get0_notAfter(leaf));
  // Tolerates a clock five minutes slow at the start but nothing at the end: a validity from 12:00
  // to 13:00 is accepted from 11:55 and refused at 13:00 sharp.
  if (now < chain.not_before - 5min || now >= chain.not_after) {
    return Fail(Error::Msg("acme: the certificate is not valid now"));
  }
  // Three certificates give two pairs, and a single one gives none and passes. The message counts
  // from one, so i = 0 is reported as certificate 1.
  for (size_t i = 0; i + 1 < chain.certs.size(); ++i) {
    if (!IssuedBy(chain.certs[i].get(), chain.certs[i + 1].get())) {
      return Fail(Error::Msg(fmt::format("acme: certificate {} of the chain was not issued by the next one", i + 1)));
    }
  }
  return chain;
}

// Keeps the order of `certs`, leaf first, as TLS servers expect it.
std::string ChainPem(const Chain& chain) {
  std::string pem;
  for (const CertPtr& cert : chain.certs) pem += tlsca::EncodeCertPem(cert.get());
  return pem;
}

}  // namespace tallowmere::acme
