// Text forms of raw bytes shared by the identifier and key code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallowmere::ids {

std::string HexLower(std::string_view bytes);

// Base64 without padding, in the standard ("+/") or the URL-safe ("-_")
// alphabet.
std::string Base64Std(std::string_view bytes);
std::string Base64Url(std::string_view bytes);
// RFC 4648 base32 ("A" to "Z", "2" to "7") without padding.
std::string Base32(std::string_view bytes);

// Decoders of the unpadded forms above; nothing when a character is outside
// the alphabet or the length cannot come from whole bytes.
std::optional<std::string> DecodeBase64Std(std::string_view text);
std::optional<std::string> DecodeBase64Url(std::string_view text);
std::optional<std::string> DecodeBase32(std::string_view text);

}  // namespace tallowmere::ids
