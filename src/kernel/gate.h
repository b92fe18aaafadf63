// A bound on how many callers run a costly step at once: the others wait a
// little for a place, then give up.
//
//   std::optional<Gate::Pass> pass = gate.Enter(250ms);
//   if (!pass) return Fail(ErrBusy);
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <semaphore>
#include <utility>

namespace tallowmere {

class Gate {
 public:
  explicit Gate(std::ptrdiff_t places) : free_(places) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // A held place, given back when it ends.
  class Pass {
   public:
    explicit Pass(Gate& gate) : gate_(&gate) {}
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->free_.release();
    }

   private:
    Gate* gate_;
  };

  // A place, or nothing when none came free within `wait`.
  std::optional<Pass> Enter(std::chrono::milliseconds wait) {
    if (!free_.try_acquire_for(wait)) return std::nullopt;
    return std::optional<Pass>(std::in_place, *this);
  }

 private:
  std::counting_semaphore<> free_;
};

}  // namespace tallowmere
