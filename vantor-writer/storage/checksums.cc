#include "vantor-writer/storage/checksums.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <new>
#include <optional>
#include <utility>

#include "platform/base/devread.h"
#include "platform/base/format.h"
#include "vantor-replicator/crypt/hash.h"

namespace writer::storage {

namespace crypt = replicator::crypt;
using platform::Error;

// One chunk to hash, and the slot its result goes to.
struct HashPool::Job {
  struct Outcome {
    std::string checksum;
    Error err;
  };
  std::shared_ptr<platform::DeviceReads> dev;
  std::string path;
  std::string algorithm;
  int64_t offset = 0, length = 0;
  // Set when the requester stops early: the jobs still queued are skipped.
  std::shared_ptr<const std::atomic<bool>> cancel;
  platform::sync::Chan<Outcome> done{1};  // room for the one result
};

namespace {

// The checksum of length bytes at offset of dev, read through buf
// (kReadBlock bytes, aligned for direct reads). Every read asks for whole
// aligned blocks, kReadBlock at most, around the bytes still wanted, so an
// offset or a length that does not line up with the device's blocks reads
// past the cache just the same; only the bytes of the chunk are hashed.
platform::Result<std::string> hashChunk(platform::DeviceReads& dev, const std::string& path,
                                        const std::string& algorithm, int64_t offset,
                                        int64_t length, char* buf) {
  constexpr int64_t kAlign = platform::kDirectReadAlignment;
  static_assert(HashPool::kReadBlock % kAlign == 0);
  auto h = crypt::NewHash(algorithm);
  if (!h.ok()) return h.error();
  const int64_t end = offset + length;
  const int64_t alignedEnd = (end + kAlign - 1) / kAlign * kAlign;
  for (int64_t pos = offset; pos < end;) {
    const int64_t from = pos / kAlign * kAlign;
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(alignedEnd - from, HashPool::kReadBlock));
    ssize_t n = dev.Pread(buf, want, from);
    if (n < 0) return Error::FromErrno("read " + path, errno);
    if (from + n <= pos) {
      return Error::New(platform::Sprintf("read %s: the device ends at %lld, before the chunk does",
                                          path.c_str(), static_cast<long long>(pos)));
    }
    const int64_t upto = std::min(from + n, end);
    crypt::HashWriteResult w = (*h)->Write(buf + (pos - from), static_cast<size_t>(upto - pos));
    if (w.err) return w.err;
    pos = upto;
  }
  return (*h)->Checksum();
}

// A read buffer of a worker, aligned for direct reads.
struct freeBuffer {
  void operator()(char* p) const { std::free(p); }
};
using readBuffer = std::unique_ptr<char, freeBuffer>;

readBuffer newReadBuffer() {
  return readBuffer(static_cast<char*>(std::aligned_alloc(
      static_cast<size_t>(platform::kDirectReadAlignment), HashPool::kReadBlock)));
}

}  // namespace

HashPool::HashPool(size_t workers, bool directReads)
    : direct_reads_(directReads), jobs_(std::max<size_t>(workers, 1)) {
  for (size_t i = 0; i < std::max<size_t>(workers, 1); ++i) {
    workers_.emplace_back([this] { work(); });
  }
}

HashPool::~HashPool() {
  jobs_.Close();
  for (auto& t : workers_) t.join();
}

void HashPool::work() {
  // The read buffer is made at the first job, so an idle pool holds none.
  readBuffer buf;
  while (std::optional<std::shared_ptr<Job>> j = jobs_.Recv()) {
    Job& job = **j;
    Job::Outcome out;
    if (job.cancel->load()) {
      out.err = Error::New("cancelled");
    } else {
      if (!buf) buf = newReadBuffer();
      if (!buf) throw std::bad_alloc();
      auto sum = hashChunk(*job.dev, job.path, job.algorithm, job.offset, job.length, buf.get());
      if (sum.ok()) {
        out.checksum = std::move(sum).value();
      } else {
        out.err = sum.error();
      }
    }
    job.done.Send(std::move(out));
  }
}

Error HashPool::Run(int fd, const std::string& path, const ChecksumRange& r, int64_t size,
                    const std::function<bool(const ChunkChecksum&)>& emit,
                    const platform::sync::Event* stop) {
  if (r.ChunkSize <= 0) return Error::New("chunk size must be positive");
  const int64_t begin = std::clamp<int64_t>(r.Offset, 0, size);
  const int64_t end = r.Length < 0 || r.Length > size - begin ? size : begin + r.Length;
  // Enough chunks in flight to keep every worker busy while the requester
  // writes out the first of them.
  const size_t window = 2 * workers_.size();
  // With direct reads the chunks are read past the page cache when the
  // device allows it (platform/base/devread.h): a pass over the whole disk
  // then neither evicts what others cache nor pays for filling the cache.
  // Direct reads see every write already made through the writer's
  // buffered handle.
  auto dev = std::make_shared<platform::DeviceReads>(
      fd, direct_reads_ ? platform::OpenDirectRead(path, fd) : platform::UniqueFd());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::deque<std::shared_ptr<Job>> inflight;
  // Every job handed over delivers a result; wait for them all, so that
  // none reads fd after this returns.
  auto drain = [&] {
    cancel->store(true);
    for (auto& j : inflight) (void)j->done.Recv();
    inflight.clear();
  };
  int64_t pos = begin;
  while (pos < end || !inflight.empty()) {
    if (stop != nullptr && stop->IsSet()) {
      drain();
      return Error::New("writer worker stopped");
    }
    while (pos < end && inflight.size() < window) {
      auto j = std::make_shared<Job>();
      j->dev = dev;
      j->path = path;
      j->algorithm = r.Algorithm;
      j->offset = pos;
      j->length = std::min(r.ChunkSize, end - pos);
      j->cancel = cancel;
      if (!jobs_.Send(j)) {
        drain();
        return Error::New("writer worker stopped");
      }
      pos += j->length;
      inflight.push_back(std::move(j));
    }
    std::shared_ptr<Job> j = std::move(inflight.front());
    inflight.pop_front();
    std::optional<Job::Outcome> out = j->done.Recv();
    if (!out || out->err) {
      drain();
      return out ? out->err : Error::New("writer worker stopped");
    }
    if (!emit(ChunkChecksum{j->offset, j->length, std::move(out->checksum)})) {
      drain();
      return {};
    }
  }
  return {};
}

}  // namespace writer::storage
