/*
 * Checks the user store against a migrated test database: what creation trims, folds and refuses,
 * how logins are matched, how failures lock an account, and how a password hash is replaced. Alice
 * and Plain build the input records, MustCreate stores them, and the tests read the result back
 * through GetByID or GetByLogin. Plain SQL is used where a User cannot show the difference, such
 * as NULL against an empty string, or to set up a state directly. GoogleTest builds a new fixture,
 * and with it a new db_, for each test, so ids may repeat between tests.
 */
#include "users/users.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <thread>

#include "db/test_fixture.h"

namespace tallowmere::users {
namespace {

using namespace std::chrono_literals;

// Padding, mixed case and unsorted roles are deliberate: a test that reads this user back can tell
// stored values from merely copied ones. The hash must come back unchanged.
NewUser Alice() {
  return NewUser{.id = "u-alice",
                 .username = "  alice ",
                 .email = " Alice@Example.COM ",
                 .display_name = " Alice Liddell ",
                 .password_hash = "$argon2id$v=19$m=32768,t=2,p=1$c2FsdA$a2V5",
                 .is_owner = false,
                 .roles = {"user", "admin"}};
}

// A small record that Create accepts, with the name doubling as display name. Tests change one
// field of it, so that a refusal can only come from that field.
NewUser Plain(std::string id, std::string username) {
  return NewUser{.id = id, .username = username, .email = "", .display_name = username, .password_hash = "h",
                 .is_owner = false, .roles = {}};
}

class UsersTest : public ::testing::Test {
 protected:
  // Reports with ADD_FAILURE because the ASSERT macros work only in functions returning void.
  // After a failure the test goes on with an empty User.
  User MustCreate(const NewUser& user) {
    Result<User> created = Create(*db_.pool, user);
    if (!created) ADD_FAILURE() << created.error().Message();
    return created.value_or(User{});
  }

  // The result is dereferenced at once, so this suits ids the test has already stored.
  int64_t FailedCount(std::string_view id) {
    return db_.pool->QueryRow("SELECT failed_login_count FROM users WHERE id = ?", id)->Int(0);
  }

  db::testing::MigratedDb db_;
};

TEST_F(UsersTest, CreateStoresTrimmedFieldsAndReadsTheUserBack) {
  User u = MustCreate(Alice());
  EXPECT_EQ(u.id, "u-alice");
  EXPECT_EQ(u.username, "alice");
  EXPECT_EQ(u.email, "alice@example.com");
  EXPECT_EQ(u.display_name, "Alice Liddell");
  EXPECT_EQ(u.password_hash, Alice().password_hash);
  EXPECT_FALSE(u.is_owner);
  EXPECT_EQ(u.status, "active");
  EXPECT_FALSE(u.must_change_password);
  EXPECT_EQ(u.failed_login_count, 0);
  EXPECT_TRUE(u.locked_until.IsZero());
  // Given as user, admin; read back sorted by name.
  EXPECT_EQ(u.roles, (std::vector<std::string>{"admin", "user"}));
  EXPECT_FALSE(u.created_at.IsZero());
  // Creation stamps all three times with one instant, so equality holds exactly and not just
  // nearly.
  EXPECT_EQ(u.password_changed_at, u.created_at);
  EXPECT_EQ(u.updated_at, u.created_at);
  EXPECT_TRUE(u.IsAdmin());

  // Comparing the serialized text pins the order of the keys as well as their values, since a
  // Boost.JSON object keeps insertion order.
  EXPECT_EQ(boost::json::serialize(u.Public()),
            R"({"id":"u-alice","username":"alice","email":"alice@example.com","display_name":"Alice Liddell",)"
            R"("is_owner":false,"roles":["admin","user"],"must_change_password":false,"created_at":")" +
                db::FormatTime(u.created_at) + R"("})");
}

TEST_F(UsersTest, AUserWithoutEmailOrRolesStoresNullAndShowsAnEmptyRoleList) {
  User u = MustCreate(Plain("u-bob", "bob"));
  // Asked in SQL because User::email is an empty string whether the column holds NULL or empty
  // text.
  EXPECT_TRUE(db_.pool->QueryRow("SELECT email IS NULL FROM users WHERE id = 'u-bob'")->Bool(0));
  EXPECT_FALSE(u.IsAdmin());
  boost::json::object view = u.Public();
  // The two absences look different to a client: a missing e-mail drops its key, while missing
  // roles still give an empty array.
  EXPECT_FALSE(view.contains("email"));
  ASSERT_TRUE(view.at("roles").is_array());
  EXPECT_TRUE(view.at("roles").as_array().empty());
  EXPECT_FALSE(view.contains("password_hash"));
  EXPECT_FALSE(view.contains("status"));
}

