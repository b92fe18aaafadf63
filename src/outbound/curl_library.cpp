/*
 * Loads libcurl at run time and binds the calls the program uses into one table shared by the
 * process.
 */
#include "outbound/curl_library.h"

#include "kernel/shared_library.h"

namespace tallowmere::outbound {
namespace {

Result<CurlLibrary> Load() {
  CurlLibrary lib;
  void* curl = TRY(OpenSharedLibrary("libcurl.so.4"));
#define TALLOWMERE_BIND(name) TRY(BindSymbol(curl, #name, lib.name));
  TALLOWMERE_CURL_CALLS(TALLOWMERE_BIND)
#undef TALLOWMERE_BIND
  return lib;
}

}  // namespace

Result<const CurlLibrary*> OpenCurlLibrary() {
  // Initialised once even when threads race here; a failed load is kept as well and not tried
  // again.
  static const Result<CurlLibrary> loaded = Load();
  if (!loaded) return Fail(loaded.error().Wrap("libcurl"));
  return &*loaded;
}

const CurlLibrary& Curl() { return **OpenCurlLibrary(); }

}  // namespace tallowmere::outbound
