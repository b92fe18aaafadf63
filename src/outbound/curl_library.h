// libcurl, opened on the first outside request rather than linked: linked,
// it and its protocol libraries add some thirty libraries to every start.
#pragma once

#include <curl/curl.h>

#include "kernel/error.h"

namespace tallowmere::outbound {

#define TALLOWMERE_CURL_CALLS(X)                                                                                 \
  X(curl_easy_init) X(curl_easy_setopt) X(curl_easy_perform) X(curl_easy_getinfo) X(curl_easy_cleanup)         \
  X(curl_easy_strerror) X(curl_slist_append) X(curl_slist_free_all)

struct CurlLibrary {
#define TALLOWMERE_FIELD(name) decltype(&::name) name = nullptr;
  TALLOWMERE_CURL_CALLS(TALLOWMERE_FIELD)
#undef TALLOWMERE_FIELD
};

// The library, opened once for the process; the loader's error when it is
// missing or lacks a call.
Result<const CurlLibrary*> OpenCurlLibrary();
// The opened library; only once OpenCurlLibrary has succeeded.
const CurlLibrary& Curl();

}  // namespace tallowmere::outbound
