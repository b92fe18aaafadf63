// The server's event loops and the threads that run them. A handler runs to
// completion on its connection's loop. When it leaves the loop (LeaveLoop,
// or the watchdog when it overstays), a standby thread takes the loop over,
// and the handler's thread, once the handler returns, parks as a standby.
// Standbys beyond a floor that stay parked for an idle time end.
// Private to the server.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tallowmere::http {

class EventLoops {
 public:
  // `overstay`: how long a handler may keep its loop before the watchdog
  // hands the loop to a standby thread. `kept_standbys` stay parked however
  // long; the others end after `standby_idle`.
  EventLoops(int loops, size_t max_handler_threads, std::chrono::microseconds overstay, size_t kept_standbys,
             std::chrono::milliseconds standby_idle);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  size_t Count() const { return loops_.size(); }
  boost::asio::io_context& Loop(size_t i);

  // Starts one thread per loop and the watchdog, which also calls `tick`
  // about once per `period`.
  void Start(std::function<void()> tick, std::chrono::milliseconds period);
  // Ends the loops and joins every thread; handlers still running end first.
  void Stop();

  // Runs `handler` on the calling loop thread as the last step of the
  // current completion: if it left the loop meanwhile, this thread then
  // leaves the loop's run and parks.
  template <class F>
  void RunHandler(F&& handler) {
    Worker* w = BeginHandler();
    try {
      handler();
    } catch (...) {
      EndHandler(w);
      throw;
    }
    EndHandler(w);
  }

  // How worker threads start: std::thread unless set. A starter that
  // throws std::system_error stands for a system out of threads.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;
  void SetThreadStarter(ThreadStarter start);

  // Whether the calling thread runs a loop and so must not wait on it.
  static bool OnLoop();
  // See http::LeaveLoop.
  static bool Leave();
  // See http::KeepLoop.
  static void Keep(bool keep);

 private:
  struct LoopState;
  struct Worker;
  struct HandedOver {};
  static thread_local Worker* current_;

  Worker* BeginHandler();
  void EndHandler(Worker* w);
  bool LeaveFor(Worker* w);
  bool TakeLoop(LoopState& loop, Worker* w);
  bool ReserveHandlerThread();
  void ReleaseHandlerThread();
  Worker* TakeStandby(bool& stopping);
  void Give(Worker* standby, LoopState* loop);
  void ReturnStandby(Worker* standby);
  void RunWorker(Worker* w, LoopState* first);
  bool Park(Worker* w);
  void Retire(Worker* w);
  void JoinRetired();
  Worker* StartWorker(LoopState* loop);
  void Watch();
  std::chrono::steady_clock::time_point MoveOverstayingLoops(int& idle_looks);
  bool SleepUnlessBusy();
  void WakeWatchdog();

  const size_t max_handler_threads_;
  const std::chrono::microseconds overstay_;
  const size_t kept_standbys_;
  const std::chrono::milliseconds standby_idle_;
  std::vector<std::unique_ptr<LoopState>> loops_;
  std::atomic<size_t> handler_threads_{0};

  std::mutex mu_;
  std::condition_variable watch_cv_;
  std::atomic<bool> watch_asleep_{false};
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> parked_;
  std::vector<std::unique_ptr<Worker>> retired_;  // ended or ending, not joined
  bool stopping_ = false;
  std::thread watchdog_;
  std::function<void()> tick_;
  std::chrono::milliseconds tick_period_{1000};
  ThreadStarter start_thread_;
};

}  // namespace tallowmere::http
