#include "vantor-writer/storage/checksums.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <optional>
#include <utility>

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
  int fd = -1;
  std::string path;
  std::string algorithm;
  int64_t offset = 0, length = 0;
  // Set when the requester stops early: the jobs still queued are skipped.
  std::shared_ptr<const std::atomic<bool>> cancel;
  platform::sync::Chan<Outcome> done{1};  // room for the one result
};

namespace {

// The checksum of length bytes at offset of fd, read through buf
// (kReadBlock bytes).
platform::Result<std::string> hashChunk(int fd, const std::string& path,
                                        const std::string& algorithm, int64_t offset,
                                        int64_t length, char* buf) {
  auto h = crypt::NewHash(algorithm);
  if (!h.ok()) return h.error();
  for (int64_t pos = offset, end = offset + length; pos < end;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(end - pos, HashPool::kReadBlock));
    ssize_t n = ::pread(fd, buf, want, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read " + path, errno);
    }
    if (n == 0) {
      return Error::New(platform::Sprintf("read %s: the device ends at %lld, before the chunk does",
                                          path.c_str(), static_cast<long long>(pos)));
    }
    crypt::HashWriteResult w = (*h)->Write(buf, static_cast<size_t>(n));
    if (w.err) return w.err;
    pos += n;
  }
  return (*h)->Checksum();
}

}  // namespace

HashPool::HashPool(size_t workers) : jobs_(std::max<size_t>(workers, 1)) {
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
  std::unique_ptr<char[]> buf;
  while (std::optional<std::shared_ptr<Job>> j = jobs_.Recv()) {
    Job& job = **j;
    Job::Outcome out;
    if (job.cancel->load()) {
      out.err = Error::New("cancelled");
    } else {
      if (!buf) buf = std::make_unique<char[]>(kReadBlock);
      auto sum = hashChunk(job.fd, job.path, job.algorithm, job.offset, job.length, buf.get());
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
      j->fd = fd;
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
