// The allocator's setting for the service processes.
#pragma once

namespace platform {

// The most malloc arenas a service process has. glibc gives each new
// thread an arena of its own, up to eight per core, and every arena keeps
// what its threads freed: the free end of its heap below the trim threshold
// (which grows to twice the largest block freed, so up to a MiB after the
// TLS and file buffers of a download) and the holes between live blocks.
// With the I/O threads, dozens of handler threads and one deflate thread per
// core each in an arena of its own, that came to some 12 MiB no thread used
// at the server's peak. Eight arenas are still two per I/O thread.
inline constexpr int kMallocArenas = 8;

// Bounds the process's malloc arenas to kMallocArenas. Called first thing
// in main, before any thread starts (a thread keeps the arena it has).
void BoundMallocArenas();

}  // namespace platform
