/*
 * Defines typed flags, parses command-line words into them and renders the usage text. Define
 * stores a flag in a map and hands out a reference to its value; Parse then takes words off the
 * front of args_ one flag at a time, writes through to those same values and records the names in
 * given_. Integer text goes through ParseSigned or ParseUnsigned, which tell bad syntax from
 * overflow. Failures while parsing print the message and usage before the error is returned. Flags
 * must be defined before Parse, since an unknown name is an error.
 */
#include "kernel/flags.h"

#include "kernel/strconv.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <type_traits>

#include "kernel/text.h"

namespace tallowmere {
namespace {

// Built on first use and kept until the process exits, so flag sets can hold a plain pointer to
// it. Descriptor 2 is standard error.
Writer& StandardError() {
  static FdWriter writer(2);
  return writer;
}

bool HasBasePrefix(std::string_view s) {
  if (s.size() < 2 || s[0] != '0') return false;
  const char prefix = AsciiLower(s[1]);
  return prefix == 'b' || prefix == 'o' || prefix == 'x';
}

// Underscores may only separate digits, or follow a base prefix.
bool UnderscoresAllowed(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  const bool hex = HasBasePrefix(s) && AsciiLower(s[1]) == 'x';
  // With 1__0 the second underscore finds last at '_' and is refused; with _1 the first finds '^'.
  // In 0x_1 the prefix counts as a digit, so the underscore is allowed.
  char last = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  if (HasBasePrefix(s)) {
    s.remove_prefix(2);
    last = '0';
  }
  for (char c : s) {
    const bool digit = (c >= '0' && c <= '9') || (hex && AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f');
    if (digit) {
      last = '0';
    } else if (c == '_') {
      if (last != '0') return false;
      last = '_';
    } else {
      if (last == '_') return false;
      last = '!';
    }
  }
  // An underscore at the very end separates nothing.
  return last != '_';
}

enum class NumberError { kNone, kSyntax, kRange };

std::string_view ReasonText(NumberError error) {
  return error == NumberError::kRange ? "value out of range" : "parse error";
}

// Go's unsigned syntax with base prefixes: 0x, 0o, 0b, a leading 0 for
// octal, and underscores between digits; at most `bits` wide.
NumberError ParseUnsigned(std::string_view text, int bits, uint64_t& out) {
  if (text.empty()) return NumberError::kSyntax;
  // Shifting a 64-bit value by 64 is undefined, so the full width needs its own case.
  const uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  std::string_view digits = text;
  unsigned base = 10;
  if (digits[0] == '0') {
    // A prefix needs at least one character after it. The text 0x alone is therefore read as octal
    // with the digit x, which is refused, while a single 0 leaves no digits and gives zero.
    const char prefix = digits.size() >= 3 ? AsciiLower(digits[1]) : '\0';
    base = prefix == 'b' ? 2 : prefix == 'x' ? 16 : 8;
    digits.remove_prefix(prefix == 'b' || prefix == 'o' || prefix == 'x' ? 2 : 1);
  }
  bool underscores = false;
  uint64_t n = 0;
  for (char c : digits) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const char lower = AsciiLower(c);
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (lower >= 'a' && lower <= 'z') digit = static_cast<unsigned>(lower - 'a' + 10);
    else return NumberError::kSyntax;
    // Letters count from 10 up to 35, so this one test refuses both 8 in octal and g in
    // hexadecimal.
    if (digit >= base) return NumberError::kSyntax;
    // Tests for overflow before it happens. For 4294967296 at 32 bits, n is 429496729 when the
    // last digit 6 arrives, and (4294967295 - 6) / 10 is 429496728, so the number is out of range.
    if (n > (max - digit) / base) return NumberError::kRange;
    n = n * base + digit;
  }
  // The loop skips underscores wherever they stand; their placement is checked here against the
  // whole text, prefix included.
  if (underscores && !UnderscoresAllowed(text)) return NumberError::kSyntax;
  out = n;
  return NumberError::kNone;
}

NumberError ParseSigned(std::string_view text, int bits, int64_t& out) {
  if (text.empty()) return NumberError::kSyntax;
  const bool negative = text[0] == '-';
  std::string_view digits = text;
  if (text[0] == '+' || text[0] == '-') digits.remove_prefix(1);
  uint64_t magnitude = 0;
  // The magnitude is read at the full width, one bit more than a positive value may use, so that
  // the lowest negative number still gets through to the check below.
  NumberError error = ParseUnsigned(digits, bits, magnitude);
  // An unsigned overflow is still a range error for the signed type.
  if (error == NumberError::kSyntax) return error;
  // At 32 bits the cutoff is 2147483648: that magnitude is accepted with a minus sign and out of
  // range without one.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (error == NumberError::kRange || (!negative && magnitude >= cutoff) || (negative && magnitude > cutoff)) {
    return NumberError::kRange;
  }
  // Negation is done in unsigned arithmetic, where it wraps; negating the lowest int64_t as a
  // signed value would overflow.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return NumberError::kNone;
}

// Parses `text` into the flag's value; on failure the value is unchanged.
NumberError SetValue(FlagSet::Flag::Value& value, const std::string& text) {
  return std::visit(
      Overloaded{
          [&](std::string& v) {
            v = text;
            return NumberError::kNone;
          },
          [&](bool&) { return NumberError::kSyntax; },  // booleans are handled by the caller
          [&](int& v) {
            int64_t n = 0;
            // For a signed type, digits leaves out the sign bit, so one is added to get the full
            // width of 32.
            NumberError error = ParseSigned(text, std::numeric_limits<int>::digits + 1, n);
            if (error == NumberError::kNone) v = static_cast<int>(n);
            return error;
          },
          [&](int64_t& v) { return ParseSigned(text, 64, v); },
          [&](unsigned& v) {
            uint64_t n = 0;
            NumberError error = ParseUnsigned(text, std::numeric_limits<unsigned>::digits, n);
            if (error == NumberError::kNone) v = static_cast<unsigned>(n);
            return error;
          },
      },
      value);
}

template <typename T>
std::string TextOf(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) return value;
  else if constexpr (std::is_same_v<T, bool>) return value ? "true" : "false";
  else return std::to_string(value);
}

