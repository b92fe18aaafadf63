// The server's own certificate authority for HTTPS on the home network: one
// root per data folder, kept in two files beside the database, and
// short-lived server certificates for the names and addresses under which
// the machine is reached.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "kernel/error.h"
#include "kernel/netaddr.h"
#include "keys/keys.h"
#include "tlsca/x509.h"

namespace tallowmere::tlsca {

inline const ErrorKind ErrRingRequired{"tlsca: key ring required"};
inline const ErrorKind ErrNotPEM{"tlsca: local-ca.crt is not PEM"};
inline const ErrorKind ErrKeyMismatch{
    "tlsca: local-ca.key.sealed does not belong to local-ca.crt; restore the matching pair from a backup, or "
    "delete local-ca.key.sealed to make a new authority that every device must trust again"};

inline constexpr std::string_view kCertFile = "local-ca.crt";
inline constexpr std::string_view kKeyFile = "local-ca.key.sealed";

class CA : public std::enable_shared_from_this<CA> {
 public:
  // Reads the root from the data folder; when either file is missing, makes
  // a new root and writes both.
  static Result<std::shared_ptr<CA>> LoadOrCreate(const std::filesystem::path& data_dir, const keys::Ring* ring,
                                                  std::string_view product);

  // Exactly the bytes of local-ca.crt.
  const std::string& CertPEM() const { return cert_pem_; }
  std::string CertDER() const;
  Time NotAfter() const;
  // SHA-256 of the DER as lower-case hex pairs joined by ":".
  std::string Fingerprint() const;

  // The chain (leaf, then root) and key of a server certificate for these
  // names and addresses. The last one issued is given again while it was
  // issued for the same lists and has more than 30 days left.
  Result<std::shared_ptr<const http::Certificate>> Leaf(std::span<const std::string> names,
                                                        std::span<const IPAddress> addresses);
  // The same as of `now`, which tests move.
  Result<std::shared_ptr<const http::Certificate>> Leaf(std::span<const std::string> names,
                                                        std::span<const IPAddress> addresses, Time now);

  // Answers every handshake with Leaf(names, addresses). The server itself
  // enforces TLS 1.2 at least and offers the application protocols.
  http::TlsOptions TLSConfig(std::vector<std::string> names, std::vector<IPAddress> addresses);

 private:
  struct CachedLeaf {
    std::shared_ptr<const http::Certificate> chain;
    std::string names;  // the lists it was issued for, as LeafKey writes them
    Time not_after;
  };

  CA(CertPtr cert, KeyPtr key, std::string cert_pem);
  static Result<std::shared_ptr<CA>> Create(const std::filesystem::path& data_dir, const keys::Ring& ring,
                                            std::string_view product);
  static Result<std::shared_ptr<CA>> Load(const std::string& cert_file, const std::string& key_file,
                                          const keys::Ring& ring);
  Result<CachedLeaf> Issue(std::span<const std::string> names, std::span<const IPAddress> addresses, Time now) const;

  // Never change after LoadOrCreate.
  const CertPtr cert_;
  const KeyPtr key_;
  const std::string cert_pem_;

  std::mutex mu_;  // held for the whole of Leaf, so that one issue serves every waiting handshake
  std::optional<CachedLeaf> leaf_;
};

}  // namespace tallowmere::tlsca
