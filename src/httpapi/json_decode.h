// Strict conversion of a parsed JSON value into plain C++ values:
//   - a described struct (BOOST_DESCRIBE_STRUCT) takes an object; a key that
//     it does not describe is refused, and a key left out keeps the member's
//     value;
//   - std::string, bool, double and integers take their own JSON types only;
//     an integer must be written without fraction or exponent and fit;
//   - std::vector takes an array, std::optional takes null or its value type,
//     boost::json::value takes anything;
//   - null leaves any other member as it was, as clients of this API expect.
#pragma once

#include <boost/describe/members.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/error.h"
#include "kernel/text.h"

namespace tallowmere::httpapi {

inline const ErrorKind ErrJSONShape{"httpapi: JSON does not fit the target"};

Status FromJSON(const boost::json::value& v, std::string& out);
Status FromJSON(const boost::json::value& v, bool& out);
Status FromJSON(const boost::json::value& v, double& out);
Status FromJSON(const boost::json::value& v, boost::json::value& out);
template <std::integral T>
  requires(!std::same_as<T, bool>)
Status FromJSON(const boost::json::value& v, T& out);
template <class T>
Status FromJSON(const boost::json::value& v, std::optional<T>& out);
template <class T>
Status FromJSON(const boost::json::value& v, std::vector<T>& out);
template <class T>
  requires boost::describe::has_describe_members<T>::value
Status FromJSON(const boost::json::value& v, T& out);

template <std::integral T>
  requires(!std::same_as<T, bool>)
Status FromJSON(const boost::json::value& v, T& out) {
  if (v.is_null()) return {};
  if (const int64_t* n = v.if_int64(); n && std::in_range<T>(*n)) {
    out = static_cast<T>(*n);
    return {};
  }
  if (const uint64_t* n = v.if_uint64(); n && std::in_range<T>(*n)) {
    out = static_cast<T>(*n);
    return {};
  }
  return Fail(ErrJSONShape, v.is_number() ? "integer out of range" : "expected an integer");
}

template <class T>
Status FromJSON(const boost::json::value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  TRY(FromJSON(v, value));
  out = std::move(value);
  return {};
}

template <class T>
Status FromJSON(const boost::json::value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  const boost::json::array* array = v.if_array();
  if (!array) return Fail(ErrJSONShape, "expected an array");
  std::vector<T> items(array->size());
  for (size_t i = 0; i < items.size(); ++i) {
    TRY_CTX(FromJSON((*array)[i], items[i]), "[" + std::to_string(i) + "]");
  }
  out = std::move(items);
  return {};
}

template <class T>
  requires boost::describe::has_describe_members<T>::value
Status FromJSON(const boost::json::value& v, T& out) {
  if (v.is_null()) return {};
  const boost::json::object* object = v.if_object();
  if (!object) return Fail(ErrJSONShape, "expected an object");
  using Members = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;
  for (const auto& field : *object) {
    const std::string_view key(field.key().data(), field.key().size());
    std::optional<Status> result;
    boost::mp11::mp_for_each<Members>([&](auto member) {
      if (!result && key == member.name) result = FromJSON(field.value(), out.*member.pointer);
    });
    if (!result) return Fail(ErrJSONShape, "unknown key " + Quote(key));
    if (!*result) return Fail(result->error().Wrap(Quote(key)));
  }
  return {};
}

}  // namespace tallowmere::httpapi
