/*
 * Makes and checks time-based one-time codes in the manner of RFC 6238. Verify turns the clock
 * into a step number, runs Code for that step and its two neighbours, and returns the step that
 * matched. Nothing is stored here, so a code is refused a second time only if the caller keeps
 * that step and passes it back as last_used_step. EncodeSecret and URI give the same secret in
 * text forms.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <string>

#include "ids/encoding.h"
#include "kernel/text.h"
#include "mfa/internal.h"
#include "mfa/mfa.h"

namespace tallowmere::mfa {
namespace {

// One more than the largest six-digit code. It has to agree with kCodeDigits, which Code pads to,
// and with the digits=6 that URI announces.
constexpr uint32_t kCodeModulus = 1'000'000;

bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Percent-encodes every byte outside `keep` and the ASCII letters and digits.
std::string Escape(std::string_view text, std::string_view keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (IsAsciiAlnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

// A blank becomes %20 here but "+" in a query value, and ":" stays literal because it separates
// issuer from account in the label.
std::string EscapePathSegment(std::string_view text) { return Escape(text, "-_.~$&+:=@", false); }
std::string EscapeQueryValue(std::string_view text) { return Escape(text, "-_.~", true); }

}  // namespace

std::string EncodeSecret(std::string_view secret) { return ids::Base32(secret); }

// With the 30-second period that URI announces, second 59 falls in step 1 and second 60 in step 2.
int64_t Step(std::chrono::sys_seconds now) { return now.time_since_epoch().count() / kStepSeconds; }

std::string Code(std::string_view secret, uint64_t counter) {
  std::array<unsigned char, 8> message{};
  // Big-endian, as HOTP requires: counter 1 becomes seven zero bytes followed by 0x01.
  for (int i = 7; i >= 0; --i, counter >>= 8) message[i] = static_cast<unsigned char>(counter & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), message.data(), message.size(), mac, &mac_len) ==
          nullptr ||
      mac_len < 20) {
    Fatal("mfa: HMAC-SHA1 is unavailable");
  }
  // The offset is 0 to 15, so the four bytes read end at index 18 at the latest, inside the 20
  // bytes checked above.
  size_t offset = mac[mac_len - 1] & 0x0f;
  uint32_t truncated = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                       (static_cast<uint32_t>(mac[offset + 1]) << 16) | (static_cast<uint32_t>(mac[offset + 2]) << 8) |
                       static_cast<uint32_t>(mac[offset + 3]);
  // A remainder of 1234 prints as four digits and is returned as "001234".
  std::string code = std::to_string(truncated % kCodeModulus);
  return std::string(kCodeDigits - code.size(), '0') + code;
}

std::optional<int64_t> Verify(std::string_view secret, std::string_view code, std::chrono::sys_seconds now,
                              int64_t last_used_step) {
  std::string typed = WithoutBlanks(TrimAsciiSpace(code));
  // Must come before the comparison below, which reads kCodeDigits bytes from the typed text
  // whatever its length.
  if (typed.size() != kCodeDigits) return std::nullopt;
  int64_t current = Step(now);
  for (int64_t step = current - 1; step <= current + 1; ++step) {
    // Steps up to the last accepted one are spent. If that was 100 and the clock is still in step
    // 100, only the code of step 101 can match.
    if (step <= last_used_step) continue;
    std::string expected = Code(secret, static_cast<uint64_t>(step));
    // Compares in constant time, so the duration does not tell how many leading digits were right.
    if (CRYPTO_memcmp(expected.data(), typed.data(), kCodeDigits) == 0) return step;
  }
  return std::nullopt;
}

std::string URI(std::string_view issuer, std::string_view account, std::string_view secret) {
  std::string label = EscapePathSegment(std::string(issuer) + ":" + std::string(account));
  return "otpauth://totp/" + label + "?algorithm=SHA1&digits=6&issuer=" + EscapeQueryValue(issuer) +
         "&period=30&secret=" + EscapeQueryValue(EncodeSecret(secret));
}

}  // namespace tallowmere::mfa
