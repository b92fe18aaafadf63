#include "httpapi/json.h"

#include <algorithm>
#include <array>
#include <boost/json/stream_parser.hpp>
#include <cmath>

namespace tallowmere::httpapi {

Status FromJSON(const boost::json::value& v, std::string& out) {
  if (v.is_null()) return {};
  const boost::json::string* s = v.if_string();
  if (!s) return Fail(ErrJSONShape, "expected a string");
  out.assign(s->data(), s->size());
  return {};
}

Status FromJSON(const boost::json::value& v, bool& out) {
  if (v.is_null()) return {};
  const bool* b = v.if_bool();
  if (!b) return Fail(ErrJSONShape, "expected true or false");
  out = *b;
  return {};
}

Status FromJSON(const boost::json::value& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return Fail(ErrJSONShape, "expected a number");
  out = v.to_number<double>();
  return {};
}

Status FromJSON(const boost::json::value& v, boost::json::value& out) {
  out = v;
  return {};
}

namespace {

// A number beyond a double's range parses as infinity, which serializes to
// a text no parser reads back. The parser's depth limit bounds the recursion.
bool AllNumbersFinite(const boost::json::value& v) {
  if (const double* d = v.if_double()) return std::isfinite(*d);
  if (const boost::json::array* a = v.if_array()) {
    return std::all_of(a->begin(), a->end(), [](const boost::json::value& e) { return AllNumbersFinite(e); });
  }
  if (const boost::json::object* o = v.if_object()) {
    return std::all_of(o->begin(), o->end(), [](const auto& member) { return AllNumbersFinite(member.value()); });
  }
  return true;
}

}  // namespace

Result<boost::json::value> ReadJSONValue(Reader& body) {
  boost::json::stream_parser parser;
  std::array<char, 4096> buffer;
  boost::system::error_code ec;
  while (!parser.done()) {
    const size_t n = TRY(body.Read(buffer));
    if (n == 0) {
      parser.finish(ec);
    } else {
      parser.write_some(buffer.data(), n, ec);
    }
    if (ec) return Fail(Error::Msg("json: " + ec.message()));
  }
  boost::json::value value = parser.release();
  if (!AllNumbersFinite(value)) return Fail(Error::Msg("json: a number is beyond the range of a double"));
  return value;
}

}  // namespace tallowmere::httpapi
