/*
 * Turns OpenSSL's EVP calls and libargon2 into functions over 32-byte keys and strings that return
 * a Result. OpenSSL contexts are made per call and owned by unique_ptr, so early returns free
 * them; the fetched algorithms are function-local statics shared by later calls. Seal and Open
 * mirror each other: Seal appends the tag that Open splits off and checks, and both need the same
 * key, nonce and additional data. OpenSSL failures become errors that also empty its error queue,
 * so one call's reason does not leak into the next.
 */
#include "keys/crypto.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "keys/keys.h"

namespace tallowmere::keys {
namespace {

// Makes the free function part of the type, so the unique_ptr needs no function pointer stored or
// passed in.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;

// "keys: <operation>: <OpenSSL's reason>", clearing OpenSSL's error queue.
Error OpenSslError(std::string_view operation) {
  // Stays as the text when the queue is empty, since ERR_get_error then returns 0. A wrong nonce
  // size in Seal, for instance, is caught before OpenSSL is called and queues no reason itself.
  char reason[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  return Error::Msg(std::string("keys: ") + std::string(operation) + ": " + reason);
}

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// EVP update calls take int lengths; feed longer inputs in pieces.
constexpr size_t kMaxUpdate = 1 << 30;

// Feeds `input` to `update` in order and stops at the first failure. An input of 2.5 GiB goes in
// as 1, 1 and 0.5 GiB; an empty one makes no call and succeeds. `written` advances by what OpenSSL
// reports, so each piece lands behind the last. A null `out` marks additional data, which is
// authenticated but yields no output.
template <typename Update>
bool UpdateInPieces(std::string_view input, unsigned char* out, size_t& written, Update update) {
  while (!input.empty()) {
    int piece = static_cast<int>(std::min(input.size(), kMaxUpdate));
    int n = 0;
    if (update(out ? out + written : nullptr, &n, Bytes(input), piece) != 1) return false;
    written += static_cast<size_t>(n);
    input.remove_prefix(static_cast<size_t>(piece));
  }
  return true;
}

// Fetched once, as the KDF and MAC are: the implicit fetch of
// EVP_aes_256_gcm() looks the algorithm up again on every seal and open.
const EVP_CIPHER* AesGcm() {
  static EVP_CIPHER* const gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return gcm;
}

}  // namespace

Result<Key> DeriveKey(std::span<const unsigned char> input_key, std::string_view info) {
  static EVP_KDF* const hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!hkdf) return Fail(OpenSslError("hkdf"));
  KdfCtx ctx(EVP_KDF_CTX_new(hkdf));
  if (!ctx) return Fail(OpenSslError("hkdf"));
  char digest[] = "SHA256";
  // The parameters hold pointers, not copies, so `digest`, the key and `info` must outlive the
  // derive call. The casts only satisfy the constructors' signatures: these are inputs. A size of
  // 0 makes OpenSSL measure the digest name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(input_key.data()),
                                        input_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Key out;
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return Fail(OpenSslError("hkdf"));
  return out;
}

Result<std::string> Seal(const Key& key, std::string_view nonce, std::string_view plaintext,
                         std::string_view additional_data) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The nonce size is checked before the init call, which gets a bare pointer and reads GCM's
  // default 12 bytes. The caller must never use a nonce twice with the same key: GCM loses both
  // secrecy and authenticity then, and nothing here can detect it.
  if (!ctx || nonce.size() != kNonceSize ||
      EVP_EncryptInit_ex2(ctx.get(), AesGcm(), key.data(), Bytes(nonce), nullptr) != 1) {
    return Fail(OpenSslError("seal"));
  }
  auto update = [&](unsigned char* out, int* n, const unsigned char* in, int size) {
    return EVP_EncryptUpdate(ctx.get(), out, n, in, size);
  };
  // GCM ciphertext is as long as the plaintext, so 10 bytes in give 26 out with the tag at offset
  // 10. An empty plaintext gives just the tag.
  std::string out(plaintext.size() + kTagSize, '\0');
  size_t ignored = 0, written = 0;
  int final_bytes = 0;
  // The order is fixed by GCM: additional data, then plaintext, then the final call, and only
  // after that does the tag exist. The || chain keeps that order and stops at the first failure.
  if (!UpdateInPieces(additional_data, nullptr, ignored, update) ||
      !UpdateInPieces(plaintext, Bytes(out), written, update) ||
      EVP_EncryptFinal_ex(ctx.get(), Bytes(out) + written, &final_bytes) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, Bytes(out) + plaintext.size()) != 1) {
    return Fail(OpenSslError("seal"));
  }
  return out;
}

