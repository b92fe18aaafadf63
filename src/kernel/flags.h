// Command-line flag sets with the behaviour and texts of Go's standard flag
// package in its continue-on-error mode, which the command-line output and
// the operators' scripts depend on.
//
//   FlagSet flags("serve");
//   const bool& migrate = flags.Bool("migrate", false, "apply pending ...");
//   TRY(flags.Parse(args));
//
// Accepted forms: -flag, --flag, -flag=value, -flag value; a boolean flag
// is switched on by its name alone and set by -flag=false. Parsing stops at
// the first word that is not a flag, or after "--".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kernel/error.h"
#include "kernel/io.h"

namespace tallowmere {

// "-h" or "-help" given to a set that does not define them.
inline const ErrorKind ErrFlagHelp{"flag: help requested"};
// Any other parse failure; the message is Go's text for it.
inline const ErrorKind ErrFlagInvalid{"flag: invalid arguments"};

class FlagSet {
 public:
  // One defined flag, as Visit shows it.
  class Flag {
   public:
    using Value = std::variant<std::string, bool, int, int64_t, unsigned>;

    const std::string& Name() const { return name_; }
    const std::string& Usage() const { return usage_; }
    const std::string& DefaultText() const { return default_text_; }
    std::string ValueText() const;

   private:
    friend class FlagSet;

    std::string name_;
    std::string usage_;
    std::string default_text_;
    Value value_;
  };

  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each defines a flag and returns where its value lives until the set is
  // destroyed. Defining a name twice is a programming error and aborts.
  // Numbers take Go's syntax (0x, 0o, 0b, leading 0 for octal, 1_000) and
  // must fit the C++ type: Int and Uint are 32 bits wide, Int64 64.
  std::string& String(std::string_view name, std::string_view value, std::string_view usage);
  bool& Bool(std::string_view name, bool value, std::string_view usage);
  int& Int(std::string_view name, int value, std::string_view usage);
  int64_t& Int64(std::string_view name, int64_t value, std::string_view usage);
  unsigned& Uint(std::string_view name, unsigned value, std::string_view usage);

  // Parses the words after the command. On failure the message (not for a
  // help request) and the usage block go to the output, and the error is
  // returned: ErrFlagHelp or ErrFlagInvalid.
  Status Parse(const std::vector<std::string>& args);

  // The words left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // Whether a flag was given on the command line.
  bool IsSet(std::string_view name) const;
  // The flags given on the command line, in name order.
  void Visit(const std::function<void(const Flag&)>& visit) const;

  // Where messages and the usage block go; standard error by default.
  // The writer must outlive the set.
  void SetOutput(Writer& out) { out_ = &out; }

  const std::string& Name() const { return name_; }
  // "  -name type\n    \thelp (default ...)" lines for every flag, by name.
  std::string Defaults() const;

 private:
  Flag& Define(std::string_view name, Flag::Value value, std::string_view usage);
  // Parses the next word; false when no flag is left.
  Result<bool> ParseOne();
  // Writes the message and the usage block, and returns the message as the error.
  std::unexpected<Error> Failure(std::string message);
  void PrintUsage();
  std::string UsageText() const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::set<std::string, std::less<>> given_;
  std::vector<std::string> args_;
  Writer* out_;
};

}  // namespace tallowmere
