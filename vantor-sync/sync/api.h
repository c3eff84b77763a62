// The replicator's records as this client reads them from its JSON API,
// and the disk arguments of the command line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vsync::sync {

using platform::Error;
using platform::Result;

struct Chunk {
  int64_t offset = 0;
  int64_t length = 0;
  std::string checksum;
};

struct PartitionInfo {
  std::string name;
  int64_t sectors = 0;
  std::string fs;
};

struct DiskInfo {
  std::string name;  // "device-name"
  std::string path;  // "device-path"
  int64_t size = 0;
  std::string algorithm;
  int64_t chunk_size = 0;
  std::vector<Chunk> chunks;
  std::vector<PartitionInfo> partitions;
  bool mounted = false;
  std::string status;  // "idle", "running", "error"
  int64_t total_chunks = 0;
  int64_t completed_chunks = 0;
  int64_t percentage = 0;
  std::string error_message;
  // The record's own JSON text, compact.
  std::string json;

  // Checksums complete: idle at 100 percent.
  bool Checksummed() const { return status == "idle" && percentage == 100; }
};

// How long a client waits between two readings of the source's checksum
// status: 50 ms at first, each wait twice the last, up to longest (a pass
// that is nearly done is followed closely, a long one not asked too often).
class PollBackoff {
 public:
  explicit PollBackoff(double longest) : longest_(longest), next_(std::min(kFirst, longest)) {}
  double Next() {
    const double d = next_;
    next_ = std::min(next_ * 2, longest_);
    return d;
  }
  static constexpr double kFirst = 0.05;

 private:
  double longest_, next_;
};

Result<DiskInfo> ParseDisk(std::string_view json);
Result<std::vector<DiskInfo>> ParseDiskList(std::string_view json);
Result<std::vector<Chunk>> ParseChunks(std::string_view json);

// What the writer tells of a disk acquired under the caller's token.
struct DestInfo {
  std::string name;  // "device-name"
  int64_t size = 0;
  int64_t logical_sector_size = 0;
  int64_t physical_sector_size = 0;
};
Result<DestInfo> ParseDestInfo(std::string_view json);

// One "-disk" argument: "sdb" (the same name on both sides) or "sdb:sdc".
struct DiskSpec {
  std::string source;
  std::string dest;
  bool operator==(const DiskSpec&) const = default;
};
// Names are bare device names: non-empty, no "/", no ":" inside a name, no
// blanks or control characters, not "." or "..".
Result<DiskSpec> ParseDiskSpec(std::string_view arg);
// Every argument parsed; a source or destination named twice fails.
Result<std::vector<DiskSpec>> ParseDiskSpecs(const std::vector<std::string>& args);

}  // namespace vsync::sync
