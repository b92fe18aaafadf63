// The master key ring: one random master key in "master.key" protects every
// stored secret. Each use derives its own key (HKDF-SHA256 with the use's
// purpose label) to seal values with AES-256-GCM, compute MACs or make an
// Ed25519 signing key; a Recovery Kit key can wrap a copy of the master key.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/error.h"

namespace tallowmere::keys {

inline const ErrorKind ErrNoMasterKey{"no master key: run `tallowmere admin init-keys`"};
inline const ErrorKind ErrCreateKeyFile{"keys: create key file"};
inline const ErrorKind ErrWriteKeyFile{"keys: write key file"};
inline const ErrorKind ErrRead{"keys: read"};
inline const ErrorKind ErrKeyFileExposed{"keys: key file is accessible to other users"};
inline const ErrorKind ErrUnrecognisedKeyFile{"keys: unrecognised key file format"};
inline const ErrorKind ErrMalformedKeyFile{"keys: malformed key file"};
inline const ErrorKind ErrMalformedMasterKey{"keys: malformed master key"};
inline const ErrorKind ErrPurposeRequired{"keys: purpose is required"};
inline const ErrorKind ErrMalformedCiphertext{"keys: malformed ciphertext"};
inline const ErrorKind ErrDecryptionFailed{"keys: decryption failed"};
inline const ErrorKind ErrBadRecoveryKey{"recovery key is not in the expected format"};
inline const ErrorKind ErrKdfParams{"keys: kdf params"};
inline const ErrorKind ErrMalformedWrapper{"keys: malformed wrapper"};
inline const ErrorKind ErrRecoveryMismatch{"recovery key does not match"};
inline const ErrorKind ErrInvalidMasterMaterial{"keys: invalid master material"};

// One label per use of the ring. The labels are part of every sealed value
// and MAC already stored: never change one.
inline constexpr std::string_view kPurposeTotpSecret = "totp-secret";            // Encrypt
inline constexpr std::string_view kPurposeRecoveryCode = "mfa-recovery-code";    // MAC
inline constexpr std::string_view kPurposeDeviceToken = "device-session-token";  // Encrypt
inline constexpr std::string_view kPurposeBlobKey = "blob-key";                  // Encrypt
inline constexpr std::string_view kPurposeMailPassword = "smtp-password";        // Encrypt
inline constexpr std::string_view kPurposeLocalCaKey = "local-ca-key";           // Encrypt
inline constexpr std::string_view kPurposeShareLinkToken = "share-link-token";   // Encrypt
inline constexpr std::string_view kPurposeServerIdentity = "cloud-identity";     // SigningKey
inline constexpr std::string_view kPurposeThumbnail = "media-thumbnail";         // Encrypt
inline constexpr std::string_view kPurposePreview = "media-document-preview";    // Encrypt
// Every label above: a ring derives their keys once, when it is made.
inline constexpr std::array kPurposes = {
    kPurposeTotpSecret,   kPurposeRecoveryCode,   kPurposeDeviceToken,    kPurposeBlobKey,   kPurposeMailPassword,
    kPurposeLocalCaKey,   kPurposeShareLinkToken, kPurposeServerIdentity, kPurposeThumbnail, kPurposePreview,
};

// Envelope: version byte 1, 12-byte nonce, ciphertext, 16-byte tag.
inline constexpr size_t kEnvelopeOverhead = 29;

// Argon2id cost of one wrapped copy of the master key.
struct KDFParams {
  uint32_t memory_kib = 0;
  uint32_t time = 0;
  uint8_t threads = 0;
};
// The cost the setup wizard and the console use for a Recovery Kit.
inline constexpr KDFParams kDefaultKDFParams{65536, 3, 2};

// The 20 raw bytes of a Recovery Kit key.
using RecoveryKeyBytes = std::array<unsigned char, 20>;

struct RecoveryKey {
  std::string text;  // eight groups of four base32 characters joined by "-"
  RecoveryKeyBytes bytes;
};

// One copy of the master key sealed under a Recovery Kit key; byte fields
// hold raw bytes.
struct Wrapper {
  std::string key_id;
  std::string salt;  // 16 bytes
  KDFParams params;
  std::string wrapped;     // 12-byte nonce, sealed master key, 16-byte tag
  std::string param_json;  // params as {"memory_kib":..,"time":..,"threads":..}
};

// A 64-byte Ed25519 private key: the 32-byte seed, then the public key.
using SigningKeyBytes = std::array<unsigned char, 64>;

class Ring;
Result<Ring> Generate(const std::filesystem::path& data_dir);
Result<Ring> Load(const std::filesystem::path& data_dir);
Result<Ring> Unwrap(const Wrapper& wrapper, const RecoveryKeyBytes& recovery_key);

// Immutable and safe to share between threads. The keys of `kPurposes` are
// derived when the ring is made: a derivation cost more than sealing or
// opening a thumbnail. Other labels derive theirs afresh.
class Ring {
 public:
  using Master = std::array<unsigned char, 32>;

  // 16 lower-case hex digits naming the master key.
  const std::string& ID() const { return id_; }

  // Writes this ring's key file into an existing data folder, never over an
  // existing file.
  Status WriteFile(const std::filesystem::path& data_dir) const;

  Result<std::string> Encrypt(std::string_view purpose, std::string_view plaintext) const;
  Result<std::string> Decrypt(std::string_view purpose, std::string_view envelope) const;
  // HMAC-SHA256 under the purpose's MAC key, as 64 lower-case hex digits.
  Result<std::string> MAC(std::string_view purpose, std::string_view data) const;
  // The same master key and purpose always give the same key.
  Result<SigningKeyBytes> SigningKey(std::string_view purpose) const;

  Result<Wrapper> Wrap(const RecoveryKeyBytes& recovery_key, const KDFParams& params) const;

 private:
  Ring(std::string id, const Master& master);
  friend Result<Ring> Generate(const std::filesystem::path& data_dir);
  friend Result<Ring> Load(const std::filesystem::path& data_dir);
  friend Result<Ring> Unwrap(const Wrapper& wrapper, const RecoveryKeyBytes& recovery_key);

  // The purpose's key for encryption, or under a MAC or signing sub-prefix.
  Result<Master> PurposeKey(std::string_view sub_prefix, std::string_view purpose) const;

  struct Derived {
    std::string_view sub_prefix, purpose;  // literals
    Master key;
  };
  std::string id_;
  Master master_;
  std::vector<Derived> derived_;
};

// The key file of a data folder: data_dir/"master.key".
std::filesystem::path Path(const std::filesystem::path& data_dir);

// A new Recovery Kit key from the secure random source.
Result<RecoveryKey> NewRecoveryKey();
std::string FormatRecoveryKey(const RecoveryKeyBytes& bytes);
// Accepts lower case, blanks or tabs instead of "-", and 0/1/8 for O/I/B.
Result<RecoveryKeyBytes> ParseRecoveryKey(std::string_view text);

}  // namespace tallowmere::keys