TEST_F(UsersTest, TheOwnerIsAnAdministratorWithoutTheRole) {
  NewUser owner = Plain("u-owner", "owner");
  owner.is_owner = true;
  // Counted before and after, so the 1 below is known to come from this user.
  EXPECT_EQ(CountOwners(*db_.pool).value(), 0);
  User u = MustCreate(owner);
  EXPECT_TRUE(u.is_owner);
  // Plain grants no roles, so this answer rests on is_owner alone.
  EXPECT_TRUE(u.IsAdmin());
  EXPECT_EQ(CountOwners(*db_.pool).value(), 1);
}

TEST_F(UsersTest, GetByLoginMatchesNameOrEmailIgnoringCaseAndSpaces) {
  MustCreate(Alice());
  MustCreate(Plain("u-bob", "bob"));
  struct Case {
    std::string_view login;
    std::string_view want_id;  // empty: ErrNotFound
  } cases[] = {
      {"alice", "u-alice"},
      {"  ALICE\t", "u-alice"},
      {"ALICE@example.com", "u-alice"},
      {" alice@EXAMPLE.com ", "u-alice"},
      {"Bob", "u-bob"},
      {"", ""},         // bob's missing e-mail matches no empty login
      {"   ", ""},
      {"alic", ""},
      {"alice@example", ""},
  };
  // Bob is stored without an e-mail so that the blank logins have a row they could wrongly match.
  // The partial logins "alic" and "alice@example" show that the whole value is compared, not a
  // prefix.
  for (const Case& c : cases) {
    Result<User> got = GetByLogin(*db_.pool, c.login);
    if (c.want_id.empty()) {
      ASSERT_FALSE(got) << c.login;
      EXPECT_TRUE(got.error().Is(ErrNotFound)) << c.login << ": " << got.error().Message();
    } else {
      ASSERT_TRUE(got) << c.login << ": " << got.error().Message();
      EXPECT_EQ(got->id, c.want_id) << c.login;
      // Lookup returns the full record with its hash, unlike the view from Public.
      EXPECT_FALSE(got->password_hash.empty());
    }
  }
  EXPECT_TRUE(GetByID(*db_.pool, "u-nobody").error().Is(ErrNotFound));
}

TEST_F(UsersTest, GetByLoginFoldsAnEmailAsItWasStored) {
  NewUser emile = Plain("u-emile", "emile");
  // The first letter is a capital E with an acute accent, outside ASCII, so folding only A to Z
  // would leave it as it is. The logins below try the capital and the small form, the last one
  // also padded with spaces.
  emile.email = "\u00c9mile@Example.com";
  MustCreate(emile);
  // Stored lower-cased by Unicode rules; NOCASE alone folds only A to Z.
  for (std::string_view login : {"\u00c9mile@Example.com", "\u00e9mile@example.com", " \u00c9MILE@EXAMPLE.COM "}) {
    Result<User> got = GetByLogin(*db_.pool, login);
    ASSERT_TRUE(got) << login << ": " << got.error().Message();
    EXPECT_EQ(got->id, "u-emile") << login;
  }
}

TEST_F(UsersTest, CreateTurnsUniqueViolationsIntoTheirKinds) {
  NewUser owner = Plain("u-owner", "owner");
  owner.is_owner = true;
  MustCreate(owner);
  MustCreate(Alice());

  NewUser second_owner = Plain("u-owner2", "owner2");
  second_owner.is_owner = true;
  // Differs from the stored "alice" only in case, and its id is new, so the clash can only be over
  // the name.
  NewUser same_name = Plain("u-alice2", "ALICE");
  NewUser same_email = Plain("u-alice3", "alice3");
  same_email.email = "ALICE@example.com";
  struct Case {
    std::string_view name;
    NewUser user;
    const ErrorKind* want;
  } cases[] = {
      {"second owner", second_owner, &ErrOwnerExists},
      {"name in other case", same_name, &ErrTaken},
      {"e-mail in other case", same_email, &ErrTaken},
  };
  for (const Case& c : cases) {
    Result<User> got = Create(*db_.pool, c.user);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().Message();
  }
  // The refused second owner left no row behind.
  EXPECT_EQ(CountOwners(*db_.pool).value(), 1);

  // Many users may lack an e-mail.
  MustCreate(Plain("u-x", "xavier"));
  // Missing e-mails are stored as NULL, and NULLs do not collide in a unique index, whereas two
  // empty strings would.
  MustCreate(Plain("u-y", "yvonne"));
}

