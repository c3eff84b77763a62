/*
 * Caps glibc's arena count by the processors available, unless the environment already sets it.
 */
#include "platform/base/malloc.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace platform {

int MallocArenaBound() {
  // glibc counts the processors the process may run on.
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  // Two processors give 16, four or more give 32, and a failed affinity call counts as one, giving
  // 8.
  return std::min(kMallocArenas, 8 * std::max(cores, 1));
}

void BoundMallocArenas() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
      (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr)) {
    return;
  }
  mallopt(M_ARENA_MAX, MallocArenaBound());
}

}  // namespace platform