// The word shown after the flag name in the usage block. It is empty for a boolean, which needs no
// argument, and Defaults then leaves it out.
std::string_view TypeName(const FlagSet::Flag::Value& value) {
  return std::visit(Overloaded{
                        [](const std::string&) { return std::string_view("string"); },
                        [](bool) { return std::string_view(); },
                        [](int) { return std::string_view("int"); },
                        [](int64_t) { return std::string_view("int"); },
                        [](unsigned) { return std::string_view("uint"); },
                    },
                    value);
}

// Starts each further line of a help text under the column where the first one began.
std::string IndentUsage(std::string_view usage) {
  std::string out;
  for (char c : usage) {
    out += c;
    if (c == '\n') out += "    \t";
  }
  return out;
}

}  // namespace

std::string FlagSet::Flag::ValueText() const {
  return std::visit([](const auto& v) { return TextOf(v); }, value_);
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&StandardError()) {}

FlagSet::Flag& FlagSet::Define(std::string_view name, Flag::Value value, std::string_view usage) {
  // ParseOne strips leading dashes and cuts the name at the first equals sign, so a name with
  // either could not be matched on the command line.
  if (name.starts_with('-')) Fatal(fmt::format("flag {} begins with -", Quote(name)));
  if (name.find('=') != std::string_view::npos) Fatal(fmt::format("flag {} contains =", Quote(name)));
  // Map nodes do not move when others are added, which keeps the references returned for earlier
  // flags valid.
  auto [it, added] = flags_.try_emplace(std::string(name));
  if (!added) Fatal(fmt::format("{} flag redefined: {}", name_, name));
  Flag& flag = it->second;
  flag.name_ = name;
  flag.usage_ = usage;
  flag.value_ = std::move(value);
  // Taken now because value_ changes during parsing, while the usage block must go on showing the
  // default.
  flag.default_text_ = flag.ValueText();
  return flag;
}

std::string& FlagSet::String(std::string_view name, std::string_view value, std::string_view usage) {
  // Naming the alternative explicitly fixes the type held by the variant, so std::get finds it.
  return std::get<std::string>(Define(name, Flag::Value(std::in_place_type<std::string>, value), usage).value_);
}

