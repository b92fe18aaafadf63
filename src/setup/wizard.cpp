/*
 * Drives first-time server setup as numbered steps whose progress is kept in the settings store. A
 * step's method does its work or checks an answer, then hands a JSON object to markDone, which
 * writes the step's data and then its done mark. GetStatus reads both back, adds live facts about
 * the owner, volumes, mail and recovery kits, and works out the next step; Report and Complete
 * build on that result. SaveStep takes the answers for steps 6 to 14, while the other steps are
 * marked by the methods that do their work. Complete needs an owner and a live volume, and Reopen
 * clears the marks but keeps the answers.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "audit/audit.h"
#include "backup/backup.h"
#include "ids/ids.h"
#include "kernel/netaddr.h"
#include "kernel/text.h"
#include "keys/kits.h"
#include "netmgr/interfaces.h"
#include "settings/settings.h"
#include "setup/setup.h"
#include "tlsca/x509.h"
#include "users/users.h"

namespace tallowmere::setup {
namespace {

namespace fs = std::filesystem;

// Position is meaning here: step n is entry n - 1, and the same numbers are part of the stored
// settings keys. Reordering the names would attach old marks and answers to other steps.
constexpr std::array<std::string_view, kSteps> kStepNames = {
    "Hardware and operating system", "Storage detection", "Storage selection", "Storage allocation",
    "Administrator account",         "Security",          "Local network",     "Remote access",
    "HTTPS",                         "E-mail",            "Backup",            "Test upload",
    "Test download",                 "Test media playback", "Final report"};

// A key with this prefix means the step is finished; its value is the time of marking. Reopen
// deletes the keys under this prefix.
constexpr char kDonePrefix[] = "setup.done.";
// Answers live under their own prefix so that they outlast a Reopen, which removes only the done
// marks.
constexpr char kDataPrefix[] = "setup.data.";
constexpr int64_t kGiB = 1'073'741'824;
// Counted in bytes and applied through CutUTF8, so a cut does not leave half a character at the
// end.
constexpr size_t kMaxTestDetail = 500;
// This is advice and not a refusal: SetBackupTarget returns it after the destination has already
// been saved.
constexpr char kSameDriveWarning[] =
    "The backup folder seems to be on the same drive as your files. It protects against mistakes, not against a "
    "drive failure. A second drive is strongly recommended.";

// HTTPS modes exist, so the detail says what direct exposure needs rather
// than that it cannot be had.
constexpr char kDirectExposureDetail[] =
    "You chose to reach the server directly from the internet. That is safe only with HTTPS for a public domain "
    "(network mode https-domain); without it, passwords and files cross the internet unencrypted.";
constexpr char kDirectExposureAction[] =
    "Do not forward a router port to this server until the remote-access update is installed. Use a VPN in the "
    "meantime.";

std::string DoneKey(int step) { return kDonePrefix + std::to_string(step); }
std::string DataKey(int step) { return kDataPrefix + std::to_string(step); }

// The sentence becomes the detail of ErrInvalidInput, so "choose a folder" reads "setup: invalid
// input: choose a folder", and callers can still test for the error kind.
Error Refusal(std::string_view sentence) { return Error(ErrInvalidInput).WithDetail(sentence); }

// The system would cut such a path short at the NUL and act on another folder.
constexpr std::string_view kNulRefusal = "a folder name cannot contain a NUL character";
bool HasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Members match without regard to letter case; an exact match wins.
const boost::json::value* Member(const boost::json::object& object, std::string_view name) {
  if (const auto* exact = object.if_contains(name)) return exact;
  // Reached only without an exact match. If several members differ just in case, the first one in
  // the object's order is taken.
  for (const auto& member : object) {
    if (EqualFold(member.key(), name)) return &member.value();
  }
  return nullptr;
}

// Strict about the type: a missing member, null or the string "yes" counts as false, so an
// acknowledgement has to be a real JSON true.
bool BoolMember(const boost::json::object& object, std::string_view name) {
  const auto* v = Member(object, name);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// A missing member and one of another type both come back as an empty string, so a caller that
// needs a value must check the text itself.
std::string TextMember(const boost::json::object& object, std::string_view name) {
  const auto* v = Member(object, name);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The answer as an object, or none when it is not one.
std::optional<boost::json::object> Decode(std::string_view answer) {
  boost::system::error_code ec;
  // With an error code passed in, malformed text is reported through ec and does not throw. Valid
  // JSON such as 17 or [] parses well and is turned away by the object test.
  boost::json::value value = boost::json::parse(answer, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

// Works on the text alone and does not touch the disk, so symbolic links stay unresolved.
// "/a/./b/../c/" first becomes "/a/c/" and then "/a/c". AddStorage relies on the lost slash: the
// parent of "/a/c/" would be "/a/c" itself, not "/a".
fs::path Clean(std::string_view path) {
  fs::path p = fs::path(path).lexically_normal();
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();  // "a/b/" -> "a/b"
  return p;
}

// The device number names the file system that holds the path, after following symbolic links. The
// path must exist already; a failed stat gives no value.
std::optional<dev_t> DeviceOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

}  // namespace

// Takes the step number counted from 1. Numbers outside the range, such as 0 or kSteps + 1, give
// an empty name and do not read past the array.
std::string_view StepName(int n) { return n >= 1 && n <= kSteps ? kStepNames[n - 1] : std::string_view(); }

// Members are written in the order of insertion, which the tests compare. The completion time and
// backup target are left out when empty, so a reader must expect them to be absent.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Status& s) {
  boost::json::object o;
  o["owner_exists"] = s.owner_exists;
  o["completed"] = s.completed;
  if (!s.completed_at.empty()) o["completed_at"] = s.completed_at;
  o["next_step"] = s.next_step;
  o["done"] = boost::json::value_from(s.done);
  o["storage_configured"] = s.storage_configured;
  if (!s.backup_target.empty()) o["backup_target"] = s.backup_target;
  o["mail_configured"] = s.mail_configured;
  o["mfa_enrolled"] = s.mfa_enrolled;
  o["recovery_kit_issued"] = s.recovery_kit_issued;
  o["code_required"] = s.code_required;
  o["data"] = s.data;
  boost::json::array names;
  for (std::string_view name : kStepNames) names.emplace_back(name);
  o["step_names"] = std::move(names);
  out = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const StorageView& v) {
  out = {{"candidates", boost::json::value_from(v.candidates)},
         {"volumes", boost::json::value_from(v.volumes)},
         {"data_dir", v.data_dir}};
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const FinalReport& r) {
  boost::json::array risks;
  for (const Risk& risk : r.risks) {
    // Boost.JSON reads a braced list of pairs that each start with a string as an object, so each
    // risk becomes an object and not a nested array.
    risks.push_back({{"severity", risk.severity}, {"title", risk.title}, {"detail", risk.detail}, {"action", risk.action}});
  }
  out = {{"health", boost::json::value_from(r.health)},
         {"risks", std::move(risks)},
         {"choices", r.choices},
         {"completed", r.completed}};
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const NetworkView& v) {
  boost::json::object o;
  o["hostname"] = v.hostname;
  o["listen"] = v.listen;
  o["port"] = v.port;
  o["loopback_only"] = v.loopback_only;
  // No addresses are sent as null and not as an empty array, unlike urls just below, which stays
  // an array.
  o["addresses"] = v.addresses.empty() ? boost::json::value(nullptr) : boost::json::value_from(v.addresses);
  o["urls"] = boost::json::value_from(v.urls);
  o["mdns_name"] = v.mdns_name;
  if (!v.public_url.empty()) o["public_url"] = v.public_url;
  out = std::move(o);
}

// The service, health, mail, ring and store pointers may be null, and the methods that need one
// check it first. The configuration is taken over at construction.
Service::Service(Deps deps)
    : db_(deps.db),
      auth_(deps.auth),
      ring_(deps.ring),
      store_(deps.store),
      health_(deps.health),
      mail_(deps.mail),
      cfg_(std::move(deps.config)),
      network_(std::move(deps.network)),
      now_(std::move(deps.now)) {
  // Calling an empty std::function throws, so a missing clock is replaced by the system clock. The
  // time stamps written in this file come from db::Now() and do not follow this clock.
  if (!now_) now_ = [] { return db::Instant(std::chrono::system_clock::now()); };
}

// The data goes first, so a step whose answer could not be stored is not marked as done. Without
// data an older answer stays. The return type is spelled out because plain Status in this
// namespace is the wizard's state. Several callers drop the result on purpose: their real work has
// succeeded and is not undone for a lost mark.
tallowmere::Status Service::markDone(int step, const std::optional<boost::json::object>& data) {
  if (data) TRY(settings::SetJSONValue(db_, DataKey(step), *data));
  return settings::Set(db_, DoneKey(step), db::Now());
}

// Volumes in the state "removed" are still listed by the store but must not count as storage. A
// service without a store answers with an empty list, not an error, so GetStatus still works.
Result<std::vector<blobs::Volume>> Service::LiveVolumes() {
  if (store_ == nullptr) return std::vector<blobs::Volume>{};
  std::vector<blobs::Volume> all = TRY(store_->ListVolumes());
  std::erase_if(all, [](const blobs::Volume& v) { return v.state == "removed"; });
  return all;
}

// Only a failed owner count makes this fail; other reads that fail fall back to empty, zero or
// false. A wizard page can thus still be shown when, for example, the volumes cannot be listed.
Result<Status> Service::GetStatus(bool setup_access) {
  const int64_t owners = TRY(users::CountOwners(db_));
  Status s;
  s.owner_exists = owners > 0;
  // The setup code protects only a server without an owner, and a caller who already has setup
  // access is not asked again.
  s.code_required = owners == 0 && !setup_access;
  if (auto at = settings::Get(db_, kCompletedAtKey)) {
    s.completed = true;
    s.completed_at = *at;
  }
  const auto done = settings::Prefix(db_, kDonePrefix).value_or(std::map<std::string, std::string>{});
  // Starts one past the last step, the value that means nothing is left. The loop runs downwards
  // and overwrites, so the lowest open step wins. Step 5 also counts as finished when an owner
  // exists without a mark: with 1 to 4 marked and such an owner, the next step is 6.
  s.next_step = kSteps + 1;
  for (int n = kSteps; n >= 1; --n) {
    const bool marked = done.contains(DoneKey(n));
    if (!marked && !(n == 5 && s.owner_exists)) s.next_step = n;
  }
  // Counting up by number keeps the list in step order; the map's text order would put "10" before
  // "2".
  for (int n = 1; n <= kSteps; ++n) {
    if (done.contains(DoneKey(n))) s.done.push_back(n);
  }
  for (const auto& [key, text] : settings::Prefix(db_, kDataPrefix).value_or(std::map<std::string, std::string>{})) {
    boost::system::error_code ec;
    // Stored text that does not parse is left out, so one damaged answer does not hide the others.
    boost::json::value value = boost::json::parse(text, ec);
    // sizeof counts the closing NUL, hence the minus one: "setup.data.8" is stored under the
    // member "8", the name by which Report looks it up.
    if (!ec) s.data[key.substr(sizeof(kDataPrefix) - 1)] = std::move(value);
  }
  s.storage_configured = !LiveVolumes().value_or(std::vector<blobs::Volume>{}).empty();
  s.backup_target = BackupTarget();
  s.mail_configured = mail_ != nullptr && mail_->Configured();
  s.recovery_kit_issued = keys::CountActiveKits(db_).value_or(0) > 0;
  // Only a confirmed TOTP credential that belongs to an owner counts here; passkeys do not. A
  // failed query reads as not enrolled.
  auto totp = db_.QueryRow(
      "SELECT count(*) FROM totp_credentials t JOIN users u ON u.id = t.user_id "
      "WHERE t.confirmed_at IS NOT NULL AND u.is_owner = 1");
  s.mfa_enrolled = totp && totp->Int(0) > 0;
  return s;
}

health::Report Service::Hardware(std::stop_token stop) {
  if (health_ == nullptr) return health::Report{.status = std::string(health::kSkip)};
  health::Report report = health_->Run(stop, /*system_only=*/true, /*fast=*/false);
  // A warning still finishes step 1, but a failure does not. A failing run also leaves an earlier
  // mark and its data untouched, so the caller has to look at the returned report.
  if (report.status != health::kFail) (void)markDone(1, boost::json::value_from(report).as_object());
  return report;
}

