// The HTTP handler that serves the web client at "/".
#pragma once

#include "http/response.h"
#include "web/tree.h"

namespace tallowmere::web {

// Serves the files of `tree`, and the index page for every path that names
// none of them, so that the client's own routes load the client. A tree
// without an index page gets a fallback page for every path.
http::Handler Handler(Tree tree);

}  // namespace tallowmere::web
