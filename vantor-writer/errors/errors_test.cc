/*
 * Checks that the shared error values keep their texts and are told apart by identity, and that a
 * bad checksum header is recognised by its kind.
 */
#include "vantor-writer/errors/errors.h"

#include <gtest/gtest.h>

namespace writer::errors {
namespace {

TEST(WriterErrors, TextsAndIdentity) {
  const platform::Error* all[] = {&ErrTimeout,      &ErrAlreadyAcquired,  &ErrNotAcquired,
                                  &ErrAccessDenied, &ErrChecksumMismatch, &ErrTooLarge};
  const char* texts[] = {
      "timeout error",     "disk already acquired by other client",
      "disk not acquired", "access denied",
      "checksum mismatch", "request body too large for a checksummed write (64 MiB at most)"};
  constexpr int kN = sizeof all / sizeof all[0];
  for (int i = 0; i < kN; ++i) {
    EXPECT_EQ(all[i]->message(), texts[i]);
    // Identity has to survive copying, or a caller holding its own copy of an error could not
    // match it.
    platform::Error copy = *all[i];
    EXPECT_TRUE(copy.SameAs(*all[i])) << texts[i];
    // An error with the same text made elsewhere is not the shared value.
    EXPECT_FALSE(platform::Error::New(texts[i]).SameAs(*all[i])) << texts[i];
    for (int j = 0; j < kN; ++j) {
      // Both orders of each pair are compared, 30 checks for six values, so two names bound to one
      // value would show.
      if (i != j) {
        EXPECT_FALSE(all[i]->SameAs(*all[j]));
      }
    }
  }
}

TEST(WriterErrors, BadChecksumHeaderKind) {
  EXPECT_TRUE(IsBadChecksumHeader(
      platform::Error::WithKind("invalid X-Checksum-Sha256 header", kBadChecksumHeader)));
  // The same text without the kind is refused: wording plays no part.
  EXPECT_FALSE(IsBadChecksumHeader(platform::Error::New("invalid X-Checksum-Sha256 header")));
  EXPECT_FALSE(IsBadChecksumHeader(ErrChecksumMismatch));
  // A default-constructed error must answer false too.
  EXPECT_FALSE(IsBadChecksumHeader(platform::Error()));
}

}  // namespace
}  // namespace writer::errors
