/*
 * Decodes CBOR in two passes. A walk over the heads first measures one item and refuses bad
 * lengths and deep nesting, then libcbor builds the tree from exactly the measured bytes. The
 * lookup and value functions read that tree and report a missing or wrongly typed item as null or
 * nullopt, so their calls can be chained without checks between them.
 */
#include "webauthn/cbor.h"

#include <limits>

namespace tallowmere::webauthn::cbor {
namespace {

enum Major : uint8_t { kUint, kNegint, kBytes, kText, kArray, kMap, kTag, kSimple };

struct Head {
  uint8_t major;
  uint8_t info;
  uint64_t value;
};

// One item's head at `pos`; moves `pos` past it.
Result<Head> ReadHead(std::string_view bytes, size_t& pos) {
  if (pos >= bytes.size()) return Fail(ErrMalformed, "webauthn: CBOR ends early");
  const auto first = static_cast<uint8_t>(bytes[pos++]);
  Head head{static_cast<uint8_t>(first >> 5), static_cast<uint8_t>(first & 0x1f), 0};
  // Values under 24 sit in the head byte itself, while 24 to 27 announce 1, 2, 4 or 8 bytes that
  // follow. So 0x19 0x01 0x00 has info 25, width 2 and value 256.
  if (head.info < 24) {
    head.value = head.info;
    return head;
  }
  if (head.info > 27) return Fail(ErrMalformed, "webauthn: CBOR indefinite or reserved length");
  const size_t width = size_t{1} << (head.info - 24);
  if (bytes.size() - pos < width) return Fail(ErrMalformed, "webauthn: CBOR ends early");
  for (size_t i = 0; i < width; ++i) head.value = (head.value << 8) | static_cast<uint8_t>(bytes[pos++]);
  return head;
}

// Moves `pos` past one well-formed item.
Status Skip(std::string_view bytes, size_t& pos, int depth) {
  // The outermost item has depth 0, so an item inside 16 others still passes and one inside 17
  // does not. Tags count as a level too, which bounds the recursion for chains of them.
  if (depth > kMaxDepth) return Fail(ErrMalformed, "webauthn: CBOR nested too deeply");
  const Head head = TRY(ReadHead(bytes, pos));
  // Taken after the head is read, so it counts only the bytes available for the content.
  const uint64_t left = bytes.size() - pos;
  switch (head.major) {
    case kBytes:
    case kText:
      if (head.value > left) return Fail(ErrMalformed, "webauthn: CBOR length beyond the input");
      pos += head.value;
      return {};
    case kArray:
    case kMap: {
      // Every element takes at least one byte, so a count beyond what is
      // left cannot be true.
      if (head.value > left || (head.major == kMap && head.value > left / 2)) {
        return Fail(ErrMalformed, "webauthn: CBOR length beyond the input");
      }
      // Doubling cannot overflow, as a map's count was just held to half of what is left.
      const uint64_t items = head.major == kMap ? head.value * 2 : head.value;
      for (uint64_t i = 0; i < items; ++i) TRY(Skip(bytes, pos, depth + 1));
      return {};
    }
    case kTag:
      return Skip(bytes, pos, depth + 1);
    // Integers, simple values and floats end with their head, since ReadHead has already consumed
    // the bytes that follow the first one.
    default:
      return {};
  }
}

}  // namespace

void Release::operator()(cbor_item_t* item) const {
  if (item) cbor_decref(&item);
}

Result<Decoded> DecodeFirst(std::string_view bytes) {
  size_t length = 0;
  TRY(Skip(bytes, length, 0));
  cbor_load_result result{};
  // libcbor gets the measured length and not the whole input, and must then report having read
  // just as much; a disagreement between the two passes is an error.
  Item item(cbor_load(reinterpret_cast<cbor_data>(bytes.data()), length, &result));
  if (!item || result.error.code != CBOR_ERR_NONE || result.read != length) {
    return Fail(ErrMalformed, "webauthn: CBOR not decodable");
  }
  return Decoded{std::move(item), length};
}

Result<Item> Decode(std::string_view bytes) {
  Decoded decoded = TRY(DecodeFirst(bytes));
  if (decoded.length != bytes.size()) return Fail(ErrMalformed, "webauthn: bytes after the CBOR item");
  // The move is spelled out because a member of a local is not moved implicitly, and an Item
  // cannot be copied.
  return std::move(decoded.item);
}

// The result points into the map and takes no reference, so it is valid only while the map's owner
// lives. Keys of other types read as nullopt and are passed over; with duplicate keys the first
// one wins.
const cbor_item_t* Find(const cbor_item_t* map, std::string_view text_key) {
  if (!map || !cbor_isa_map(map)) return nullptr;
  const cbor_pair* pairs = cbor_map_handle(map);
  for (size_t i = 0; i < cbor_map_size(map); ++i) {
    if (Text(pairs[i].key) == text_key) return pairs[i].value;
  }
  return nullptr;
}

const cbor_item_t* Find(const cbor_item_t* map, int64_t int_key) {
  if (!map || !cbor_isa_map(map)) return nullptr;
  const cbor_pair* pairs = cbor_map_handle(map);
  for (size_t i = 0; i < cbor_map_size(map); ++i) {
    if (Int(pairs[i].key) == int_key) return pairs[i].value;
  }
  return nullptr;
}

std::optional<int64_t> Int(const cbor_item_t* item) {
  if (!item || !(cbor_isa_uint(item) || cbor_isa_negint(item))) return std::nullopt;
  const uint64_t magnitude = cbor_get_int(item);
  // A negative item stores n for the value -1 - n: 0x26 holds 6 and means -7. With n capped at
  // INT64_MAX the smallest result is INT64_MIN, so the subtraction cannot overflow.
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  const auto value = static_cast<int64_t>(magnitude);
  return cbor_isa_uint(item) ? value : -1 - value;
}

std::optional<std::string> Bytes(const cbor_item_t* item) {
  if (!item || !cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) return std::nullopt;
  // An empty string is a value, distinct from nullopt, and is returned without reading the handle.
  if (cbor_bytestring_length(item) == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(item)), cbor_bytestring_length(item));
}

std::optional<std::string> Text(const cbor_item_t* item) {
  if (!item || !cbor_isa_string(item) || !cbor_string_is_definite(item)) return std::nullopt;
  if (cbor_string_length(item) == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(item)), cbor_string_length(item));
}

}  // namespace tallowmere::webauthn::cbor
