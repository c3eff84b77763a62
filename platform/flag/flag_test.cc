/*
 * Runs the flag set as a program would and compares values, leftover arguments, error texts and
 * printed usage. Most parsing tests build a Fixture, whose set returns errors and writes to a
 * string stream, so one process can check many failures. Layout tests define their own flags to
 * reach the formatting cases. Behaviour that ends the process, by exit or abort, is checked with
 * death tests, where the status and the text on standard error are compared.
 */
#include "platform/flag/flag.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace platform::flag {
namespace {

// A small set like a program's: a string, an int, two bools (one with a
// true default) and a one-letter bool.
struct Fixture {
  // Declared before fs, so it is destroyed after the set that holds a raw pointer to it.
  std::ostringstream out;
  FlagSet fs{"run", ErrorHandling::kContinueOnError};
  // This and the pointers below refer to storage inside fs, so they show parsed values without
  // another lookup and must not outlive it.
  std::string* name;
  int64_t* size;
  bool* on;
  bool* verbose;
  bool* v;
  Fixture() {
    fs.SetOutput(&out);
    name = fs.String("name", "x", "the name");
    size = fs.Int64("size", 10, "size in bytes");
    on = fs.Bool("on", true, "enabled");
    verbose = fs.Bool("verbose", false, "talk more");
    v = fs.Bool("v", false, "short");
  }
};

// The flags appear in name order, not in the order they are defined. Bools show no value name,
// false defaults are left out, and only the one-letter v has its usage on the same line.
constexpr char kUsage[] =
    "Usage of run:\n"
    "  -name string\n"
    "    \tthe name (default \"x\")\n"
    "  -on\n"
    "    \tenabled (default true)\n"
    "  -size int\n"
    "    \tsize in bytes (default 10)\n"
    "  -v\tshort\n"
    "  -verbose\n"
    "    \ttalk more\n";

// Holds the arguments and the full state expected afterwards. Flags a case does not mention must
// keep the Fixture defaults: x, 10, true and false.
struct ParseCase {
  std::vector<std::string> args;
  std::string name;
  int64_t size;
  bool on;
  bool verbose;
  std::vector<std::string> rest;
};

TEST(FlagParseTest, ValuesAndRemainingArguments) {
  const ParseCase cases[] = {
      {{}, "x", 10, true, false, {}},
      {{"-name", "a"}, "a", 10, true, false, {}},
      {{"--name", "a"}, "a", 10, true, false, {}},
      {{"-name=a=b"}, "a=b", 10, true, false, {}},
      {{"--name="}, "", 10, true, false, {}},
      {{"-name", "-size"}, "-size", 10, true, false, {}},  // the next argument, whatever it is
      {{"-size", "0x10"}, "x", 16, true, false, {}},
      {{"-size=-0b101"}, "x", -5, true, false, {}},
      {{"-size", "010"}, "x", 8, true, false, {}},
      {{"-size", "0o17"}, "x", 15, true, false, {}},
      {{"-size", "1_000"}, "x", 1000, true, false, {}},
      {{"-size", "+7"}, "x", 7, true, false, {}},
      {{"-size", "9223372036854775807"}, "x", INT64_MAX, true, false, {}},
      {{"-size", "-9223372036854775808"}, "x", INT64_MIN, true, false, {}},
      {{"-size", "1", "-size", "2"}, "x", 2, true, false, {}},  // last one wins
      {{"-verbose"}, "x", 10, true, true, {}},
      {{"-on=false"}, "x", 10, false, false, {}},
      {{"-on=F", "-on=T"}, "x", 10, true, false, {}},
      {{"-on", "false"}, "x", 10, true, false, {"false"}},  // a bool takes no next argument
      {{"-on=0", "rest", "-verbose"}, "x", 10, false, false, {"rest", "-verbose"}},
      {{"--", "-verbose"}, "x", 10, true, false, {"-verbose"}},
      {{"-", "-verbose"}, "x", 10, true, false, {"-", "-verbose"}},
      {{"-verbose", "--", "--"}, "x", 10, true, true, {"--"}},
  };
  for (const auto& c : cases) {
    // A new set for each case, because parsed values stay in a set and would leak into the next
    // row.
    Fixture f;
    std::string label = ::testing::PrintToString(c.args);
    // An Error converts to true when it holds a failure, so false here means that parsing
    // succeeded.
    ASSERT_FALSE(f.fs.Parse(c.args)) << label;
    EXPECT_EQ(*f.name, c.name) << label;
    EXPECT_EQ(*f.size, c.size) << label;
    EXPECT_EQ(*f.on, c.on) << label;
    EXPECT_EQ(*f.verbose, c.verbose) << label;
    // Shows where parsing stopped. A "--" that ends the flags is removed, but a second one after
    // it is kept, as is a lone dash.
    EXPECT_EQ(f.fs.Args(), c.rest) << label;
    EXPECT_EQ(f.out.str(), "") << label;
    EXPECT_TRUE(f.fs.Parsed());
  }
}

// Undefined flags are reported with one dash and without their value, so --nope=1 becomes -nope,
// while bad syntax repeats the argument as typed. The last row fails at -size although -verbose
// was already accepted and -name follows.
TEST(FlagParseTest, ErrorsPrintTheLineThenTheUsage) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Name", "a"}, "flag provided but not defined: -Name"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-size"}, "flag needs an argument: -size"},
      {{"---name"}, "bad flag syntax: ---name"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-on=yes"}, "invalid boolean value \"yes\" for -on: parse error"},
      {{"-on="}, "invalid boolean value \"\" for -on: parse error"},
      {{"-size", "abc"}, "invalid value \"abc\" for flag -size: parse error"},
      {{"-size="}, "invalid value \"\" for flag -size: parse error"},
      {{"-size", "0x"}, "invalid value \"0x\" for flag -size: parse error"},
      {{"-size", "09"}, "invalid value \"09\" for flag -size: parse error"},
      {{"-size", "1.5"}, "invalid value \"1.5\" for flag -size: parse error"},
      {{"-size", " 1"}, "invalid value \" 1\" for flag -size: parse error"},
      {{"-size", "_1"}, "invalid value \"_1\" for flag -size: parse error"},
      {{"-size", "1_"}, "invalid value \"1_\" for flag -size: parse error"},
      {{"-size", "1__0"}, "invalid value \"1__0\" for flag -size: parse error"},
      {{"-size", "--1"}, "invalid value \"--1\" for flag -size: parse error"},
      {{"-size", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -size: value out of range"},
      {{"-size", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -size: value out of range"},
      {{"-size", "99999999999999999999999"},
       "invalid value \"99999999999999999999999\" for flag -size: value out of range"},
      {{"-size", "0x1_0000_0000_0000_0000"},
       "invalid value \"0x1_0000_0000_0000_0000\" for flag -size: value out of range"},
      {{"-size", "\t\x01"}, "invalid value \"\\t\\x01\" for flag -size: parse error"},
      {{"-verbose", "-size", "x", "-name", "n"}, "invalid value \"x\" for flag -size: parse error"},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string label = ::testing::PrintToString(c.args);
    Error err = f.fs.Parse(c.args);
    ASSERT_TRUE(err) << label;
    // A flag error must be distinguishable from a help request, since Parse returns both through
    // the same type.
    EXPECT_FALSE(IsErrHelp(err)) << label;
    EXPECT_EQ(err.message(), c.error) << label;
    // Compares the entire output, so a repeated message or a second copy of the usage would fail
    // as well.
    EXPECT_EQ(f.out.str(), c.error + "\n" + kUsage) << label;
  }
}

// The value is split off before the name is looked up, so -help=false still asks for help. In the
// last row parsing stops at -h, so the undefined -nope is not reported.
TEST(FlagParseTest, HelpPrintsOnlyTheUsage) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"},
                                               {"--h"},
                                               {"-help"},
                                               {"--help"},
                                               {"-help=false"},
                                               {"-verbose", "-h", "-nope"}}) {
    Fixture f;
    Error err = f.fs.Parse(args);
    ASSERT_TRUE(IsErrHelp(err)) << ::testing::PrintToString(args);
    EXPECT_EQ(err.message(), "flag: help requested");
    EXPECT_EQ(f.out.str(), kUsage);
  }
  // A set that defines h itself takes it as a flag.
  FlagSet fs("x", ErrorHandling::kContinueOnError);
  // With h defined, the name is found before the built-in help check, and the call succeeds
  // without printing usage.
  bool* h = fs.Bool("h", false, "host mode");
  EXPECT_FALSE(fs.Parse({"-h"}));
  EXPECT_TRUE(*h);
}

