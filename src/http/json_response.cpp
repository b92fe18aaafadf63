#include "http/json_response.h"

#include <boost/json/object.hpp>
#include <array>
#include <boost/json/serializer.hpp>
#include <string>

namespace tallowmere::http {
namespace {

void WriteBody(ResponseWriter& w, int status, std::string_view content_type, const boost::json::value& value) {
  Headers& h = w.Header();
  // A length set for another body would cut this one or leave it short.
  h.Del("Content-Length");
  h.Set("Content-Type", content_type);
  w.WriteHeader(status);
  // In pieces straight to the writer: a large answer never sits whole in a
  // string that grows as it is written.
  boost::json::serializer serializer;
  serializer.reset(&value);
  std::array<char, 16 * 1024> piece;
  while (!serializer.done()) {
    std::string_view text = serializer.read(piece.data(), piece.size() - 1);
    if (serializer.done()) {
      piece[text.size()] = '\n';
      text = std::string_view(piece.data(), text.size() + 1);
    }
    if (!w.Write(text)) return;
  }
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
