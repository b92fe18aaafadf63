// The admin command: the master key and Owner Recovery Kits, the owner
// account, and getting back in when the owner's password or the key file is
// lost. It works on the data folder and the database directly.
#include <boost/json/value.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <span>

#include "audit/audit.h"
#include "branding/branding.h"
#include "cmd/commands.h"
#include "cmd/host.h"
#include "cmd/serve.h"
#include "ids/ids.h"
#include "keys/kits.h"

namespace tallowmere::cmd {
namespace {

// Returned by cmdAdmin as an error text, both for a missing and for an unknown word.
constexpr std::string_view kAdminUsage =
    "usage:\n"
    "  admin init-keys                       create the master key and print the first Recovery Kit\n"
    "  admin recovery-kit [-revoke-previous] print a new Recovery Kit (requires the master key)\n"
    "  admin create-owner -username NAME [-email ADDR] [-display-name NAME] -password-stdin\n"
    "  admin recover-owner (-recovery-key KEY | -console) -password-stdin [-reset-mfa]";

// Caps the bytes readPassword takes from standard input, with line ends and later lines counted
// in, so an endless stream cannot grow the buffer without limit.
constexpr size_t kMaxPasswordInput = 4096;

// Who issued a kit or proved the recovery, in audit rows and kit rows.
constexpr char kConsole[] = "console";

Error Message(std::string text) { return Error::Msg(std::move(text)); }

// The literal Z in the format is right only because gmtime gives UTC; with local time the page
// would show a wrong instant.
std::string IssuedNow() { return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::time(nullptr))); }

// The arguments fill the placeholders strictly in order, so a new line on the page needs its
// argument at the same place in the list. The recover line shows XXXX-XXXX-... in place of the
// key, so that the key stands on the page once. The product name is the built-in one, whatever the
// configuration says.
Status PrintKitPage(Writer& out, std::string_view kit_id, std::string_view key_text) {
  return out.Write(fmt::format(
      "\n================================  OWNER RECOVERY KIT  ================================\n"
      "  Product:       {}   (internal: {})\n"
      "  Kit id:        {}\n"
      "  Issued:        {}\n"
      "\n"
      "  Recovery key:  {}\n"
      "\n"
      "  Print this page and keep it somewhere safe and offline. Anyone with this key and\n"
      "  physical access to the server can reset the owner password and recover the\n"
      "  encryption master key. It is NOT stored anywhere in readable form, and the\n"
      "  vendor cannot regenerate it. If you lose it, print a new one while you can\n"
      "  still sign in:   {} admin recovery-kit -revoke-previous\n"
      "\n"
      "  To recover:      {} admin recover-owner -recovery-key \"{}\" -password-stdin\n"
      "======================================================================================\n",
      branding::Default().product_name, kProgramName, kit_id, IssuedNow(), key_text, kProgramName, kProgramName,
      "XXXX-XXXX-..."));
}

// Issues one kit and prints its page. With `revoke_previous` the older kits
// are revoked in the same transaction, so a failure never leaves the server
// without an active kit.
Status printNewKit(db::Pool& db, const keys::Ring& ring, std::string_view label, bool revoke_previous, Writer& out) {
  // The kit row gets the ring wrapped under key.bytes, while key.text goes to the printed page
  // alone. Once this function returns, the text cannot be had again from the database.
  keys::RecoveryKey key = TRY(keys::NewRecoveryKey());
  keys::Kit kit{.id = ids::New(),
                .wrapper = TRY(ring.Wrap(key.bytes, keys::kDefaultKDFParams)),
                .label = std::string(label),
                .created_by = kConsole,
                .created_at = db::Now()};
  // The wrapping with its costly key derivation is done by now, so the write transaction is open
  // just for the rows.
  auto tx = TRY(db.BeginWrite());
  // Has to run before the insert: the new kit is not yet a row and so cannot be among those
  // revoked.
  if (revoke_previous) TRY(keys::RevokeActiveKits(tx, kit.created_at));
  TRY(keys::InsertKit(tx, kit));
  // Written in the same transaction as the kit, so neither is stored without the other. The
  // details carry the label and no key material.
  TRY(audit::Record(tx, {.action = "keys.recovery_kit_issued",
                         .object_type = "recovery_kit",
                         .object_id = kit.id,
                         .ip = kConsole,
                         .result = audit::kSuccess,
                         .details = {{"label", boost::json::value(kit.label)}}}));
  // Printing waits for the commit, so a page is not shown for a kit that was rolled back.
  TRY(tx.Commit());
  if (revoke_previous) TRY(out.Write("previous Recovery Kits revoked\n"));
  return PrintKitPage(out, kit.id, key.text);
}

