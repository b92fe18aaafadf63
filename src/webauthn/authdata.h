// The authenticator data of a registration or an assertion: the relying
// party's hash, the flags, the counter and, at registration, the new
// credential. Internal to webauthn (and its fuzz target).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/error.h"
#include "webauthn/webauthn.h"

namespace tallowmere::webauthn {

struct AuthenticatorData {
  std::string rp_id_hash;  // SHA-256 of the relying-party id
  Flags flags;
  bool attested = false;   // carries a credential
  uint32_t sign_count = 0;
  std::string aaguid;
  std::string credential_id;
  std::string public_key;  // COSE_Key bytes
  std::string extensions;  // CBOR map bytes, when the authenticator sent any
};

// ErrRefused for data that is cut short, has bytes left over, or whose
// credential or extensions are not well-formed CBOR.
Result<AuthenticatorData> ParseAuthenticatorData(std::string_view bytes);

}  // namespace tallowmere::webauthn