// Names sort by byte value, which puts B before b. The one-letter string b still needs a second
// line, because its value name makes the first part longer than four characters.
TEST(FlagUsageTest, Layout) {
  std::ostringstream out;
  FlagSet fs("tool", ErrorHandling::kContinueOnError);
  fs.SetOutput(&out);
  fs.String("b", "", "one-letter string");
  fs.Bool("q", true, "one-letter bool");
  // The two newlines are treated differently: the one in the usage starts an indented line, and
  // the one in the default is escaped by quoting.
  fs.String("multi", "a\"b\n", "first line\nsecond line");
  fs.String("file", "", "read from `path` now");
  fs.Int64("zero", 0, "zero default is not shown");
  fs.Int64("neg", -3, "negative");
  fs.Bool("B", false, "upper case sorts first");
  fs.Usage();
  EXPECT_EQ(out.str(),
            "Usage of tool:\n"
            "  -B\tupper case sorts first\n"
            "  -b string\n"
            "    \tone-letter string\n"
            "  -file path\n"
            "    \tread from path now\n"
            "  -multi string\n"
            "    \tfirst line\n"
            "    \tsecond line (default \"a\\\"b\\n\")\n"
            "  -neg int\n"
            "    \tnegative (default -3)\n"
            "  -q\tone-letter bool (default true)\n"
            "  -zero int\n"
            "    \tzero default is not shown\n");
  std::ostringstream unnamed_out;
  // With no name and no flags, the heading is the whole output.
  FlagSet unnamed("", ErrorHandling::kContinueOnError);
  unnamed.SetOutput(&unnamed_out);
  unnamed.Usage();
  EXPECT_EQ(unnamed_out.str(), "Usage:\n");
}

