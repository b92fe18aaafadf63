// Plain Ed25519 (RFC 8032: no pre-hash, no context) over raw key bytes, for
// the release signatures and the server identity.
#pragma once

#include <string>
#include <string_view>

#include "kernel/error.h"
#include "keys/keys.h"

namespace tallowmere::keys {

// A new key pair from the secure random source.
Result<SigningKeyBytes> NewEd25519Key();
// The 64-byte signature of `message`.
Result<std::string> Ed25519Sign(const SigningKeyBytes& key, std::string_view message);
// Whether `signature` (64 bytes) is the signature of `message` under the
// 32-byte `public_key`; wrong lengths are simply false.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace tallowmere::keys
