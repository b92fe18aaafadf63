// The first-run setup: a wizard of 15 steps that takes a new server to an
// owner with storage, a Recovery Kit and a backup destination. Every piece
// of its state is a settings row, so it survives restarts and can be
// resumed from any browser that holds access.
//
// A one-time code printed on the server's console lets a browser in before
// any owner exists; its redemption opens a setup session of two hours:
//
//   setup::Service setup({.db = pool, .auth = &accounts, .ring = &ring, .store = &store, .config = cfg});
//   std::string shown = TRY(setup.IssueCode());          // "ABCD-EFGH" for the banner
//   std::string token = TRY(setup.RedeemCode(typed, ip, agent));
//   if (setup.ValidSession(cookie)) ...;
//
// Neither the code nor the session token is stored: only their digests,
// with their expiry. The service checks no caller: the setup API decides
// who may call what.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/service.h"
#include "blobs/blobs.h"
#include "blobs/disk.h"
#include "config/config.h"
#include "health/health.h"
#include "db/db.h"
#include "kernel/error.h"
#include "keys/keys.h"
#include "mail/mail.h"
#include "netcfg/netcfg.h"

namespace tallowmere::setup {

inline const ErrorKind ErrOwnerAccountExists{"setup: an owner account already exists"};
inline const ErrorKind ErrNoOwner{"setup: create the owner account first"};
inline const ErrorKind ErrUnknownStep{"setup: unknown step"};
inline const ErrorKind ErrInvalidInput{"setup: invalid input"};
inline const ErrorKind ErrStepsIncomplete{"setup: required steps are not finished"};
inline const ErrorKind ErrCodeInvalid{"setup: code invalid"};
inline const ErrorKind ErrNoValidCode{"setup: no valid code; issue a new one on the server console"};

inline constexpr char kCodeKey[] = "setup.code";
inline constexpr char kSessionKey[] = "setup.session";
inline constexpr char kCodeFailuresKey[] = "setup.code_failures";
inline constexpr char kCompletedAtKey[] = "setup.completed_at";
inline constexpr char kBackupTargetKey[] = "backup.target";

inline constexpr std::chrono::hours kCodeLifetime{24};
inline constexpr std::chrono::hours kSessionLifetime{2};
// The wrong try that reaches this count ends the code.
inline constexpr int64_t kMaxCodeFailures = 10;
inline constexpr int kSteps = 15;

// The name of step n (1 to 15).
std::string_view StepName(int n);

// Trims blanks, tabs and line ends, drops every "-" and blank, upper-cases.
std::string normalizeCode(std::string_view typed);


struct Status {
  bool owner_exists = false;
  bool completed = false;
  std::string completed_at{};
  int next_step = 1;
  std::vector<int> done{};
  bool storage_configured = false;
  std::string backup_target{};
  bool mail_configured = false;
  bool mfa_enrolled = false;
  bool recovery_kit_issued = false;
  bool code_required = false;
  boost::json::object data{};  // "1" to "15": the stored step data
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Status& status);

struct StorageView {
  std::vector<blobs::Candidate> candidates{};
  std::vector<blobs::Volume> volumes{};
  std::string data_dir{};
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const StorageView& view);

struct StorageInput {
  std::string path{};
  std::string label{};
  int64_t allocation_gib = 0;
  bool allow_system_drive = false;
};

struct OwnerInput {
  std::string username{};
  std::string email{};
  std::string display_name{};
  std::string password{};
};

struct OwnerResult {
  users::User user{};
  std::string recovery_key{};  // empty when no kit was issued
  std::string kit_id{};
  bool kit_issued = false;
  auth::Session session{};
  std::string token{};
};

struct NetworkView {
  std::string hostname{};
  std::string listen{};
  std::string port{};
  bool loopback_only = false;
  std::vector<std::string> addresses{};
  std::vector<std::string> urls{};
  std::string mdns_name{};
  std::string public_url{};
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const NetworkView& view);

struct Risk {
  std::string severity{};  // "high" or "medium"
  std::string title{};
  std::string detail{};
  std::string action{};
};

struct FinalReport {
  health::Report health{};
  std::vector<Risk> risks{};
  boost::json::object choices{};
  bool completed = false;
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const FinalReport& report);

struct Deps {
  db::Pool& db;
  auth::Service* auth = nullptr;    // none: no owner can be created
  const keys::Ring* ring = nullptr;  // none: no Recovery Kit can be issued
  blobs::Store* store = nullptr;
  const health::Checker* health = nullptr;  // none: no hardware step or final report
  const mail::Service* mail = nullptr;     // none: mail counts as not configured
  config::Config config{};
  // The network settings in force, where a listener manager applies them at
  // run time; unset: the configuration's listener.
  std::function<netcfg::Effective()> network{};
  std::function<db::Instant()> now{};  // unset: the system clock
};

class Service {
 public:
  explicit Service(Deps deps);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- the wizard ----
  Result<Status> GetStatus(bool setup_access);
  // The system checks; marks step 1 unless one fails.
  health::Report Hardware(std::stop_token stop = {});
  Result<StorageView> Storage();
  Result<blobs::Volume> AddStorage(const StorageInput& in);
  tallowmere::Status SkipStorage();
  Result<OwnerResult> CreateOwner(std::string_view ip, std::string_view user_agent, const OwnerInput& in);
  // A further kit for a signed-in owner; earlier kits stay active.
  Result<std::pair<std::string, std::string>> IssueRecoveryKit(std::string_view user_id, std::string_view ip);
  NetworkView Network() const;
  // Where a listener manager applies the network settings at run time.
  void SetNetwork(std::function<netcfg::Effective()> network) { network_ = std::move(network); }
  // Steps 6 to 14 from the browser's answer.
  tallowmere::Status SaveStep(int step, std::string_view answer);
  Result<FinalReport> Report(std::stop_token stop = {});
  tallowmere::Status Complete(std::string_view user_id, std::string_view ip);
  tallowmere::Status Reopen();

  // ---- the backup destination ----
  std::string BackupTarget();
  bool BackupTargetFromConfig() const { return !cfg_.storage.backup_target.empty(); }
  // Gives a warning when the destination seems to share a volume's drive.
  Result<std::string> SetBackupTarget(std::string_view path);
  // The drives whose mount point SetBackupTarget would take.
  std::vector<blobs::Candidate> BackupCandidates();
  tallowmere::Status ClearBackupTarget();

  // ---- the setup code and session ----
  // A new code, replacing any earlier one and its failure count; an open
  // setup session stays valid. ErrOwnerAccountExists once an owner exists.
  Result<std::string> IssueCode();
  bool HasValidCode();
  // The token of a new setup session, which replaces any earlier one.
  Result<std::string> RedeemCode(std::string_view typed, std::string_view ip, std::string_view user_agent);
  bool ValidSession(std::string_view token);

 private:
  tallowmere::Status markDone(int step, const std::optional<boost::json::object>& data);
  Result<std::pair<std::string, std::string>> issueKit(std::string_view user_id, std::string_view ip);
  Result<boost::json::object> ownerMFA();
  Result<std::vector<blobs::Volume>> LiveVolumes();
  Result<int64_t> CountFailure();

  db::Pool& db_;
  auth::Service* auth_;
  const keys::Ring* ring_;
  blobs::Store* store_;
  const health::Checker* health_;
  const mail::Service* mail_;
  config::Config cfg_;
  std::function<netcfg::Effective()> network_;
  std::function<db::Instant()> now_;
};

}  // namespace tallowmere::setup
