// The repeatable string flag: values accumulate in order, in every written
// form, and the usage shows it without a default.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/flag/flag.h"

namespace platform::flag {
namespace {

// Each case gets its own FlagSet, so no value carries over from the case before. The third case
// must collect four values, one of them the empty string from "-disk=", with -v between them taken
// as the bool flag.
TEST(StringListFlagTest, EveryFormAppendsInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{"-disk", "sdb"}, {"sdb"}, {}},
      {{"-disk", "sdb", "--disk=sdc:sdd", "-disk=", "-v", "-disk", "sde"},
       {"sdb", "sdc:sdd", "", "sde"},
       {}},
      {{"-disk", "sdb", "rest", "-disk", "sdc"}, {"sdb"}, {"rest", "-disk", "sdc"}},
      {{"-disk", "-v"}, {"-v"}, {}},  // a value may look like a flag
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    FlagSet fs("replicate", ErrorHandling::kContinueOnError);
    fs.SetOutput(&out);
    auto* disks = fs.StringList("disk", "a disk");
    fs.Bool("v", false, "verbose");
    // An Error converts to true when there is a failure, so ASSERT_FALSE means the parse
    // succeeded.
    ASSERT_FALSE(fs.Parse(c.args)) << out.str();
    EXPECT_EQ(*disks, c.want);
    // Parsing ends at the first word that is not a flag: after "rest", "-disk sdc" stays in Args
    // and sdb is the only value.
    EXPECT_EQ(fs.Args(), c.rest);
  }
}

TEST(StringListFlagTest, MissingValueAndUsage) {
  std::ostringstream out;
  FlagSet fs("replicate", ErrorHandling::kContinueOnError);
  fs.SetOutput(&out);
  fs.StringList("disk", "`spec` of a disk, repeatable");
  fs.StringList("tag", "a tag");
  Error err = fs.Parse({"-disk"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "flag needs an argument: -disk");
  // The back-quoted word of the help text names the value and loses its quotes; without one the
  // name shown is "value".
  EXPECT_EQ(out.str(),
            "flag needs an argument: -disk\n"
            "Usage of replicate:\n"
            "  -disk spec\n"
            "    \tspec of a disk, repeatable\n"
            "  -tag value\n"
            "    \ta tag\n");
}

TEST(StringListFlagTest, SetByNameAppends) {
  FlagSet fs("replicate", ErrorHandling::kContinueOnError);
  auto* disks = fs.StringList("disk", "a disk");
  EXPECT_FALSE(fs.Set("disk", "sdb"));
  EXPECT_FALSE(fs.Set("disk", "sdc"));
  EXPECT_EQ(*disks, (std::vector<std::string>{"sdb", "sdc"}));
}

}  // namespace
}  // namespace platform::flag
