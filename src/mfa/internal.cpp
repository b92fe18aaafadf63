#include "mfa/internal.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>

#include "mfa/mfa.h"

namespace tallowmere::mfa {

std::string WithoutBlanks(std::string_view text) {
  std::string out(text);
  std::erase(out, ' ');
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    char reason[256] = "unknown error";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    return Fail(Error::Msg(std::string("mfa: random source: ") + reason));
  }
  return bytes;
}

Result<std::string> NewSecret() { return RandomBytes(kSecretBytes); }

}  // namespace tallowmere::mfa
