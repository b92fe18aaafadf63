/*
 * Turns each reported change into a verdict and then acts on it. Observe hands the change to
 * Count, which finds or restarts the session's window, adds to its counters and tries the rules,
 * with mu_ held throughout. What comes back is a copy of the window, so the database, mail and
 * wait that follow run without the lock and report the counts that led to the verdict. A throttled
 * change is recorded, delayed and let through; the change that crosses a limit goes to Suspend,
 * and later ones in that window are refused without further records.
 */
#include "guard/guard.h"

#include <fmt/format.h>

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <condition_variable>

#include "audit/audit.h"
#include "ids/ids.h"
#include "kernel/text.h"

namespace tallowmere::guard {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Not a cap: passing this size triggers a sweep of expired windows, and those still running stay.
constexpr size_t kPruneAbove = 10'000;
constexpr auto kProtection = std::chrono::days(30);
// The fixed rule: a ransom note among this many renames or replacements.
constexpr int64_t kNoteCompanions = 20;

constexpr char kActionThrottle[] = "throttle";
constexpr char kActionSuspend[] = "suspend";

db::Instant SystemNow() { return std::chrono::system_clock::now(); }

// The predicate stays false and nothing notifies the local condition variable, so a spurious
// wake-up goes back to waiting. The call ends when the duration has passed or a stop is requested,
// at once if it already was.
void WaitOrStop(std::chrono::nanoseconds duration, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any woken;
  std::unique_lock lock(mu);
  woken.wait_for(lock, stop, duration, [] { return false; });
}

// The counts as "map[deletes:500 entropy:0 ...]", names in ascending order.
std::string CountsText(const Counts& counts) {
  std::string text = "map[";
  for (const auto& [name, count] : counts) {
    // "map[" is four characters long, so a longer text means that an entry precedes this one and
    // needs a space.
    if (text.size() > 4) text += ' ';
    text += fmt::format("{}:{}", name, count);
  }
  return text + "]";
}

json::object CountsJSON(const Counts& counts) {
  json::object object;
  for (const auto& [name, count] : counts) object[name] = count;
  return object;
}

std::optional<std::string_view> Nullable(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

Thresholds DefaultThresholds() { return Thresholds{}; }

void tag_invoke(json::value_from_tag, json::value& out, const Thresholds& t) {
  out = json::object{
      {"deletes", t.deletes}, {"renames", t.renames}, {"replacements", t.replacements}, {"entropy", t.entropy}};
}

std::unique_ptr<Guard> Guard::New(db::Pool& db, Thresholds thresholds, Suspender* suspender, Notifier* notifier,
                                  log::Logger logger, std::string product, Timing timing) {
  // A negative window would restart at each observation, and a zero one as soon as the clock
  // moved, so counts could hardly build up.
  if (thresholds.window <= 0ns) thresholds.window = DefaultThresholds().window;
  // Both hooks are filled before construction because timing_ is const and calling an empty
  // std::function throws.
  if (!timing.now) timing.now = SystemNow;
  if (!timing.wait) timing.wait = WaitOrStop;
  return std::unique_ptr<Guard>(
      new Guard(db, thresholds, suspender, notifier, std::move(logger), std::move(product), std::move(timing)));
}

Guard::Guard(db::Pool& db, Thresholds thresholds, Suspender* suspender, Notifier* notifier, log::Logger logger,
             std::string product, Timing timing)
    : db_(db),
      thresholds_(thresholds),
      suspender_(suspender),
      notifier_(notifier),
      logger_(std::move(logger)),
      product_(std::move(product)),
      timing_(std::move(timing)) {}

Status Guard::Observe(std::stop_token stop, const authz::Subject& subject, std::string_view kind,
                      std::string_view /*detail*/) {
  // Without this, subjects that have no session would share one window under the empty key.
  if (subject.session_id.empty()) return {};
  const Decision decision = Count(subject.session_id, kind);
  switch (decision.verdict) {
    case Verdict::kPass:
      return {};
    case Verdict::kThrottle:
      // A throttle incident carries the reported kind ("delete"), a suspend incident the name of
      // the rule ("deletes"). It is written before the wait, so a stop request that cuts the wait
      // short does not lose it.
      Record(kActionThrottle, kind, CountsOf(decision.counted), subject);
      timing_.wait(timing_.throttle, stop);
      return {};
    case Verdict::kSuspend:
      Suspend(stop, decision.rule, CountsOf(decision.counted), subject);
      break;
    case Verdict::kRefuse:  // suspended already: no second incident
      break;
  }
  return Fail(ErrSuspended);
}

Guard::Decision Guard::Count(const std::string& session_id, std::string_view kind) {
  // The window reference points into windows_ and is good just while the lock is held, which is
  // why the Decision takes a copy.
  std::lock_guard lock(mu_);
  Window& w = FreshWindowFor(session_id, Now());
  // Tested before counting, so refused changes leave the counters alone and cannot fire a rule
  // again.
  if (w.suspended) return {.verdict = Verdict::kRefuse};

  if (kind == kDelete) {
    ++w.deletes;
  } else if (kind == kRename) {
    ++w.renames;
  } else if (kind == kReplacement) {
    ++w.replacements;
  } else if (kind == kEntropy) {
    // Incompressible content counts twice, so it can reach either limit: with the defaults the
    // entropy rule fires at 50, and with entropy disabled the replacements rule at 300.
    ++w.entropy;
    ++w.replacements;
  } else if (kind == kRansomNote) {
    ++w.notes;
  }

  // Tried before the throttle level, which a full count also meets. Setting the mark under the
  // same lock gives kSuspend to one of several racing callers; the others find the mark and get
  // kRefuse.
  if (auto rule = RuleThatFired(w)) {
    w.suspended = true;
    return {.verdict = Verdict::kSuspend, .rule = *rule, .counted = w};
  }
  // The level belongs to the whole window, not to the kind: after 250 deletions a single rename
  // waits too.
  return {.verdict = AtThrottleLevel(w) ? Verdict::kThrottle : Verdict::kPass, .counted = w};
}

// Call with mu_ held. An age equal to the window's length still counts; beyond it the counters and
// the suspended mark are reset together.
Guard::Window& Guard::FreshWindowFor(const std::string& session_id, db::Instant now) {
  auto [at, added] = windows_.try_emplace(session_id);
  if (!added && now - at->second.start <= thresholds_.window) return at->second;
  at->second = Window{.start = now};
  // The start is assigned before the sweep: the new entry then has age 0 and survives it, so `at`
  // stays valid. Erasing other entries of an unordered_map does not move this one.
  if (added && windows_.size() > kPruneAbove) {
    std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.start > thresholds_.window; });
  }
  return at->second;
}

