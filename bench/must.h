// For the benchmark programs: a failure ends the run with its message.
#pragma once

#include <utility>

#include "kernel/error.h"

namespace tallowmere::bench {

template <typename T>
T Must(Result<T> r) {
  if (!r) Fatal(r.error().Message());
  return std::move(*r);
}

inline void Must(Status s) {
  if (!s) Fatal(s.error().Message());
}

}  // namespace tallowmere::bench
