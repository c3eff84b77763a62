// The allocator's setting for the service processes.
#pragma once

namespace platform {

// The most malloc arenas a service process has: kMallocArenas, or eight per
// processor it may run on when that is fewer. glibc gives each new
// thread an arena of its own up to eight per processor, and every arena keeps what
// its threads freed (the free end of its heap below the trim threshold,
// which grows to twice the largest block freed, and the holes between live
// blocks), so with the I/O threads, dozens of handler threads and one
// deflate thread per core each in an arena of its own, the server held
// megabytes that no thread used. Fewer arenas cost rate instead: threads
// that share one wait for its lock. Many small HTTP/2 requests at once (8
// connections of 5,000) ran 22% slower with 8 arenas and 8% slower with 16,
// and as fast with 32 as without a bound.
inline constexpr int kMallocArenas = 32;

// The bound BoundMallocArenas sets on this machine.
int MallocArenaBound();

// Bounds the process's malloc arenas to MallocArenaBound(), unless the
// environment sets a bound of its own (MALLOC_ARENA_MAX, or arena_max in
// GLIBC_TUNABLES). Called first thing in main, before any thread starts (a
// thread keeps the arena it has).
void BoundMallocArenas();

}  // namespace platform
