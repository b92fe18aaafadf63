// The request parsing path: targets, percent-escapes, queries, cookies and
// path cleaning.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "http/url.h"

using namespace tallowmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The accessors run only when the first line makes a request; the decoders after this block get
  // the input either way.
  if (std::optional<http::Request> req = fuzz::RequestFrom(input)) {
    (void)req->Cookies();
    (void)req->CookieValue("tm_session");
    (void)req->Query("q");
    (void)req->QueryValues("id");
    (void)ReadAll(req->Body(), size);
  }
  (void)http::PathUnescape(input);
  (void)http::QueryUnescape(input);
  const std::string cleaned = http::CleanPath(input);
  // Cleaning must be stable: a cleaned path starts with a slash and comes back unchanged when
  // cleaned again, even if the input was empty.
  if (cleaned.empty() || cleaned.front() != '/' || http::CleanPath(cleaned) != cleaned) __builtin_trap();
  return 0;
}
