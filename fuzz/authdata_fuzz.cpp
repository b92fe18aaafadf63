// Authenticator data: refused, or parsed into parts that fit inside it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webauthn/authdata.h"

using namespace tallowmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = webauthn::ParseAuthenticatorData(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const size_t parts = 37 + (parsed->attested ? 18 : 0) + parsed->credential_id.size() + parsed->public_key.size() +
                       parsed->extensions.size();
  if (parts != size) __builtin_trap();
  return 0;
}
