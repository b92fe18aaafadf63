/*
 * Issues the setup code, exchanges it for a session token and checks that token later. Code and
 * session are one settings row each, written by Store and read by LoadLive, and hold a digest and
 * an expiry; the plain secret goes only to the caller. Wrong tries are counted in a third row, and
 * reaching the limit deletes the code's row. Expiry is measured with now_, so a replaced clock
 * governs it.
 */
#include <openssl/crypto.h>

#include <boost/json.hpp>

#include <chrono>
#include <optional>

#include "audit/audit.h"
#include "ids/ids.h"
#include "settings/settings.h"
#include "setup/setup.h"
#include "users/users.h"

namespace tallowmere::setup {
namespace {

// Leaves out I, O, 0 and 1, which are easily mistaken for one another when copied by hand.
constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// 32 divides 256, so byte % 32 in IssueCode picks each character equally often; a size such as 30
// would favour the first ones.
static_assert(kAlphabet.size() == 32);

// The stored form of a code or a session token.
struct CodeRecord {
  std::string hash;
  db::Instant expires_at;
};

// The return type is qualified because a plain Status in this namespace is the wizard's struct.
tallowmere::Status Store(db::Querier& q, std::string_view key, std::string_view secret, db::Instant expires_at) {
  boost::json::object record{{"hash", ids::Hash(secret)}, {"expires_at", db::FormatTime(expires_at)}};
  return settings::SetJSONValue(q, key, record);
}

// A missing, unreadable or expired record is none: each caller treats that as "no".
std::optional<CodeRecord> LoadLive(db::Querier& q, std::string_view key, db::Instant now) {
  auto value = settings::GetJSONValue(q, key);
  if (!value || !value->is_object()) return std::nullopt;
  const boost::json::object& object = value->as_object();
  const auto* hash = object.if_contains("hash");
  const auto* expires = object.if_contains("expires_at");
  if (hash == nullptr || !hash->is_string()) return std::nullopt;
  db::Instant expires_at = expires != nullptr && expires->is_string() ? db::ParseTime(expires->as_string()) : db::Instant();
  // The expiry instant itself is already too late: a record is live only while now is before it.
  if (expires_at.IsZero() || !(now < expires_at)) return std::nullopt;
  return CodeRecord{std::string(hash->as_string()), expires_at};
}

// CRYPTO_memcmp takes the same time wherever the first difference lies. It reads a.size() bytes
// from both sides, so the sizes must be compared first.
bool SameDigest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string normalizeCode(std::string_view typed) {
  while (!typed.empty() && IsTrimmed(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && IsTrimmed(typed.back())) typed.remove_suffix(1);
  std::string out;
  out.reserve(typed.size());
  // Only ASCII letters change case. Bytes of a multi-byte character pass through as they are, and
  // so does a tab between characters.
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

Result<std::string> Service::IssueCode() {
  // Checked before anything is written, so a refused call leaves the stored rows alone.
  if (TRY(users::CountOwners(db_)) > 0) return Fail(ErrOwnerAccountExists);
  std::string random = ids::RandomBytes(8);
  std::string code;
  // Each byte gives one character worth 5 bits, 40 bits for the code. Byte 200, for example, gives
  // 200 % 32 = 8, the letter J.
  for (unsigned char byte : random) code.push_back(kAlphabet[byte % kAlphabet.size()]);
  // Hashed without the hyphen, the form normalizeCode produces; otherwise no typed code would
  // match.
  TRY(Store(db_, kCodeKey, code, now_() + kCodeLifetime));
  (void)settings::Delete(db_, kCodeFailuresKey);
  return code.substr(0, 4) + "-" + code.substr(4);
}

bool Service::HasValidCode() { return LoadLive(db_, kCodeKey, now_()).has_value(); }

Result<std::string> Service::RedeemCode(std::string_view typed, std::string_view ip, std::string_view user_agent) {
  std::optional<CodeRecord> code = LoadLive(db_, kCodeKey, now_());
  // Returns before counting, so tries without a live code neither raise the count nor leave an
  // audit row.
  if (!code) return Fail(ErrNoValidCode);
  if (SameDigest(ids::Hash(normalizeCode(typed)), code->hash)) {
    std::string token = ids::Secret(32);
    // Overwrites the one session row, which ends an earlier session. The code's row stays, so the
    // same code can be redeemed again while it is live.
    TRY(Store(db_, kSessionKey, token, now_() + kSessionLifetime));
    (void)audit::Record(db_, {.action = "setup.code_accepted", .ip = std::string(ip),
                              .user_agent = std::string(user_agent), .result = audit::kSuccess});
    return token;
  }
  // A count that cannot be stored counts as the first wrong try.
  int64_t failures = CountFailure().value_or(1);
  (void)audit::Record(db_, {.action = "setup.code_rejected", .ip = std::string(ip),
                            .user_agent = std::string(user_agent), .result = audit::kFailure,
                            .details = {{"failures", failures}}});
  // With a limit of 10, tries 1 to 9 end here; the tenth goes on to delete the code.
  if (failures < kMaxCodeFailures) return Fail(ErrCodeInvalid);
  (void)settings::Delete(db_, kCodeKey);
  return Fail(ErrNoValidCode);
}

// One statement, so that wrong tries arriving together each get their own count.
Result<int64_t> Service::CountFailure() {
  // The value column holds text, so the count is cast to a number, raised and cast back: '1'
  // becomes '2'. RETURNING gives the count this very statement wrote.
  auto row = TRY(db_.QueryRow(
      "INSERT INTO settings (key, value, updated_at) VALUES (?, '1', ?)"
      " ON CONFLICT(key) DO UPDATE SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT),"
      " updated_at = excluded.updated_at RETURNING CAST(value AS INTEGER)",
      kCodeFailuresKey, db::Now()));
  return row.Int(0);
}

bool Service::ValidSession(std::string_view token) {
  if (token.empty()) return false;
  std::optional<CodeRecord> session = LoadLive(db_, kSessionKey, now_());
  return session && SameDigest(ids::Hash(token), session->hash);
}

}  // namespace tallowmere::setup
