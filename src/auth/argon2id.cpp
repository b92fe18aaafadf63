/*
 * Derives Argon2id keys from passwords and converts stored hashes to and from their "$"-separated
 * text form. That text carries the costs and the salt next to the key, so a password can be
 * checked later with the settings it was hashed under. DeriveKey is the one place that runs the
 * hash, and it takes a slot from a process-wide semaphore first. CalibratePasses times DeriveKey
 * to choose a pass count for the current machine.
 */
#include "auth/argon2id.h"

#include <argon2.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <semaphore>
#include <thread>
#include <vector>

#include "auth/password.h"
#include "ids/encoding.h"

namespace tallowmere::auth {
namespace {

constexpr uint32_t kVersion = ARGON2_VERSION_13;  // 19
constexpr std::string_view kCalibrationText = "calibration";
constexpr uint32_t kMostCalibratedPasses = 10;

// A burst of sign-ins must not hold a hash's memory each at once: one hash
// per core keeps the peak at cores × memory_kib. Never destroyed, so a
// thread still hashing while the process exits finds it intact.
std::counting_semaphore<>& HashSlots() {
  // hardware_concurrency may return 0 when the count is unknown; without the max there would be no
  // slot and every hash would wait forever.
  static auto* slots = new std::counting_semaphore<>(std::max(1u, std::thread::hardware_concurrency()));
  return *slots;
}

class HashSlot {
 public:
  HashSlot() { HashSlots().acquire(); }
  ~HashSlot() { HashSlots().release(); }
  // A copy would release the slot a second time and let one hash too many run.
  HashSlot(const HashSlot&) = delete;
  HashSlot& operator=(const HashSlot&) = delete;
};

Error Unreadable(std::string message) { return Error(ErrUnreadableHash, std::move(message)); }

// Only plain decimal digits, the whole text, within T's range.
template <typename T>
bool ParseDecimal(std::string_view text, T& out) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Catches values too large for T, such as 4294967296 for a uint32_t.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "m=<memory>,t=<time>,p=<threads>".
bool ParseCost(std::string_view text, StoredHash& hash) {
  // Each call consumes its part of text: from "m=65536,t=3,p=4" the first leaves ",t=3,p=4". The
  // fields must therefore come in this order, with nothing after the last.
  auto field = [&text](std::string_view prefix, auto& out) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    std::string_view digits = text.substr(0, text.find(','));
    text.remove_prefix(digits.size());
    return ParseDecimal(digits, out);
  };
  return field("m=", hash.memory_kib) && field(",t=", hash.time) && field(",p=", hash.threads) && text.empty();
}

std::vector<std::string_view> SplitAtDollar(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = text.find('$', start);
    // After the last "$", end is npos and substr clamps the length to the rest of the text.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

std::string Encode(const StoredHash& hash) {
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kVersion, hash.memory_kib, hash.time, hash.threads,
                     ids::Base64Std(hash.salt), ids::Base64Std(hash.key));
}

Result<StoredHash> Decode(std::string_view encoded) {
  std::vector<std::string_view> parts = SplitAtDollar(encoded);
  // The text starts with "$", so the first of the six parts is empty.
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id") {
    return Fail(Unreadable("unsupported hash format"));
  }
  uint32_t version = 0;
  if (!parts[2].starts_with("v=") || !ParseDecimal(parts[2].substr(2), version) || version != kVersion) {
    return Fail(Unreadable("unsupported argon2 version"));
  }
  StoredHash hash;
  if (!ParseCost(parts[3], hash)) return Fail(Unreadable("malformed argon2 parameters"));
  std::optional<std::string> salt = ids::DecodeBase64Std(parts[4]);
  if (!salt) return Fail(Unreadable("malformed salt"));
  std::optional<std::string> key = ids::DecodeBase64Std(parts[5]);
  if (!key) return Fail(Unreadable("malformed hash"));
  hash.salt = std::move(*salt);
  hash.key = std::move(*key);
  return hash;
}

Result<std::string> DeriveKey(std::string_view password, std::string_view salt, uint32_t memory_kib, uint32_t time,
                              uint8_t threads, size_t key_len) {
  std::string key(key_len, '\0');
  int rc;
  {
    // Waits while all slots are taken; the enclosing block gives the slot back as soon as the hash
    // is done.
    HashSlot slot;
    rc = argon2id_hash_raw(time, memory_kib, threads, password.data(), password.size(), salt.data(), salt.size(),
                           key.data(), key.size());
  }
  if (rc != ARGON2_OK) return Fail(Error::Msg(fmt::format("argon2: {}", argon2_error_message(rc))));
  return key;
}

// Raises the passes one at a time until a derivation takes at least the target. If 3 passes take
// 60 ms, 4 take 80 and 5 take 100, a target of 100 ms returns 5. At 10 passes it stops without
// timing them, and a higher starting value comes back unchanged.
Result<Argon2Params> CalibratePasses(Argon2Params params, std::chrono::nanoseconds target) {
  const std::string salt(params.salt_len, '\0');
  for (; params.time < kMostCalibratedPasses; ++params.time) {
    auto start = std::chrono::steady_clock::now();
    TRY(DeriveKey(kCalibrationText, salt, params.memory_kib, params.time, params.threads, params.key_len));
    if (std::chrono::steady_clock::now() - start >= target) break;
  }
  return params;
}

}  // namespace tallowmere::auth