Result<StorageView> Service::Storage() {
  if (store_ == nullptr) return Fail(Error::Msg("setup: no blob store"));
  // A failed volume check returns before step 2 is marked. Only the number of candidates is stored
  // with the step, since the drives are detected afresh on each call.
  StorageView view{.candidates = blobs::Detect(), .volumes = TRY(store_->CheckHealth()), .data_dir = cfg_.data_dir};
  (void)markDone(2, boost::json::object{{"candidates", view.candidates.size()}});
  return view;
}

// Adds a folder as a volume, creating it first if needed, and finishes steps 3 and 4 together
// because the cap is part of the same request.
Result<blobs::Volume> Service::AddStorage(const StorageInput& in) {
  if (store_ == nullptr) return Fail(Error::Msg("setup: no blob store"));
  if (Trim(in.path, " ").empty()) return Fail(Refusal("choose a folder"));
  if (HasNul(in.path)) return Fail(Refusal(kNulRefusal));
  std::error_code ec;
  // Creation is tried only when the folder is known to be missing. If the lookup itself fails, ec
  // is set and the path goes straight to AddVolume.
  if (!fs::exists(in.path, ec) && !ec) {
    const fs::path parent = Clean(in.path).parent_path();
    // The parent must be there already. Otherwise an unmounted drive would go unnoticed: for
    // "/mnt/disk/photos" with "/mnt/disk" missing, create_directories would quietly build both on
    // the drive that holds "/mnt".
    if (!fs::exists(parent, ec)) {
      return Fail(Refusal(fmt::format("the drive at {} is not mounted or not reachable", parent.string())));
    }
    fs::create_directories(in.path, ec);
    // Only a folder created here is narrowed to its owner (0700); an existing one keeps its mode.
    // The shared ec carries a failure of either call to the refusal below.
    if (!ec) fs::permissions(in.path, fs::perms::owner_all, ec);
    if (ec) return Fail(Refusal(fmt::format("cannot create {}: {}", in.path, ec.message())));
  }
  // The cap is given in GiB and passed on in bytes, so 2 becomes 2,147,483,648; zero or a negative
  // number is passed as 0. The steps then record what the returned volume holds, not what was
  // typed.
  blobs::Volume volume = TRY(store_->AddVolume({.root = in.path,
                                                .label = in.label,
                                                .allocation_cap = in.allocation_gib > 0 ? in.allocation_gib * kGiB : 0,
                                                .reserved = 0,
                                                .allow_system_drive = in.allow_system_drive}));
  (void)markDone(3, boost::json::object{{"path", volume.root_path}, {"label", volume.label}});
  (void)markDone(4, boost::json::object{{"allocation_cap_bytes", volume.allocation_cap},
                                        {"reserved_bytes", volume.reserved_bytes}});
  return volume;
}

