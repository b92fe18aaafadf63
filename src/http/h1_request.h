// The HTTP/1.x request head as Beast parsed it, checked and turned into a
// Request. Kept apart from the connection so that a fuzzer can drive the
// parser and this step without sockets.
#pragma once

#include <boost/beast/http/message.hpp>

#include "http/request.h"

namespace tallowmere::http {

// Fails with the text of the 400 answer.
Result<Request> RequestFromHead(const boost::beast::http::request_header<>& head);

}  // namespace tallowmere::http
