// The only ways endpoints read and write JSON: problem responses, JSON
// answers, and request bodies decoded strictly into plain structs.
//
//   struct LoginBody {
//     std::string username;
//     std::string password;
//     std::optional<std::string> client_profile;
//   };
//   BOOST_DESCRIBE_STRUCT(LoginBody, (), (username, password, client_profile))
//
//   LoginBody body;
//   if (!DecodeJSON(w, req, body)) return;  // the 400 is written already
//   ...
//   WriteJSON(w, 200, SessionView{...});     // any described struct or json value
#pragma once

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <string>
#include <string_view>

#include "http/json_response.h"
#include "http/request.h"
#include "http/response.h"
#include "httpapi/json_decode.h"
#include "kernel/error.h"

namespace tallowmere::httpapi {

// Problem responses and JSON answers, as the listeners write them too.
using http::WriteJSON;
using http::WriteProblem;

template <class T>
  requires boost::describe::has_describe_members<T>::value
void WriteJSON(http::ResponseWriter& w, int status, const T& value) {
  WriteJSON(w, status, boost::json::value_from(value));
}

// A service's error text as a problem detail shows it: without the
// service's own prefix ("mail: "), when it begins with it.
inline std::string WithoutPrefix(std::string text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// Reads the first JSON value of a body and nothing after it; refuses a
// number beyond the range of a double.
Result<boost::json::value> ReadJSONValue(Reader& body);

// Decodes the body into `target` by the strict rules of FromJSON. On any
// failure (empty or malformed body, body over its cap, an unknown key, a
// wrong type, a number beyond a double) answers 400 "bad_request" and gives false.
template <class T>
bool DecodeJSON(http::ResponseWriter& w, http::Request& req, T& target) {
  Result<boost::json::value> value = ReadJSONValue(req.Body());
  if (value && FromJSON(*value, target)) return true;
  WriteProblem(w, 400, "bad_request", "The request body is not valid JSON for this endpoint.");
  return false;
}

}  // namespace tallowmere::httpapi
