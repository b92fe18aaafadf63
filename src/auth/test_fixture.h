// For the accounts service tests: a migrated database, a key ring, a clock
// the test moves, and the service built over them with the cheapest
// password hashes the service accepts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/service.h"
#include "auth/test_password.h"
#include "db/test_fixture.h"
#include "ids/encoding.h"
#include "ids/ids.h"
#include "keys/keys.h"
#include "mfa/mfa.h"
#include "testutil/testutil.h"

namespace tallowmere::auth::testing {

using namespace std::chrono_literals;

using Clock = db::testing::Clock;

inline constexpr int64_t kMaxFailures = 3;
inline constexpr auto kLockout = 15min;
inline constexpr auto kSessionTTL = 12h;
inline const Client kClient{"192.0.2.7", "test-agent/1.0"};

inline constexpr char kPassword[] = "correct horse battery";

struct NewAccount {
  std::string username;
  std::string password = kPassword;
  std::string email{};
  bool is_owner = false;
  std::vector<std::string> roles{"user"};
};

// Whether the result is an error of the kind (never reads an absent error).
template <typename T>
bool FailsWith(const Result<T>& result, const ErrorKind& kind) {
  return !result && result.error().Is(kind);
}

class AuthTest : public ::testing::Test {
 protected:
  AuthTest() : ring_(keys::Generate(key_dir_.path()).value()), service_(Build(TestOptions())) {}

  Options TestOptions() {
    return Options{.argon2 = kMinimumArgon2,
                   .session_ttl = kSessionTTL,
                   .login_max_failures = kMaxFailures,
                   .lockout_duration = kLockout,
                   .ring = &ring_,
                   .now = [this] { return clock_.Now(); }};
  }

  std::unique_ptr<Service> Build(Options options) {
    auto built = Service::New(*db_.pool, std::move(options));
    if (!built) ADD_FAILURE() << built.error().Message();
    return built ? std::move(*built) : nullptr;
  }

  Service& accounts() { return *service_; }
  db::Pool& pool() { return *db_.pool; }

  users::User AddUser(const NewAccount& account) {
    auto user = users::Create(pool(), {.id = ids::New(),
                                       .username = account.username,
                                       .email = account.email,
                                       .display_name = account.username,
                                       .password_hash = CachedHash(account.password),
                                       .is_owner = account.is_owner,
                                       .roles = account.roles});
    if (!user) ADD_FAILURE() << user.error().Message();
    return user.value_or(users::User{});
  }

  LoginInput Input(std::string login, std::string password, std::string profile = "web") {
    return {.login = std::move(login),
            .password = std::move(password),
            .client_profile = std::move(profile),
            .ip = kClient.ip,
            .user_agent = kClient.user_agent};
  }

  // Signs in without a second factor; fails the test otherwise.
  Principal SignIn(const users::User& user, const std::string& password = NewAccount{}.password,
                   const std::string& profile = "web") {
    auto result = accounts().Login(Input(user.username, password, profile));
    if (!result || !result->session) {
      ADD_FAILURE() << "sign-in of " << user.username << " failed";
      return {};
    }
    return accounts().Authenticate(result->session->token).value();
  }

  // A caller of the user's without a session of its own.
  static Principal Holding(const users::User& user) { return {.user = user, .session = {}}; }

  // Enrols and confirms TOTP; answers the secret and the recovery codes.
  std::pair<std::string, std::vector<std::string>> EnableTOTP(const users::User& user) {
    TOTPEnrollment enrollment = accounts().BeginTOTP(user, "Fernholt").value();
    std::string secret = *ids::DecodeBase32(enrollment.secret);
    std::vector<std::string> codes = accounts().ConfirmTOTP(Holding(user), CodeAt(secret, 0s), kClient).value();
    return {secret, codes};
  }

  // The code of the step `offset` away from the test clock.
  std::string CodeAt(const std::string& secret, std::chrono::seconds offset) {
    return mfa::Code(secret,
                     mfa::Step(std::chrono::sys_seconds(std::chrono::seconds(clock_.Now().UnixSeconds()) + offset)));
  }

  int64_t Count(std::string_view sql, std::string_view arg) { return pool().QueryRow(sql, arg)->Int(0); }

  int64_t AuditCount(std::string_view action, std::string_view result) {
    return pool().QueryRow("SELECT COUNT(*) FROM audit_events WHERE action = ? AND result = ?", action, result)->Int(0);
  }

  // The details JSON of the newest row of the action.
  std::string AuditDetails(std::string_view action) {
    auto row =
        pool().QueryRow("SELECT COALESCE(details, '') FROM audit_events WHERE action = ? ORDER BY id DESC", action);
    return row ? row->Text(0) : "<none>";
  }

  db::testing::MigratedDb db_;
  testutil::TempDir key_dir_;
  keys::Ring ring_;
  Clock clock_{db::Instant::FromUnix(1'750'000'000, 250'000'000)};
  std::unique_ptr<Service> service_;
};

}  // namespace tallowmere::auth::testing
