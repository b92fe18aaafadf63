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

// Runs `next` off the event loop; answers 503 when no thread is free.
Handler Blocking(Handler next);

}  // namespace tallowmere::http
