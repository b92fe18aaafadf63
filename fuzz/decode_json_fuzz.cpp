// Strict JSON bodies: whatever decodes must encode and decode again to the
// same typed members. Floating-point values are left out of the comparison:
// Boost.JSON 1.81 may round a long mantissa differently on the way back.
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>

#include "httpapi/json.h"

using namespace tallowmere;

namespace fuzzing {

struct Entry {
  std::string name;
  int32_t size = 0;
  std::optional<bool> hidden;
};
BOOST_DESCRIBE_STRUCT(Entry, (), (name, size, hidden))

struct Body {
  std::string username;
  uint16_t port = 0;
  int64_t count = 0;
  double ratio = 0;
  std::vector<Entry> entries;
  std::optional<std::vector<std::string>> tags;
  boost::json::value extra;
};
BOOST_DESCRIBE_STRUCT(Body, (), (username, port, count, ratio, entries, tags, extra))

}  // namespace fuzzing

namespace {

std::string TypedMembers(fuzzing::Body body) {
  body.ratio = 0;
  body.extra = nullptr;
  return boost::json::serialize(boost::json::value_from(body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StringReader input(std::string(reinterpret_cast<const char*>(data), size));
  Result<boost::json::value> value = httpapi::ReadJSONValue(input);
  if (!value) return 0;
  fuzzing::Body first;
  if (!httpapi::FromJSON(*value, first)) return 0;
  const std::string encoded = boost::json::serialize(boost::json::value_from(first));
  StringReader again(encoded);
  Result<boost::json::value> reparsed = httpapi::ReadJSONValue(again);
  fuzzing::Body second;
  if (!reparsed || !httpapi::FromJSON(*reparsed, second)) __builtin_trap();
  if (TypedMembers(second) != TypedMembers(first)) __builtin_trap();
  return 0;
}
