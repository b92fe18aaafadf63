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
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// A JSON answer written as it is made, in pieces of about 16 KiB, for a page
// too large to build as values first: the text is byte for byte what
// WriteJSON writes for the same values, closing newline included. Commas
// come by themselves; a failed write is not reported, as with WriteJSON.
//
//   JSONStream json(w, 200);
//   json.BeginObject();
//   json.Member("next_cursor", cursor);
//   json.EndObject();
//   json.Finish();
class JSONStream {
 public:
  JSONStream(http::ResponseWriter& w, int status);
  JSONStream(const JSONStream&) = delete;
  JSONStream& operator=(const JSONStream&) = delete;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void Value(std::string_view text);
  void Value(const char* text) = delete;  // would be taken as a bool
  void Value(int64_t n);
  void Value(bool b);
  void Value(double x);
  template <class T>
  void Member(std::string_view key, const T& value) {
    Key(key);
    Value(value);
  }
  // Sends the newline and what is still buffered.
  void Finish();

 private:
  void BeforeValue();
  void SendFull();

  http::ResponseWriter& w_;
  std::string out_;
  // One per open object or array: whether anything is in it yet.
  std::vector<char> filled_;
  bool after_key_ = false;
  bool failed_ = false;
};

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
