/*
 * Builds errors from an optional kind, a finished message and links to the errors beneath.
 * Wrapping composes the new text at once and keeps the old error as the cause; Is then searches
 * the error itself, its chain of causes and its joined errors, comparing kind addresses.
 */
#include "kernel/error.h"

#include <cstdio>
#include <cstdlib>

namespace tallowmere {

Error::Error(const ErrorKind& kind) : kind_(&kind), message_(kind.text) {}

Error::Error(const ErrorKind& kind, std::string message) : kind_(&kind), message_(std::move(message)) {}

Error Error::Msg(std::string message) {
  Error e;
  e.message_ = std::move(message);
  return e;
}

Error Error::Wrapped(std::string message, Error cause) {
  Error e;
  e.message_ = std::move(message);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Join(std::vector<Error> errors) {
  // A lone error comes back as it is, with its own kind; an empty list yields an empty message and
  // no kind.
  if (errors.size() == 1) return std::move(errors.front());
  Error e;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) e.message_ += '\n';
    e.message_ += errors[i].message_;
  }
  e.joined_ = std::move(errors);
  return e;
}

Error Error::Wrap(std::string_view context) const {
  std::string message(context);
  message += ": ";
  message += message_;
  return Wrapped(std::move(message), *this);
}

Error Error::WithDetail(std::string_view detail) const {
  std::string message = message_;
  message += ": ";
  message += detail;
  return Wrapped(std::move(message), *this);
}

bool Error::Is(const ErrorKind& kind) const {
  if (kind_ == &kind) return true;
  if (cause_ && cause_->Is(kind)) return true;
  for (const auto& e : joined_) {
    if (e.Is(kind)) return true;
  }
  return false;
}

void Fatal(std::string_view reason) {
  // A string_view need not end in a null byte, so its length is passed as the precision.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(reason.size()), reason.data());
  std::abort();
}

}  // namespace tallowmere
