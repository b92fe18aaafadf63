// A system library opened at run time by its soname, for the heavy ones a
// start should not pay for when it may never need them.
#pragma once

#include "kernel/error.h"

namespace tallowmere {

// Opens the library for the life of the process.
Result<void*> OpenSharedLibrary(const char* soname);
// The address of `name` in the library or the libraries it depends on.
Result<void*> FindSymbol(void* library, const char* name);

// Sets `call` to the entry point `name` of the library.
template <typename F>
Status BindSymbol(void* library, const char* name, F& call) {
  call = reinterpret_cast<F>(TRY(FindSymbol(library, name)));
  return {};
}

}  // namespace tallowmere
