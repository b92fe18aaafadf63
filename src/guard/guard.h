// The mass-change guard: counts a signed-in session's destructive changes
// (trash, extension changes, content replacements, ransom-note-like new
// files) in a window that opens with the first one. At half a threshold each
// further change waits a moment and leaves a "throttle" incident; at a
// threshold the session is suspended through the accounts service, the
// user's trash and versions are protected for 30 days, a "suspend" incident
// is recorded and the user is mailed.
//
//   auto guard = guard::Guard::New(pool, guard::DefaultThresholds(), &suspender, &notifier, logger, "Fernholt");
//   TRY(guard->Observe(stop, subject, guard::kDelete, node_id));  // ErrSuspended: abort the change
//
// The windows live in memory only, so they start empty with every process.
// One lock guards them and is held only for the counting: never while the
// database, the mail or the throttle wait runs.
#pragma once

#include <boost/json/fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "authz/engine.h"
#include "db/db.h"
#include "kernel/error.h"
#include "log/log.h"

namespace tallowmere::guard {

inline const ErrorKind ErrSuspended{
    "guard: this session is suspended because of unusual activity; confirm it was you from another signed-in "
    "device"};
inline const ErrorKind ErrBadResolution{"guard: resolution must be this_was_me or blocked"};

// What the file tree reports to Observe.
inline constexpr char kDelete[] = "delete";            // a node moved to the trash
inline constexpr char kRename[] = "rename";            // a file's extension changed
inline constexpr char kReplacement[] = "replacement";  // content replaced, or a version restored
inline constexpr char kEntropy[] = "entropy";          // content replaced by incompressible content
inline constexpr char kRansomNote[] = "ransom_note";   // a new file named like a ransom note

inline constexpr char kThisWasMe[] = "this_was_me";
inline constexpr char kBlocked[] = "blocked";

// A threshold of 0 or less disables its counter for throttling and
// suspension alike.
struct Thresholds {
  int64_t deletes = 500;
  int64_t renames = 200;
  int64_t replacements = 300;
  int64_t entropy = 50;
  std::chrono::nanoseconds window = std::chrono::minutes(10);
};
Thresholds DefaultThresholds();

// A window's counters by name: "deletes", "renames", "replacements",
// "entropy" and "ransom_notes".
using Counts = std::map<std::string, int64_t>;

// Suspends a session so that its writes are refused; the accounts service.
class Suspender {
 public:
  virtual ~Suspender() = default;
  virtual Status SuspendSession(std::string_view session_id, std::string_view reason) = 0;
};

// Mails the server's alert recipient; the alerts service.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Status Notify(std::stop_token stop, std::string_view subject, std::string_view body) = 0;
};

// A throttle or suspension as the incident lists show it.
struct Incident {
  std::string id;
  std::string user_id;
  std::string user_name;   // the display name, else the user name
  std::string session_id;  // empty: none
  std::string profile;     // the session's client profile; empty when the session is gone
  std::string kind;
  std::optional<Counts> counts;  // nullopt when the stored counts do not decode
  std::string action;            // "throttle" or "suspend"
  db::Instant created_at;
  db::Instant resolved_at;  // zero: open
  std::string resolution;   // empty: open
};

// JSON forms; Incident leaves out its empty optional members.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Thresholds& thresholds);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Incident& incident);

// How the guard reads time and waits; tests replace both.
struct Timing {
  std::chrono::nanoseconds throttle = std::chrono::milliseconds(250);
  std::function<db::Instant()> now{};  // empty: the system clock
  // Waits `throttle` or until `stop` is requested; empty: a real wait.
  std::function<void(std::chrono::nanoseconds, std::stop_token)> wait{};
};

class Guard {
 public:
  // `suspender` and `notifier` may be null and must otherwise outlive the
  // guard; a window of 0 or less becomes 10 minutes.
  static std::unique_ptr<Guard> New(db::Pool& db, Thresholds thresholds, Suspender* suspender, Notifier* notifier,
                                    log::Logger logger, std::string product, Timing timing = {});

  // ErrSuspended when the change must not happen; nothing else fails. A
  // subject without a session (share-link visitors, background work) is
  // never counted. `detail` names the change for the caller's own records
  // and is not used.
  Status Observe(std::stop_token stop, const authz::Subject& subject, std::string_view kind, std::string_view detail);

  // Newest first, at most 200; "" for every user. `open_only` keeps the
  // unresolved suspensions.
  Result<std::vector<Incident>> Incidents(std::string_view user_id, bool open_only);

  // Closes the session's open incidents with kThisWasMe or kBlocked and
  // forgets its window, so that the session counts afresh.
  Status Resolve(std::string_view user_id, std::string_view session_id, std::string_view resolution);

  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  struct Window {
    db::Instant start{};
    int64_t deletes = 0;
    int64_t renames = 0;
    int64_t replacements = 0;
    int64_t entropy = 0;
    int64_t notes = 0;
    bool suspended = false;
  };
  enum class Verdict { kPass, kThrottle, kSuspend, kRefuse };
  struct Decision {
    Verdict verdict = Verdict::kPass;
    std::string_view rule{};  // for kSuspend
    Window counted{};         // the window after this observation
  };

  Guard(db::Pool& db, Thresholds thresholds, Suspender* suspender, Notifier* notifier, log::Logger logger,
        std::string product, Timing timing);

  db::Instant Now() const { return timing_.now(); }
  // The bookkeeping under the lock.
  Decision Count(const std::string& session_id, std::string_view kind);
  Window& FreshWindowFor(const std::string& session_id, db::Instant now);
  std::optional<std::string_view> RuleThatFired(const Window& w) const;
  bool AtThrottleLevel(const Window& w) const;

  void Suspend(std::stop_token stop, std::string_view rule, const Counts& counts, const authz::Subject& subject);
  void Record(std::string_view action, std::string_view kind, const Counts& counts, const authz::Subject& subject);

  static Counts CountsOf(const Window& w);
  // deletes, renames, replacements and entropy: the counters with a threshold.
  static std::array<int64_t, 4> LimitedCounts(const Window& w);

  db::Pool& db_;
  const Thresholds thresholds_;
  Suspender* const suspender_;
  Notifier* const notifier_;
  const log::Logger logger_;
  const std::string product_;
  const Timing timing_;

  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace tallowmere::guard
