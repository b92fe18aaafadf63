#include <algorithm>
#include <string>

#include "ids/ids.h"
#include "kernel/text.h"
#include "mfa/internal.h"
#include "mfa/mfa.h"

namespace tallowmere::mfa {
namespace {

// No i, l, o, 0 or 1: nothing a reader can mistake for another character.
constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
constexpr size_t kCodeLength = 10;
constexpr size_t kGroupLength = 5;
// Bytes at or above this are drawn again: keeping them would favour the
// first letters of the alphabet.
constexpr unsigned kUnbiasedLimit = 256 - 256 % kAlphabet.size();

Result<std::string> NewRecoveryCode() {
  std::string code;
  while (code.size() < kCodeLength) {
    std::string bytes = ids::RandomBytes(kCodeLength - code.size());
    for (unsigned char byte : bytes) {
      if (byte < kUnbiasedLimit) code += kAlphabet[byte % kAlphabet.size()];
    }
  }
  return code.substr(0, kGroupLength) + "-" + code.substr(kGroupLength);
}

}  // namespace

Result<std::vector<std::string>> NewRecoveryCodes(size_t count) {
  std::vector<std::string> codes;
  for (size_t i = 0; i < count; ++i) codes.push_back(TRY(NewRecoveryCode()));
  return codes;
}

std::string NormalizeRecoveryCode(std::string_view text) {
  std::string out = AsciiLower(TrimAsciiSpace(text));
  std::erase(out, '-');
  std::erase(out, ' ');
  return out;
}

bool LooksLikeRecoveryCode(std::string_view text) {
  std::string normal = NormalizeRecoveryCode(text);
  return normal.size() == kCodeLength &&
         std::all_of(normal.begin(), normal.end(), [](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

}  // namespace tallowmere::mfa
