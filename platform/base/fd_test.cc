#include "platform/base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe's two ends, each owned.
void Pipe(UniqueFd* r, UniqueFd* w) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  r->reset(p[0]);
  w->reset(p[1]);
}

TEST(UniqueFdTest, ClosesWhenDroppedAndWhenReset) {
  int fd = -1;
  {
    UniqueFd r, w;
    Pipe(&r, &w);
    fd = r.get();
    ASSERT_TRUE(IsOpen(fd));
    const int other = w.get();
    w.reset();
    EXPECT_FALSE(IsOpen(other));
    EXPECT_FALSE(w.valid());
  }
  EXPECT_FALSE(IsOpen(fd));
}

TEST(UniqueFdTest, MoveHandsOverReleaseGivesUp) {
  UniqueFd r, w;
  Pipe(&r, &w);
  const int fd = r.get();
  UniqueFd moved(std::move(r));
  EXPECT_FALSE(r.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(moved.get(), fd);
  UniqueFd assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.get(), fd);
  EXPECT_TRUE(IsOpen(fd));

  const int raw = assigned.release();
  EXPECT_FALSE(assigned.valid());
  EXPECT_TRUE(IsOpen(raw));  // the caller owns it now
  ::close(raw);
}

TEST(UniqueFdTest, CloseReportsTheErrorAndGivesUpTheDescriptor) {
  UniqueFd r, w;
  Pipe(&r, &w);
  const int fd = r.get();
  EXPECT_EQ(r.Close(), 0);
  EXPECT_FALSE(r.valid());
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_EQ(r.Close(), 0);  // nothing held: nothing to close

  // A descriptor closed behind the owner's back: close fails with EBADF.
  UniqueFd stale(::dup(w.get()));
  ASSERT_TRUE(stale.valid());
  ::close(stale.get());
  EXPECT_EQ(stale.Close(), EBADF);
  EXPECT_FALSE(stale.valid());
}

}  // namespace
}  // namespace platform
