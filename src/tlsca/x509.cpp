/*
 * Builds and reads X.509 certificates and EC keys through OpenSSL. A certificate goes through
 * NewCert for its key, serial and validity, then through the issue function for names and
 * extensions, and is signed last. OpenSSL objects are held in owning pointers, so an early return
 * through TRY frees a half-built certificate. Failures become an Error that carries the oldest
 * reason in OpenSSL's error queue, which is per thread and outlives the call that filled it.
 * Functions that treat a failed call as an ordinary answer therefore clear the queue themselves.
 */
#include "tlsca/x509.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

#include "ids/ids.h"

namespace tallowmere::tlsca {
namespace {

using namespace std::chrono_literals;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// "<what>: <the oldest queued OpenSSL reason>", leaving the queue empty.
Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  // Reasons left behind would be reported as the cause of some later, unrelated failure.
  ERR_clear_error();
  if (code == 0) return Error::Msg(std::string(what));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return Error::Msg(fmt::format("{}: {}", what, reason));
}

// The BIO reads the caller's bytes in place without copying them, so `data` must outlive it.
BioPtr ReadBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The BIO still owns `data`; the copy is what lets callers free the BIO on return.
  return std::string(data, static_cast<size_t>(size));
}

// Fractions of a second are lost in time_t. OpenSSL picks the encoding by year: UTCTime through
// 2049, GeneralizedTime from 2050.
Status SetTime(ASN1_TIME* field, Time at) {
  if (!ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(at))) return Fail(OpenSslError("tlsca: set validity"));
  return {};
}

// The same day and time `years` calendar years later; 29 February moves to
// 1 March in a year without it.
Time AddYears(Time at, int years) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  gmtime_r(&t, &parts);
  parts.tm_year += years;
  // timegm normalizes a day that does not exist: 29 February 2024 plus 10 years is 29 February
  // 2034, which becomes 1 March 2034. It reads the fields as UTC, matching gmtime_r.
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

// Uniformly random in 0 to 2^127 - 1.
Status SetRandomSerial(X509* cert) {
  std::string bytes = ids::RandomBytes(16);
  // A DER INTEGER is signed: with the top bit set, the positive number would need a 17th byte in
  // front. Masking turns a first byte of 0xff into 0x7f, so the serial fits in 16 bytes.
  bytes[0] = static_cast<char>(bytes[0] & 0x7f);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr), BN_free);
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert))) {
    return Fail(OpenSslError("tlsca: random serial"));
  }
  return {};
}

// Appends the entry as a component of its own (-1 for the end, 0 for a new set), so the order of
// calls is the order in the name. The length is passed along, so `value` needs no terminating
// zero.
Status AddNameEntry(X509_NAME* name, int nid, std::string_view value) {
  if (!X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(value.data()),
                                  static_cast<int>(value.size()), -1, 0)) {
    return Fail(OpenSslError("tlsca: subject"));
  }
  return {};
}

// A version 3 certificate of `key` with a random serial, without issuer,
// extensions or signature yet.
Result<CertPtr> NewCert(EVP_PKEY* key, Time not_before, Time not_after) {
  CertPtr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3) || !X509_set_pubkey(cert.get(), key)) {
    return Fail(OpenSslError("tlsca: new certificate"));
  }
  TRY(SetRandomSerial(cert.get()));
  TRY(SetTime(X509_getm_notBefore(cert.get()), not_before));
  TRY(SetTime(X509_getm_notAfter(cert.get()), not_after));
  return cert;
}

// `value` is in OpenSSL's extension configuration syntax; only constant
// texts go here, never names from outside.
Status AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  // The context supplies what the texts refer to: "hash" is computed from the key of `cert`, and
  // "keyid" is read from `issuer`. The key must therefore be set before this is called, and the
  // issuer must already have its subject key identifier.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (!ext) return Fail(OpenSslError(fmt::format("tlsca: extension {}", OBJ_nid2sn(nid))));
  int added = X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  if (!added) return Fail(OpenSslError(fmt::format("tlsca: extension {}", OBJ_nid2sn(nid))));
  return {};
}

IPAddress Unmapped(const IPAddress& address) {
  static constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (address.is_v4 || !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin())) return address;
  IPAddress v4;
  v4.is_v4 = true;
  std::copy(address.bytes.begin() + 12, address.bytes.end(), v4.bytes.begin());
  return v4;
}

using GeneralNames = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;