// Finishes steps 3 and 4 with the storage that exists, and therefore refuses when no live volume
// is there to keep.
tallowmere::Status Service::SkipStorage() {
  std::vector<blobs::Volume> volumes = TRY(LiveVolumes());
  if (volumes.empty()) return Fail(Refusal("no volume exists yet"));
  // Sorted by creation time so that the path recorded as kept is that of the oldest live volume,
  // whatever order the store lists them in.
  std::ranges::sort(volumes, [](const auto& a, const auto& b) { return db::CompareTimeText(a.created_at, b.created_at) < 0; });
  (void)markDone(3, boost::json::object{{"kept", volumes.front().root_path}});
  return markDone(4, boost::json::object{{"kept", true}});
}

// Creates the account, then a recovery kit if none is active, then a web session. The account
// comes first because the kit's record and the session both need its id; it stays in place if a
// later stage fails.
Result<OwnerResult> Service::CreateOwner(std::string_view ip, std::string_view user_agent, const OwnerInput& in) {
  if (auth_ == nullptr) return Fail(Error::Msg("setup: no accounts service"));
  if (TRY(users::CountOwners(db_)) > 0) return Fail(ErrOwnerAccountExists);
  OwnerResult result;
  result.user = TRY(auth_->CreateOwner(in.username, in.email, in.display_name, in.password, ip));
  // An active kit suppresses a new one, and the result then has kit_issued false and an empty key.
  // A failed count is read as zero and leads to a new kit.
  if (ring_ != nullptr && keys::CountActiveKits(db_).value_or(0) == 0) {
    std::tie(result.recovery_key, result.kit_id) = TRY(issueKit(result.user.id, ip));
    result.kit_issued = true;
  }
  auto issued = auth_->IssueSession(result.user.id, "web", {std::string(ip), std::string(user_agent)}, "setup_wizard");
  if (!issued) {
    // The key dies with this answer: a kit nobody holds must not count as issued.
    if (result.kit_issued) (void)keys::RevokeKit(db_, result.kit_id, db::Now());
    return Fail(issued.error());
  }
  // The setup session and the setup code are deleted only after the owner has a session. If
  // issuing it fails, both are still there.
  result.session = std::move(issued->session);
  result.token = std::move(issued->token);
  (void)settings::Delete(db_, kSessionKey);
  (void)settings::Delete(db_, kCodeKey);
  (void)markDone(5, boost::json::object{{"username", result.user.username}, {"kit_issued", result.kit_issued}});
  return result;
}

