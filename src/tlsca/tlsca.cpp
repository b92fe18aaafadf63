/*
 * Keeps a local root certificate with its sealed key and issues server leaves from it.
 * LoadOrCreate reads both files and either loads the pair or creates one, and creation ends in the
 * same Load. TLSConfig hands the server a callback that asks Leaf for a certificate at each
 * handshake. Leaf keeps one issued chain under a mutex and calls Issue when the lists differ or
 * too little lifetime is left. The root and its key are set at construction and only read from
 * then on.
 */
#include "tlsca/tlsca.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "tlsca/files.h"

namespace tallowmere::tlsca {
namespace {

// The cache key of a leaf, like "[host host.local localhost] [127.0.0.1 ::1]".
std::string LeafKey(std::span<const std::string> names, std::span<const IPAddress> addresses) {
  std::vector<std::string> ips;
  ips.reserve(addresses.size());
  for (const IPAddress& address : addresses) ips.push_back(FormatIP(address));
  // Order counts: the same names in another sequence give another key and so a new leaf.
  return fmt::format("[{}] [{}]", fmt::join(names, " "), fmt::join(ips, " "));
}

}  // namespace

CA::CA(CertPtr cert, KeyPtr key, std::string cert_pem)
    : cert_(std::move(cert)), key_(std::move(key)), cert_pem_(std::move(cert_pem)) {}

Result<std::shared_ptr<CA>> CA::LoadOrCreate(const std::filesystem::path& data_dir, const keys::Ring* ring,
                                              std::string_view product) {
  if (!ring) return Fail(ErrRingRequired);
  std::optional<std::string> cert_file = TRY(ReadIfExists(data_dir / kCertFile));
  std::optional<std::string> key_file = TRY(ReadIfExists(data_dir / kKeyFile));
  // Half a pair is useless, so if either file is missing both are made anew. Devices that trusted
  // an earlier root then have to trust the new one.
  if (!cert_file || !key_file) return Create(data_dir, *ring, product);
  return Load(*cert_file, *key_file, *ring);
}

Result<std::shared_ptr<CA>> CA::Create(const std::filesystem::path& data_dir, const keys::Ring& ring,
                                       std::string_view product) {
  KeyPtr key = TRY(NewP256Key());
  CertPtr cert = TRY(IssueRoot(key.get(), product, std::chrono::system_clock::now()));
  std::string sec1 = TRY(EncodeSec1(key.get()));
  Result<std::string> sealed = ring.Encrypt(keys::kPurposeLocalCaKey, sec1);
  // Wipes the plain key before the result is looked at, so that the error path wipes it too.
  OPENSSL_cleanse(sec1.data(), sec1.size());
  if (!sealed) return Fail(sealed.error());
  std::string pem = EncodeCertPem(cert.get());
  // A certificate beside the key of another root would fail every
  // handshake; with the old one gone first, a crash between the writes
  // leaves a half pair, which the next start replaces.
  TRY(RemoveIfExists(data_dir, kCertFile));
  // The key goes first, readable by its owner only, so a certificate on disk implies that its key
  // was written before it. The certificate is public and readable by others.
  TRY(ReplaceFile(data_dir, kKeyFile, *sealed, 0600));
  TRY(ReplaceFile(data_dir, kCertFile, pem, 0644));
  // Read back like every later start: a parsed certificate is never
  // re-encoded, so the handshake threads only ever read it.
  return Load(pem, *sealed, ring);
}

Result<std::shared_ptr<CA>> CA::Load(const std::string& cert_file, const std::string& key_file,
                                     const keys::Ring& ring) {
  std::optional<std::string> der = FirstPemBlock(cert_file);
  if (!der) return Fail(ErrNotPEM);
  CertPtr cert = TRY_CTX(DecodeCertDer(*der), "tlsca: parse root");
  std::string sec1 = TRY_CTX(ring.Decrypt(keys::kPurposeLocalCaKey, key_file), "tlsca: unseal root key");
  Result<KeyPtr> key = DecodeSec1(sec1);
  // As in Create, the wipe comes before the error check so that both outcomes pass through it.
  OPENSSL_cleanse(sec1.data(), sec1.size());
  if (!key) return Fail(key.error().Wrap("tlsca: parse root key"));
  // Replacing the pair here would silently drop a root that devices trust.
  if (!KeyMatches(cert.get(), key->get())) return Fail(ErrKeyMismatch);
  return std::shared_ptr<CA>(new CA(std::move(cert), std::move(*key), cert_file));
}

std::string CA::CertDER() const { return EncodeCertDer(cert_.get()); }

Time CA::NotAfter() const { return tlsca::NotAfter(cert_.get()); }

// Two hex digits per byte, joined by colons: the 32 bytes of SHA-256 give 95 characters, 64 digits
// and 31 colons.
std::string CA::Fingerprint() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!X509_digest(cert_.get(), EVP_sha256(), digest, &size)) Fatal("tlsca: SHA-256 of the root failed");
  std::vector<std::string> pairs;
  for (unsigned int i = 0; i < size; ++i) pairs.push_back(fmt::format("{:02x}", digest[i]));
  return fmt::format("{}", fmt::join(pairs, ":"));
}

