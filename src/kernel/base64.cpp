/*
 * Wraps OpenSSL's block coder, adding the strict checks and the padding arithmetic it leaves to
 * the caller.
 */
#include "kernel/base64.h"

#include <openssl/evp.h>

namespace tallowmere {

std::string EncodeBase64(std::string_view bytes) {
  // Each started group of three bytes takes four characters: 4 bytes give 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // Also ensures whole groups, so the output size below is exact.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // EVP_DecodeBlock skips blanks and accepts "=" inside: refuse both here.
  if (text.substr(0, text.size() - padding).find_first_of("= \t\r\n") != std::string_view::npos) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts padding as zero bytes: "Zg==" yields 3, and taking off 2 leaves the single
  // byte "f".
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace tallowmere