bool& FlagSet::Bool(std::string_view name, bool value, std::string_view usage) {
  return std::get<bool>(Define(name, Flag::Value(std::in_place_type<bool>, value), usage).value_);
}

int& FlagSet::Int(std::string_view name, int value, std::string_view usage) {
  return std::get<int>(Define(name, Flag::Value(std::in_place_type<int>, value), usage).value_);
}

int64_t& FlagSet::Int64(std::string_view name, int64_t value, std::string_view usage) {
  return std::get<int64_t>(Define(name, Flag::Value(std::in_place_type<int64_t>, value), usage).value_);
}

unsigned& FlagSet::Uint(std::string_view name, unsigned value, std::string_view usage) {
  return std::get<unsigned>(Define(name, Flag::Value(std::in_place_type<unsigned>, value), usage).value_);
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  for (;;) {
    // An error leaves through TRY. Flags handled before it keep their new values and stay marked
    // as given.
    if (!TRY(ParseOne())) return {};
  }
}

Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  // A copy, because the element is erased from args_ while the word is still in use.
  const std::string word = args_.front();
  if (word.size() < 2 || word[0] != '-') return false;
  size_t dashes = 1;
  if (word[1] == '-') {
    if (word.size() == 2) {  // "--" ends the flags and is consumed
      args_.erase(args_.begin());
      return false;
    }
    dashes = 2;
  }
  std::string name = word.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Failure("bad flag syntax: " + word);
  args_.erase(args_.begin());

  std::optional<std::string> value;
  // Only the first equals sign divides: config=/b=c gives the name config and the value /b=c.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the name is not defined, so a set may have its own h or help flag.
    if (name == "help" || name == "h") {
      PrintUsage();
      return Fail(ErrFlagHelp);
    }
    return Failure("flag provided but not defined: -" + name);
  }
  Flag& flag = it->second;
  if (bool* on = std::get_if<bool>(&flag.value_)) {
    // A boolean does not look at the next word: in -migrate false the flag is switched on and
    // false remains as an argument.
    std::optional<bool> parsed = value ? ParseBool(*value) : true;
    if (!parsed) return Failure(fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
    *on = *parsed;
  } else {
    // The next word is taken even if it starts with a dash, which is how -steps -3 sets a negative
    // number.
    if (!value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
    }
    // No value at all differs from an empty one: -config= passes here and stores an empty string.
    if (!value) return Failure("flag needs an argument: -" + name);
    NumberError error = SetValue(flag.value_, *value);
    if (error != NumberError::kNone) {
      return Failure(fmt::format("invalid value {} for flag -{}: {}", Quote(*value), name, ReasonText(error)));
    }
  }
  // Done only after the value was accepted, so a refused flag does not count as given.
  given_.insert(name);
  return true;
}

std::unexpected<Error> FlagSet::Failure(std::string message) {
  // Output failures cannot be reported anywhere better than the error itself.
  (void)out_->Write(message + "\n" + UsageText());
  return Fail(ErrFlagInvalid, std::move(message));
}

void FlagSet::PrintUsage() { (void)out_->Write(UsageText()); }

std::string FlagSet::UsageText() const {
  return (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n") + Defaults();
}

bool FlagSet::IsSet(std::string_view name) const { return given_.contains(name); }

void FlagSet::Visit(const std::function<void(const Flag&)>& visit) const {
  for (const auto& [name, flag] : flags_) {
    if (given_.contains(name)) visit(flag);
  }
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (std::string_view type = TypeName(flag.value_); !type.empty()) {
      line += ' ';
      line += type;
    }
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += IndentUsage(flag.usage_);
    // The default is shown only if it differs from the zero of its type, that is an empty string,
    // false or 0.
    const std::string zero = std::visit([](const auto& v) { return TextOf(std::decay_t<decltype(v)>{}); }, flag.value_);
    if (flag.default_text_ != zero) {
      const bool quoted = std::holds_alternative<std::string>(flag.value_);
      line += " (default " + (quoted ? Quote(flag.default_text_) : flag.default_text_) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace tallowmere
