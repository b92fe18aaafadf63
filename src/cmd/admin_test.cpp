/*
 * Runs the admin commands through the same `run` entry point as the program, on a temporary data
 * folder, and compares their messages, printed pages, key file and database rows with what is
 * expected. The base fixture writes a configuration and migrates the database; the recovery
 * fixture adds a master key, a kit and an owner. Each command replaces the captured output, so a
 * printed key must be picked up before the next one runs. Checks open the database and key file
 * afresh, and so see what a command really left on disk.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>

#include "auth/password.h"
#include "cmd/commands.h"
#include "db/db.h"
#include "keys/keys.h"
#include "keys/kits.h"
#include "testutil/testutil.h"

namespace tallowmere::cmd {
namespace {

namespace fs = std::filesystem;

// A migrated data folder under a configuration with the cheapest password
// hashes the accounts service accepts.
class AdminTest : public testing::Test {
 protected:
  // The configured product name differs from the built-in one, so that a test can tell which of
  // the two the kit page prints.
  void SetUp() override {
    testutil::WriteFile(config_, "data_dir = \"" + Data().string() +
                                     "\"\n"
                                     "[branding]\nproduct_name = \"Hausarchiv\"\n"
                                     "[security.argon2]\nmemory_kib = 32768\ntime = 2\nthreads = 1\n");
    ASSERT_TRUE(Run({"migrate", "-config", config_.string(), "up"}));
  }

  fs::path Data() const { return dir_.path() / "data"; }

  // The output is kept before the result is returned, so Out() is also valid after a failure and
  // shows what was printed up to then. Standard error is captured but not kept.
  Status Run(Args args, std::string input = "") {
    StringReader in(std::move(input));
    StringWriter out, err;
    Status result = run(args, in, out, err);
    out_ = out.str();
    return result;
  }

  // Puts -config straight after the word and the test's flags behind it, so that every call works
  // on this fixture's folder.
  Status Admin(std::string word, Args flags = {}, std::string input = "") {
    Args args = {"admin", std::move(word), "-config", config_.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    return Run(args, std::move(input));
  }

  const std::string& Out() const { return out_; }

  // The key printed on the last kit page.
  std::string PrintedKey() const {
    std::smatch m;
    const std::string text = Out();
    // Relies on the exact label and the two blanks of the kit page. It gives an empty string when
    // the last output holds no page, for instance after a failed command.
    return std::regex_search(text, m, std::regex("Recovery key:  (\\S+)\n")) ? m[1].str() : "";
  }

  // Opens the file anew on each call, so the tests see committed rows. The pool lives to the end
  // of the expression that uses it, which is long enough for one query.
  std::unique_ptr<db::Pool> Db() { return db::Open(Data() / "metadata.db").value(); }

  int64_t Count(std::string_view sql) { return Db()->QueryRow(sql)->Int(0); }

  std::string OwnerHash() { return Db()->QueryRow("SELECT password_hash FROM users WHERE is_owner = 1")->Text(0); }

  // A hash that cannot be checked counts as false, just like a wrong password.
  static bool Opens(const std::string& hash, std::string_view password) {
    auto verified = auth::VerifyPassword(password, hash, auth::kMinimumArgon2);
    return verified && verified->match;
  }

  // Success gets a text of its own, so a comparison with an expected error fails readably when the
  // command unexpectedly works.
  static std::string ErrorOf(const Status& s) { return s ? "<no error>" : s.error().Message(); }

  // Must stay ahead of config_, whose initial value is built from this path; members are
  // initialised in the order they are declared.
  testutil::TempDir dir_;
  fs::path config_ = dir_.path() / "tallowmere.toml";
  std::string out_;  // standard output of the last command
};

// Stepping back 9 migrations is what makes the message say 9. The usage errors at the end do not
// depend on the database, so they come out even in this state.
TEST_F(AdminTest, EveryWordRefusesWhileMigrationsArePending) {
  ASSERT_TRUE(Run({"migrate", "-config", config_.string(), "-steps", "9", "down"}));
  for (const char* word : {"init-keys", "recovery-kit", "create-owner", "recover-owner"}) {
    // These two words check their flags before they open the database. Without a username or a
    // proof they would fail earlier, with another message. The missing -password-stdin does no
    // harm, as the password is read after the migration check.
    Args flags = std::string(word) == "create-owner"    ? Args{"-username", "root"}
                 : std::string(word) == "recover-owner" ? Args{"-console"}
                                                        : Args{};
    EXPECT_EQ(ErrorOf(Admin(word, flags)), "9 database migrations pending; run: tallowmere migrate up") << word;
  }
  EXPECT_TRUE(ErrorOf(Run({"admin"})).starts_with("usage:\n  admin init-keys")) << "no word";
  EXPECT_TRUE(ErrorOf(Run({"admin", "bogus"})).starts_with("usage:\n")) << "an unknown word";
}

// Follows one kit from the page to its row, its wrapped key and its audit event, then shows that a
// second init-keys prints and stores nothing.
TEST_F(AdminTest, InitKeysCreatesTheKeyAndPrintsTheFirstKitOnce) {
  Status created = Admin("init-keys");
  ASSERT_TRUE(created) << ErrorOf(created);
  const keys::Ring ring = keys::Load(Data()).value();
  const std::string out = Out();
  EXPECT_TRUE(out.starts_with(
      fmt::format("master key created: {} (id {})\n", keys::Path(Data()).string(), ring.ID())))
      << out;
  // The fixture configures "Hausarchiv", so finding "Fernholt" shows that the page ignores the
  // configured name.
  EXPECT_NE(out.find("  Product:       Fernholt   (internal: tallowmere)\n"), std::string::npos)
      << "always the default product name";
  EXPECT_NE(out.find("  To recover:      tallowmere admin recover-owner -recovery-key \"XXXX-XXXX-...\" "
                     "-password-stdin\n"),
            std::string::npos);
  const std::string key = PrintedKey();
  // Eight groups of four base32 characters joined by seven dashes, 39 characters in all.
  EXPECT_TRUE(std::regex_match(key, std::regex("([A-Z2-7]{4}-){7}[A-Z2-7]{4}"))) << key;
  // The first and the last place found are the same only if the key occurs once.
  EXPECT_EQ(out.find(key), out.rfind(key)) << "the key is shown once";

  auto kit = Db()->QueryRow("SELECT id, key_id, label, created_by, revoked_at IS NULL FROM key_wrappers");
  ASSERT_TRUE(kit);
  EXPECT_NE(out.find("  Kit id:        " + kit->Text(0) + "\n"), std::string::npos);
  EXPECT_EQ(kit->Text(1), ring.ID());
  EXPECT_EQ(kit->Text(2), "initial");
  EXPECT_EQ(kit->Text(3), "console");
  EXPECT_TRUE(kit->Bool(4));
  std::vector<keys::Kit> kits = keys::ActiveKits(*Db()).value();
  ASSERT_EQ(kits.size(), 1u);
  // Pins the derivation cost stored with the kit. It is not the cheap password setting of the
  // fixture's configuration, so kits do not follow that setting.
  EXPECT_EQ(kits[0].wrapper.param_json, R"({"memory_kib":65536,"time":3,"threads":2})");
  auto opened = keys::Unwrap(kits[0].wrapper, keys::ParseRecoveryKey(key).value());
  ASSERT_TRUE(opened) << "the printed key opens the stored copy";
  EXPECT_EQ(opened->ID(), ring.ID());
  auto audit = Db()->QueryRow("SELECT object_id, ip, details FROM audit_events WHERE action = "
                              "'keys.recovery_kit_issued'");
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->Text(0), kit->Text(0));
  EXPECT_EQ(audit->Text(1), "console");
  // Compared as a whole, so a further detail in the audit row, the key above all, would fail here.
  EXPECT_EQ(audit->Text(2), R"({"label":"initial"})");

  Status again = Admin("init-keys");
  EXPECT_EQ(ErrorOf(again),
            fmt::format("a master key already exists at {}; use `admin recovery-kit` to print a new kit",
                        keys::Path(Data()).string()));
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM key_wrappers"), 1);
}

// The full refusal of init-keys, where `what` names the trace of the earlier key that was found.
std::string MissingKeyError(const fs::path& data, const std::string& what) {
  return fmt::format(
      "{} is missing, but this data folder holds {} of the master key it was made with, so no new key is made; "
      "restore the file from a backup, or from the Owner Recovery Kit with `tallowmere admin recover-owner "
      "-recovery-key KEY -password-stdin`",
      keys::Path(data).string(), what);
}

// Each case leaves a different trace of an earlier key and expects init-keys to name it and to
// create nothing. The last part is the counterexample: a folder whose mail settings hold no
// password still gets its key.
TEST_F(AdminTest, InitKeysNeverReplacesALostKeyOfAFolderInUse) {
  const std::string mail_setting = "INSERT INTO settings (key, value, updated_at) VALUES ('mail.smtp', ?, ?)";
  // What a lost key file leaves behind; none of it may meet a new key.
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"user accounts",
       [&] {
         ASSERT_TRUE(Admin("init-keys"));
         ASSERT_TRUE(Admin("create-owner", {"-username", "root", "-password-stdin"}, "a long enough passphrase\n"));
         // Removes the kit that init-keys stored, so that the account is the only trace left to be
         // found.
         ASSERT_TRUE(Db()->Exec("DELETE FROM key_wrappers"));
       }},
      {"Recovery Kits", [&] { ASSERT_TRUE(Admin("init-keys")); }},
      {"the sealed mail password",
       [&] { ASSERT_TRUE(Db()->Exec(mail_setting, R"({"host":"mx","password_enc":"AQID"})", db::Now())); }},
      {"the sealed key of the local certificate authority",
       [&] { testutil::WriteFile(Data() / "local-ca.key.sealed", "sealed"); }},
  };
  for (const auto& [what, leave] : cases) {
    SCOPED_TRACE(what);
    // Every case starts from an empty, migrated folder; a trace left by the one before could
    // otherwise cause the refusal.
    fs::remove_all(Data());
    ASSERT_TRUE(Run({"migrate", "-config", config_.string(), "up"}));
    // A failed ASSERT inside the function leaves only that function, so the checks below still run
    // and may report a second failure.
    leave();
    // The mail and certificate cases never made a key file; removing a file that is not there is
    // not an error.
    fs::remove(keys::Path(Data()));
    EXPECT_EQ(ErrorOf(Admin("init-keys")), MissingKeyError(Data(), what));
    EXPECT_FALSE(fs::exists(keys::Path(Data())));
    EXPECT_EQ(Out(), "");
  }

  fs::remove_all(Data());
  ASSERT_TRUE(Run({"migrate", "-config", config_.string(), "up"}));
  ASSERT_TRUE(Db()->Exec(mail_setting, R"({"host":"mx"})", db::Now()));
  EXPECT_TRUE(Admin("init-keys")) << "mail settings without a password hold nothing sealed";
}

// The active kits go from one to two without the flag, then down to one with it. All three issues
// stay in the audit log, as revoking marks a kit's row and does not touch its event.
TEST_F(AdminTest, RecoveryKitAddsAKitAndRevokesTheOthersOnlyWhenAsked) {
  EXPECT_EQ(ErrorOf(Admin("recovery-kit")), "no master key: run `tallowmere admin init-keys`");
  ASSERT_TRUE(Admin("init-keys"));
  ASSERT_TRUE(Admin("recovery-kit"));
  EXPECT_FALSE(Out().starts_with("previous"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM key_wrappers WHERE revoked_at IS NULL"), 2);

  ASSERT_TRUE(Admin("recovery-kit", {"-revoke-previous"}));
  EXPECT_TRUE(Out().starts_with("previous Recovery Kits revoked\n\n=====")) << Out();
  auto active = Db()->QueryAll("SELECT label FROM key_wrappers WHERE revoked_at IS NULL").value();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].Text(0), "reissued");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'keys.recovery_kit_issued'"), 3);
}

TEST_F(AdminTest, AFailedReissueKeepsThePreviousKitsActive) {
  ASSERT_TRUE(Admin("init-keys"));
  // The trigger refuses the insert, which comes after the revocation in the same transaction. The
  // old kit can only still be active if that revocation was rolled back.
  ASSERT_TRUE(Db()->Exec("CREATE TRIGGER refuse_kits BEFORE INSERT ON key_wrappers BEGIN "
                         "SELECT RAISE(ABORT, 'kits are frozen'); END"));
  Status failed = Admin("recovery-kit", {"-revoke-previous"});
  EXPECT_NE(ErrorOf(failed).find("kits are frozen"), std::string::npos) << ErrorOf(failed);
  EXPECT_EQ(Out(), "") << "nothing printed for a kit that was not stored";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM key_wrappers WHERE revoked_at IS NULL"), 1);
}

// The refusals come in the order the command checks: username, flag, key file, then the password
// and the account rules. Each call gets one step further than the last, and none of them leaves an
// owner behind, or the creation that follows would fail.
TEST_F(AdminTest, CreateOwnerReadsThePasswordFromStandardInput) {
  EXPECT_EQ(ErrorOf(Admin("create-owner", {"-password-stdin"}, "x\n")), "-username is required");
  EXPECT_EQ(ErrorOf(Admin("create-owner", {"-username", "root"}, "a long enough passphrase\n")),
            "pass -password-stdin and provide the password on standard input");
  EXPECT_EQ(ErrorOf(Admin("create-owner", {"-username", "root", "-password-stdin"}, "a long enough passphrase\n")),
            "no master key: run `tallowmere admin init-keys`");
  ASSERT_TRUE(Admin("init-keys"));
  // The first line holds only a carriage return and is empty once that is trimmed.
  EXPECT_EQ(ErrorOf(Admin("create-owner", {"-username", "root", "-password-stdin"}, "\r\nsecond line")),
            "empty password");
  EXPECT_TRUE(ErrorOf(Admin("create-owner", {"-username", "root", "-password-stdin"}, "short\n"))
                  .starts_with("password does not meet the policy"));
  EXPECT_EQ(ErrorOf(Admin("create-owner", {"-username", "ro ot", "-password-stdin"}, "a long enough passphrase\n")),
            "username must be 2 to 64 characters without spaces, @, / or :");

  // The leading blank must survive, while both carriage returns and the second line must go.
  // Opens() below checks exactly that against the stored hash.
  ASSERT_TRUE(Admin("create-owner", {"-username", "root", "-email", "root@example.org", "-password-stdin"},
                    " a long enough passphrase\r\r\nignored second line\n"));
  auto owner = Db()->QueryRow("SELECT id, username, email, display_name FROM users WHERE is_owner = 1");
  ASSERT_TRUE(owner);
  EXPECT_EQ(Out(), fmt::format("owner created: root ({})\n", owner->Text(0)));
  EXPECT_EQ(owner->Text(2), "root@example.org");
  // No display name was given, so the username takes its place.
  EXPECT_EQ(owner->Text(3), "root");
  EXPECT_TRUE(Opens(OwnerHash(), " a long enough passphrase")) << "only the first line, blanks kept";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'user.create_owner' AND ip = 'console'"), 1);

  EXPECT_EQ(ErrorOf(Admin("create-owner", {"-username", "other", "-password-stdin"}, "a long enough passphrase\n")),
            "an owner account already exists; ownership transfer is a separate, audited workflow");
}

// Starts each test with a working key file, one active kit and an owner, and keeps the kit's key
// and the master key's ID for later comparison.
class RecoverOwnerTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    ASSERT_TRUE(Admin("init-keys"));
    // Has to be read before create-owner runs, because that command's output replaces the kit
    // page.
    key_ = PrintedKey();
    key_id_ = keys::Load(Data()).value().ID();
    ASSERT_TRUE(Admin("create-owner", {"-username", "root", "-password-stdin"}, "a long enough passphrase\n"));
  }

  // Adds -password-stdin to whatever proof a test passes. An empty password argument stands for
  // input that ends at once.
  Status Recover(Args proof, std::string password = "a brand new passphrase\n") {
    proof.push_back("-password-stdin");
    return Admin("recover-owner", proof, std::move(password));
  }

  int64_t FailedRecoveries() {
    return Count("SELECT COUNT(*) FROM audit_events WHERE action = 'user.owner_recovery' AND result = 'failure'");
  }

  // As an operator might type it: lower case, blanks for dashes, and 0, 1
  // and 8 for O, I and B.
  std::string Sloppy(std::string key) const {
    for (char& c : key) {
      // The look-alikes are replaced before the rest is put in lower case, so "ABIO-2C" becomes
      // "a810 2c".
      c = c == '-' ? ' ' : c == 'O' ? '0' : c == 'I' ? '1' : c == 'B' ? '8' : static_cast<char>(std::tolower(c));
    }
    return key;
  }

  std::string key_;
  std::string key_id_;
};

TEST_F(RecoverOwnerTest, NeedsExactlyOneProofBeforeOpeningAnything) {
  // With the folder gone, a command that opened the database before checking its flags would show
  // by creating the folder again.
  fs::remove_all(Data());
  for (const Args& proof : {Args{}, Args{"-console", "-recovery-key", "AAAA"}}) {
    EXPECT_EQ(ErrorOf(Recover(proof)), "pass exactly one of -recovery-key or -console");
  }
  EXPECT_FALSE(fs::exists(Data()));
}

TEST_F(RecoverOwnerTest, TheKitResetsThePasswordAndSignsTheOwnerOut) {
  // Puts the owner in a locked-out state, so that the test shows recovery also makes a disabled
  // account active again.
  ASSERT_TRUE(Db()->Exec("UPDATE users SET status = 'disabled', failed_login_count = 5 WHERE is_owner = 1"));
  // The retyped key has to open the kit just as the printed one does.
  Status recovered = Recover({"-recovery-key", Sloppy(key_), "-reset-mfa"});
  ASSERT_TRUE(recovered) << ErrorOf(recovered);
  EXPECT_EQ(Out(),
            "owner root recovered via recovery_kit; all sessions signed out; mfa reset: true\n"
            "the owner must change this password at next sign-in\n");
  EXPECT_TRUE(Opens(OwnerHash(), "a brand new passphrase"));
  auto owner = Db()->QueryRow("SELECT status, must_change_password FROM users WHERE is_owner = 1");
  EXPECT_EQ(owner->Text(0), "active");
  EXPECT_TRUE(owner->Bool(1));
  EXPECT_EQ(FailedRecoveries(), 0);

  // The second recovery uses the other proof and leaves out -reset-mfa, so both varying parts of
  // the message are seen to change.
  ASSERT_TRUE(Recover({"-console"}, "yet another passphrase\n"));
  EXPECT_TRUE(Out().starts_with("owner root recovered via console; all sessions signed out; mfa reset: false\n"));
}

// The count of failed recoveries goes 0, 1, 2: a malformed key adds none, a well-formed foreign
// key adds one, and so does the right key once its kit is revoked.
TEST_F(RecoverOwnerTest, AKeyThatOpensNoActiveKitIsRefusedAndAudited) {
  EXPECT_EQ(ErrorOf(Recover({"-recovery-key", "not a key"})), "recovery key is not in the expected format");
  EXPECT_EQ(FailedRecoveries(), 0) << "a key that does not parse is not an attempt";

  const std::string other = keys::NewRecoveryKey().value().text;
  EXPECT_EQ(ErrorOf(Recover({"-recovery-key", other})), "recovery key does not match");
  EXPECT_EQ(FailedRecoveries(), 1);

  // Any value that is not NULL marks a kit as revoked; the time itself plays no part here.
  ASSERT_TRUE(Db()->Exec("UPDATE key_wrappers SET revoked_at = '2026-01-01T00:00:00Z'"));
  EXPECT_EQ(ErrorOf(Recover({"-recovery-key", key_})), "no active Recovery Kit is registered on this server");
  EXPECT_EQ(FailedRecoveries(), 2);
  EXPECT_TRUE(Opens(OwnerHash(), "a long enough passphrase")) << "nothing changed";
}

TEST_F(RecoverOwnerTest, TheKitRestoresAMissingKeyFileButNeverReplacesOne) {
  const fs::path key_file = keys::Path(Data());
  fs::remove(key_file);
  EXPECT_EQ(ErrorOf(Recover({"-console"})),
            "no master key: run `tallowmere admin init-keys` (console recovery needs the key file; use -recovery-key "
            "to restore it)");

  // The proof succeeds and the command then fails on the empty password. The key file is written
  // before the password is read, so it remains.
  EXPECT_EQ(ErrorOf(Recover({"-recovery-key", key_}, "")), "empty password");
  EXPECT_EQ(keys::Load(Data()).value().ID(), key_id_) << "restored even though the password was missing";
  EXPECT_TRUE(Out().starts_with("master key file restored from the Recovery Kit: " + key_file.string() + "\n"));
  // Works now because the step before put the key file back; the same call failed at the start of
  // the test.
  EXPECT_TRUE(Recover({"-console"}));

  fs::remove(key_file);
  // Made through the keys library because init-keys would refuse in a folder that holds an owner
  // and a kit. The new key has another ID than the one in the kit.
  ASSERT_TRUE(keys::Generate(Data()));
  EXPECT_EQ(ErrorOf(Recover({"-recovery-key", key_})),
            "the Recovery Kit belongs to a different master key than the one on disk");
  // The refused recovery must leave the newer key file in place and not put the kit's key there.
  EXPECT_NE(keys::Load(Data()).value().ID(), key_id_);
}

}  // namespace
}  // namespace tallowmere::cmd
