// In-process locks by name, for work on one blob that must not interleave.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace tallowmere::blobs {

class KeyedLocks {
 public:
  class Guard {
   public:
    Guard(KeyedLocks& locks, std::string key);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyedLocks& locks_;
    std::string key_;
  };

  Guard Lock(std::string_view key) { return Guard(*this, std::string(key)); }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::set<std::string, std::less<>> held_;
};

}  // namespace tallowmere::blobs
