#include "httpapi/json.h"

#include <array>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>

namespace tallowmere::httpapi {

namespace {

void WriteBody(http::ResponseWriter& w, int status, std::string_view content_type, const boost::json::value& value) {
  http::Headers& h = w.Header();
  // A length set for another body would cut this one or leave it short.
  h.Del("Content-Length");
  h.Set("Content-Type", content_type);
  w.WriteHeader(status);
  std::string text = boost::json::serialize(value);
  text += '\n';
  (void)w.Write(text);
}

}  // namespace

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

void WriteProblem(http::ResponseWriter& w, int status, std::string_view code, std::string_view detail) {
  boost::json::object problem;
  problem["type"] = std::string("urn:tallowmere:error:") + std::string(code);
  problem["title"] = http::StatusText(status);
  problem["status"] = status;
  if (!detail.empty()) problem["detail"] = detail;
  WriteBody(w, status, "application/problem+json", problem);
}

void WriteJSON(http::ResponseWriter& w, int status, const boost::json::value& value) {
  WriteBody(w, status, "application/json", value);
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