// Takes ownership of `value` on success and on failure, so callers must not free it afterwards.
Status AddGeneralName(GENERAL_NAMES* names, int type, ASN1_STRING* value) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (!name) {
    ASN1_STRING_free(value);
    return Fail(OpenSslError("tlsca: subject alternative name"));
  }
  // From here `name` owns `value`, and freeing the name frees both; after a successful push the
  // list owns the name.
  GENERAL_NAME_set0_value(name, type, value);
  if (!sk_GENERAL_NAME_push(names, name)) {
    GENERAL_NAME_free(name);
    return Fail(OpenSslError("tlsca: subject alternative name"));
  }
  return {};
}

// One unsuitable name fails the whole certificate. The cast in the test matters where char is
// signed: the byte 0xc3 of a UTF-8 "é" would otherwise be negative and pass as ASCII.
Status AddDnsName(GENERAL_NAMES* names, std::string_view dns) {
  // A DNS name is an IA5String: ASCII only.
  if (std::any_of(dns.begin(), dns.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return Fail(Error::Msg(fmt::format("tlsca: name \"{}\" is not ASCII", dns)));
  }
  ASN1_IA5STRING* value = ASN1_IA5STRING_new();
  if (!value || !ASN1_STRING_set(value, dns.data(), static_cast<int>(dns.size()))) {
    ASN1_STRING_free(value);
    return Fail(OpenSslError("tlsca: subject alternative name"));
  }
  return AddGeneralName(names, GEN_DNS, value);
}

Status AddIPAddress(GENERAL_NAMES* names, const IPAddress& address) {
  const IPAddress ip = Unmapped(address);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  // The extension holds raw address bytes, and their number, 4 or 16, tells the family. A mapped
  // address has to be reduced first, or it would not match a client that connects to the IPv4
  // address.
  if (!value || !ASN1_OCTET_STRING_set(value, ip.bytes.data(), ip.is_v4 ? 4 : 16)) {
    ASN1_STRING_free(value);
    return Fail(OpenSslError("tlsca: subject alternative name"));
  }
  return AddGeneralName(names, GEN_IPADD, value);
}

// DNS names, then IP addresses, each in the order given; none gives no
// extension at all, since an empty one is invalid.
Status AddSubjectAltNames(X509* cert, std::span<const std::string> dns_names, std::span<const IPAddress> addresses) {
  if (dns_names.empty() && addresses.empty()) return {};
  GeneralNames names(sk_GENERAL_NAME_new_null(), GENERAL_NAMES_free);
  if (!names) return Fail(OpenSslError("tlsca: subject alternative name"));
  for (const std::string& dns : dns_names) TRY(AddDnsName(names.get(), dns));
  for (const IPAddress& address : addresses) TRY(AddIPAddress(names.get(), address));
  // Encodes the list into the certificate, so `names` is still freed here. The default mode
  // refuses a second extension of the same kind.
  if (!X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT)) {
    return Fail(OpenSslError("tlsca: subject alternative name"));
  }
  return {};
}

// Must be the last step: the signature covers the serial, validity, names and extensions, and a
// later change would invalidate it. X509_sign returns the signature's length, hence the test for a
// positive result.
Status Sign(X509* cert, EVP_PKEY* issuer_key) {
  if (X509_sign(cert, issuer_key, EVP_sha256()) <= 0) return Fail(OpenSslError("tlsca: sign certificate"));
  return {};
}

}  // namespace

// Drops one reference. A certificate given this key by X509_set_pubkey holds its own, so either
// may be freed first.
void KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void CertFree::operator()(X509* cert) const { X509_free(cert); }

Result<KeyPtr> NewP256Key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(OpenSslError("tlsca: generate key"));
  return key;
}

Result<std::string> EncodeSec1(EVP_PKEY* key) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr), OSSL_ENCODER_CTX_free);
  unsigned char* data = nullptr;
  size_t size = 0;
  if (!ctx || !OSSL_ENCODER_to_data(ctx.get(), &data, &size)) return Fail(OpenSslError("tlsca: encode key"));
  std::string der(reinterpret_cast<const char*>(data), size);
  // Wipes the private key from OpenSSL's buffer before freeing it; the returned string still holds
  // the key.
  OPENSSL_clear_free(data, size);
  return der;
}

Result<KeyPtr> DecodeSec1(std::string_view der) {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr),
      OSSL_DECODER_CTX_free);
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  if (!ctx || !OSSL_DECODER_from_data(ctx.get(), &data, &left)) {
    return Fail(OpenSslError("not an EC private key in SEC 1 form"));
  }
  // Owned before the length check, so that a refused key is freed too. The decoder has lowered
  // `left` by what it consumed: one extra byte after the structure leaves 1 and is an error.
  KeyPtr owned(key);
  if (left != 0) return Fail(Error::Msg("trailing data after the key"));
  return owned;
}

