/*
 * Checks adding, replacing, looking up, deleting and listing records from a single thread. Vol
 * builds small volumes, and Names reduces a listing to sorted names for comparison. Tests use a
 * registry of their own, except the last, which works on the process-wide one and therefore
 * removes what it added.
 */
#include "vantor-replicator/storage/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "vantor-replicator/errors/error.h"

namespace replicator::storage {
namespace {

std::shared_ptr<BlockVolume> Vol(const std::string& name, int64_t size = 0) {
  auto v = std::make_shared<BlockVolume>();
  v->Name = name;
  v->Path = "/dev/" + name;
  v->Size = size;
  return v;
}

// Sorted because List promises no order, so expectations don't depend on how the registry stores
// its records.
std::vector<std::string> Names(const std::vector<std::shared_ptr<BlockVolume>>& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v->Name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RegistryTest, EmptyRegistryListsNothing) {
  volumeRegistry reg;
  EXPECT_TRUE(reg.List().empty());
}

TEST(RegistryTest, AddReplacesByName) {
  volumeRegistry reg;
  auto first = Vol("sdb", 1);
  auto second = Vol("sdb", 2);
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the add succeeded.
  ASSERT_FALSE(reg.Add(first));
  ASSERT_FALSE(reg.Add(Vol("sdc")));
  ASSERT_FALSE(reg.Add(second));
  auto got = reg.Get("sdb");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->get(), second.get());  // the same record, not a copy
  EXPECT_EQ(Names(reg.List()), (std::vector<std::string>{"sdb", "sdc"}));
  // The replaced record stays valid for whoever holds it.
  EXPECT_EQ(first->Size, 1);
}

TEST(RegistryTest, AddWithoutVolumeFailsAndChangesNothing) {
  volumeRegistry reg;
  ASSERT_FALSE(reg.Add(Vol("sdb")));
  platform::Error err = reg.Add(nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "volume is nil");
  // The null-volume error must stay distinct from the one Get returns for a missing name.
  EXPECT_FALSE(errors::IsVolumeNotFound(err));
  EXPECT_EQ(Names(reg.List()), (std::vector<std::string>{"sdb"}));
}

TEST(RegistryTest, GetAfterDelete) {
  volumeRegistry reg;
  auto held = Vol("nvme0n1");
  ASSERT_FALSE(reg.Add(held));
  reg.Delete("nvme0n1");
  auto got = reg.Get("nvme0n1");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(errors::IsVolumeNotFound(got.error()));
  EXPECT_EQ(got.error().message(), "Volume nvme0n1 not found");
  EXPECT_TRUE(reg.List().empty());
  EXPECT_EQ(held->Name, "nvme0n1");  // still valid after removal
}

TEST(RegistryTest, DeleteOfUnknownNameDoesNothing) {
  volumeRegistry reg;
  ASSERT_FALSE(reg.Add(Vol("sdb")));
  reg.Delete("sdc");
  reg.Delete("");
  EXPECT_EQ(Names(reg.List()), (std::vector<std::string>{"sdb"}));
}

TEST(RegistryTest, ListBelongsToTheCaller) {
  volumeRegistry reg;
  ASSERT_FALSE(reg.Add(Vol("sdb")));
  auto list = reg.List();
  // Clearing the returned vector must not touch the registry; sdd alone remains at the end because
  // sdb is deleted by name, not because of this call.
  list.clear();
  reg.Delete("sdb");
  ASSERT_FALSE(reg.Add(Vol("sdd")));
  EXPECT_EQ(Names(reg.List()), (std::vector<std::string>{"sdd"}));
}

TEST(RegistryTest, ProcessRegistryIsOneObject) {
  Registry& a = GetVolumeRegistry();
  Registry& b = GetVolumeRegistry();
  EXPECT_EQ(&a, &b);
  // The accessor must return volRegistry itself; the cast gives both pointers the same type for
  // the comparison.
  EXPECT_EQ(&a, static_cast<Registry*>(&volRegistry));
  auto vol = Vol("registry-test-disk");
  ASSERT_FALSE(a.Add(vol));
  auto got = b.Get("registry-test-disk");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->get(), vol.get());
  a.Delete("registry-test-disk");
}

}  // namespace
}  // namespace replicator::storage