// Returns the key text first and the kit id second. Both are plain strings, so swapping them would
// still compile. The caller must have checked ring_.
Result<std::pair<std::string, std::string>> Service::issueKit(std::string_view user_id, std::string_view ip) {
  keys::RecoveryKey key = TRY(keys::NewRecoveryKey());
  // Only the wrapper made from the key goes into the kit. The readable key exists solely in the
  // returned pair, so it must reach the user with this answer.
  keys::Kit kit{.id = ids::New(),
                .wrapper = TRY(ring_->Wrap(key.bytes, keys::kDefaultKDFParams)),
                .label = "setup wizard",
                .created_by = std::string(user_id),
                .created_at = db::Now()};
  // The kit and its audit record share one transaction, and the commit is reached only if both
  // were written. A kit therefore does not become active without a trace.
  db::Tx tx = TRY(db_.BeginWrite());
  TRY(keys::InsertKit(tx, kit));
  TRY(audit::Record(tx, {.actor_user_id = std::string(user_id),
                         .action = "keys.recovery_kit_issued",
                         .object_type = "recovery_kit",
                         .object_id = kit.id,
                         .ip = std::string(ip),
                         .result = audit::kSuccess,
                         .details = {{"label", boost::json::value(kit.label)}}}));
  TRY(tx.Commit());
  return std::pair{std::move(key.text), std::move(kit.id)};
}

