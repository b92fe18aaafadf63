/*
 * Hands suspensions on to the accounts service and returns its status unchanged.
 */
#include "guard/accounts.h"

namespace tallowmere::guard {

Status AccountsSuspender::SuspendSession(std::string_view session_id, std::string_view reason) {
  return accounts_.SuspendSession(session_id, reason);
}

}  // namespace tallowmere::guard
