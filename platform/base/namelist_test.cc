// Comma-separated name lists: what is kept, what is refused, what is allowed.
#include "platform/base/namelist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

TEST(NameListTest, ParseTable) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    std::string err;
  };
  const Case cases[] = {
      {"", {}, ""},
      // Only the empty text is the empty list (every name allowed): text
      // that names nothing is refused, never read as "all".
      {",, ,", {}, "no name in the list"},
      {" ", {}, "no name in the list"},
      {",", {}, "no name in the list"},
      {"sdb", {"sdb"}, ""},
      {"sdb,sdc", {"sdb", "sdc"}, ""},
      {" sdb , nvme0n1,,sdb", {"sdb", "nvme0n1"}, ""},
      {"sdb,../sda", {}, "invalid name \"../sda\""},
      {"..", {}, "invalid name \"..\""},
      {".", {}, "invalid name \".\""},
      {"/dev/sdb", {}, "invalid name \"/dev/sdb\""},
      {std::string("sd\0b", 4), {}, "invalid name \"sd\\x00b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto list = NameList::Parse(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(list.ok());
      EXPECT_EQ(list.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(list.ok()) << list.error().message();
    EXPECT_EQ(list->names(), c.names);
    EXPECT_EQ(list->empty(), c.names.empty());
  }
}

TEST(NameListTest, AllowsOnlyListedNamesUnlessEmpty) {
  NameList all;
  EXPECT_TRUE(all.Allows("sda"));
  EXPECT_TRUE(all.Allows("sdd1"));
  auto some = NameList::Parse("sdb,sdc");
  ASSERT_TRUE(some.ok());
  EXPECT_TRUE(some->Allows("sdb"));
  EXPECT_TRUE(some->Allows("sdc"));
  for (const char* refused : {"sda", "sdb1", "sd", "sdbc", "", "SDB"}) {
    EXPECT_FALSE(some->Allows(refused)) << refused;
  }
}

}  // namespace
}  // namespace platform