// Does not look for active kits, so each successful call adds another and leaves the earlier ones
// valid.
Result<std::pair<std::string, std::string>> Service::IssueRecoveryKit(std::string_view user_id, std::string_view ip) {
  if (ring_ == nullptr) return Fail(Error::Msg("setup: no key ring"));
  return issueKit(user_id, ip);
}

NetworkView Service::Network() const {
  std::string listen = cfg_.listen;
  std::string scheme = "http";
  // The live network settings take precedence over the configured address, as HTTPS may have been
  // switched on since the start. Scheme and port then change together, for example to https and
  // 8443.
  if (network_) {
    netcfg::Effective eff = network_();
    listen = eff.https_enabled ? eff.https_listen : eff.http_listen;
    if (eff.https_enabled) scheme = "https";
  }
  NetworkView view{.listen = listen, .public_url = cfg_.public_url};
  std::string host;
  if (auto split = SplitHostPort(listen)) {
    host = split->host;
    view.port = split->port;
  }
  std::array<char, 256> name{};
  // The buffer starts zeroed and one byte is held back, so the name is terminated even if the
  // system cuts it short.
  if (::gethostname(name.data(), name.size() - 1) == 0) view.hostname = name.data();
  // A listen address such as ":8080" has an empty host, which matches none of these and so counts
  // as reachable from the network.
  view.loopback_only = host == "127.0.0.1" || host == "localhost" || host == "::1";
  // Only the part before the first dot is used: "Nas.example.org" becomes "nas.local". Without a
  // dot, find returns npos and substr keeps the whole name.
  view.mdns_name = AsciiLower(std::string_view(view.hostname).substr(0, view.hostname.find('.'))) + ".local";
  for (const IPAddress& address : netmgr::InterfaceIPv4Addresses()) view.addresses.push_back(tlsca::FormatIP(address));
  // Network addresses would not answer on a loopback listener, so a single local URL is given.
  // Otherwise the .local name comes first, followed by one URL for each address.
  if (view.loopback_only) {
    view.urls.push_back(fmt::format("{}://127.0.0.1:{}/", scheme, view.port));
    return view;
  }
  view.urls.push_back(fmt::format("{}://{}:{}/", scheme, view.mdns_name, view.port));
  for (const std::string& address : view.addresses) view.urls.push_back(fmt::format("{}://{}:{}/", scheme, address, view.port));
  return view;
}

