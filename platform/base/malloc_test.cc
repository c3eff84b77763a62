#include "platform/base/malloc.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

// The arenas malloc_info reports (the main one among them).
int Arenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  malloc_info(0, f);
  fclose(f);
  const std::string info(text, size);
  free(text);
  int n = 0;
  for (size_t at = info.find("<heap nr="); at != std::string::npos;
       at = info.find("<heap nr=", at + 1)) {
    ++n;
  }
  return n;
}

// Many threads allocating at once, each holding its block until all have
// one: they share the bounded arenas instead of taking one each (without the
// bound, up to eight per core). Under a sanitizer the heap is the
// sanitizer's and glibc's arenas are not used.
TEST(BoundMallocArenas, ManyThreadsAllocatingAtOnceShareTheBoundedArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator has no glibc arenas";
#endif
  BoundMallocArenas();
  const int bound = MallocArenaBound();
  ASSERT_GE(bound, 8);
  ASSERT_LE(bound, kMallocArenas);
  const int count = 4 * bound;
  std::latch allocated(count);
  std::latch counted(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      void* p = malloc(1000);
      static_cast<char*>(p)[0] = 1;
      allocated.count_down();
      counted.wait();
      free(p);
    });
  }
  allocated.wait();
  const int arenas = Arenas();
  counted.count_down();
  for (auto& t : threads) t.join();
  EXPECT_GE(arenas, 2);
  EXPECT_LE(arenas, bound);
}

}  // namespace
}  // namespace platform
