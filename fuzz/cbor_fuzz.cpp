// CBOR from authenticators: any input is refused or decoded, never more
// than it holds; what decodes as a COSE key is refused or becomes a key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webauthn/cbor.h"
#include "webauthn/cose.h"

using namespace tallowmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto first = webauthn::cbor::DecodeFirst(bytes);
  if (first && first->length > size) __builtin_trap();
  (void)webauthn::PublicKey::FromCOSE(bytes);
  return 0;
}
