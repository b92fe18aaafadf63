/*
 * Drives FlagSet through whole command lines and checks the values, leftover words, given flags,
 * error messages and printed text. Most tests use a fresh Command, whose writer captures the
 * output and whose references see values change as Parse runs. Failures are compared with the
 * exact message followed by the full usage block, so a change to a flag in Command must be matched
 * in kUsage.
 */
#include "kernel/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace tallowmere {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A set like a command's, with one flag of each type and output captured.
struct Command {
  Command() : flags("migrate") {
    flags.SetOutput(out);
  }

  // The order of these members matters. The set keeps a pointer to the writer, so out comes first
  // and is destroyed last; the references below are initialised by calls on flags, which must
  // already exist.
  StringWriter out;
  FlagSet flags;
  std::string& config = flags.String("config", "", "path to TOML configuration file");
  bool& migrate = flags.Bool("migrate", false, "apply pending migrations");
  int& steps = flags.Int("steps", 1, "number of migrations to revert");
  int64_t& cap_gib = flags.Int64("cap-gib", 0, "maximum GiB");
  unsigned& workers = flags.Uint("workers", 2, "media workers");
};

// Flags appear by name, not in the order of definition. Only steps and workers show a default,
// since the others start at the zero of their type.
constexpr const char* kUsage =
    "Usage of migrate:\n"
    "  -cap-gib int\n"
    "    \tmaximum GiB\n"
    "  -config string\n"
    "    \tpath to TOML configuration file\n"
    "  -migrate\n"
    "    \tapply pending migrations\n"
    "  -steps int\n"
    "    \tnumber of migrations to revert (default 1)\n"
    "  -workers uint\n"
    "    \tmedia workers (default 2)\n";

// Each row gives the words, the expected values of three flags, the words left over and the names
// Visit should report. A lone dash is an ordinary word and stays in the rest, while a double dash
// is consumed.
TEST(FlagSet, ParsesEveryFormAndStopsAtTheFirstWord) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool migrate;
    int steps;
    std::vector<std::string> rest;
    std::vector<std::string> given;
  };
  // The integer rows cover the base prefixes: 0x1F is 31, both 0o17 and 017 are 15, and 0b101 is
  // 5. When a flag is repeated, the last value wins and the name is still reported once.
  const Case cases[] = {
      {{}, "", false, 1, {}, {}},
      {{"-config", "/a.toml"}, "/a.toml", false, 1, {}, {"config"}},
      {{"--config=/b=c"}, "/b=c", false, 1, {}, {"config"}},
      {{"-config="}, "", false, 1, {}, {"config"}},
      {{"-migrate"}, "", true, 1, {}, {"migrate"}},
      {{"--migrate=true", "-migrate=false"}, "", false, 1, {}, {"migrate"}},
      {{"-migrate", "false"}, "", true, 1, {"false"}, {"migrate"}},  // a boolean takes no next word
      {{"-steps", "-3"}, "", false, -3, {}, {"steps"}},
      {{"-steps=0x1F"}, "", false, 31, {}, {"steps"}},
      {{"-steps", "0o17"}, "", false, 15, {}, {"steps"}},
      {{"-steps", "017"}, "", false, 15, {}, {"steps"}},
      {{"-steps", "0b101"}, "", false, 5, {}, {"steps"}},
      {{"-steps", "1_000"}, "", false, 1000, {}, {"steps"}},
      {{"-steps", "+5"}, "", false, 5, {}, {"steps"}},
      {{"-steps", "2", "down", "-migrate"}, "", false, 2, {"down", "-migrate"}, {"steps"}},
      {{"up", "-steps", "2"}, "", false, 1, {"up", "-steps", "2"}, {}},
      {{"--", "-migrate"}, "", false, 1, {"-migrate"}, {}},
      {{"-", "-migrate"}, "", false, 1, {"-", "-migrate"}, {}},
  };
  for (const Case& c : cases) {
    // A new set for each row, because values and given flags carry over from one Parse to the
    // next.
    Command cmd;
    ASSERT_TRUE(cmd.flags.Parse(c.args)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cmd.config, c.config);
    EXPECT_EQ(cmd.migrate, c.migrate);
    EXPECT_EQ(cmd.steps, c.steps);
    EXPECT_THAT(cmd.flags.Args(), ElementsAreArray(c.rest));
    std::vector<std::string> visited;
    cmd.flags.Visit([&](const FlagSet::Flag& flag) { visited.push_back(flag.Name()); });
    EXPECT_THAT(visited, ElementsAreArray(c.given)) << ::testing::PrintToString(c.args);
    // A successful parse prints nothing.
    EXPECT_EQ(cmd.out.str(), "");
  }
}

