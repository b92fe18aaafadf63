/*
 * Submit hands a task to an idle thread, a new thread or the queue, in that order, and each thread
 * loops in Run until the pool is stopping and the queue is empty.
 */
#include "http/worker_pool.h"

namespace tallowmere::http {

WorkerPool::WorkerPool(size_t max_threads, size_t max_queued)
    : max_threads_(max_threads < 1 ? 1 : max_threads), max_queued_(max_queued) {}

WorkerPool::~WorkerPool() { Join(); }

bool WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  // A notified thread lowers idle_ only once it holds the lock again, so queued tasks count
  // against it: 2 idle and 1 queued leaves one free.
  if (idle_ > queue_.size()) {
    queue_.push_back(std::move(task));
    cv_.notify_one();
    return true;
  }
  if (threads_.size() < max_threads_) {
    queue_.push_back(std::move(task));
    threads_.emplace_back([this] { Run(); });
    return true;
  }
  if (queue_.size() >= max_queued_) return false;
  queue_.push_back(std::move(task));
  return true;
}

void WorkerPool::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taken out so the joins run without the lock, which the workers need to finish.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    // Destroys the task's captures before the lock is retaken.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace tallowmere::http
