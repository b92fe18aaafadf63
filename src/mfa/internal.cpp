/*
 * Strips spaces from typed text and draws new secrets of kSecretBytes random bytes from ids.
 */
#include "mfa/internal.h"

#include <algorithm>

#include "ids/ids.h"
#include "mfa/mfa.h"

namespace tallowmere::mfa {

std::string WithoutBlanks(std::string_view text) {
  std::string out(text);
  std::erase(out, ' ');
  return out;
}

Result<std::string> NewSecret() { return ids::RandomBytes(kSecretBytes); }

}  // namespace tallowmere::mfa