// The extremes of each type must pass: a 64-bit minimum has a magnitude of 2^63, one more than the
// largest positive value.
TEST(FlagSet, TakesTheFullRangeOfEachIntegerType) {
  Command cmd;
  ASSERT_TRUE(cmd.flags.Parse({"-cap-gib", "-9223372036854775808", "-workers", "4294967295", "-steps",
                               "2147483647"}));
  EXPECT_EQ(cmd.cap_gib, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(cmd.workers, std::numeric_limits<unsigned>::max());
  EXPECT_EQ(cmd.steps, std::numeric_limits<int>::max());
}

// The rows separate two reasons for refusing a number: text that is not a number in the chosen
// base, such as 08 in octal, and a number too large for the type, such as 2147483648 for a 32-bit
// int. A minus sign on an unsigned flag is a parse error, not a range error.
TEST(FlagSet, ReportsErrorsWithGoTextsAndPrintsUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--no-such=1"}, "flag provided but not defined: -no-such"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-steps", "abc"}, "invalid value \"abc\" for flag -steps: parse error"},
      {{"-steps=2147483648"}, "invalid value \"2147483648\" for flag -steps: value out of range"},
      {{"-steps=1__0"}, "invalid value \"1__0\" for flag -steps: parse error"},
      {{"-steps=_1"}, "invalid value \"_1\" for flag -steps: parse error"},
      {{"-steps=0x"}, "invalid value \"0x\" for flag -steps: parse error"},
      {{"-steps=08"}, "invalid value \"08\" for flag -steps: parse error"},
      {{"-steps", ""}, "invalid value \"\" for flag -steps: parse error"},
      {{"-steps", "\x01"}, "invalid value \"\\x01\" for flag -steps: parse error"},
      {{"-cap-gib", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -cap-gib: value out of range"},
      {{"-workers", "-1"}, "invalid value \"-1\" for flag -workers: parse error"},
      {{"-workers", "4294967296"}, "invalid value \"4294967296\" for flag -workers: value out of range"},
      {{"-migrate=maybe"}, "invalid boolean value \"maybe\" for -migrate: parse error"},
      {{"-migrate="}, "invalid boolean value \"\" for -migrate: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Command cmd;
    Status status = cmd.flags.Parse(c.args);
    ASSERT_FALSE(status) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(status.error().Is(ErrFlagInvalid));
    EXPECT_EQ(status.error().Message(), c.message);
    // The name is printed with one dash even if two were typed, and the usage block follows the
    // message after a line break.
    EXPECT_EQ(cmd.out.str(), c.message + "\n" + kUsage);
  }
}

// The number does not fit 32 bits, so the flag keeps its default of 1 and is not marked as given.
TEST(FlagSet, KeepsTheDefaultWhenAValueIsRefused) {
  Command cmd;
  ASSERT_FALSE(cmd.flags.Parse({"-steps", "99999999999"}));
  EXPECT_EQ(cmd.steps, 1);
  EXPECT_FALSE(cmd.flags.IsSet("steps"));
}

TEST(FlagSet, HelpRequestPrintsOnlyTheUsage) {
  // The last form shows that a value attached to the help flag is ignored.
  for (std::string word : {"-h", "-help", "--help", "-h=1"}) {
    Command cmd;
    Status status = cmd.flags.Parse({"-migrate", word, "-steps", "3"});
    ASSERT_FALSE(status) << word;
    EXPECT_TRUE(status.error().Is(ErrFlagHelp));
    EXPECT_EQ(status.error().Message(), "flag: help requested");
    EXPECT_EQ(cmd.out.str(), kUsage);
    // Parsing stopped at the help word, so the words after it were not applied.
    EXPECT_EQ(cmd.steps, 1);
  }
}

// Defining h takes the name out of the built-in help handling; help itself stays undefined and is
// not reported as set.
TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  StringWriter out;
  FlagSet flags("admin create-owner");
  flags.SetOutput(out);
  const bool& help = flags.Bool("h", false, "show help");
  ASSERT_TRUE(flags.Parse({"-h"}));
  EXPECT_TRUE(help);
  EXPECT_TRUE(flags.IsSet("h"));
  EXPECT_FALSE(flags.IsSet("help"));
}

// A one-letter boolean such as v makes a line of four characters and keeps its help beside it,
// while n and s carry a type name and are pushed to the next line. A second line of help is
// indented to match, string defaults are quoted, and an empty help text still leaves its indented
// line.
TEST(FlagSet, DefaultsFollowGoLayout) {
  FlagSet flags("backup restore");
  flags.String("target", "/mnt/backup \"one\"", "backup directory");
  flags.Bool("force", true, "overwrite an existing database");
  flags.Bool("v", false, "verbose\nand chatty");
  flags.Bool("q", true, "quiet");
  flags.Int("n", 3, "count");
  flags.String("s", "", "");
  EXPECT_EQ(flags.Defaults(),
            "  -force\n"
            "    \toverwrite an existing database (default true)\n"
            "  -n int\n"
            "    \tcount (default 3)\n"
            "  -q\tquiet (default true)\n"
            "  -s string\n"
            "    \t\n"
            "  -target string\n"
            "    \tbackup directory (default \"/mnt/backup \\\"one\\\"\")\n"
            "  -v\tverbose\n"
            "    \tand chatty\n");
}

// Visit reports migrate before workers although the command line has them the other way round. The
// value text follows the parse, and the default text stays as defined.
TEST(FlagSet, VisitShowsValuesAndDefaults) {
  Command cmd;
  ASSERT_TRUE(cmd.flags.Parse({"-workers=8", "-migrate"}));
  std::vector<std::string> seen;
  cmd.flags.Visit([&](const FlagSet::Flag& flag) {
    seen.push_back(flag.Name() + "=" + flag.ValueText() + " default " + flag.DefaultText());
  });
  EXPECT_THAT(seen, ElementsAre("migrate=true default false", "workers=8 default 2"));
}

TEST(FlagSetDeathTest, RedefiningAFlagAborts) {
  // The abort ends a child process, and its standard error is matched against the pattern. The
  // second definition has another type, yet the name alone decides.
  EXPECT_DEATH(
      {
        FlagSet flags("serve");
        flags.Bool("migrate", false, "");
        flags.String("migrate", "", "");
      },
      "serve flag redefined: migrate");
}

}  // namespace
}  // namespace tallowmere
