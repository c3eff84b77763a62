#include "vantor-writer/errors/errors.h"

#include <gtest/gtest.h>

namespace writer::errors {
namespace {

TEST(WriterErrors, TextsAndIdentity) {
  const platform::Error* all[] = {&ErrTimeout, &ErrAlreadyAcquired, &ErrNotAcquired,
                                  &ErrAccessDenied};
  const char* texts[] = {"timeout error", "disk already acquired by other client",
                         "disk not acquired", "access denied"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(all[i]->message(), texts[i]);
    platform::Error copy = *all[i];
    EXPECT_TRUE(copy.SameAs(*all[i])) << texts[i];
    // An error with the same text made elsewhere is not the shared value.
    EXPECT_FALSE(platform::Error::New(texts[i]).SameAs(*all[i])) << texts[i];
    for (int j = 0; j < 4; ++j) {
      if (i != j) {
        EXPECT_FALSE(all[i]->SameAs(*all[j]));
      }
    }
  }
}

}  // namespace
}  // namespace writer::errors
