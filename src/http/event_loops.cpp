#include "http/event_loops.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "http/blocking.h"
#include "http/memory.h"
#include "http/wakeup.h"

namespace tallowmere::http {

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A loop that overstays while no handler thread is free, or none can
// start, is looked at again so soon.
constexpr std::chrono::milliseconds kRetryFreeThread{1};
// As long as the allocator keeps freed pages for reuse.
constexpr std::chrono::milliseconds kQuietBeforeReturn{1000};

}  // namespace

struct EventLoops::LoopState {
  // A handler thread may still be inside run() when a standby runs the loop,
  // so the context must not assume one thread.
  boost::asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_SAFE};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{io.get_executor()};
  // The worker running a handler on this loop, and since when.
  std::atomic<Worker*> busy{nullptr};
  std::atomic<int64_t> busy_since{0};
  // The worker whose handler keeps the loop however long it runs; the
  // watchdog passes it by while it is the one running.
  std::atomic<Worker*> kept_by{nullptr};
};

struct EventLoops::Worker {
  EventLoops* owner = nullptr;
  std::thread thread;
  Wakeup wake;
  LoopState* next = nullptr;  // the loop to run once woken; none: end
  // Used by the worker's own thread only.
  LoopState* running = nullptr;   // the loop this thread runs
  LoopState* handling = nullptr;  // set while it runs a handler
  bool left = false;              // that handler's thread left the loop
};

thread_local EventLoops::Worker* EventLoops::current_ = nullptr;

EventLoops::EventLoops(int loops, size_t max_handler_threads, std::chrono::microseconds overstay,
                       size_t kept_standbys, std::chrono::milliseconds standby_idle)
    : max_handler_threads_(max_handler_threads),
      overstay_(overstay),
      kept_standbys_(kept_standbys),
      standby_idle_(standby_idle) {
  for (int i = 0; i < std::max(1, loops); ++i) loops_.push_back(std::make_unique<LoopState>());
}

EventLoops::~EventLoops() { Stop(); }

boost::asio::io_context& EventLoops::Loop(size_t i) { return loops_[i]->io; }

void EventLoops::Start(std::function<void()> tick, std::chrono::milliseconds period) {
  std::lock_guard lock(mu_);
  tick_ = std::move(tick);
  tick_period_ = period;
  for (auto& loop : loops_) {
    if (!StartWorker(loop.get())) throw std::runtime_error("http: cannot start the event loop threads");
  }
  watchdog_ = std::thread([this] { Watch(); });
}

void EventLoops::Stop() {
  std::vector<Worker*> workers;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (Worker* w : parked_) {
      w->next = nullptr;
      w->wake.Post();
    }
    parked_.clear();
  }
  watch_cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  for (auto& loop : loops_) {
    loop->guard.reset();
    loop->io.stop();
  }
  // A worker that was running a handler parks, sees the end, and returns.
  for (;;) {
    std::unique_ptr<Worker> w;
    {
      std::lock_guard lock(mu_);
      if (workers_.empty()) break;
      w = std::move(workers_.back());
      workers_.pop_back();
    }
    if (w->thread.joinable()) w->thread.join();
  }
  JoinRetired();
}

void EventLoops::SetThreadStarter(ThreadStarter start) {
  std::lock_guard lock(mu_);
  start_thread_ = std::move(start);
}

// Under mu_. Null when the system has no thread to give.
EventLoops::Worker* EventLoops::StartWorker(LoopState* loop) {
  auto w = std::make_unique<Worker>();
  w->owner = this;
  Worker* raw = w.get();
  try {
    auto run = [this, raw, loop] { RunWorker(raw, loop); };
    raw->thread = start_thread_ ? start_thread_(run) : std::thread(run);
  } catch (const std::system_error&) {
    return nullptr;
  }
  workers_.push_back(std::move(w));
  return raw;
}

// Without a first loop it starts as a standby: `next` is its taker's to
// set until the wake.
void EventLoops::RunWorker(Worker* w, LoopState* first) {
  current_ = w;
  if (!first && !Park(w)) return;
  for (LoopState* loop = first ? first : w->next; loop;) {
    w->running = loop;
    try {
      loop->io.run();
      return;  // stopped
    } catch (const HandedOver&) {
    }
    w->running = nullptr;
    ReleaseHandlerThread();
    std::unique_lock lock(mu_);
    if (stopping_) return;
    parked_.push_back(w);
    lock.unlock();
    if (!Park(w)) return;
    loop = w->next;
  }
}

