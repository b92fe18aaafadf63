// How the server's allocator keeps and gives back memory. Private to the
// server.
#pragma once

namespace tallowmere::http {

// Sets the allocator's options once per process (docs/architecture.md).
void TuneAllocator();

// Returns the calling thread's freed heap pages and the stack pages below
// its current frame to the system. A thread that ran a deep or allocating
// handler keeps both resident otherwise, for as long as it lives.
void ReturnThreadMemory();

}  // namespace tallowmere::http
