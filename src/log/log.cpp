/*
 * Filters log records by level and writes each one as a single encoded line. New builds a sink
 * holding the writer, the minimum level and the format; loggers derived through With share that
 * sink and add their own attributes, encoded in advance. The level methods all go through Log,
 * which drops the record if the logger has no sink or the level is too low. ParseLevel and
 * LevelName translate between levels and text such as WARN+1.
 */
#include "log/log.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>

#include "kernel/text.h"
#include "log/encode.h"

namespace tallowmere::log {

struct Logger::Sink {
  // Not owned: the writer must outlive every logger that shares this sink.
  Writer* out;
  Level min;
  Format format;
  std::mutex mu;  // one whole line per write, whatever the writer does
};

namespace {

struct NamedLevel {
  std::string_view name;
  Level level;
};

// Must stay in ascending order, because LevelName keeps the last entry that is not above the
// level.
constexpr NamedLevel kNamedLevels[] = {
    {"DEBUG", Level::kDebug}, {"INFO", Level::kInfo}, {"WARN", Level::kWarn}, {"ERROR", Level::kError}};

// A sign followed by decimal digits.
std::optional<int64_t> ParseOffset(std::string_view text) {
  std::string_view digits = text.substr(1);
  // Checked before parsing because from_chars would stop quietly at the first other character and
  // accept "+3x" as 3.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc()) return std::nullopt;
  return text[0] == '-' ? -magnitude : magnitude;
}

std::string NowText() {
  // Cut down to the millisecond, not rounded, so the time never runs ahead into a second that has
  // not begun.
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, (now - seconds).count());
}

}  // namespace

Result<Level> ParseLevel(std::string_view text) {
  auto bad = [&] { return Fail(ErrBadLevel, fmt::format("log: bad level {}", Quote(text))); };
  std::string_view name = text;
  int64_t offset = 0;
  // "warn+2" splits into the name "warn" and the offset 2. A bare "+2" leaves an empty name, which
  // matches no level and is refused.
  if (size_t sign = text.find_first_of("+-"); sign != std::string_view::npos) {
    name = text.substr(0, sign);
    std::optional<int64_t> parsed = ParseOffset(text.substr(sign));
    if (!parsed) return bad();
    offset = *parsed;
  }
  for (const NamedLevel& named : kNamedLevels) {
    if (!EqualFold(name, named.name)) continue;
    const int64_t value = static_cast<int64_t>(named.level) + offset;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return bad();
    return static_cast<Level>(value);
  }
  return bad();
}

std::string LevelName(Level level) {
  // Each name covers the levels from its own up to the next one's.
  const NamedLevel* named = &kNamedLevels[0];
  for (const NamedLevel& candidate : kNamedLevels) {
    if (level >= candidate.level) named = &candidate;
  }
  // Levels below the first name still start from it and get a negative offset, such as DEBUG-2.
  const int64_t offset = static_cast<int64_t>(level) - static_cast<int64_t>(named->level);
  if (offset == 0) return std::string(named->name);
  return fmt::format("{}{:+d}", named->name, offset);
}

void Logger::Debug(std::string_view msg, std::initializer_list<Attr> attrs) const { Log(Level::kDebug, msg, attrs); }
void Logger::Info(std::string_view msg, std::initializer_list<Attr> attrs) const { Log(Level::kInfo, msg, attrs); }
void Logger::Warn(std::string_view msg, std::initializer_list<Attr> attrs) const { Log(Level::kWarn, msg, attrs); }
void Logger::Error(std::string_view msg, std::initializer_list<Attr> attrs) const { Log(Level::kError, msg, attrs); }

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  // Encoding happens outside the lock, which then covers the write alone. Lines from racing
  // threads can therefore land slightly out of time order.
  const std::string line = EncodeLine(sink_->format, NowText(), level, msg, fixed_, attrs);
  std::lock_guard lock(sink_->mu);
  // A log line that cannot be written has nowhere better to go.
  (void)sink_->out->Write(line);
}

bool Logger::Enabled(Level level) const { return sink_ && level >= sink_->min; }

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  if (!sink_) return *this;
  std::string fixed = fixed_;
  // Encoded once here and reused for every line, in the format of the shared sink, as EncodeLine
  // requires. The original logger keeps its own attributes unchanged.
  for (const Attr& attr : attrs) AppendAttr(fixed, sink_->format, attr.key, attr.value);
  return Logger(sink_, std::move(fixed));
}

Logger New(Writer& out, std::string_view level, std::string_view format) {
  auto sink = std::make_shared<Logger::Sink>();
  sink->out = &out;
  // Bad settings do not fail: an unreadable level becomes info, and any format other than exactly
  // "text" becomes JSON.
  sink->min = ParseLevel(level).value_or(Level::kInfo);
  sink->format = format == "text" ? Format::kText : Format::kJSON;
  return Logger(std::move(sink), "");
}

}  // namespace tallowmere::log