// Whoever takes a standby out of parked_ wakes it, so one still listed
// there is promised to no loop and may end.
bool EventLoops::Park(Worker* w) {
  // A burst's standbys hold their heaps and stacks until they end; after a
  // quiet second they give both back.
  const std::chrono::milliseconds quiet = std::min(kQuietBeforeReturn, standby_idle_);
  if (w->wake.WaitFor(quiet)) return true;
  ReturnThreadMemory();
  const std::chrono::milliseconds rest = std::max(standby_idle_ - quiet, quiet);
  for (;;) {
    if (w->wake.WaitFor(rest)) return true;
    std::lock_guard lock(mu_);
    auto it = std::ranges::find(parked_, w);
    if (it == parked_.end()) break;  // taken: its wake is on the way
    if (parked_.size() > kept_standbys_) {
      parked_.erase(it);
      Retire(w);
      return false;
    }
  }
  w->wake.Wait();
  return true;
}

// Under mu_; the watchdog joins it.
void EventLoops::Retire(Worker* w) {
  auto it = std::ranges::find_if(workers_, [w](const auto& p) { return p.get() == w; });
  retired_.push_back(std::move(*it));
  workers_.erase(it);
}

void EventLoops::JoinRetired() {
  std::vector<std::unique_ptr<Worker>> retired;
  {
    std::lock_guard lock(mu_);
    retired.swap(retired_);
  }
  for (auto& w : retired) w->thread.join();
}

EventLoops::Worker* EventLoops::BeginHandler() {
  Worker* w = current_;
  if (!w || !w->running || w->handling) return nullptr;
  w->handling = w->running;
  w->left = false;
  w->handling->busy_since.store(NowNs(), std::memory_order_relaxed);
  w->handling->busy.store(w);
  if (watch_asleep_.load()) WakeWatchdog();
  return w;
}

void EventLoops::EndHandler(Worker* w) {
  if (!w) return;
  LoopState* loop = w->handling;
  w->handling = nullptr;
  Worker* keeping = w;
  loop->kept_by.compare_exchange_strong(keeping, nullptr);
  Worker* expected = w;
  if (loop->busy.compare_exchange_strong(expected, nullptr)) return;
  // The loop runs on another thread now; this one must not run it too.
  throw HandedOver{};
}

bool EventLoops::OnLoop() {
  Worker* w = current_;
  return w && w->running && !(w->handling && w->left);
}

bool EventLoops::Leave() {
  Worker* w = current_;
  if (!w || !w->handling || w->left) return true;
  return w->owner->LeaveFor(w);
}

void EventLoops::Keep(bool keep) {
  Worker* w = current_;
  if (!w || !w->handling || w->left) return;
  Worker* expected = keep ? nullptr : w;
  w->handling->kept_by.compare_exchange_strong(expected, keep ? w : nullptr);
}

bool EventLoops::LeaveFor(Worker* w) {
  LoopState& loop = *w->handling;
  if (loop.busy.load() != w) {  // the watchdog moved the loop already
    w->left = true;
    return true;
  }
  if (!TakeLoop(loop, w)) return false;
  w->left = true;
  return true;
}

// Takes `loop` from its handler `w` for a standby; false when no handler
// thread is free or none could start, and the handler keeps it. Moved
// already by someone else counts as taken. While stopping, the loop is
// taken for no one: it ends with its handler.
bool EventLoops::TakeLoop(LoopState& loop, Worker* w) {
  if (!ReserveHandlerThread()) return false;
  bool stopping = false;
  Worker* standby = TakeStandby(stopping);
  if (!standby && !stopping) {
    ReleaseHandlerThread();
    return false;
  }
  if (loop.busy.compare_exchange_strong(w, nullptr)) {
    if (standby) Give(standby, &loop);
  } else {
    ReleaseHandlerThread();
    if (standby) ReturnStandby(standby);
  }
  return true;
}

bool EventLoops::ReserveHandlerThread() {
  size_t n = handler_threads_.load();
  do {
    if (n >= max_handler_threads_) return false;
  } while (!handler_threads_.compare_exchange_weak(n, n + 1));
  return true;
}

void EventLoops::ReleaseHandlerThread() { handler_threads_.fetch_sub(1); }