TEST_F(UsersTest, CreateRefusesWhatTheTableRefusesAndTextThatIsNotUTF8) {
  // Applies one change to a fresh valid user and returns it, so the cases do not affect each
  // other.
  auto with = [](auto change) {
    NewUser u = Plain("u-new", "newbie");
    change(u);
    return u;
  };
  // The lengths sit one past the limit: 121 characters of display name, 65 of user name, and 243 +
  // 12 = 255 of e-mail. The three invalid texts break UTF-8 in different ways: a byte that never
  // occurs in it (ff), an overlong form (c0 af) and an encoded surrogate (ed a0 80).
  struct Case {
    std::string_view name;
    NewUser user;
    const ErrorKind* want;
    // Only the start of the message is compared; for a refused role it must name the role at
    // fault, not the valid one before it.
    std::string_view message_prefix;
  } cases[] = {
      {"display name of 121", with([](NewUser& u) { u.display_name = std::string(121, 'd'); }), &db::ErrConstraint,
       "users: insert: "},
      {"blank display name", with([](NewUser& u) { u.display_name = "   "; }), &db::ErrConstraint, "users: insert: "},
      {"user name of 65 bytes", with([](NewUser& u) { u.username = std::string(65, 'n'); }), &db::ErrConstraint,
       "users: insert: "},
      {"user name of 1", with([](NewUser& u) { u.username = "n"; }), &db::ErrConstraint, "users: insert: "},
      {"e-mail of 255", with([](NewUser& u) { u.email = std::string(243, 'e') + "@example.com"; }),
       &db::ErrConstraint, "users: insert: "},
      {"unknown role", with([](NewUser& u) { u.roles = {"user", "superuser"}; }), &db::ErrConstraint,
       "users: role \"superuser\": "},
      {"invalid user name", with([](NewUser& u) { u.username = "bad\xff"; }), &ErrNotUTF8,
       "users: text is not valid UTF-8: username"},
      {"invalid e-mail", with([](NewUser& u) { u.email = "\xc0\xaf@example.com"; }), &ErrNotUTF8,
       "users: text is not valid UTF-8: email"},
      {"invalid display name", with([](NewUser& u) { u.display_name = "Bad \xed\xa0\x80"; }), &ErrNotUTF8,
       "users: text is not valid UTF-8: display name"},
  };
  for (const Case& c : cases) {
    // Inside the caller's transaction: a failed role insert must not leave the
    // user row behind once the caller rolls back.
    {
      // Never committed: the inner block ends the transaction before the lookup below, which runs
      // on the pool and must not find the user.
      db::Tx tx = db_.pool->BeginWrite().value();
      Result<User> got = Create(tx, c.user);
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().Message();
      EXPECT_TRUE(got.error().Message().starts_with(c.message_prefix)) << c.name << ": " << got.error().Message();
    }
    EXPECT_TRUE(GetByID(*db_.pool, "u-new").error().Is(ErrNotFound)) << c.name;
  }
}

TEST_F(UsersTest, NamesAtTheirLimitsAreStored) {
  // The accepting side of the limits: one character more in any of these fields is refused in the
  // test above.
  NewUser u = Plain("u-long", std::string(64, 'n'));
  u.display_name.clear();
  for (int i = 0; i < 120; ++i) u.display_name += "\u00e9";  // 120 characters in 240 bytes
  u.email = std::string(242, 'e') + "@example.com";              // 254 characters
  User created = MustCreate(u);
  EXPECT_EQ(created.username, std::string(64, 'n'));
  // 240 bytes pass where 121 ASCII characters do not, so the limit counts characters and not
  // bytes.
  EXPECT_EQ(created.display_name.size(), 240u);
  EXPECT_EQ(created.email.size(), 254u);
}