// The custom printer replaces the heading and the flag list, but not the error line, which still
// comes first.
TEST(FlagUsageTest, CustomUsageIsUsedForErrors) {
  Fixture f;
  // Captures f by reference, which works because the callback is stored in f.fs and only runs
  // while f exists.
  f.fs.SetUsage([&] { f.out << "custom\n"; });
  EXPECT_TRUE(f.fs.Parse({"-nope"}));
  EXPECT_EQ(f.out.str(), "flag provided but not defined: -nope\ncustom\n");
}

TEST(FlagExitTest, ExitOnErrorExitsWithStatusTwo) {
  // The set keeps the default handling and output, so errors exit with 2 and print to standard
  // error, where the death test reads them. Reaching exit(0) means that Parse returned.
  auto run = [](const std::vector<std::string>& args) {
    FlagSet fs("run");
    fs.Bool("ok", false, "fine");
    (void)fs.Parse(args);
    std::exit(0);
  };
  EXPECT_EXIT(run({"-nope"}), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -nope\nUsage of run:\n  -ok\n    \tfine\n");
  // The anchor requires the usage to come first, with no error line before it.
  EXPECT_EXIT(run({"-help"}), ::testing::ExitedWithCode(2), "^Usage of run:\n");
  EXPECT_EXIT(run({"-ok"}), ::testing::ExitedWithCode(0), "");
}

// Bad definitions abort even though the set is told to continue on errors; that setting covers
// parsing only. The whole set is built inside the death test, so the abort ends the child process
// and not the test run.
TEST(FlagDefineTest, RedefinitionAborts) {
  EXPECT_DEATH(
      {
        FlagSet fs("run", ErrorHandling::kContinueOnError);
        fs.String("a", "", "");
        fs.Int64("a", 0, "");
      },
      "run flag redefined: a");
  EXPECT_DEATH(
      {
        FlagSet fs("run", ErrorHandling::kContinueOnError);
        fs.Bool("-a", false, "");
      },
      "flag -a begins with -");
}

// Set uses the same value syntax as parsing, so 0x20 gives 32. Its error is the bare parse text,
// without the flag name and quoted value that Parse adds.
TEST(FlagSetTest, SetByName) {
  Fixture f;
  EXPECT_FALSE(f.fs.Set("size", "0x20"));
  EXPECT_EQ(*f.size, 32);
  EXPECT_EQ(f.fs.Set("size", "x").message(), "parse error");
  // An unknown name comes back as an error rather than creating a flag.
  EXPECT_TRUE(f.fs.Set("missing", "1"));
}

}  // namespace
}  // namespace platform::flag