// The first line of standard input, without trailing carriage returns.
Result<std::string> readPassword(Reader& in, bool password_stdin) {
  // Without the flag the command stops here and does not sit waiting for input.
  if (!password_stdin) return Fail(Message("pass -password-stdin and provide the password on standard input"));
  std::string input;
  std::array<char, 512> buffer;
  // One Read may bring less than a line, so the loop goes on to the end of input or the cap; it
  // does not stop at a newline. The last request is narrowed to what still fits: with 4000 bytes
  // held, at most 96 more are asked for.
  while (input.size() < kMaxPasswordInput) {
    const size_t n = TRY(in.Read(std::span(buffer).first(std::min(buffer.size(), kMaxPasswordInput - input.size()))));
    if (n == 0) break;
    input.append(buffer.data(), n);
  }
  // Without a newline, find gives npos and substr keeps the whole input. Blanks are part of the
  // password: " pass\r\r\nmore" gives " pass".
  std::string password = input.substr(0, input.find('\n'));
  while (password.ends_with('\r')) password.pop_back();
  // Tested after trimming, so an input of "\r\nsecond line" counts as empty too; the second line
  // does not stand in for the first.
  if (password.empty()) return Fail(Message("empty password"));
  return password;
}

// The ring of the newest active kit that the key opens.
Result<keys::Ring> unwrapWithKit(db::Querier& db, const keys::RecoveryKeyBytes& key) {
  std::vector<keys::Kit> kits = TRY(keys::ActiveKits(db));
  // Told apart from a mismatch, so the operator learns that no key could have worked here.
  if (kits.empty()) return Fail(Message("no active Recovery Kit is registered on this server"));
  for (const keys::Kit& kit : kits) {
    // A kit that does not open, for whatever reason, leaves the next to try.
    if (Result<keys::Ring> ring = keys::Unwrap(kit.wrapper, key)) return ring;
  }
  // Reached after every active kit has been tried, so one old key among several kits is not
  // refused too early.
  return Fail(keys::ErrRecoveryMismatch);
}

// The kit's ring; it restores a missing key file and never replaces one.
Result<keys::Ring> ProveWithKit(const Opened& opened, std::string_view key_text, Writer& out) {
  // A key that does not parse returns here, ahead of the audit row below; a typing slip is not
  // recorded as a failed recovery.
  const keys::RecoveryKeyBytes key = TRY(keys::ParseRecoveryKey(key_text));
  Result<keys::Ring> ring = unwrapWithKit(*opened.db, key);
  // Covers each way unwrapWithKit can fail, no active kit included. The result of the audit write
  // is dropped on purpose, so that the operator still sees the reason the recovery failed.
  if (!ring) {
    (void)audit::Record(*opened.db, {.action = "user.owner_recovery",
                                     .ip = kConsole,
                                     .result = audit::kFailure,
                                     .details = {{"method", "recovery_kit"}}});
    return ring;
  }
  const std::string& data_dir = opened.cfg.data_dir;
  Result<keys::Ring> on_disk = keys::Load(data_dir);
  if (!on_disk) {
    // Only a missing key file may be restored. With any other load error a file may well be there,
    // so the error goes back and nothing is written over it.
    if (!on_disk.error().Is(keys::ErrNoMasterKey)) return on_disk;
    TRY(ring->WriteFile(data_dir));
    TRY(out.Write(fmt::format("master key file restored from the Recovery Kit: {}\n", keys::Path(data_dir).string())));
  } else if (on_disk->ID() != ring->ID()) {
    // With this check, the ring returned below has the same ID as the key file on disk, whether
    // that file was just restored or was there before.
    return Fail(Message("the Recovery Kit belongs to a different master key than the one on disk"));
  }
  return ring;
}

// Reading the key file on this machine is the proof.
Result<keys::Ring> ProveByConsole(const Opened& opened) {
  Result<keys::Ring> ring = keys::Load(opened.cfg.data_dir);
  if (!ring) {
    // Keeps the load error's own text in front and adds the way out: this path can only read a key
    // file, whereas the kit can bring one back.
    return Fail(Error::Wrapped(
        ring.error().Message() + " (console recovery needs the key file; use -recovery-key to restore it)",
        ring.error()));
  }
  return ring;
}

Status cmdInitKeys(const Args& args, Writer& out) {
  FlagSet flags("admin init-keys");
  // A reference to the value that flags.Parse fills in, like the other flags in these commands, so
  // it must not be read before Parse has run, and `flags` must outlive it.
  std::string& config_path = configFlag(flags);
  TRY(flags.Parse(args));
  // Fails while database migrations are pending, so the code below can count on the current
  // schema.
  Opened opened = TRY(openMigrated(config_path));
  const std::string& data_dir = opened.cfg.data_dir;
  Result<keys::Ring> existing = keys::Load(data_dir);
  if (existing) {
    return Fail(Message(fmt::format("a master key already exists at {}; use `admin recovery-kit` to print a new kit",
                                    keys::Path(data_dir).string())));
  }
  // A missing file can mean a new folder or a lost key. This refuses when accounts, Recovery Kits
  // or sealed secrets from an earlier key remain, since a new key could not open what the old one
  // sealed.
  if (existing.error().Is(keys::ErrNoMasterKey)) TRY(requireNoEarlierKey(*opened.db, data_dir));
  keys::Ring ring = TRY(keys::Generate(data_dir));
  TRY(out.Write(fmt::format("master key created: {} (id {})\n", keys::Path(data_dir).string(), ring.ID())));
  // The key file exists from here on. If issuing the kit fails, a second init-keys is refused, and
  // `admin recovery-kit` is the command that prints a kit for this key.
  return printNewKit(*opened.db, ring, "initial", false, out);
}

