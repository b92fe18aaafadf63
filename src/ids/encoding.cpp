/*
 * Writes bytes as hex, base64 or base32 text and reads the last two back. Encode and Decode serve
 * both by taking the alphabet and the number of bits per symbol, and each carries the bits not yet
 * put out from one step to the next.
 */
#include "ids/encoding.h"

#include <cstdint>

namespace tallowmere::ids {
namespace {

constexpr std::string_view kBase64Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Cuts the bytes, most significant bit first, into symbols of `bits` bits;
// the last symbol is filled up with zero bits.
std::string Encode(std::string_view bytes, std::string_view alphabet, int bits) {
  std::string out;
  uint32_t buffer = 0;
  int count = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    count += 8;
    while (count >= bits) {
      count -= bits;
      out += alphabet[(buffer >> count) & ((1u << bits) - 1)];
    }
  }
  // The byte "f" gives 011001 and a rest of 10, filled up to 100000: "Zg".
  if (count > 0) out += alphabet[(buffer << (bits - count)) & ((1u << bits) - 1)];
  return out;
}

// Padding is refused too, as "=" is in none of the alphabets.
std::optional<std::string> Decode(std::string_view text, std::string_view alphabet, int bits) {
  std::string out;
  uint32_t buffer = 0;
  int count = 0;
  for (char c : text) {
    size_t value = alphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    buffer = (buffer << bits) | static_cast<uint32_t>(value);
    count += bits;
    // At most seven bits wait here and a symbol adds at most six, so one byte per step is enough.
    // "Zg" gives one byte and leaves four bits; "Z" alone leaves six and is rejected below.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((buffer >> count) & 0xff);
    }
  }
  // A whole symbol left over cannot be the filling of the last byte.
  if (count >= bits) return std::nullopt;
  return out;
}

}  // namespace

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  char* next = out.data();
  // The bytes must be unsigned: a negative char would give a negative index into kDigits.
  for (unsigned char byte : bytes) {
    *next++ = kDigits[byte >> 4];
    *next++ = kDigits[byte & 0x0f];
  }
  return out;
}

std::string Base64Std(std::string_view bytes) { return Encode(bytes, kBase64Std, 6); }
std::string Base64Url(std::string_view bytes) { return Encode(bytes, kBase64Url, 6); }
std::string Base32(std::string_view bytes) { return Encode(bytes, kBase32, 5); }

std::optional<std::string> DecodeBase64Std(std::string_view text) { return Decode(text, kBase64Std, 6); }
std::optional<std::string> DecodeBase64Url(std::string_view text) { return Decode(text, kBase64Url, 6); }
std::optional<std::string> DecodeBase32(std::string_view text) { return Decode(text, kBase32, 5); }

}  // namespace tallowmere::ids