TEST_F(UsersTest, TheFailureThatReachesTheMaximumLocksAndRestartsTheCount) {
  MustCreate(Alice());
  const db::Instant now = db::ParseTime("2024-05-01T10:00:00Z");
  // Four failures stay below the maximum of 5, so none of them may lock.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_FALSE(RecordLoginFailure(*db_.pool, "u-alice", 5, 15min, now).value()) << i;
  }
  User u = GetByID(*db_.pool, "u-alice").value();
  EXPECT_EQ(u.failed_login_count, 4);
  EXPECT_TRUE(u.locked_until.IsZero());
  // The time comes from the `now` argument, not from the clock, which makes the exact times in
  // this test possible.
  EXPECT_EQ(u.updated_at, now);

  // The fifth failure locks until 10:00 + 15 minutes = 10:15 and sets the count back to 0 in the
  // same step.
  EXPECT_TRUE(RecordLoginFailure(*db_.pool, "u-alice", 5, 15min, now).value());
  u = GetByID(*db_.pool, "u-alice").value();
  EXPECT_EQ(u.failed_login_count, 0);
  EXPECT_EQ(db::FormatTime(u.locked_until), "2024-05-01T10:15:00Z");

  // Still at 10:00, inside the lock: a failure is counted all the same, starting again from 1.
  EXPECT_FALSE(RecordLoginFailure(*db_.pool, "u-alice", 5, 15min, now).value());
  EXPECT_EQ(FailedCount("u-alice"), 1);

  ASSERT_TRUE(RecordLoginSuccess(*db_.pool, "u-alice"));
  u = GetByID(*db_.pool, "u-alice").value();
  EXPECT_EQ(u.failed_login_count, 0);
  EXPECT_TRUE(u.locked_until.IsZero());
  EXPECT_TRUE(db_.pool->QueryRow("SELECT locked_until IS NULL FROM users WHERE id = 'u-alice'")->Bool(0));
  // RecordLoginSuccess takes no time argument, so its stamp is the current time, later than the
  // fixed `now` of 2024.
  EXPECT_GT(u.updated_at, now);
}

TEST_F(UsersTest, UnknownIdsAreNotFoundOnlyWhereAFailureIsCounted) {
  // Counting has to answer whether the account was locked, which has no meaning without a row. The
  // two updates below simply match nothing and succeed.
  auto failure = RecordLoginFailure(*db_.pool, "u-nobody", 5, 15min, db::ParseTime("2024-05-01T10:00:00Z"));
  ASSERT_FALSE(failure);
  EXPECT_TRUE(failure.error().Is(ErrNotFound));
  EXPECT_TRUE(RecordLoginSuccess(*db_.pool, "u-nobody"));
  EXPECT_TRUE(UpdatePasswordHash(*db_.pool, "u-nobody", "h", true));
}

TEST_F(UsersTest, ConcurrentFailuresAreAllCountedAndLockExactlyOnce) {
  MustCreate(Alice());
  // Also passed as the maximum, so the lock falls on the last attempt counted, whichever thread
  // makes it.
  constexpr int kAttempts = 8;
  std::atomic<int> locks = 0;
  std::atomic<int> errors = 0;
  {
    // The vector lives in its own block because std::jthread joins on destruction: all attempts
    // have finished before the totals are read, and the captured references stay valid.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kAttempts; ++i) {
      threads.emplace_back([&] {
        auto locked = RecordLoginFailure(*db_.pool, "u-alice", kAttempts, 15min, db::ParseTime("2024-05-01T10:00:00Z"));
        if (!locked) ++errors;
        else if (*locked) ++locks;
      });
    }
  }
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(locks, 1);
  // A lost update would show here: with only 7 of the 8 failures counted, the count would be 7 and
  // no thread would have locked.
  EXPECT_EQ(FailedCount("u-alice"), 0);
  EXPECT_FALSE(GetByID(*db_.pool, "u-alice")->locked_until.IsZero());
}

TEST_F(UsersTest, UpdatePasswordHashKeepsOrClearsTheMustChangeFlag) {
  MustCreate(Alice());
  // Sets the flag and moves the password time back to 2020, so that a new stamp is clearly later.
  ASSERT_TRUE(db_.pool->Exec(
      "UPDATE users SET must_change_password = 1, password_changed_at = '2020-01-01T00:00:00Z' WHERE id = 'u-alice'"));

  ASSERT_TRUE(UpdatePasswordHash(*db_.pool, "u-alice", "hash-2", false));
  User u = GetByID(*db_.pool, "u-alice").value();
  EXPECT_EQ(u.password_hash, "hash-2");
  EXPECT_TRUE(u.must_change_password);
  EXPECT_GT(u.password_changed_at, db::ParseTime("2020-01-01T00:00:00Z"));
  // One instant is written to both columns.
  EXPECT_EQ(u.updated_at, u.password_changed_at);

  ASSERT_TRUE(UpdatePasswordHash(*db_.pool, "u-alice", "hash-3", true));
  u = GetByID(*db_.pool, "u-alice").value();
  EXPECT_EQ(u.password_hash, "hash-3");
  EXPECT_FALSE(u.must_change_password);
}

}  // namespace
}  // namespace tallowmere::users
