/*
 * Builds a Request from a parsed HTTP/1.x head, refusing it when the method and target or the Host
 * headers break the rules.
 */
#include "http/h1_request.h"

namespace tallowmere::http {

Result<Request> RequestFromHead(const boost::beast::http::request_header<>& head) {
  bool http11 = head.version() == 11;
  auto request = Request::New(std::string(head.method_string()), std::string(head.target()));
  if (!request) return Fail(ErrMalformedRequest, "400 Bad Request");
  Request& req = *request;
  // Repeated fields must stay separate values here, or the count below would miss a second Host.
  for (const auto& field : head) req.Header().Add(field.name_string(), field.value());
  size_t hosts = req.Header().Values("Host").size();
  if (hosts > 1) return Fail(ErrMalformedRequest, "400 Bad Request: too many Host headers");
  if (http11 && hosts == 0) return Fail(ErrMalformedRequest, "400 Bad Request: missing required Host header");
  // A host already taken from the target wins over the header.
  if (req.Host().empty()) req.SetHost(std::string(req.Header().Get("Host")));
  req.SetProto(http11 ? "HTTP/1.1" : "HTTP/1.0");
  return request;
}

}  // namespace tallowmere::http
