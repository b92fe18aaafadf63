#include "http/json_response.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <string>

namespace tallowmere::http {
namespace {

void WriteBody(ResponseWriter& w, int status, std::string_view content_type, const boost::json::value& value) {
  Headers& h = w.Header();
  // A length set for another body would cut this one or leave it short.
  h.Del("Content-Length");
  h.Set("Content-Type", content_type);
  w.WriteHeader(status);
  std::string text = boost::json::serialize(value);
  text += '\n';
  (void)w.Write(text);
}

}  // namespace

void WriteProblem(ResponseWriter& w, int status, std::string_view code, std::string_view detail) {
  boost::json::object problem;
  problem["type"] = std::string("urn:tallowmere:error:") + std::string(code);
  problem["title"] = StatusText(status);
  problem["status"] = status;
  if (!detail.empty()) problem["detail"] = detail;
  WriteBody(w, status, "application/problem+json", problem);
}

void WriteJSON(ResponseWriter& w, int status, const boost::json::value& value) {
  WriteBody(w, status, "application/json", value);
}

}  // namespace tallowmere::http
