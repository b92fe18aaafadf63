// Raw bytes to the HTTP/1.1 connection over a loopback socket: the header
// and body parser, pipelining, limits and keep-alive as a client meets them.
#include <cstddef>
#include <cstdint>

#include "fuzz/wire_support.h"

using namespace tallowmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::WireServer* server = new fuzz::WireServer(false);  // kept for the run
  fuzz::SendPlain(server->Port(), std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
