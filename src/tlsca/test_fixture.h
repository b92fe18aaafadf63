// What the tlsca tests share: a real key ring in a temporary data folder,
// and readers for the certificates the authority makes.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "keys/keys.h"
#include "testutil/testutil.h"
#include "tlsca/tlsca.h"

namespace tallowmere::tlsca::testing {

// Ends up in the root's subject, so tests that compare subjects spell out the same word.
inline constexpr const char* kProduct = "Fernholt";

// Gives each test a folder and a key ring of its own, so roots made in one test are never seen by
// another.
class CATest : public ::testing::Test {
 protected:
  // The first call in a test creates the pair and later calls load it from the same folder, which
  // lets a test act out a restart. Returns null after recording the failure.
  std::shared_ptr<CA> MustLoad() {
    Result<std::shared_ptr<CA>> ca = CA::LoadOrCreate(dir_.path(), &ring_, kProduct);
    if (!ca) ADD_FAILURE() << ca.error().Message();
    return ca ? *ca : nullptr;
  }
  std::string Read(std::string_view name) const { return testutil::ReadFile(dir_.path() / name); }
  void Write(std::string_view name, const std::string& data) const { testutil::WriteFile(dir_.path() / name, data); }

  testutil::TempDir dir_;
  // Must stay below `dir_`: members are initialised in order of declaration, and the ring is
  // generated in that folder.
  keys::Ring ring_ = keys::Generate(dir_.path()).value();
};

// Reads certificates until the parser returns null, which happens at the end of the text but also
// at a block it can't parse. Callers therefore check the size. The end itself leaves an error in
// OpenSSL's queue, hence the clearing.
inline std::vector<CertPtr> ParsePemChain(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::vector<CertPtr> chain;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) chain.emplace_back(cert);
  ERR_clear_error();
  return chain;
}

inline KeyPtr ParsePemKey(const std::string& pem) {
  // The BIO reads straight from the string's memory without copying it, so `pem` must outlive it.
  // A parse failure gives a null key.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Every entry of a name as "CN=value", in encoded order.
inline std::vector<std::string> NameEntries(const X509_NAME* name) {
  std::vector<std::string> entries;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    entries.push_back(std::string(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)))) + "=" +
                      std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                  static_cast<size_t>(ASN1_STRING_length(value))));
  }
  return entries;
}

// "DNS:name" and "IP:address" in encoded order; an IP entry of an unusual
// length shows its byte count.
inline std::vector<std::string> SubjectAltNames(X509* cert) {
  std::vector<std::string> out;
  // Null when the certificate has no such extension. The count of a null stack is -1, so the loop
  // is skipped, and freeing null does nothing; the result is an empty list.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                         static_cast<size_t>(ASN1_STRING_length(name->d.dNSName))));
    } else if (name->type == GEN_IPADD) {
      int length = ASN1_STRING_length(name->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = "?";
      // Only 4 and 16 bytes are real address lengths. An entry of 7 bytes keeps the "?" and comes
      // out as "IP:?/7".
      if (length == 4 || length == 16) {
        inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text);
      }
      out.push_back("IP:" + std::string(text) + (length == 4 || length == 16 ? "" : "/" + std::to_string(length)));
    } else {
      out.push_back("other");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// False both for an extension that is present but not critical and for one that is absent.
inline bool IsCritical(X509* cert, int nid) {
  int at = X509_get_ext_by_NID(cert, nid, -1);
  return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, at)) == 1;
}

inline std::time_t Seconds(const ASN1_TIME* time) {
  std::tm parts{};
  ASN1_TIME_to_tm(time, &parts);
  // Certificate times are in UTC; mktime would read the parts as local time and shift the result
  // by the zone's offset.
  return timegm(&parts);
}

inline std::time_t Seconds(Time time) { return std::chrono::system_clock::to_time_t(time); }

// Counts from the highest set bit, so a random serial can come out shorter than its intended
// width. Tests should set an upper bound, not an exact value.
inline int SerialBits(X509* cert) {
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  int bits = BN_num_bits(serial);
  BN_free(serial);
  return bits;
}

// The curve of an EC key, like "prime256v1".
inline std::string CurveName(EVP_PKEY* key) {
  char name[64] = "";
  size_t length = 0;
  // If the key has no such parameter, `name` stays empty and the comparison in the test fails.
  EVP_PKEY_get_utf8_string_param(key, "group", name, sizeof name, &length);
  return name;
}

// The reason is filled on success too, with OpenSSL's text for no error, so `ok` is what decides.
struct Verification {
  bool ok;
  std::string reason;
};

// Chain verification as a TLS client does it: `leaf` through `untrusted` to
// `root` as the only trust anchor, for the purpose of a server, checking
// the host name or IP address when given, at the time `at` when non-zero.
inline Verification VerifyServer(X509* leaf, const std::vector<X509*>& untrusted, X509* root, const std::string& host,
                                 const std::string& ip, std::time_t at = 0) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), root);
  // Frees the stack but not its certificates, which still belong to the caller; pushing them took
  // no reference.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(sk_X509_new_null(),
                                                                    [](STACK_OF(X509)* s) { sk_X509_free(s); });
  for (X509* cert : untrusted) sk_X509_push(chain.get(), cert);
  // Declared last and so destroyed first, since the context points to the store and the chain.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, chain.get());
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // An empty host or address is left unset and not checked. When both are given, both have to
  // match.
  if (!host.empty()) X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (!ip.empty()) X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str());
  if (at != 0) X509_VERIFY_PARAM_set_time(param, at);
  bool ok = X509_verify_cert(ctx.get()) == 1;
  std::string reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  ERR_clear_error();
  return {ok, reason};
}

// For literals known to parse: the value is taken without looking at the error.
inline IPAddress IP(std::string_view text) { return ParseIP(text).value(); }

}  // namespace tallowmere::tlsca::testing
