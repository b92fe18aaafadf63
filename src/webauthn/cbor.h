// Decoding of the CBOR that authenticators send, on libcbor. Inputs are
// checked before libcbor sees them: definite lengths only (as CTAP2's
// canonical form demands), no length beyond the input, nesting at most
// kMaxDepth deep, so that no input makes it allocate or recurse without
// bound.
#pragma once

#include <cbor.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/error.h"

namespace tallowmere::webauthn::cbor {

inline const ErrorKind ErrMalformed{"webauthn: malformed CBOR"};

inline constexpr int kMaxDepth = 16;

struct Release {
  void operator()(cbor_item_t* item) const;
};
using Item = std::unique_ptr<cbor_item_t, Release>;

struct Decoded {
  Item item;
  size_t length = 0;  // bytes of the input the item took
};

// The first item of the bytes; what follows it is left to the caller.
Result<Decoded> DecodeFirst(std::string_view bytes);
// Exactly one item that fills the bytes.
Result<Item> Decode(std::string_view bytes);

// Map lookups by text or integer key; null when absent or not a map.
const cbor_item_t* Find(const cbor_item_t* map, std::string_view text_key);
const cbor_item_t* Find(const cbor_item_t* map, int64_t int_key);

// The value of an item of the right type, or nothing.
std::optional<int64_t> Int(const cbor_item_t* item);
std::optional<std::string> Bytes(const cbor_item_t* item);
std::optional<std::string> Text(const cbor_item_t* item);

}  // namespace tallowmere::webauthn::cbor
