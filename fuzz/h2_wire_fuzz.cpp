// Raw frames to the HTTP/2 session over TLS on loopback, after the client
// preface: streams, windows, settings and resets as a client sends them.
#include <cstddef>
#include <cstdint>

#include "fuzz/wire_support.h"

using namespace tallowmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::WireServer* server = new fuzz::WireServer(true);  // kept for the run
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes.append(reinterpret_cast<const char*>(data), size);
  fuzz::SendTls(server->Port(), bytes);
  return 0;
}