namespace {

// The counters with a threshold, in the order their rules are tried.
constexpr std::array<std::string_view, 4> kLimitedRules{"deletes", "renames", "replacements", "entropy"};

// Same order as kLimitedRules and LimitedCounts: the rules pair the three by index.
std::array<int64_t, 4> LimitsOf(const Thresholds& t) { return {t.deletes, t.renames, t.replacements, t.entropy}; }

}  // namespace

std::array<int64_t, 4> Guard::LimitedCounts(const Window& w) {
  return {w.deletes, w.renames, w.replacements, w.entropy};
}

std::optional<std::string_view> Guard::RuleThatFired(const Window& w) const {
  const auto counted = LimitedCounts(w);
  const auto limits = LimitsOf(thresholds_);
  for (size_t i = 0; i < limits.size(); ++i) {
    if (limits[i] > 0 && counted[i] >= limits[i]) return kLimitedRules[i];
  }
  // The companions must be of one sort: a note with 19 renames and 19 replacements does not fire.
  // The note may come before or after them, since the totals are compared.
  if (w.notes > 0 && (w.replacements >= kNoteCompanions || w.renames >= kNoteCompanions)) return kRansomNote;
  return std::nullopt;
}

bool Guard::AtThrottleLevel(const Window& w) const {
  const auto counted = LimitedCounts(w);
  const auto limits = LimitsOf(thresholds_);
  for (size_t i = 0; i < limits.size(); ++i) {
    // Doubling the count avoids the rounding of a halved limit: for a limit of 9 the fifth change
    // is the first to wait (10 >= 9), where 9 / 2 would give the fourth.
    if (limits[i] > 0 && 2 * counted[i] >= limits[i]) return true;
  }
  return false;
}

Counts Guard::CountsOf(const Window& w) {
  return {{"deletes", w.deletes},
          {"renames", w.renames},
          {"replacements", w.replacements},
          {"entropy", w.entropy},
          {"ransom_notes", w.notes}};
}

// Each step is best effort: the session is refused whatever fails here.
void Guard::Suspend(std::stop_token stop, std::string_view rule, const Counts& counts,
                    const authz::Subject& subject) {
  const std::string counts_text = CountsText(counts);
  const std::string window_text = FormatDuration(thresholds_.window);
  // Without a suspender, or when it fails, the refusal rests on the mark in the window alone.
  if (suspender_) {
    const std::string reason = fmt::format("unusual activity: {} ({}) within {}", rule, counts_text, window_text);
    if (auto suspended = suspender_->SuspendSession(subject.session_id, reason); !suspended) {
      logger_.Error("guard suspend", {{"err", suspended.error()}});
    }
  }
  (void)db_.Exec("UPDATE users SET protected_until = ? WHERE id = ?", Now() + kProtection, subject.user_id);
  Record(kActionSuspend, rule, counts, subject);
  logger_.Warn("session suspended by the mass-change guard", {{"user", subject.user_id},
                                                              {"session", subject.session_id},
                                                              {"kind", rule},
                                                              {"counts", counts_text}});
  // Mail comes last, so that a slow or stopped delivery cannot hold up the suspension, the
  // protection or the records.
  if (!notifier_) return;
  const std::string mail_subject = fmt::format("[{}] Unusual activity stopped a session", product_);
  const std::string body = fmt::format(
      "A signed-in session on your {} server was suspended because it looked like a mass change ({}: {} in {}).\n\n"
      "Nothing has been lost: deletions went to the trash and replaced files keep their previous versions, and "
      "both are now kept for 30 days.\n\n"
      "If this was you (for example a large clean-up or a sync client), open Account \u2192 Security on another "
      "device and choose \"This was me\". If not, choose \"Block\" and change your password.\n",
      product_, rule, counts_text, window_text);
  (void)notifier_->Notify(stop, mail_subject, body);
}

void Guard::Record(std::string_view action, std::string_view kind, const Counts& counts,
                   const authz::Subject& subject) {
  // Serialized for the incident row first and moved into the audit details afterwards; the two
  // statements cannot change places. A failure of the first does not keep the second from running.
  json::object counts_json = CountsJSON(counts);
  (void)db_.Exec(
      "INSERT INTO guard_incidents (id, user_id, session_id, kind, counts, action, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      ids::New(), subject.user_id, Nullable(subject.session_id), kind, json::serialize(counts_json), action, Now());
  (void)audit::Record(db_, {.actor_user_id = subject.user_id,
                            .actor_session_id = subject.session_id,
                            .action = fmt::format("guard.{}", action),
                            .object_type = "session",
                            .object_id = subject.session_id,
                            .result = audit::kDenied,
                            .details = {{"kind", json::string(kind)}, {"counts", std::move(counts_json)}}});
}

}  // namespace tallowmere::guard
