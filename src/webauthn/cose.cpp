/*
 * Turns COSE_Key bytes into an OpenSSL public key and verifies signatures with it. FromCOSE
 * decodes the map, picks a builder by the pair of key type and algorithm, and wraps the key that
 * builder returns. The EC and RSA builders hand their parameters to a shared step that creates and
 * checks the key, while Ed25519 goes through OpenSSL's raw-key call. Until PublicKey takes it
 * over, a key travels as an owning raw pointer, so each failing path after its creation has to
 * free it.
 */
#include "webauthn/cose.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <string>

#include "webauthn/cbor.h"
#include "webauthn/webauthn.h"

namespace tallowmere::webauthn {
namespace {

// COSE_Key labels and values.
constexpr int64_t kKeyType = 1;
constexpr int64_t kAlgorithm = 3;
constexpr int64_t kCurve = -1;  // EC2 and OKP; the modulus "n" for RSA
constexpr int64_t kX = -2;      // EC2 and OKP; the exponent "e" for RSA
constexpr int64_t kY = -3;
constexpr int64_t kTypeOKP = 1;
constexpr int64_t kTypeEC2 = 2;
constexpr int64_t kTypeRSA = 3;
constexpr int64_t kCurveP256 = 1;
constexpr int64_t kCurveEd25519 = 6;
constexpr int kMinRSABits = 2048;

// OpenSSL's own reasons are dropped: the refusal says what matters.
Error KeyRefused(std::string_view reason) {
  ERR_clear_error();
  return Error(ErrRefused, "webauthn: public key " + std::string(reason));
}

struct FreeContext {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Context = std::unique_ptr<EVP_PKEY_CTX, FreeContext>;

struct FreeBuilder {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct FreeParams {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct FreeBignum {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bignum = std::unique_ptr<BIGNUM, FreeBignum>;

const unsigned char* Data(std::string_view bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

// A key built from parameters, checked to be a valid public key.
Result<EVP_PKEY*> FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, FreeParams> params(OSSL_PARAM_BLD_to_param(bld));
  Context ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  // The context must be initialised for fromdata before the key is made, and the short-circuit
  // keeps that order and skips both calls when an allocation failed.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return Fail(KeyRefused("is not a valid key"));
  }
  // The check needs a second context, bound to the new key. It is what refuses a point off its
  // curve, whatever the import itself lets through.
  Context check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    EVP_PKEY_free(key);
    return Fail(KeyRefused("is not a valid key"));
  }
  return key;
}

Result<EVP_PKEY*> EC2Key(const cbor_item_t* map) {
  auto x = cbor::Bytes(cbor::Find(map, kX));
  auto y = cbor::Bytes(cbor::Find(map, kY));
  // Comparing an empty optional with a number gives unequal, so a missing or non-integer curve is
  // refused here like a wrong one.
  if (cbor::Int(cbor::Find(map, kCurve)) != kCurveP256 || !x || !y || x->size() != 32 || y->size() != 32) {
    return Fail(KeyRefused("is not a P-256 point"));
  }
  // The 0x04 byte marks an uncompressed point, making 1 + 32 + 32 = 65 bytes. The string has to
  // outlive the FromParams call, because the builder refers to its bytes until they are turned
  // into parameters.
  const std::string point = "\x04" + *x + *y;
  std::unique_ptr<OSSL_PARAM_BLD, FreeBuilder> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return Fail(KeyRefused("cannot be built"));
  }
  return FromParams("EC", bld.get());
}

Result<EVP_PKEY*> OKPKey(const cbor_item_t* map) {
  auto x = cbor::Bytes(cbor::Find(map, kX));
  if (cbor::Int(cbor::Find(map, kCurve)) != kCurveEd25519 || !x || x->size() != 32) {
    return Fail(KeyRefused("is not an Ed25519 key"));
  }
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Data(*x), x->size());
  if (!key) return Fail(KeyRefused("is not a valid key"));
  return key;
}

// RSA reuses the labels -1 and -2 for its modulus and exponent, hence the lookups by kCurve and
// kX.
Result<EVP_PKEY*> RSAKey(const cbor_item_t* map) {
  auto n = cbor::Bytes(cbor::Find(map, kCurve));
  auto e = cbor::Bytes(cbor::Find(map, kX));
  // Eight bytes leave ample room for the common exponent 65537, which takes three.
  if (!n || !e || n->empty() || e->empty() || e->size() > 8) return Fail(KeyRefused("is not an RSA key"));
  Bignum modulus(BN_bin2bn(Data(*n), static_cast<int>(n->size()), nullptr));
  Bignum exponent(BN_bin2bn(Data(*e), static_cast<int>(e->size()), nullptr));
  if (!modulus || !exponent) return Fail(KeyRefused("cannot be built"));
  // The count is of significant bits, so leading zeros do not help: 256 bytes that begin with 0x00
  // have at most 2040 bits and are refused.
  if (BN_num_bits(modulus.get()) < kMinRSABits) return Fail(KeyRefused("has an RSA modulus under 2048 bits"));
  // The builder keeps references to both numbers, so they must stay alive until FromParams has
  // converted them.
  std::unique_ptr<OSSL_PARAM_BLD, FreeBuilder> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get())) {
    return Fail(KeyRefused("cannot be built"));
  }
  return FromParams("RSA", bld.get());
}

}  // namespace

Result<PublicKey> PublicKey::FromCOSE(std::string_view cose) {
  // Decode, unlike DecodeFirst, refuses bytes after the item. Its ErrMalformed becomes ErrRefused
  // here, with the message kept.
  auto item = cbor::Decode(cose);
  if (!item) return Fail(KeyRefused(item.error().Message()));
  // Borrowed from item, which has to live until the key is built. If the item is not a map, each
  // lookup gives null and the last branch below refuses it.
  const cbor_item_t* map = item->get();
  const std::optional<int64_t> type = cbor::Int(cbor::Find(map, kKeyType));
  const std::optional<int64_t> algorithm = cbor::Int(cbor::Find(map, kAlgorithm));
  EVP_PKEY* key = nullptr;
  // Type and algorithm must match as a pair. Type 2 with algorithm -35 is refused before its
  // coordinates are looked at, and so is a key that lacks either label.
  if (type == kTypeEC2 && algorithm == kES256) {
    key = TRY(EC2Key(map));
  } else if (type == kTypeOKP && algorithm == kEdDSA) {
    key = TRY(OKPKey(map));
  } else if (type == kTypeRSA && algorithm == kRS256) {
    key = TRY(RSAKey(map));
  } else {
    return Fail(KeyRefused("has an algorithm that is not accepted"));
  }
  // One of the branches matched, so algorithm holds a value. The constructor takes ownership of
  // the key, and copies of the PublicKey share it.
  return PublicKey(*algorithm, key);
}

Status PublicKey::Verify(std::string_view message, std::string_view signature) const {
  struct FreeMD {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, FreeMD> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself.
  const EVP_MD* digest = algorithm_ == kEdDSA ? nullptr : EVP_sha256();
  // Only 1 means success: a mismatch gives 0 and other failures may give a negative value, which
  // would count as true in a plain test.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, digest, nullptr, key_.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), Data(signature), signature.size(), Data(message), message.size()) != 1) {
    // Clears the thread's OpenSSL error queue, so that a refused signature does not show up as the
    // error of a later, unrelated call.
    ERR_clear_error();
    return Fail(ErrRefused, "webauthn: signature does not verify");
  }
  return {};
}

}  // namespace tallowmere::webauthn