Result<std::shared_ptr<const http::Certificate>> CA::Leaf(std::span<const std::string> names,
                                                          std::span<const IPAddress> addresses) {
  return Leaf(names, addresses, std::chrono::system_clock::now());
}

Result<std::shared_ptr<const http::Certificate>> CA::Leaf(std::span<const std::string> names,
                                                          std::span<const IPAddress> addresses, Time now) {
  std::string key = LeafKey(names, addresses);
  // Held through the issue as well, so simultaneous handshakes wait for one new leaf instead of
  // each making their own.
  std::lock_guard lock(mu_);
  // More than 30 days must remain. For a 90-day leaf, one second short of day 60 leaves 30 days
  // and a second and it is reused; at day 60 exactly 30 days are left and it is replaced.
  if (leaf_ && leaf_->names == key && leaf_->not_after - now > std::chrono::days(30)) return leaf_->chain;
  // An error returns from here, before `leaf_` is touched, so the old leaf stays cached.
  CachedLeaf issued = TRY(Issue(names, addresses, now));
  issued.names = std::move(key);
  leaf_ = std::move(issued);
  return leaf_->chain;
}

// Works without the lock and leaves the cache alone; the caller fills in the empty `names` and
// stores the result.
Result<CA::CachedLeaf> CA::Issue(std::span<const std::string> names, std::span<const IPAddress> addresses,
                                 Time now) const {
  KeyPtr key = TRY(NewP256Key());
  CertPtr leaf = TRY(IssueLeaf(LeafRequest{names, addresses, key.get(), now}, cert_.get(), key_.get()));
  auto chain = std::make_shared<const http::Certificate>(
      http::Certificate{EncodeCertPem(leaf.get()) + EncodeCertPem(cert_.get()), EncodeKeyPem(key.get())});
  return CachedLeaf{std::move(chain), {}, tlsca::NotAfter(leaf.get())};
}

http::TlsOptions CA::TLSConfig(std::vector<std::string> names, std::vector<IPAddress> addresses) {
  http::TlsOptions options;
  // The callback shares ownership of the authority, so it stays alive as long as the options do.
  // This needs an object already held by a shared_ptr, as Load returns it. The lists are moved in
  // because Leaf only borrows them.
  options.certificates = [self = shared_from_this(), names = std::move(names),
                          addresses = std::move(addresses)](const http::ClientHello&) {
    // Asked anew at each handshake, so a leaf near its end is replaced while the server runs.
    return self->Leaf(names, addresses);
  };
  return options;
}

}  // namespace tallowmere::tlsca