// Gives the security step its facts and does not demand a second factor. A failed TOTP query fails
// the step, whereas a failed passkey query is recorded as 0.
Result<boost::json::object> Service::ownerMFA() {
  db::Row totp = TRY(db_.QueryRow(
      "SELECT count(*) FROM totp_credentials t JOIN users u ON u.id = t.user_id "
      "WHERE t.confirmed_at IS NOT NULL AND u.is_owner = 1"));
  auto passkeys = db_.QueryRow(
      "SELECT count(*) FROM webauthn_credentials w JOIN users u ON u.id = w.user_id WHERE u.is_owner = 1");
  return boost::json::object{{"totp", totp.Int(0) > 0}, {"passkeys", passkeys ? passkeys->Int(0) : 0}};
}

// Checks the answer for one of the steps 6 to 14 and stores a newly built object, so unknown
// members are dropped. Each refusal returns before markDone, leaving the step's earlier data and
// mark as they were.
tallowmere::Status Service::SaveStep(int step, std::string_view answer) {
  if (step < 6 || step > 14) return Fail(ErrUnknownStep);
  const std::optional<boost::json::object> decoded = Decode(answer);
  const boost::json::object empty;
  // An answer that is no object is treated as {} here. Steps 6, 9, 10 and 11 then judge it like an
  // empty answer, while the others test decoded and refuse it outright.
  const boost::json::object& in = decoded ? *decoded : empty;
  boost::json::object data;
  switch (step) {
    case 6:
      if (!BoolMember(in, "acknowledged")) return Fail(Refusal("acknowledge the security step"));
      data = TRY(ownerMFA());
      break;
    case 7:
      if (!decoded) return Fail(ErrInvalidInput);
      data = {{"lan_url", TextMember(in, "lan_url")}, {"listen", cfg_.listen}};
      break;
    case 8: {
      if (!decoded) return Fail(ErrInvalidInput);
      const std::string mode = TextMember(in, "mode");
      // Member names ignore case but this value does not, so "Direct" is refused. Report compares
      // with the exact text "direct" later.
      if (mode != "local" && mode != "vpn" && mode != "direct") return Fail(Refusal("mode must be local, vpn or direct"));
      data = {{"mode", mode}};
      break;
    }
    case 9:
      if (!BoolMember(in, "acknowledged")) return Fail(Refusal("acknowledge the HTTPS step"));
      data = {{"public_url", cfg_.public_url}, {"acknowledged", true}};
      break;
    case 10: {
      const bool skipped = BoolMember(in, "skipped");
      // Skipping needs no mail server; without a skip, one must be configured at this moment. A
      // skipped value that is not a JSON true counts as no skip.
      if (!skipped && !(mail_ != nullptr && mail_->Configured())) {
        return Fail(Refusal("configure a mail server or skip the step"));
      }
      data = {{"skipped", skipped}};
      break;
    }
    case 11: {
      const bool skipped = BoolMember(in, "skipped");
      // The target is read from the service and not taken from the answer, so the step records the
      // destination in force. It is stored even when the step is skipped.
      const std::string target = BackupTarget();
      if (!skipped && target.empty()) return Fail(Refusal("choose a backup destination or skip the step"));
      data = {{"skipped", skipped}, {"target", target}};
      break;
    }
    default:  // the three test steps
      if (!decoded) return Fail(ErrInvalidInput);
      // A failed test is also a valid answer: the step is done, and Report turns a test neither
      // passed nor skipped into a risk.
      data = {{"passed", BoolMember(in, "passed")},
              {"skipped", BoolMember(in, "skipped")},
              {"detail", CutUTF8(TextMember(in, "detail"), kMaxTestDetail)}};
  }
  return markDone(step, data);
}

