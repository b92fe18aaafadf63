/*
 * Builds the service from checked options and holds the password check and cache clearing that its
 * other methods share. New validates before it constructs, so the service starts with positive
 * limits, a key ring and a callable clock. Password checks run against either a user's stored hash
 * or one dummy hash made in New.
 */
#include "auth/service.h"

#include "auth/argon2id.h"
#include "auth/internal.h"
#include "auth/session_cache.h"
#include "ids/ids.h"

namespace tallowmere::auth {
namespace {

constexpr size_t kSessionCacheCapacity = 1024;
constexpr std::chrono::seconds kSessionCacheAge{2};

// Verifies like a real hash of the configured cost but matches no password:
// its key is random, so nothing is derived at start-up.
std::string DummyHash(const Argon2Params& params) {
  return Encode({.memory_kib = params.memory_kib,
                 .time = params.time,
                 .threads = params.threads,
                 .salt = ids::RandomBytes(params.salt_len),
                 .key = ids::RandomBytes(params.key_len)});
}

db::Instant SystemNow() {
  return db::Instant(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace

Result<std::unique_ptr<Service>> Service::New(db::Pool& pool, Options options) {
  using std::chrono::nanoseconds;
  // These three default to zero in Options, so leaving one unset is refused here.
  if (options.session_ttl <= nanoseconds::zero() || options.login_max_failures <= 0 ||
      options.lockout_duration <= nanoseconds::zero()) {
    return Fail(Error::Msg("auth: options incomplete"));
  }
  if (options.ring == nullptr) return Fail(Error::Msg("auth: key ring is required"));
  TRY_CTX(options.argon2.Validate(), "auth");
  // Follows Validate because the salt and key lengths come from these parameters.
  std::string dummy_hash = DummyHash(options.argon2);
  // Now() calls this unchecked, and an empty std::function would throw.
  if (!options.now) options.now = SystemNow;
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<Service>(new Service(pool, std::move(options), std::move(dummy_hash)));
}

Service::Service(db::Pool& pool, Options options, std::string dummy_hash)
    : db_(pool),
      options_(std::move(options)),
      dummy_hash_(std::move(dummy_hash)),
      session_cache_(std::make_unique<SessionCache>(kSessionCacheCapacity, kSessionCacheAge, kLastSeenInterval)) {}

// Defined here because the header only forward-declares SessionCache, and unique_ptr needs the
// complete type to delete it.
Service::~Service() = default;

void Service::ForgetSessionsAfter(db::Tx& tx) {
  // Clearing before the commit would let a concurrent request cache the old state again. The
  // callback holds `this`, so the service must outlive the transaction.
  tx.AfterCommit([this] { ForgetSessions(); });
}

void Service::ForgetSessions() { session_cache_->Invalidate(); }

void Service::VerifyAgainstDummy(std::string_view password) const {
  (void)VerifyPassword(password, dummy_hash_, options_.argon2);
}

// A wrong password is a result with match false; an error means verification itself failed.
// Nothing is stored here: a new hash goes back in `rehash`.
Result<Service::PasswordCheck> Service::CheckPassword(std::string_view password, const users::User& user) const {
  auto verified = VerifyPassword(password, user.password_hash, options_.argon2);
  if (!verified) return Fail(verified.error().Wrap("auth: stored hash for " + user.id));
  PasswordCheck check{.match = verified->match, .rehash = std::nullopt};
  if (verified->match && verified->needs_rehash) {
    // A failed rehash keeps the old hash; the sign-in goes on.
    if (auto rehashed = HashPassword(password, options_.argon2)) check.rehash = std::move(*rehashed);
  }
  return check;
}

}  // namespace tallowmere::auth
