// State-file loading benchmark.
//
//   state_bench gen <path> [disks] [chunks-per-disk]
//       writes a state file as the disk list endpoint writes it (indented,
//       chunks included), sha256 checksums; default 50 disks x 20000 chunks.
//   state_bench encode [chunks]
//       times MarshalIndent of one volume with that many chunks (default
//       100000) and prints "encode_seconds=<s> bytes=<n>".
//   state_bench load <path> [repeat]
//       loads it with LoadStateFile and prints one line per load:
//       "load_seconds=<s> disks=<n> chunks=<n> peak_rss_kb=<kb>".
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "vantor-replicator/storage/storage.h"

using replicator::storage::DiskChunk;
using replicator::storage::VolumeSnapshot;

namespace {

// Builds the volumes in memory and writes them as one text. The generator's seed is fixed, so the
// same arguments give the same checksums on every run.
int Gen(const char* path, int disks, int chunks) {
  std::vector<VolumeSnapshot> vols;
  // The seed must not be zero: xorshift would then yield only zeros.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  const char hex[] = "0123456789abcdef";
  for (int d = 0; d < disks; ++d) {
    VolumeSnapshot v;
    // The letter cycles and the number counts the cycles, which keeps names distinct: disk 0 is
    // sda0, disk 27 is sdb1.
    v.Name = "sd" + std::string(1, char('a' + d % 26)) + std::to_string(d / 26);
    v.Path = "/dev/" + v.Name;
    v.ChunkSize = 10485760;
    v.Size = int64_t(chunks) * v.ChunkSize;
    v.ChecksumAlgo = "sha256";
    v.LogicalSectorSize = 512;
    v.PhysicalSectorSize = 4096;
    // The partition runs from sector 2048 to the disk's last, in units of 512 bytes. One chunk
    // makes 20480 sectors, so the length is 18432 and the end 20479.
    v.Partitions = {{v.Name + "1", v.Size / 512 - 2048, "8c1b7f0e-" + std::to_string(d), "ext4",
                     2048, v.Size / 512 - 1, 0}};
    v.ChecksumStatus = {"idle", chunks, chunks, 100, std::nullopt};
    auto list = std::make_shared<std::vector<DiskChunk>>();
    list->reserve(chunks);
    for (int i = 0; i < chunks; ++i) {
      std::string sum(64, '0');
      for (char& c : sum) {
        // One xorshift step per digit, whose low four bits choose the hex character.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = hex[x & 15];
      }
      list->push_back({int64_t(i) * v.ChunkSize, v.ChunkSize, std::move(sum)});
    }
    v.Chunks = std::move(list);
    vols.push_back(std::move(v));
  }
  const std::string text = replicator::storage::MarshalIndent(vols);
  std::ofstream(path, std::ios::binary) << text;
  std::printf("wrote %s: %zu bytes, %d disks x %d chunks\n", path, text.size(), disks, chunks);
  return 0;
}

// Each result is released before the next load starts. The peak RSS is the process's high-water
// mark, so with repeats a later line never shows less than an earlier one. The clock stops before
// the chunks are counted.
int Load(const char* path, int repeat) {
  for (int r = 0; r < repeat; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    auto got = replicator::storage::LoadStateFile(path);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!got.ok()) {
      std::fprintf(stderr, "load failed: %s\n", got.error().message().c_str());
      return 1;
    }
    size_t chunks = 0;
    for (const auto& v : *got) chunks += v.Chunks()->size();
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::printf("load_seconds=%.3f disks=%zu chunks=%zu peak_rss_kb=%ld\n", secs, got->size(),
                chunks, ru.ru_maxrss);
  }
  return 0;
}

// Times five encodings of the same volume and reports the fastest, which is the one least
// disturbed by other work on the machine.
int Encode(int chunks) {
  VolumeSnapshot v;
  v.Name = "sda";
  v.Path = "/dev/sda";
  v.ChunkSize = 10485760;
  v.Size = int64_t(chunks) * v.ChunkSize;
  v.ChecksumAlgo = "sha256";
  auto list = std::make_shared<std::vector<DiskChunk>>();
  for (int i = 0; i < chunks; ++i) {
    // Cycles through the letters a to f, so each checksum is 64 valid hex digits: chunk 7 is all
    // b.
    list->push_back({int64_t(i) * v.ChunkSize, v.ChunkSize, std::string(64, 'a' + i % 6)});
  }
  v.Chunks = std::move(list);
  double best = 1e9;
  size_t bytes = 0;
  for (int r = 0; r < 5; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string text = replicator::storage::MarshalIndent(v);
    // The clock is read while text is still alive, so freeing it is not timed.
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    bytes = text.size();
  }
  std::printf("encode_seconds=%.4f bytes=%zu chunks=%d\n", best, bytes, chunks);
  return 0;
}

}  // namespace

// The try covers the whole function, so a standard exception from any mode, such as a failed
// allocation, is printed and gives exit code 1.
int main(int argc, char** argv) try {
  if (argc >= 3 && std::string(argv[1]) == "gen") {
    return Gen(argv[2], argc > 3 ? std::atoi(argv[3]) : 50, argc > 4 ? std::atoi(argv[4]) : 20000);
  }
  if (argc >= 2 && std::string(argv[1]) == "encode") {
    return Encode(argc > 2 ? std::atoi(argv[2]) : 100000);
  }
  if (argc >= 3 && std::string(argv[1]) == "load") {
    return Load(argv[2], argc > 3 ? std::atoi(argv[3]) : 1);
  }
  std::fprintf(
      stderr,
      "usage: state_bench gen <path> [disks] [chunks] | load <path> [repeat] | encode [chunks]\n");
  return 2;
} catch (const std::exception& e) {
  std::fprintf(stderr, "state_bench: %s\n", e.what());
  return 1;
}
