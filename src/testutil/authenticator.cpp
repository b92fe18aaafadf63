/*
 * Plays the authenticator and the browser in memory: it makes key pairs, builds authenticator data
 * and client data, signs them and returns the JSON a page would post. Create appends to
 * credentials_, and Get searches that list, so a Get for a relying party needs an earlier Create
 * with the same id. Both take the same path: client data first, then authenticator data, then a
 * signature over the authenticator data followed by the SHA-256 of the client data. Tamper values
 * enter while these parts are built, so a spoiled origin or flag is still correctly signed;
 * flip_signature alone acts after signing.
 */
#include "testutil/authenticator.h"

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <stdexcept>

#include "ids/encoding.h"
#include "ids/ids.h"

namespace tallowmere::testutil {
namespace {

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;

struct FreeItem {
  // cbor_decref takes the address of the pointer because it sets it to null when the last
  // reference goes.
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};

// CBOR stores a negative n as the unsigned number -1 - n, so -7 is passed as 6. The subtraction
// cannot overflow, even for the smallest int64_t.
cbor_item_t* Int(int64_t value) {
  if (value >= 0) return cbor_build_uint64(static_cast<uint64_t>(value));
  return cbor_build_negint64(static_cast<uint64_t>(-1 - value));
}

cbor_item_t* Bytes(std::string_view bytes) {
  return cbor_build_bytestring(reinterpret_cast<cbor_data>(bytes.data()), bytes.size());
}

// Hands key and value over to the map. cbor_map_add takes its own references, and cbor_move gives
// up the caller's, so releasing the map releases both; the caller must not decref them.
void Put(cbor_item_t* map, cbor_item_t* key, cbor_item_t* value) {
  cbor_map_add(map, cbor_pair{.key = cbor_move(key), .value = cbor_move(value)});
}

// Consumes the item: the caller's reference is released on return, and with it the entries added
// through Put. libcbor allocates the buffer, which is freed once its bytes are copied.
std::string Serialize(cbor_item_t* item) {
  std::unique_ptr<cbor_item_t, FreeItem> owned(item);
  unsigned char* buffer = nullptr;
  size_t capacity = 0;
  const size_t length = cbor_serialize_alloc(item, &buffer, &capacity);
  std::string bytes(reinterpret_cast<const char*>(buffer), length);
  std::free(buffer);
  return bytes;
}

// Builds the string from a list of four chars, so zero bytes are kept: 258 gives 00 00 01 02.
std::string BigEndian32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// Signs in one shot, with SHA-256 for P-256 and with no separate digest for Ed25519, which hashes
// internally and refuses one.
std::string Sign(EVP_PKEY* key, bool ed25519, std::string_view message) {
  struct FreeMD {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, FreeMD> ctx(EVP_MD_CTX_new());
  size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  // The null output buffer makes the second call report only the largest possible signature
  // length.
  if (EVP_DigestSignInit(ctx.get(), nullptr, ed25519 ? nullptr : EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, data, message.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data, message.size()) !=
      1) {
    throw std::runtime_error("signing failed");
  }
  // An ECDSA signature is DER encoded and varies in length, so it may be shorter than the size
  // first reported; the unused tail must go.
  signature.resize(length);
  return signature;
}

// A missing key and a value that is not a string both give an empty string, unlike the at() calls
// in Create, which throw.
std::string Text(const boost::json::object& o, std::string_view key) {
  const boost::json::value* value = o.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

}  // namespace

// One resident key. The id and user handle are raw bytes here and become base64url only in the
// JSON answer.
struct SoftAuthenticator::Credential {
  std::string id;
  KeyPtr key;
  std::string rp_id;
  std::string user_handle;
  uint32_t counter = 0;
};

SoftAuthenticator::SoftAuthenticator(std::string origin, Options options)
    : origin_(std::move(origin)), options_(options) {}

// Defined here because destroying the vector of unique_ptr needs the complete Credential type,
// which the header only declares.
SoftAuthenticator::~SoftAuthenticator() = default;

std::string SoftAuthenticator::LastCredentialId() const {
  return credentials_.empty() ? std::string() : credentials_.back()->id;
}

namespace {

// The COSE_Key of a P-256 or Ed25519 public key.
std::string CoseKey(EVP_PKEY* key, bool ed25519) {
  // Five is the capacity, not the written count: libcbor encodes the number of pairs added, so the
  // Ed25519 branch yields a map of four.
  cbor_item_t* map = cbor_new_definite_map(5);
  if (ed25519) {
    std::string x(32, '\0');
    size_t length = x.size();
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(x.data()), &length);
    Put(map, Int(1), Int(1));
    Put(map, Int(3), Int(-8));
    Put(map, Int(-1), Int(6));
    Put(map, Int(-2), Bytes(x));
  } else {
    // An uncompressed point is one marker byte, then 32 bytes of x and 32 of y: 65 in all, with x
    // at offset 1 and y at offset 33.
    std::string point(65, '\0');
    size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, reinterpret_cast<unsigned char*>(point.data()),
                                    point.size(), &length);
    Put(map, Int(1), Int(2));
    Put(map, Int(3), Int(-7));
    Put(map, Int(-1), Int(1));
    Put(map, Int(-2), Bytes(std::string_view(point).substr(1, 32)));
    Put(map, Int(-3), Bytes(std::string_view(point).substr(33, 32)));
  }
  return Serialize(map);
}

std::string ClientData(std::string_view type, std::string_view challenge, std::string_view origin, bool cross) {
  return boost::json::serialize(
      boost::json::object{{"type", type}, {"challenge", challenge}, {"origin", origin}, {"crossOrigin", cross}});
}

// The client data of a ceremony, with what the tamper spoils.
std::string ClientDataFor(std::string_view type, const boost::json::object& options, std::string_view origin,
                          const SoftAuthenticator::Tamper& tamper) {
  // An empty tamper string means "not tampered", so an empty type, challenge or origin cannot be
  // requested this way.
  return ClientData(tamper.type.empty() ? type : tamper.type,
                    tamper.challenge.empty() ? Text(options, "challenge") : tamper.challenge,
                    tamper.origin.empty() ? origin : tamper.origin, tamper.cross_origin);
}

// The credential in its JSON form, as the browser hands it to the page.
std::string CredentialJSON(std::string_view raw_id, std::string_view client_data, boost::json::object response) {
  // client_data must be the very string that was hashed for the signature; serializing it anew
  // could change bytes and break verification.
  const std::string id = ids::Base64Url(raw_id);
  response["clientDataJSON"] = ids::Base64Url(client_data);
  return boost::json::serialize(boost::json::object{{"id", id},
                                                    {"rawId", id},
                                                    {"type", "public-key"},
                                                    {"authenticatorAttachment", "platform"},
                                                    {"response", std::move(response)},
                                                    {"clientExtensionResults", boost::json::object()}});
}

// Collects the flag bits of the authenticator data. With default tampering a registration gives
// 0x01 + 0x04 + 0x40 = 0x45 and an assertion 0x05; backup eligibility adds 0x08.
uint8_t FlagsOf(const SoftAuthenticator::Tamper& tamper, bool backup_eligible, bool attested) {
  uint8_t flags = 0;
  if (tamper.user_present) flags |= 0x01;
  if (tamper.user_verified) flags |= 0x04;
  if (backup_eligible) flags |= 0x08;
  if (attested) flags |= 0x40;
  return flags;
}

}  // namespace

std::string SoftAuthenticator::Create(const boost::json::object& options, const Tamper& tamper) {
  const boost::json::object& rp = options.at("rp").as_object();
  const boost::json::object& user = options.at("user").as_object();
  auto credential = std::make_unique<Credential>();
  const bool ed25519 = options_.key == Key::kEd25519;
  if (tamper.reuse_credential && !credentials_.empty()) {
    credential->id = credentials_.back()->id;
    // Both credentials will free the key, so the shared EVP_PKEY needs a second reference before
    // the new KeyPtr adopts it.
    EVP_PKEY_up_ref(credentials_.back()->key.get());
    credential->key.reset(credentials_.back()->key.get());
  } else {
    credential->id = ids::RandomBytes(16);
    credential->key.reset(ed25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  }
  // Keeps the id from the options even when tamper.rp_id replaces it in the hash below, so a later
  // Get still finds the credential.
  credential->rp_id = Text(rp, "id");
  credential->user_handle = ids::DecodeBase64Url(Text(user, "id")).value_or("");

  const std::string client_data = ClientDataFor("webauthn.create", options, origin_, tamper);
  // The order and widths are fixed: 32 bytes of hash, 1 of flags, 4 of counter, 16 of AAGUID, 2 of
  // id length, the id, then the key. With a new 16-byte id the length bytes are 00 10 and the key
  // starts at offset 71.
  std::string auth_data = ids::Sha256(tamper.rp_id.empty() ? credential->rp_id : tamper.rp_id);
  auth_data += static_cast<char>(FlagsOf(tamper, options_.backup_eligible, true));
  auth_data += BigEndian32(tamper.sign_count.value_or(0));
  auth_data += std::string(16, '\0');  // AAGUID
  auth_data += static_cast<char>(credential->id.size() >> 8);
  auth_data += static_cast<char>(credential->id.size() & 0xff);
  auth_data += credential->id;
  auth_data += CoseKey(credential->key.get(), ed25519);

  // Stays empty for "none", which is written as an empty map; flip_signature therefore affects
  // Create only with packed attestation.
  cbor_item_t* statement = cbor_new_definite_map(2);
  if (options_.packed) {
    std::string signature = Sign(credential->key.get(), ed25519, auth_data + ids::Sha256(client_data));
    // Flips one bit in the middle and keeps the length; a 64-byte Ed25519 signature changes at
    // byte 32.
    if (tamper.flip_signature) signature[signature.size() / 2] ^= 0x01;
    Put(statement, cbor_build_string("alg"), Int(ed25519 ? -8 : -7));
    Put(statement, cbor_build_string("sig"), Bytes(signature));
  }
  cbor_item_t* object = cbor_new_definite_map(3);
  Put(object, cbor_build_string("fmt"), cbor_build_string(options_.packed ? "packed" : "none"));
  Put(object, cbor_build_string("attStmt"), statement);
  Put(object, cbor_build_string("authData"), Bytes(auth_data));
  const std::string attestation = Serialize(object);

  // Copied before the move below leaves credential null.
  const std::string raw_id = credential->id;
  credentials_.push_back(std::move(credential));
  return CredentialJSON(raw_id, client_data,
                        {{"attestationObject", ids::Base64Url(attestation)}, {"transports", {"internal"}}});
}

std::string SoftAuthenticator::Get(const boost::json::object& options, const Tamper& tamper) {
  const std::string rp_id = Text(options, "rpId");
  Credential* credential = nullptr;
  for (auto& candidate : credentials_) {
    // No break: the list is in creation order, so the last match is the newest credential.
    if (candidate->rp_id == rp_id) credential = candidate.get();
  }
  if (!credential) throw std::runtime_error("no credential for " + rp_id);
  // Raised before use, so the first assertion reports 1 after the 0 of registration. A tampered
  // sign_count changes the report, not this stored count.
  if (options_.counter) ++credential->counter;

  const std::string client_data = ClientDataFor("webauthn.get", options, origin_, tamper);
  std::string auth_data = ids::Sha256(tamper.rp_id.empty() ? rp_id : tamper.rp_id);
  auth_data += static_cast<char>(FlagsOf(tamper, options_.backup_eligible, false));
  auth_data += BigEndian32(tamper.sign_count.value_or(credential->counter));
  std::string signature =
      Sign(credential->key.get(), options_.key == Key::kEd25519, auth_data + ids::Sha256(client_data));
  if (tamper.flip_signature) signature[signature.size() / 2] ^= 0x01;

  return CredentialJSON(credential->id, client_data,
                        {{"authenticatorData", ids::Base64Url(auth_data)},
                         {"signature", ids::Base64Url(signature)},
                         {"userHandle", ids::Base64Url(credential->user_handle)}});
}

}  // namespace tallowmere::testutil
