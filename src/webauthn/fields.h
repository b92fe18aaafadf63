// Typed reads of JSON object members for records and browser responses:
// an absent or null member gives the empty value, one of another type is an
// error of the given kind. Internal to webauthn.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"

namespace tallowmere::webauthn {

enum class Encoding { kBase64Url, kBase64StdPadded };

std::string EncodeStdPadded(std::string_view bytes);

class Fields {
 public:
  Fields(const boost::json::object& object, const ErrorKind& kind, std::string_view where)
      : object_(object), kind_(kind), where_(where) {}

  Result<std::string> Text(std::string_view key) const;
  Result<bool> Bool(std::string_view key) const;
  Result<int64_t> Int(std::string_view key) const;
  Result<std::string> Bytes(std::string_view key, Encoding encoding) const;
  Result<std::vector<std::string>> Texts(std::string_view key) const;
  Result<boost::json::object> Object(std::string_view key) const;

 private:
  // The member, or null when absent or null.
  const boost::json::value* Member(std::string_view key) const;
  Error Wrong(std::string_view key, std::string_view expected) const;

  const boost::json::object& object_;
  const ErrorKind& kind_;
  std::string where_;
};

// The JSON text as an object; an error of `kind` when it is not one.
Result<boost::json::object> ParseObject(std::string_view json, const ErrorKind& kind, std::string_view where);

}  // namespace tallowmere::webauthn