Result<std::string> Open(const Key& key, std::string_view nonce, std::string_view sealed,
                         std::string_view additional_data, const ErrorKind& mismatch) {
  // Also keeps the subtraction below from wrapping. 15 bytes are a mismatch; 16 are a tag over an
  // empty plaintext.
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize) return Fail(mismatch);
  std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(ciphertext.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), AesGcm(), key.data(), Bytes(nonce), nullptr) != 1) {
    return Fail(OpenSslError("open"));
  }
  auto update = [&](unsigned char* out, int* n, const unsigned char* in, int size) {
    return EVP_DecryptUpdate(ctx.get(), out, n, in, size);
  };
  // Filled by the decryption, not zeroed first: a cached thumbnail of
  // encrypted content is opened on every view.
  // The size comes from here: this library's resize_and_overwrite may hand
  // the operation the larger capacity it chose.
  const size_t size = ciphertext.size();
  std::string out;
  // The operation below can only return a length, so its failure travels out through here.
  Status opened;
  out.resize_and_overwrite(size, [&](char* data, size_t) {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(data);
    size_t ignored = 0, written = 0;
    int final_bytes = 0;
    if (!UpdateInPieces(additional_data, nullptr, ignored, update) ||
        !UpdateInPieces(ciphertext, bytes, written, update) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
      opened = Fail(OpenSslError("open"));
    } else if (EVP_DecryptFinal_ex(ctx.get(), bytes + written, &final_bytes) != 1) {
      // The final call is where the tag is compared. A mismatch is reported as the caller's kind,
      // and OpenSSL's queue is emptied so that no later error picks up a stale entry.
      ERR_clear_error();
      opened = Fail(mismatch);
    }
    return size;
  });
  // Must come before the return: after a mismatch `out` holds decrypted but unauthenticated bytes,
  // which must not reach the caller.
  TRY(opened);
  return out;
}

Result<std::string> HmacSha256(const Key& key, std::string_view data) {
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!hmac) return Fail(OpenSslError("hmac"));
  MacCtx ctx(EVP_MAC_CTX_new(hmac));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::string out(32, '\0');
  size_t length = 0;
  // The MAC update takes a size_t, so the data needs no splitting as it does for the ciphers.
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), Bytes(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), Bytes(out), &length, out.size()) != 1 || length != out.size()) {
    return Fail(OpenSslError("hmac"));
  }
  return out;
}

Result<Key> Ed25519PublicKey(const Key& seed) {
  // OpenSSL computes the public half when it builds the key from the seed. `length` goes in as the
  // buffer's capacity and comes back as the bytes written.
  PKey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  Key public_key;
  size_t length = public_key.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), public_key.data(), &length) != 1 ||
      length != public_key.size()) {
    return Fail(OpenSslError("ed25519"));
  }
  return public_key;
}

Result<Key> Argon2id(std::string_view password, std::string_view salt, const KDFParams& params) {
  Key out;
  // Ranges are left to libargon2, so a bad cost or too short a salt comes back as ErrKdfParams.
  // The result depends on all three costs, so repeating a hash needs the same ones.
  int rc = argon2id_hash_raw(params.time, params.memory_kib, params.threads, password.data(), password.size(),
                             salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return Fail(Error(ErrKdfParams, std::string("keys: kdf params: ") + argon2_error_message(rc)));
  return out;
}

}  // namespace tallowmere::keys
