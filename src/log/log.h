// The structured logger: one line per event with a short lower-case message
// and typed key/value attributes, as JSON objects or as key=value text.
//
//   logger.Info("job finished", {{"job", name}, {"took", elapsed}});
//   logger.Error("job failed", {{"job", name}, {"err", error}});
//
// Lines begin with "time", "level" and "msg". The time is UTC in RFC 3339
// form with milliseconds and a "Z" suffix, such as 2026-03-01T09:30:00.125Z.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "kernel/error.h"
#include "kernel/io.h"

namespace tallowmere::log {

inline const ErrorKind ErrBadLevel{"log: bad level"};

// Severity on the usual numeric scale; values between the named levels are
// shown as offsets, such as "INFO+2" or "WARN-1".
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "debug", "info", "warn" or "error" in any letter case, optionally followed
// by a signed offset ("info+2", "ERROR-1").
Result<Level> ParseLevel(std::string_view text);
std::string LevelName(Level level);

// An attribute's value; it keeps its type in the output. An Error is
// written as its message and a duration in Go's form ("1.5s", "2m0s").
class Value {
 public:
  using Data = std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds>;

  Value(std::string text) : data_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  Value(std::string_view text) : data_(std::string(text)) {}  // NOLINT
  Value(const char* text) : data_(std::string(text)) {}  // NOLINT
  Value(const Error& error) : data_(error.Message()) {}  // NOLINT
  template <std::integral T>
  Value(T number) : data_(FromInteger(number)) {}  // NOLINT
  template <std::floating_point T>
  Value(T number) : data_(static_cast<double>(number)) {}  // NOLINT
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> duration)  // NOLINT
      : data_(std::chrono::duration_cast<std::chrono::nanoseconds>(duration)) {}

  const Data& data() const { return data_; }

 private:
  template <std::integral T>
  static Data FromInteger(T number) {
    if constexpr (std::same_as<T, bool>) return number;
    else if constexpr (std::signed_integral<T>) return static_cast<int64_t>(number);
    else return static_cast<uint64_t>(number);
  }

  Data data_;
};

struct Attr {
  std::string key;
  Value value;
};

// Copies share the destination; a default-made logger discards everything.
class Logger {
 public:
  Logger() = default;

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;

  bool Enabled(Level level) const;

  // A logger that adds `attrs` to every line, after this logger's own.
  Logger With(std::initializer_list<Attr> attrs) const;

 private:
  struct Sink;
  friend Logger New(Writer& out, std::string_view level, std::string_view format);

  Logger(std::shared_ptr<Sink> sink, std::string fixed) : sink_(std::move(sink)), fixed_(std::move(fixed)) {}

  std::shared_ptr<Sink> sink_;
  std::string fixed_;  // the attributes of With, already encoded
};

// A logger writing to `out`, which must outlive it and its copies. `level` is
// the minimum level; text that does not parse leaves info. `format` "text"
// gives key=value lines, any other value JSON lines.
Logger New(Writer& out, std::string_view level, std::string_view format);

// A logger that writes nothing, for tests.
inline Logger Discard() { return Logger(); }

}  // namespace tallowmere::log
