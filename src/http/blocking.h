// Handlers run on their connection's event loop. A handler that blocks for
// long (password hashing, write transactions, large transfers) says so, and
// its thread leaves the loop, which goes on on a standby thread:
//
//   router.Handle("POST /api/v1/auth/login", http::Blocking(login));
//
// An undeclared blocking call stays correct: a loop whose handler overstays
// a couple of milliseconds is handed to a standby thread all the same.
#pragma once

#include "http/response.h"

namespace tallowmere::http {

// Makes the calling handler's thread a handler thread of its own; false when
// every handler thread of the server is busy. Outside a loop: true.
bool LeaveLoop();

// While it lives, the calling handler keeps its loop however long it runs:
// for work that is CPU only (a large page of JSON), where moving it to a
// standby thread costs more than it saves. Leaving the loop still works.
class KeepLoop {
 public:
  KeepLoop();
  ~KeepLoop();
  KeepLoop(const KeepLoop&) = delete;
  KeepLoop& operator=(const KeepLoop&) = delete;
};

// Runs `next` off the event loop; answers 503 when no thread is free.
Handler Blocking(Handler next);

}  // namespace tallowmere::http
