/*
 * Wraps dlopen and dlsym so that failure comes back as an error, not a null pointer.
 */
#include "kernel/shared_library.h"

#include <dlfcn.h>

#include <string>

namespace tallowmere {

Result<void*> OpenSharedLibrary(const char* soname) {
  // RTLD_NOW resolves symbols here, so an unresolved one fails the opening, not a later call.
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Fail(Error::Msg(std::string("cannot open ") + dlerror()));
  return library;
}

Result<void*> FindSymbol(void* library, const char* name) {
  void* address = dlsym(library, name);
  if (address == nullptr) return Fail(Error::Msg(std::string("missing ") + name));
  return address;
}

}  // namespace tallowmere
