// Checksums one device (or file) the way the service does: the hashing
// workers and one run of BlockVolume::ComputeChunks. Prints one line of
// figures: bytes, seconds, GB/s, peak RSS and the buffer pool's peak.
//
//   checksum_bench --device PATH --algo sha256|xxhash [--chunk-size N] [--drop-cache FILE...]
//   checksum_bench --device PATH --drop-only FILE...
//
// --drop-cache asks the kernel to forget the cached pages of the device and
// of the given files (the loop device's backing file) before the run.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vantor-replicator/storage/checksum.h"
#include "vantor-replicator/storage/storage.h"
#include "vantor-replicator/worker/worker.h"

namespace {

int64_t deviceSize(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat sb;
  int64_t size = -1;
  if (::fstat(fd, &sb) == 0) {
    if (S_ISBLK(sb.st_mode)) {
      uint64_t s = 0;
      if (::ioctl(fd, BLKGETSIZE64, &s) == 0) size = static_cast<int64_t>(s);
    } else {
      size = sb.st_size;
    }
  }
  ::close(fd);
  return size;
}

void dropCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path.c_str());
    return;
  }
  ::fdatasync(fd);
  struct stat sb;
  if (::fstat(fd, &sb) == 0 && S_ISBLK(sb.st_mode)) ::ioctl(fd, BLKFLSBUF, 0);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string device, algo = "sha256";
  int64_t chunkSize = 10485760;
  std::vector<std::string> drop;
  bool dropping = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--device" && i + 1 < argc) {
      device = argv[++i];
      dropping = false;
    } else if (a == "--algo" && i + 1 < argc) {
      algo = argv[++i];
      dropping = false;
    } else if (a == "--chunk-size" && i + 1 < argc) {
      chunkSize = std::strtoll(argv[++i], nullptr, 10);
      dropping = false;
    } else if (a == "--drop-cache") {
      dropping = true;
    } else if (a == "--drop-only") {
      dropping = true;
      algo.clear();
    } else if (dropping) {
      drop.push_back(a);
    } else {
      std::fprintf(stderr,
                   "usage: %s --device PATH --algo sha256|xxhash [--chunk-size N] "
                   "[--drop-cache [FILE...]]\n",
                   argv[0]);
      return 2;
    }
  }
  if (device.empty()) {
    std::fprintf(stderr, "--device is required\n");
    return 2;
  }
  const int64_t size = deviceSize(device);
  if (size < 0) {
    std::perror(device.c_str());
    return 1;
  }
  if (dropping || !drop.empty()) {
    dropCache(device);
    for (const auto& f : drop) dropCache(f);
  }
  if (algo.empty()) return 0;  // --drop-only

  replicator::worker::InitWorkers();
  auto vol = std::make_shared<replicator::storage::BlockVolume>();
  vol->Path = device;
  vol->Name = device.substr(device.find_last_of('/') + 1);
  vol->Size = size;
  vol->ChunkSize = chunkSize;
  vol->ChecksumAlgo = algo;

  auto start = std::chrono::steady_clock::now();
  auto r = vol->ComputeChunks();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r.ok()) {
    std::fprintf(stderr, "run failed: %s\n", r.error().message().c_str());
    return 1;
  }
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "algo=%s bytes=%lld chunks=%zu seconds=%.3f GB/s=%.3f workers=%d "
      "peak_rss_MiB=%.1f pool_peak_MiB=%.1f pool_bound_MiB=%.1f\n",
      algo.c_str(), (long long)size, (*r)->size(), secs, size / secs / 1e9,
      replicator::worker::state::LogicalProcessors(), ru.ru_maxrss / 1024.0,
      replicator::storage::ChunkPool().PeakBytesHeld() / 1048576.0,
      replicator::storage::ChunkPool().Slots() * chunkSize / 1048576.0);
  // The first chunk's checksum, for comparing with other tools on tiny inputs.
  if (!(*r)->empty()) std::printf("first=%s\n", (**r)[0].Checksum.c_str());
  return 0;
}