// No cipher is given, so the PEM text contains the private key unencrypted.
std::string EncodeKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    Fatal(OpenSslError("tlsca: encode key PEM").Message());
  }
  return BioText(bio.get());
}

std::optional<std::string> FirstPemBlock(std::string_view text) {
  BioPtr bio = ReadBio(text);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  if (!bio || !PEM_read_bio(bio.get(), &name, &header, &data, &size)) {
    // Finding no block is a normal result here, not an error to be reported later.
    ERR_clear_error();
    return std::nullopt;
  }
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

Result<CertPtr> DecodeCertDer(std::string_view der) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = data + der.size();
  CertPtr cert(d2i_X509(nullptr, &data, static_cast<long>(der.size())));
  if (!cert) return Fail(OpenSslError("not a certificate"));
  // d2i_X509 moved `data` past the certificate it read, so any other position than `end` means
  // extra bytes.
  if (data != end) return Fail(Error::Msg("trailing data after the certificate"));
  return cert;
}

std::string EncodeCertDer(X509* cert) {
  unsigned char* data = nullptr;
  // With `data` null, OpenSSL allocates the buffer itself, and it must be freed with OPENSSL_free.
  int size = i2d_X509(cert, &data);
  if (size < 0) Fatal(OpenSslError("tlsca: encode certificate").Message());
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  OPENSSL_free(data);
  return der;
}

std::string EncodeCertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) Fatal(OpenSslError("tlsca: encode certificate").Message());
  return BioText(bio.get());
}

// An unreadable date gives the epoch, 1 January 1970, so the certificate counts as long expired.
Time NotAfter(X509* cert) {
  std::tm parts{};
  if (!ASN1_TIME_to_tm(X509_get0_notAfter(cert), &parts)) return Time{};
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

// Compares the certificate's public key with that of `key`. A mismatch also queues an OpenSSL
// error, which is cleared because false is an answer.
bool KeyMatches(X509* cert, EVP_PKEY* key) {
  bool matches = X509_check_private_key(cert, key) == 1;
  ERR_clear_error();
  return matches;
}

// Validity starts an hour early, so a client whose clock runs slightly behind accepts the root at
// once. Issuer and subject are the same name, as self-signing requires. A path length of 0 allows
// no further authority below this one.
Result<CertPtr> IssueRoot(EVP_PKEY* key, std::string_view product, Time now) {
  CertPtr cert = TRY(NewCert(key, now - 1h, AddYears(now, 10)));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  TRY(AddNameEntry(subject, NID_organizationName, product));
  TRY(AddNameEntry(subject, NID_commonName, fmt::format("{} local authority", product)));
  if (!X509_set_issuer_name(cert.get(), subject)) return Fail(OpenSslError("tlsca: issuer"));
  TRY(AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
  TRY(AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign"));
  // Lets clients tell this root from an earlier one of the same name.
  TRY(AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash"));
  TRY(Sign(cert.get(), key));
  return cert;
}

// The validity of 90 days and the renewal in CA::Leaf at 30 days left mean that one certificate is
// reused for about 60 days. `root_key` must belong to `root`, which is not checked here. The
// common name is only the first name or "server"; the full lists go into the alternative names.
Result<CertPtr> IssueLeaf(const LeafRequest& request, X509* root, EVP_PKEY* root_key) {
  CertPtr cert = TRY(NewCert(request.key, request.now - 1h, request.now + std::chrono::days(90)));
  TRY(AddNameEntry(X509_get_subject_name(cert.get()), NID_commonName,
                   request.names.empty() ? std::string_view("server") : std::string_view(request.names.front())));
  // Clients find the issuer by this name, so it is copied from the root's subject rather than
  // built again.
  if (!X509_set_issuer_name(cert.get(), X509_get_subject_name(root))) return Fail(OpenSslError("tlsca: issuer"));
  TRY(AddExtension(cert.get(), root, NID_key_usage, "critical,digitalSignature"));
  TRY(AddExtension(cert.get(), root, NID_ext_key_usage, "serverAuth"));
  TRY(AddExtension(cert.get(), root, NID_authority_key_identifier, "keyid:always"));
  TRY(AddSubjectAltNames(cert.get(), request.names, request.addresses));
  TRY(Sign(cert.get(), root_key));
  return cert;
}

std::string FormatIP(const IPAddress& address) {
  const IPAddress ip = Unmapped(address);
  char text[INET6_ADDRSTRLEN];
  inet_ntop(ip.is_v4 ? AF_INET : AF_INET6, ip.bytes.data(), text, sizeof text);
  return text;
}

}  // namespace tallowmere::tlsca
