// Route matching with every kind of pattern the route table uses.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "http/router.h"

using namespace tallowmere;

namespace {

// Built on the first call and never freed, so later inputs reuse one table.
const http::Router& Routes() {
  static http::Router* router = [] {
    auto* r = new http::Router;
    // Asks for the same four names whichever pattern matched, so PathValue is also called with
    // names that the pattern lacks.
    http::Handler read_values = [](http::Request& req, http::ResponseWriter& w) {
      (void)w.Write(req.PathValue("id"));
      (void)w.Write(req.PathValue("n"));
      (void)w.Write(req.PathValue("token"));
      (void)w.Write(req.PathValue("rest"));
    };
    // Some patterns overlap: GET /api/v1/nodes/root fits the literal route, the {id} route, /api/
    // and /, so the router has to choose. A pattern refused here traps.
    for (const char* pattern :
         {"GET /healthz", "GET /api/v1/nodes/root", "GET /api/v1/nodes/{id}", "POST /api/v1/nodes/{id}/children",
          "PUT /api/v1/uploads/{id}/chunks/{n}", "GET /api/v1/public/links/{token}/media/{id}/stream",
          "PUT /api/v1/public/links/{token}/upload", "GET /assets/{rest...}", "GET /exact/{$}",
          "files.example/host-only", "/api/", "/"}) {
      if (!r->Handle(pattern, read_values)) __builtin_trap();
    }
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Input whose first line makes no request never reaches the router.
  if (std::optional<http::Request> req = fuzz::RequestFrom(input)) {
    const http::Router& router = Routes();
    fuzz::Serve([&router](http::Request& r, http::ResponseWriter& w) { router.Serve(r, w); }, *req);
  }
  return 0;
}
