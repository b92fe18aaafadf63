// The bounded pool of threads that run handlers in plain blocking style.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tallowmere::http {

class WorkerPool {
 public:
  WorkerPool(size_t max_threads, size_t max_queued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread, starting one when every thread is busy and
  // the pool is not full; false when every thread is busy and the queue is
  // full, or the pool was joined.
  bool Submit(std::function<void()> task);
  // Runs what is queued, then ends and joins every thread.
  void Join();

 private:
  void Run();

  const size_t max_threads_;
  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tallowmere::http
