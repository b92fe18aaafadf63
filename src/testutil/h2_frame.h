// HTTP/2 frames as a raw client writes them, for tests and benchmarks that
// speak to the server below any HTTP/2 library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tallowmere::testutil {

inline std::string H2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  for (int shift : {16, 8, 0}) out += static_cast<char>((payload.size() >> shift) & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((stream >> shift) & 0xff);
  out += payload;
  return out;
}

}  // namespace tallowmere::testutil