Status cmdRecoveryKit(const Args& args, Writer& out) {
  FlagSet flags("admin recovery-kit");
  std::string& config_path = configFlag(flags);
  bool& revoke_previous = flags.Bool("revoke-previous", false, "revoke all previously printed kits");
  TRY(flags.Parse(args));
  Opened opened = TRY(openMigrated(config_path));
  // The new kit wraps the ring already on disk, so the master key stays the same and earlier kits
  // go on working unless they are revoked.
  keys::Ring ring = TRY(keys::Load(opened.cfg.data_dir));
  return printNewKit(*opened.db, ring, "reissued", revoke_previous, out);
}

Status cmdCreateOwner(const Args& args, Reader& in, Writer& out) {
  FlagSet flags("admin create-owner");
  std::string& config_path = configFlag(flags);
  std::string& username = flags.String("username", "", "owner username (required)");
  std::string& email = flags.String("email", "", "owner email (optional, enables email recovery later)");
  std::string& display_name = flags.String("display-name", "", "display name (defaults to username)");
  bool& password_stdin = flags.Bool("password-stdin", false, "read the password from standard input (first line)");
  TRY(flags.Parse(args));
  // Checked before anything is opened, so a call without a name leaves the data folder untouched.
  if (username.empty()) return Fail(Message("-username is required"));

  Opened opened = TRY(openMigrated(config_path));
  std::string password = TRY(readPassword(in, password_stdin));
  keys::Ring ring = TRY(keys::Load(opened.cfg.data_dir));
  std::unique_ptr<auth::Service> accounts = TRY(authServiceWithRing(*opened.db, ring, opened.cfg));
  // kConsole takes the place of a client address, and the audit row shows it as the ip.
  Result<users::User> owner = accounts->CreateOwner(username, email, display_name, password, kConsole);
  if (!owner) {
    // Only this error gets a text of its own; the others, such as a refused username or a weak
    // password, pass through unchanged.
    if (owner.error().Is(users::ErrOwnerExists)) {
      return Fail(Message("an owner account already exists; ownership transfer is a separate, audited workflow"));
    }
    return Fail(owner.error());
  }
  return out.Write(fmt::format("owner created: {} ({})\n", owner->username, owner->id));
}

Status cmdRecoverOwner(const Args& args, Reader& in, Writer& out) {
  FlagSet flags("admin recover-owner");
  std::string& config_path = configFlag(flags);
  std::string& recovery_key = flags.String("recovery-key", "", "recovery key from the Owner Recovery Kit");
  bool& console = flags.Bool("console", false, "use physical console access as proof (no kit)");
  bool& password_stdin = flags.Bool("password-stdin", false, "read the new password from standard input");
  bool& reset_mfa = flags.Bool("reset-mfa", false, "also remove authenticator apps, recovery codes and passkeys");
  TRY(flags.Parse(args));
  // Both sides are equal exactly when no proof or both proofs are given. With neither, it compares
  // true to true; with both, false to false. An empty -recovery-key counts as not given.
  if (recovery_key.empty() == !console) return Fail(Message("pass exactly one of -recovery-key or -console"));

  Opened opened = TRY(openMigrated(config_path));
  // Shown in the final message and handed to ResetOwnerPassword; "recovery_kit" is also the method
  // ProveWithKit writes for a failed attempt.
  const std::string method = console ? "console" : "recovery_kit";
  Result<keys::Ring> proof = console ? ProveByConsole(opened) : ProveWithKit(opened, recovery_key, out);
  keys::Ring ring = TRY(std::move(proof));
  // After the proof, so that a restored key file stays restored.
  std::string password = TRY(readPassword(in, password_stdin));
  std::unique_ptr<auth::Service> accounts = TRY(authServiceWithRing(*opened.db, ring, opened.cfg));
  // Takes the ring's service, so it cannot run without a proof that succeeded. Authenticators and
  // passkeys stay unless reset_mfa is set.
  users::User owner = TRY(accounts->ResetOwnerPassword(password, reset_mfa, method));
  return out.Write(fmt::format(
      "owner {} recovered via {}; all sessions signed out; mfa reset: {}\n"
      "the owner must change this password at next sign-in\n",
      owner.username, method, reset_mfa));
}

}  // namespace

Status cmdAdmin(const Args& args, Reader& in, Writer& out) {
  const std::string word = args.empty() ? "" : args.front();
  // The empty case is handled apart because begin() + 1 is not valid on an empty list. The
  // subcommands see only what follows their word.
  const Args rest = args.empty() ? Args{} : Args(args.begin() + 1, args.end());
  if (word == "init-keys") return cmdInitKeys(rest, out);
  if (word == "recovery-kit") return cmdRecoveryKit(rest, out);
  if (word == "create-owner") return cmdCreateOwner(rest, in, out);
  if (word == "recover-owner") return cmdRecoverOwner(rest, in, out);
  return Fail(Message(std::string(kAdminUsage)));
}

}  // namespace tallowmere::cmd