// Gathers risks in a fixed order: health checks in their own order, then direct exposure, then the
// tests 12 to 14. It only reads; the completion is recorded by Complete.
Result<FinalReport> Service::Report(std::stop_token stop) {
  if (health_ == nullptr) return Fail(Error::Msg("setup: no health checker"));
  Status status = TRY(GetStatus(true));
  FinalReport report{.health = health_->Run(stop, /*system_only=*/false, /*fast=*/false),
                     .choices = status.data,
                     .completed = status.completed};
  for (const health::Check& check : report.health.checks) {
    if (check.status == health::kFail) report.risks.push_back({"high", check.name, check.detail, check.hint});
    if (check.status == health::kWarn) report.risks.push_back({"medium", check.name, check.detail, check.hint});
  }
  const boost::json::object& data = status.data;
  // The stored data can be any JSON that parses, so the type is tested before as_object() is used.
  if (const auto* remote = data.if_contains("8"); remote && remote->is_object() && TextMember(remote->as_object(), "mode") == "direct") {
    report.risks.push_back({"high", "Direct exposure requested", kDirectExposureDetail, kDirectExposureAction});
  }
  for (int step : {12, 13, 14}) {
    const auto* test = data.if_contains(std::to_string(step));
    // A test without a stored answer adds no risk; only one that was answered can be reported as
    // failed.
    if (test == nullptr || !test->is_object()) continue;
    const boost::json::object& result = test->as_object();
    if (BoolMember(result, "passed") || BoolMember(result, "skipped")) continue;
    report.risks.push_back({"medium", std::string(StepName(step)) + " failed", TextMember(result, "detail"),
                            "Repeat the test after fixing storage; ask for help with the detail above."});
  }
  return report;
}

// Only an owner and a live volume are required, checked in that order; other open steps do not
// hold it up. Both checks come before any write, so a refusal leaves nothing behind.
tallowmere::Status Service::Complete(std::string_view user_id, std::string_view ip) {
  Status s = TRY(GetStatus(true));
  if (!s.owner_exists) return Fail(ErrNoOwner);
  if (!s.storage_configured) return Fail(Error(ErrStepsIncomplete).WithDetail("storage"));
  (void)markDone(15, boost::json::object{{"completed", true}});
  // This key alone decides whether GetStatus reports setup as completed; the mark of step 15 does
  // not.
  TRY(settings::Set(db_, kCompletedAtKey, db::Now()));
  return audit::Record(db_, {.actor_user_id = std::string(user_id),
                             .action = "setup.completed",
                             .object_type = "server",
                             .ip = std::string(ip),
                             .result = audit::kSuccess});
}

tallowmere::Status Service::Reopen() {
  // value_or returns a map of its own, so deleting the settings does not disturb the loop. Lost
  // deletions are ignored here, and the result is that of removing the completion time.
  for (const auto& [key, value] : settings::Prefix(db_, kDonePrefix).value_or(std::map<std::string, std::string>{})) {
    (void)settings::Delete(db_, key);
  }
  return settings::Delete(db_, kCompletedAtKey);
}

// A destination from the configuration hides a saved one. The saved setting is not deleted, only
// not consulted.
std::string Service::BackupTarget() {
  if (BackupTargetFromConfig()) return cfg_.storage.backup_target;
  return settings::GetOr(db_, kBackupTargetKey, "");
}

