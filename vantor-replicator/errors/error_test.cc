#include "vantor-replicator/errors/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace replicator::errors {
namespace {

struct Kind {
  const char* name;
  std::function<platform::Error(std::string)> make;
  std::function<bool(const platform::Error&)> is;
};

std::vector<Kind> Kinds() {
  return {
      {"InvalidDevice", NewInvalidDeviceErr, IsInvalidDevice},
      {"VolumeNotFound", NewVolumeNotFoundErr, IsVolumeNotFound},
      {"OperationInterrupted", NewOperationInterruptedErr, IsOperationInterrupted},
  };
}

// Each maker keeps its message verbatim and is recognised by its own
// predicate only; a plain error with the same text is recognised by none.
TEST(ErrorsTest, KindsAreToldApartByTypeNotText) {
  const auto kinds = Kinds();
  for (size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i].name);
    const std::string msg = "Volume sdb not found %s \"x\"";
    platform::Error err = kinds[i].make(msg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), msg);
    for (size_t j = 0; j < kinds.size(); ++j) {
      EXPECT_EQ(kinds[j].is(err), i == j) << "predicate " << kinds[j].name;
    }
    EXPECT_FALSE(kinds[i].is(platform::Error::New(msg)));
    EXPECT_FALSE(kinds[i].is(platform::Error()));
    // A copy is still of the same kind.
    const platform::Error& copy = err;
    EXPECT_TRUE(kinds[i].is(copy));
  }
}

TEST(ErrorsTest, EmptyMessageIsStillAnError) {
  platform::Error err = NewVolumeNotFoundErr("");
  EXPECT_TRUE(err);
  EXPECT_TRUE(IsVolumeNotFound(err));
  EXPECT_EQ(err.message(), "");
}

}  // namespace
}  // namespace replicator::errors
