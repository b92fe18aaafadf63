// The accounts service as the guard's session suspender.
#pragma once

#include "auth/service.h"
#include "guard/guard.h"

namespace tallowmere::guard {

class AccountsSuspender final : public Suspender {
 public:
  explicit AccountsSuspender(auth::Service& accounts) : accounts_(accounts) {}
  Status SuspendSession(std::string_view session_id, std::string_view reason) override;

 private:
  auth::Service& accounts_;
};

}  // namespace tallowmere::guard
