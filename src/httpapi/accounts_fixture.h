// For the tests of request authentication and the account endpoints: the
// API server over a migrated database and a real accounts service with the
// cheapest password hashes it accepts, and the steps of a client.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "auth/service.h"
#include "auth/test_password.h"
#include "db/test_fixture.h"
#include "httpapi/server.h"
#include "httpapi/test_exchange.h"
#include "ids/ids.h"
#include "keys/keys.h"
#include "testutil/testutil.h"

namespace tallowmere::httpapi::testing {

using namespace std::chrono_literals;

inline constexpr char kPassword[] = "correct horse battery";
// The body that confirms a sensitive change with kPassword.
inline constexpr char kStepUp[] = R"({"password":"correct horse battery"})";
inline constexpr int64_t kMaxFailures = 3;
inline constexpr auto kSessionTTL = 12h;

struct Account {
  std::string username;
  std::vector<std::string> roles{"user"};
  bool is_owner = false;
  std::string email{};
};

// `Base` is the test class it builds on: ::testing::Test, or a fixture that
// brings an outside program such as the SMTP test server.
// One row of a table of answers: what was asked, what came back, and the
// status, problem code and detail it should have (each checked when given).
struct Expected {
  std::string what;
  Received answer;
  int status;
  std::string code{};
  std::string detail{};
};

template <class Base = ::testing::Test>
class AccountsApiTestOn : public Base {
 protected:
  AccountsApiTestOn()
      : ring_(keys::Generate(key_dir_.path()).value()),
        accounts_(auth::Service::New(*db_.pool, {.argon2 = auth::kMinimumArgon2,
                                                 .session_ttl = kSessionTTL,
                                                 .login_max_failures = kMaxFailures,
                                                 .lockout_duration = 15min,
                                                 .ring = &ring_})
                      .value()) {}

  // A server with the accounts service; `adjust` changes the dependencies.
  std::unique_ptr<Server> MakeServer(const std::function<void(Deps&)>& adjust = {}) {
    Deps deps;
    deps.config = config::Default();
    deps.config.security.login_rate_per_minute = 1000;
    deps.db = db_.pool.get();
    deps.auth = accounts_.get();
    deps.logger = log::New(log_, "debug", "json");
    deps.version = "0.13.1";
    if (adjust) adjust(deps);
    auto server = New(std::move(deps));
    EXPECT_TRUE(server) << server.error().Message();
    return server ? std::move(*server) : nullptr;
  }

  Server& server() {
    if (!server_) server_ = MakeServer();
    return *server_;
  }

  Received Serve(const Call& call) { return testing::Serve(server().Handler(), call); }

  users::User AddUser(const Account& account) {
    auto user = users::Create(*db_.pool, {.id = ids::New(),
                                          .username = account.username,
                                          .email = account.email,
                                          .display_name = account.username,
                                          .password_hash = auth::testing::CachedHash(kPassword),
                                          .is_owner = account.is_owner,
                                          .roles = account.roles});
    if (!user) ADD_FAILURE() << user.error().Message();
    return user.value_or(users::User{});
  }

  static std::string LoginBody(std::string_view login, std::string_view password, std::string_view profile = "") {
    boost::json::object body{{"login", login}, {"password", password}};
    if (!profile.empty()) body["client_profile"] = profile;
    return boost::json::serialize(body);
  }

  Received Login(std::string_view login, std::string_view password = kPassword, std::string_view profile = "") {
    return Serve(Call("POST", "/api/v1/auth/login").Body(LoginBody(login, password, profile)));
  }

  // The token of a sign-in: from the body, else from the cookie.
  static std::string TokenOf(const Received& r) {
    boost::json::object body = Json(r);
    if (const boost::json::value* token = body.if_contains("token")) return std::string(token->as_string());
    const std::string_view cookie = r.headers.Get("Set-Cookie");
    const size_t start = cookie.find('=') + 1;
    return std::string(cookie.substr(start, cookie.find(';') - start));
  }

  std::string SignIn(std::string_view login, std::string_view profile = "phone") {
    Received r = Login(login, kPassword, profile);
    EXPECT_EQ(r.status, 200) << r.body;
    return TokenOf(r);
  }

  static Call WithBearer(Call call, std::string_view token) {
    return call.With("Authorization", "Bearer " + std::string(token));
  }
  // How a browser sends it: the cookie, and same-origin for unsafe methods.
  static Call WithCookie(Call call, std::string_view token) {
    return call.With("Cookie", "tm_session=" + std::string(token)).With("Sec-Fetch-Site", "same-origin");
  }

  static boost::json::object Json(const Received& r) {
    boost::json::value v = boost::json::parse(r.body);
    return v.is_object() ? v.as_object() : boost::json::object{};
  }
  static std::string Text(const boost::json::value& v) {
    return v.is_string() ? std::string(v.get_string()) : "";
  }
  // The problem code, as in "urn:tallowmere:error:<code>".
  static std::string CodeOf(const Received& r) {
    const std::string type = Text(Json(r)["type"]);
    return type.substr(type.rfind(':') + 1);
  }
  static std::string DetailOf(const Received& r) { return Text(Json(r)["detail"]); }

  static void ExpectAnswers(std::span<const Expected> table) {
    for (const Expected& row : table) {
      EXPECT_EQ(row.answer.status, row.status) << row.what << ": " << row.answer.body;
      if (!row.code.empty()) {
        EXPECT_EQ(CodeOf(row.answer), row.code) << row.what;
      }
      if (!row.detail.empty()) {
        EXPECT_EQ(DetailOf(row.answer), row.detail) << row.what;
      }
    }
  }

  int64_t Count(std::string_view sql) { return db_.pool->QueryRow(sql)->Int(0); }

  db::testing::MigratedDb db_;
  testutil::TempDir key_dir_;
  keys::Ring ring_;
  std::unique_ptr<auth::Service> accounts_;
  StringWriter log_;
  std::unique_ptr<Server> server_;
};

using AccountsApiTest = AccountsApiTestOn<>;

}  // namespace tallowmere::httpapi::testing
