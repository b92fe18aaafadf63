// The error model every component shares: sentinel kinds compared by
// identity, errors that wrap a cause and add text, and Result<T>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowmere {

// A named kind of failure. Declare one per failure a caller may test for:
//   inline const ErrorKind ErrNotFound{"files: not found"};
// Kinds compare by address, never by text.
struct ErrorKind {
  const char* text;
};

class Error {
 public:
  // An error of a kind whose message is the kind's text.
  Error(const ErrorKind& kind);  // NOLINT(google-explicit-constructor)
  // An error of a kind with a message of its own.
  Error(const ErrorKind& kind, std::string message);

  // A plain error with no kind.
  static Error Msg(std::string message);
  // An error whose whole message is given, keeping `cause` testable by Is.
  static Error Wrapped(std::string message, Error cause);
  // Several errors as one: the messages one per line; Is matches any of them.
  static Error Join(std::vector<Error> errors);

  // "context: <this message>", still Is() every kind this error is.
  Error Wrap(std::string_view context) const;
  // "<this message>: detail", of the same kinds.
  Error WithDetail(std::string_view detail) const;

  bool Is(const ErrorKind& kind) const;
  const std::string& Message() const { return message_; }
  const std::vector<Error>& Joined() const { return joined_; }

 private:
  Error() = default;

  const ErrorKind* kind_ = nullptr;
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::vector<Error> joined_;
};

template <typename T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(const ErrorKind& kind) { return std::unexpected<Error>(Error(kind)); }
inline std::unexpected<Error> Fail(const ErrorKind& kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}

// The process's random source failing and similar states cannot be handled:
// write the reason to standard error and abort.
[[noreturn]] void Fatal(std::string_view reason);

}  // namespace tallowmere

// Evaluates a Result; on error returns it from the enclosing function,
// otherwise yields the value.
#define TRY(expr)                                                        \
  ({                                                                     \
    auto&& try_result_ = (expr);                                         \
    if (!try_result_) return ::tallowmere::Fail(std::move(try_result_).error()); \
    std::move(try_result_).value();                                      \
  })

// Like TRY, with "context: " put before the error's message.
#define TRY_CTX(expr, context)                                           \
  ({                                                                     \
    auto&& try_result_ = (expr);                                         \
    if (!try_result_) return ::tallowmere::Fail(try_result_.error().Wrap(context)); \
    std::move(try_result_).value();                                      \
  })