// On success returns a warning, or an empty string if there is none. Checks that need no disk come
// first, then overlap, creation, a write test and the drive's marker; the setting is saved last,
// so a refusal keeps the old destination.
Result<std::string> Service::SetBackupTarget(std::string_view typed) {
  if (BackupTargetFromConfig()) return Fail(Refusal("the backup destination is fixed in the configuration file"));
  const std::string trimmed(Trim(typed, " "));
  const fs::path path = Clean(trimmed);
  // Paths that cancel out, such as "a/..", are normalised to "." and refused as if nothing had
  // been chosen.
  if (trimmed.empty() || path == ".") return Fail(Refusal("choose a folder"));
  if (HasNul(trimmed)) return Fail(Refusal(kNulRefusal));
  if (!path.is_absolute()) return Fail(Refusal("use a full path"));
  // Unlike in BackupCandidates, a failure to list the volumes ends the call, because the overlap
  // check depends on the list.
  const std::vector<blobs::Volume> volumes = TRY(LiveVolumes());
  const fs::path data_dir = cfg_.data_dir.empty() ? fs::path() : Clean(cfg_.data_dir);
  // Runs before the folder is created, so a refused path leaves no new folder in a volume or the
  // state directory.
  if (std::optional<backup::Overlap> overlap = backup::FindOverlap(path, data_dir, volumes)) {
    if (overlap->volume) {
      return Fail(Refusal("the backup must not live inside a storage volume (a failed drive would take both)"));
    }
    if (overlap->relation == backup::Overlap::Relation::kContains) {
      return Fail(Refusal("the backup must not hold the state directory inside it"));
    }
    return Fail(Refusal("the backup must not live inside the state directory"));
  }
  std::error_code ec;
  fs::create_directories(path, ec);
  if (!ec) fs::permissions(path, fs::perms::owner_all, ec);
  if (ec) return Fail(Refusal(fmt::format("cannot create {}: {}", path.string(), ec.message())));
  std::string probe = (path / ".backup-test-XXXXXX").string();
  // Creating a real file tests writing directly. mkstemp replaces the X characters in the buffer
  // itself, so probe then holds the real name for the removal that follows.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return Fail(Refusal(fmt::format("{} is not writable", path.string())));
  ::close(fd);
  ::unlink(probe.c_str());
  if (tallowmere::Status marked = backup::Choose(db_, path); !marked) {
    return Fail(Refusal(fmt::format("{} cannot be marked as the backup drive: {}", path.string(),
                                    marked.error().Message())));
  }
  TRY(settings::Set(db_, kBackupTargetKey, path.string()));
  (void)audit::Record(db_, {.action = "backup.target_set", .object_type = "backup", .result = audit::kSuccess,
                            .details = {{"target", boost::json::value(path.string())}}});
  const std::optional<dev_t> device = DeviceOf(path);
  // Without this return, a volume whose lookup also failed would match, because two empty
  // optionals compare equal, and would cause a false warning.
  if (!device) return std::string();
  for (const blobs::Volume& v : volumes) {
    if (DeviceOf(v.root_path) == device) return std::string(kSameDriveWarning);
  }
  return std::string();
}

// Offers the detected drives that overlap neither the volumes nor the state directory. It is only
// a suggestion: volumes that cannot be listed count as none here, and SetBackupTarget repeats the
// check on the chosen path.
std::vector<blobs::Candidate> Service::BackupCandidates() {
  std::vector<blobs::Candidate> drives = blobs::Detect();
  const std::vector<blobs::Volume> volumes = LiveVolumes().value_or(std::vector<blobs::Volume>{});
  const fs::path data_dir = cfg_.data_dir.empty() ? fs::path() : Clean(cfg_.data_dir);
  std::erase_if(drives, [&](const blobs::Candidate& drive) {
    return backup::FindOverlap(drive.mount_point, data_dir, volumes).has_value();
  });
  return drives;
}

// Forgets the saved destination only. The folder and its marker stay on the drive, and a
// destination from the configuration remains in force.
tallowmere::Status Service::ClearBackupTarget() { return settings::Delete(db_, kBackupTargetKey); }

}  // namespace tallowmere::setup
