// For the guard tests: the accounts test database and clock, real sessions
// of the accounts service, a wait that only moves the clock, and recording
// stand-ins for the mail and the log.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "auth/test_fixture.h"
#include "guard/accounts.h"
#include "guard/guard.h"
#include "kernel/io.h"
#include "log/log.h"

namespace tallowmere::guard::testing {

using namespace std::chrono_literals;

// Owns its text, because the views passed to Notify may not outlive the call.
struct Mail {
  std::string subject;
  std::string body;
};

// Stores what the guard sends. The mutex lets a test read the list while another thread is still
// notifying.
class RecordingNotifier final : public Notifier {
 public:
  // The mail is recorded before the failure is returned, so the list shows attempts and not
  // deliveries.
  Status Notify(std::stop_token, std::string_view subject, std::string_view body) override {
    std::lock_guard lock(mu_);
    mails_.push_back({std::string(subject), std::string(body)});
    return Fail(Error::Msg("alerts: not configured"));  // the guard ignores the answer
  }
  std::vector<Mail> mails() const {
    std::lock_guard lock(mu_);
    return mails_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Mail> mails_;
};

// Counts the attempts and refuses each one, for tests of a guard whose suspension cannot be
// stored. The counter is atomic, so it can be read from the test's thread during a call.
class FailingSuspender final : public Suspender {
 public:
  Status SuspendSession(std::string_view, std::string_view) override {
    ++calls;
    return Fail(Error::Msg("db: disk I/O error"));
  }
  std::atomic<int> calls = 0;
};

class GuardTest : public auth::testing::AuthTest {
 protected:
  // The pointers are borrowed: whoever fills them in keeps the objects alive as long as the guard
  // built from them.
  struct Parts {
    Thresholds thresholds = DefaultThresholds();
    Suspender* suspender = nullptr;
    Notifier* notifier = nullptr;
  };

  GuardTest() : guard_(Build(DefaultThresholds())) {}

  std::unique_ptr<Guard> Build(Thresholds thresholds) {
    return Build(Parts{.thresholds = thresholds, .suspender = &suspender_, .notifier = &notifier_});
  }
  // Both timing callbacks capture this fixture, so a guard built here must not outlive it.
  std::unique_ptr<Guard> Build(const Parts& parts) {
    Timing timing{.now = [this] { return clock_.Now(); },
                  .wait = [this](std::chrono::nanoseconds d, std::stop_token) {
                    // Returns at once but moves the clock by the full delay, so later readings of
                    // the time see the wait as having passed.
                    clock_.Advance(d);
                    std::lock_guard lock(waits_mu_);
                    waits_.push_back(d);
                  }};
    return Guard::New(pool(), parts.thresholds, parts.suspender, parts.notifier, log::New(log_, "debug", "json"),
                      "Fernholt", std::move(timing));
  }

  Guard& guard() { return *guard_; }

  // A signed-in web session of a new user, as the file tree sees it.
  authz::Subject NewSession(const std::string& username) {
    users::User user = AddUser({.username = username});
    return SessionOf(user.id);
  }
  authz::Subject SessionOf(const std::string& user_id) {
    auto issued = accounts().IssueSession(user_id, "web", auth::testing::kClient, "test");
    // ASSERT cannot be used in a function that returns a value. The test is marked as failed and
    // goes on with a subject that has no session id.
    if (!issued) ADD_FAILURE() << issued.error().Message();
    authz::Subject subject;
    subject.user_id = user_id;
    subject.profile = "web";
    if (issued) subject.session_id = issued->session.id;
    return subject;
  }

  // Observes `kind` `times` times; answers how many were refused.
  int ObserveMany(Guard& g, const authz::Subject& s, std::string_view kind, int times) {
    int refused = 0;
    for (int i = 0; i < times; ++i) {
      if (!g.Observe({}, s, kind, "node")) ++refused;
    }
    return refused;
  }

  size_t Waits() {
    std::lock_guard lock(waits_mu_);
    return waits_.size();
  }
  // Returns a copy taken under the lock, in the order the waits happened.
  std::vector<std::chrono::nanoseconds> WaitsTaken() {
    std::lock_guard lock(waits_mu_);
    return waits_;
  }

  int64_t IncidentCount(std::string_view action, std::string_view kind) {
    return pool()
        .QueryRow("SELECT COUNT(*) FROM guard_incidents WHERE action = ? AND kind = ?", action, kind)
        ->Int(0);
  }
  int64_t AllIncidents() { return pool().QueryRow("SELECT COUNT(*) FROM guard_incidents")->Int(0); }

  std::string Logs() const { return log_.str(); }

  RecordingNotifier notifier_;
  // Works on the same accounts service that SessionOf issues its sessions from.
  AccountsSuspender suspender_{accounts()};
  StringWriter log_;
  std::mutex waits_mu_;
  std::vector<std::chrono::nanoseconds> waits_;
  // Has to stay the last member. The constructor fills it through Build, which hands over
  // notifier_, suspender_ and log_, and members are initialised in the order they are declared.
  // Being last, it is also destroyed first, while the objects its callbacks use still exist.
  std::unique_ptr<Guard> guard_;
};

}  // namespace tallowmere::guard::testing
