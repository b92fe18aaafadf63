// JSON answers: problem responses and plain JSON bodies.
#pragma once

#include <boost/json/value.hpp>
#include <string_view>

#include "http/response.h"

namespace tallowmere::http {

// "application/problem+json": type "urn:tallowmere:error:<code>", the status
// text as title, the status, and the detail unless it is empty.
void WriteProblem(ResponseWriter& w, int status, std::string_view code, std::string_view detail);

// One compact JSON text and a newline; a failure after the status is not
// reported.
void WriteJSON(ResponseWriter& w, int status, const boost::json::value& value);

}  // namespace tallowmere::http
