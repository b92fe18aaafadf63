// In-process shared and exclusive holds by name: a session id, or one
// chunk of a session. Waiting writers go
// first, so a steady stream of chunks never keeps a completion waiting.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tallowmere::uploads {

class SessionLocks {
 public:
  class Hold {
   public:
    Hold(SessionLocks& locks, std::string id, bool exclusive);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    SessionLocks& locks_;
    std::string id_;
    bool exclusive_;
  };

  // Any number of shared holds of one id at once, or one exclusive hold.
  Hold Shared(std::string_view id) { return Hold(*this, std::string(id), false); }
  Hold Exclusive(std::string_view id) { return Hold(*this, std::string(id), true); }

 private:
  struct State {
    int shared = 0;
    bool exclusive = false;
    int waiting_exclusive = 0;
    int users = 0;  // holding or waiting; the entry goes with the last
  };

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, State, std::less<>> states_;
};

}  // namespace tallowmere::uploads
