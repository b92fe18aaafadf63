#include "httpapi/json.h"

#include <array>
#include <boost/json/stream_parser.hpp>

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
  return parser.release();
}

}  // namespace tallowmere::httpapi