// Under mu_. The flag goes up before the last look, and a handler sets its
// loop busy before it reads the flag, so one of the two sees the other.
bool EventLoops::SleepUnlessBusy() {
  watch_asleep_.store(true);
  for (auto& loop : loops_) {
    if (loop->busy.load()) {
      watch_asleep_.store(false);
      return false;
    }
  }
  return true;
}

void EventLoops::WakeWatchdog() {
  {
    // Once the watchdog waits, so the wake is not lost.
    std::lock_guard lock(mu_);
    watch_asleep_.store(false);
  }
  watch_cv_.notify_one();
}

// The standby is in hand before a loop is taken from its handler, so that
// no loop is left without a thread when the system can start none. Null
// while stopping, or when no thread could start.
EventLoops::Worker* EventLoops::TakeStandby(bool& stopping) {
  std::lock_guard lock(mu_);
  stopping = stopping_;
  if (stopping_) return nullptr;
  if (parked_.empty()) return StartWorker(nullptr);
  Worker* standby = parked_.back();
  parked_.pop_back();
  return standby;
}

void EventLoops::Give(Worker* standby, LoopState* loop) {
  {
    std::lock_guard lock(mu_);
    standby->next = stopping_ ? nullptr : loop;
  }
  standby->wake.Post();
}

void EventLoops::ReturnStandby(Worker* standby) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      parked_.push_back(standby);
      return;
    }
    standby->next = nullptr;
  }
  standby->wake.Post();
}

// Looks again when the earliest running handler would overstay; a handler
// that begins later cannot overstay sooner than a full `overstay_` from
// now. After kIdleLooks finding none running, it sleeps until the next
// tick, and the next handler to begin wakes it: an idle server would
// otherwise wake hundreds of times a second.
void EventLoops::Watch() {
  constexpr int kIdleLooks = 50;
  auto next_tick = std::chrono::steady_clock::now() + tick_period_;
  auto next_look = std::chrono::steady_clock::now() + overstay_;
  int idle_looks = 0;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (idle_looks >= kIdleLooks && SleepUnlessBusy()) {
      // Woken by a handler: looks go on a while, not one wake per request.
      if (watch_cv_.wait_until(lock, next_tick) == std::cv_status::no_timeout) idle_looks = 0;
      watch_asleep_.store(false);
    } else {
      watch_cv_.wait_until(lock, std::min(next_look, next_tick));
    }
    if (stopping_) break;
    lock.unlock();
    JoinRetired();
    ++idle_looks;
    next_look = MoveOverstayingLoops(idle_looks);
    if (std::chrono::steady_clock::now() >= next_tick) {
      next_tick += tick_period_;
      if (tick_) tick_();
    }
    lock.lock();
  }
}

// Hands each loop whose handler overstays to another thread; when the next
// look is due. A loop found busy resets `idle_looks`.
std::chrono::steady_clock::time_point EventLoops::MoveOverstayingLoops(int& idle_looks) {
  const auto overstay = std::chrono::duration_cast<std::chrono::nanoseconds>(overstay_);
  const auto now = std::chrono::steady_clock::now();
  auto next_look = now + overstay;
  for (auto& loop : loops_) {
    Worker* w = loop->busy.load(std::memory_order_acquire);
    if (!w) continue;
    idle_looks = 0;
    if (loop->kept_by.load(std::memory_order_acquire) == w) continue;
    const auto held =
        now.time_since_epoch() - std::chrono::nanoseconds(loop->busy_since.load(std::memory_order_relaxed));
    if (held < overstay) {
      next_look = std::min(next_look, now + (overstay - held));
    } else if (!TakeLoop(*loop, w)) {  // the loop waits for a thread
      next_look = std::min(next_look, now + kRetryFreeThread);
    }
  }
  return next_look;
}

bool LeaveLoop() { return EventLoops::Leave(); }

KeepLoop::KeepLoop() { EventLoops::Keep(true); }
KeepLoop::~KeepLoop() { EventLoops::Keep(false); }

Handler Blocking(Handler next) {
  return [next = std::move(next)](Request& req, ResponseWriter& w) {
    if (!LeaveLoop()) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Header().Set("Connection", "close");
      w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
      w.WriteHeader(503);
      (void)w.Write("503 Service Unavailable\n");
      return;
    }
    next(req, w);
  };
}

}  // namespace tallowmere::http
