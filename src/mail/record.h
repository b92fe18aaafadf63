// The mail settings as stored under the settings key "mail.smtp".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/error.h"

namespace tallowmere::mail {

struct StoredRecord {
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string from;
  std::string password_enc;  // raw bytes of the password sealed by the key ring
  bool allow_insecure = false;
};

// {"host":..,"port":..,"username":..,"from":..} then "password_enc" (padded
// standard base64) and "allow_insecure" only when set.
std::string EncodeRecord(const StoredRecord& record);
Result<StoredRecord> DecodeRecord(std::string_view json);

}  // namespace tallowmere::mail
