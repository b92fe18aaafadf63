// Runtime settings: text values under dotted keys ("storage.encrypt") in
// table settings. Every call takes the pool or the caller's transaction.
//
//   TRY(settings::Set(tx, "registration.open", "on"));
//   bool open = settings::GetOr(pool, "registration.open", "off") == "on";
//   auto net = settings::GetJSON<NetworkSettings>(pool, "network.settings");
//   if (!net && net.error().Is(settings::ErrNotFound)) ...;  // else a read or decoding error
#pragma once

#include <boost/json.hpp>

#include <exception>
#include <map>
#include <string>
#include <string_view>

#include "db/db.h"
#include "kernel/error.h"

namespace tallowmere::settings {

inline const ErrorKind ErrNotFound{"settings: not found"};

using db::Querier;

// The stored value; ErrNotFound when the key has none.
Result<std::string> Get(Querier& q, std::string_view key);

// The stored value, or `fallback` on any error, a missing key included.
std::string GetOr(Querier& q, std::string_view key, std::string_view fallback);

// Stores the value, replacing an earlier one.
Status Set(Querier& q, std::string_view key, std::string_view value);

// Removes the key; a missing key is no error.
Status Delete(Querier& q, std::string_view key);

// Every key that begins with `prefix`, with its value.
Result<std::map<std::string, std::string>> Prefix(Querier& q, std::string_view prefix);

// The stored value parsed as JSON: ErrNotFound, or an error for text that is
// not JSON.
Result<boost::json::value> GetJSONValue(Querier& q, std::string_view key);

Status SetJSONValue(Querier& q, std::string_view key, const boost::json::value& value);

// The stored JSON converted to T with boost::json::value_to; a value of the
// wrong shape is an error, never a silent default.
template <typename T>
Result<T> GetJSON(Querier& q, std::string_view key) {
  boost::json::value value = TRY(GetJSONValue(q, key));
  try {
    return boost::json::value_to<T>(value);
  } catch (const std::exception& e) {
    return Fail(Error::Msg("settings: decode " + std::string(key) + ": " + e.what()));
  }
}

// Stores `value` converted with boost::json::value_from; nothing is written
// when it does not convert. std::map keys come out sorted.
template <typename T>
Status SetJSON(Querier& q, std::string_view key, const T& value) {
  boost::json::value json;
  try {
    json = boost::json::value_from(value);
  } catch (const std::exception& e) {
    return Fail(Error::Msg("settings: encode " + std::string(key) + ": " + e.what()));
  }
  return SetJSONValue(q, key, json);
}

}  // namespace tallowmere::settings
