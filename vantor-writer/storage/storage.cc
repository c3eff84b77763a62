#include "vantor-writer/storage/storage.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/base/format.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/sync/waitgroup.h"
#include "vantor-replicator/crypt/hash.h"
#include "vantor-writer/errors/errors.h"

namespace writer::storage {

namespace {

// What the worker counts for the service's metrics (the process-wide
// registry); every update is lock-free.
struct workerMetrics {
  platform::metrics::Registry& r = platform::metrics::Default();
  platform::metrics::Gauge& acquired =
      r.NewGauge("vantor_writer_acquired_disks", "Disks acquired by a client now.");
  platform::metrics::Gauge& queued = r.NewGauge(
      "vantor_writer_write_queue_depth", "Writes handed to the write loop and not yet answered.");
  platform::metrics::Counter& written =
      r.NewCounter("vantor_writer_written_bytes_total", "Bytes written to disks.");
  platform::metrics::Counter& writes = r.NewCounter(
      "vantor_writer_writes_total", "Writes the write loop served.", {{"result", "ok"}});
  platform::metrics::Counter& failed =
      r.NewCounter("vantor_writer_writes_total", "", {{"result", "error"}});
  platform::metrics::Histogram& write_seconds =
      r.NewHistogram("vantor_writer_write_duration_seconds",
                     "Time the write loop spent on one write, body read included.",
                     platform::metrics::LatencyBounds());
  platform::metrics::Histogram& flush_seconds = r.NewHistogram(
      "vantor_writer_flush_duration_seconds", "Time one flush of a disk to stable storage took.",
      platform::metrics::LatencyBounds());
};

workerMetrics& metrics() {
  static workerMetrics* m = new workerMetrics();  // lives as long as the registry
  return *m;
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

namespace crypt = replicator::crypt;
using platform::Error;
using platform::Sprintf;
using platform::http::ReadResult;
using writer::errors::ErrAlreadyAcquired;
using writer::errors::ErrChecksumMismatch;
using writer::errors::ErrNotAcquired;
using writer::errors::ErrTimeout;
using writer::errors::ErrTooLarge;

namespace {

constexpr size_t kCopyBufferSize = 1 << 20;

// Go's *PathError text: "<op> <path>: <strerror>".
Error PathError(const char* op, const std::string& path, int errnum) {
  return Error::FromErrno(std::string(op) + " " + path, errnum);
}

std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return Sprintf("%llds", static_cast<long long>(d.count() / 1000));
  return Sprintf("%lldms", static_cast<long long>(d.count()));
}

// A device name is one element of the device directory: not empty, not "."
// or "..", no "/" and no NUL.
bool ValidDeviceName(const std::string& dev) {
  return !dev.empty() && dev != "." && dev != ".." && dev.find('/') == std::string::npos &&
         dev.find('\0') == std::string::npos;
}

// The body as the loop reads it: through the payload (so a requester that
// gave up cuts it off) and within the idle and total bounds, each read
// bounded by the platform's read deadline, which also closes the connection
// of a body that stalls.
class BoundedBody : public platform::http::Body {
 public:
  BoundedBody(DataPayload& p, std::chrono::milliseconds idle, std::chrono::milliseconds total)
      : p_(p), idle_(idle), total_(total), deadline_(std::chrono::steady_clock::now() + total) {}

  ReadResult Read(char* buf, size_t len) override {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) return {0, false, TotalError()};
    auto left = duration_cast<milliseconds>(deadline_ - now) + milliseconds(1);
    const bool idle_bound = idle_ <= left;
    const milliseconds bound = idle_bound ? idle_ : left;
    p_.SetReadTimeout(bound);
    ReadResult r = p_.ReadData(buf, len);
    if (!r.err.ok() && r.n == 0 &&
        std::chrono::steady_clock::now() - now >= bound - milliseconds(5)) {
      // The read ran into its deadline: say which bound it was.
      r.err = idle_bound ? IdleError() : TotalError();
    }
    return r;
  }
  void SetReadTimeout(std::chrono::milliseconds) override {}

 private:
  Error IdleError() const {
    return Error::New("request body stalled: no data for " + Seconds(idle_));
  }
  Error TotalError() const {
    return Error::New("request body still arriving after " + Seconds(total_));
  }

  DataPayload& p_;
  const std::chrono::milliseconds idle_, total_;
  const std::chrono::steady_clock::time_point deadline_;
};

// The body copied unchanged.
class PlainStream : public Stream {
 public:
  explicit PlainStream(platform::http::Body* b) : b_(b) {}
  ReadResult Read(char* buf, size_t len) override { return b_->Read(buf, len); }

 private:
  platform::http::Body* b_;
};

Error BadChecksumHeader(const std::string& text) {
  return Error::WithKind(text, errors::kBadChecksumHeader);
}

}  // namespace

platform::Result<std::optional<Checksum>> ParseChecksum(const std::optional<std::string>& sha256,
                                                        const std::optional<std::string>& xxhash) {
  if (sha256 && xxhash) {
    return BadChecksumHeader("only one of X-Checksum-Sha256 and X-Checksum-Xxhash may be given");
  }
  if (sha256) {
    if (!crypt::IsChecksumText(crypt::kSHA256, *sha256)) {
      return BadChecksumHeader("invalid X-Checksum-Sha256 header: want 64 lower-case hex digits");
    }
    return std::optional<Checksum>(Checksum{std::string(crypt::kSHA256), *sha256});
  }
  if (xxhash) {
    if (!crypt::IsChecksumText(crypt::kXXHash, *xxhash)) {
      return BadChecksumHeader(
          "invalid X-Checksum-Xxhash header: want an unsigned decimal 64-bit number");
    }
    return std::optional<Checksum>(Checksum{std::string(crypt::kXXHash), *xxhash});
  }
  return std::optional<Checksum>();
}

// ---- DataPayload ----

ReadResult DataPayload::ReadData(char* buf, size_t len) {
  std::lock_guard lk(data_mu_);
  if (abandoned_ || Data == nullptr) return {0, false, Error::New("request abandoned")};
  return Data->Read(buf, len);
}

void DataPayload::SetReadTimeout(std::chrono::milliseconds d) {
  std::lock_guard lk(data_mu_);
  if (!abandoned_ && Data != nullptr) Data->SetReadTimeout(d);
}

void DataPayload::Abandon() {
  std::lock_guard lk(data_mu_);
  abandoned_ = true;
}

// ---- blockDevice ----

blockDevice::blockDevice(std::string dev, std::string path, int64_t size, platform::UniqueFd fd,
                         std::string token, std::chrono::milliseconds flush_interval,
                         std::function<int(int fd)> datasync, dev_t rdev)
    : dev_(std::move(dev)),
      path_(std::move(path)),
      size_(size),
      token_(std::move(token)),
      flush_interval_(flush_interval),
      datasync_(std::move(datasync)),
      rdev_(rdev),
      han_(std::move(fd)) {
  flusher_ = std::thread([this] { periodicFlush(); });
}

blockDevice::~blockDevice() {
  close_.Set();
  if (flusher_.joinable()) flusher_.join();
  if (syncer_.joinable()) syncer_.join();
}

void blockDevice::periodicFlush() {
  for (;;) {
    if (close_.WaitFor(flush_interval_)) {
      closed_.Set();
      return;
    }
    platform::log::Printf("running Sync on /dev/%s", dev_.c_str());
    // The handle stays open until this task has ended (Close waits for it).
    const auto began = std::chrono::steady_clock::now();
    const int r = ::fsync(han_.get());
    metrics().flush_seconds.Observe(SecondsSince(began));
    if (r != 0) {
      // The write-back error is reported to one flush of the handle only:
      // keep it for the durable writes and the close that follow.
      const int e = errno;
      std::lock_guard lk(sync_mu_);
      if (!sync_err_) sync_err_ = PathError("sync", path_, e);
    }
  }
}

uint64_t blockDevice::CountWrite() {
  std::lock_guard lk(sync_mu_);
  return ++writes_;
}

uint64_t blockDevice::WriteCount() {
  std::lock_guard lk(sync_mu_);
  return writes_;
}

uint64_t blockDevice::SyncCount() {
  std::lock_guard lk(sync_mu_);
  return syncs_;
}

void blockDevice::startSync() {
  // A flusher that has ended has set syncing_ false and let go of sync_mu_:
  // the join returns at once.
  if (syncer_.joinable()) syncer_.join();
  const uint64_t target = writes_;
  const int fd = han_.get();
  syncing_ = true;
  ++syncs_;
  syncer_ = std::thread([this, target, fd] {
    const auto began = std::chrono::steady_clock::now();
    const int r = datasync_(fd);
    const int e = errno;
    metrics().flush_seconds.Observe(SecondsSince(began));
    std::lock_guard lk(sync_mu_);
    syncing_ = false;
    if (r != 0) {
      if (!sync_err_) sync_err_ = PathError("sync", path_, e);
    } else {
      synced_ = std::max(synced_, target);
    }
    sync_cv_.notify_all();
  });
}

Error blockDevice::Sync(uint64_t seq, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(sync_mu_);
  for (;;) {
    if (sync_err_) return sync_err_;
    if (synced_ >= seq) return {};
    if (sync_closed_) return Error::New("sync " + path_ + ": file already closed");
    // A flush running now may have begun before write seq ended: the next
    // one, started when it ends, serves every write counted by then.
    if (!syncing_) startSync();
    ++sync_waiters_;
    const bool timed_out = sync_cv_.wait_until(lk, deadline) == std::cv_status::timeout;
    --sync_waiters_;
    if (timed_out) {
      if (sync_err_) return sync_err_;
      return synced_ >= seq ? Error() : ErrTimeout;
    }
  }
}

size_t blockDevice::SyncWaiters() {
  std::lock_guard lk(sync_mu_);
  return sync_waiters_;
}

std::pair<size_t, Error> blockDevice::Write(const char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    if (!han_.valid()) return {done, PathError("write", path_, EBADF)};
    ssize_t n = ::pwrite(han_.get(), data + done, len - done, pos_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, PathError("write", path_, errno)};
    }
    if (n == 0) return {done, PathError("write", path_, ENOSPC)};
    done += static_cast<size_t>(n);
    pos_ += n;
    metrics().written.Inc(static_cast<uint64_t>(n));
  }
  return {done, {}};
}

platform::Result<int64_t> blockDevice::Seek(int64_t offset, int whence) {
  if (!han_.valid()) return Error::New("seek " + path_ + ": file already closed");
  off_t r = ::lseek(han_.get(), offset, whence);
  if (r < 0) return PathError("seek", path_, errno);
  pos_ = r;
  return static_cast<int64_t>(r);
}

Error blockDevice::Close(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!close_signalled_) {
    close_signalled_ = true;
    close_.Set();
  }
  if (!closed_.WaitFor(timeout)) return ErrTimeout;
  if (flusher_.joinable()) flusher_.join();
  if (!han_.valid()) return {};
  Error flushed;
  {
    // No write runs now (the caller holds the device lock, or the loop has
    // ended): one more flush covers every write, and the waiters see it did.
    std::unique_lock lk(sync_mu_);
    auto idle = [&] { return !syncing_; };
    if (!sync_cv_.wait_until(lk, deadline, idle)) return ErrTimeout;
    if (!sync_err_) {
      startSync();
      if (!sync_cv_.wait_until(lk, deadline, idle)) return ErrTimeout;
    }
    if (syncer_.joinable()) syncer_.join();
    sync_closed_ = true;
    flushed = sync_err_;
  }
  if (const int e = han_.Close(); e != 0 && !flushed) return PathError("close", path_, e);
  return flushed;
}

// ---- free functions ----

std::optional<Format> DecoderFormat(std::string_view content_encoding) {
  // Content codings are names compared without regard to case, and
  // "x-gzip" is another name of gzip.
  auto is = [&](std::string_view name) {
    return content_encoding.size() == name.size() &&
           std::equal(name.begin(), name.end(), content_encoding.begin(), [](char a, char b) {
             return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
           });
  };
  if (is("gzip") || is("x-gzip")) return Format::kGzip;
  if (is("zlib")) return Format::kZlib;
  if (is("deflate")) return Format::kDeflate;
  return std::nullopt;
}

platform::Result<int64_t> GetBlockVolumeSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", path, errno);
  off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) {
    int err = errno;
    return PathError("seek", path, err);
  }
  return static_cast<int64_t>(end);
}

platform::Result<std::unique_ptr<Stream>> getReader(const std::string& content_type,
                                                    platform::http::Body* body) {
  if (std::optional<Format> f = DecoderFormat(content_type)) return NewDecoder(*f, body);
  // Read ahead here too, so that receiving the body overlaps the device writes.
  return NewReadAhead(std::make_unique<PlainStream>(body));
}

// ---- WriterWorker ----

std::string TokenForLog(std::string_view token) { return platform::Quote(token.substr(0, 8)); }

WriterWorker::WriterWorker(WorkerOptions options) : options_(std::move(options)) {
  (void)metrics();  // the series exist from the start, at zero
}

WriterWorker::~WriterWorker() {
  if (loop_.joinable()) {
    close_.Set();
    loop_.join();
  }
}

Error WriterWorker::Start() {
  hashers_ = std::make_unique<HashPool>(std::max(1u, std::thread::hardware_concurrency()),
                                        options_.direct_reads);
  loop_ = std::thread([this] { loop(); });
  return {};
}

Error WriterWorker::Acquire(const std::string& dev, const std::string& token) {
  std::lock_guard lk(mut_);
  if (auto it = devices_.find(dev); it != devices_.end()) {
    if (it->second->token() == token) return {};
    return ErrAlreadyAcquired;
  }
  const std::string path = options_.dev_dir + "/" + dev;
  if (!ValidDeviceName(dev)) return Error::New("invalid device name " + platform::Quote(dev));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    Error se = PathError("stat", path, e);
    if (e == ENOENT) return se;
    return Error::New(
        Sprintf("failed to open %s: %s", path.c_str(), platform::Quote(se.message()).c_str()));
  }
  // Only block devices are written: a character device, a regular file, a
  // directory or a link to some stream is refused before anything opens it.
  if (!S_ISBLK(st.st_mode)) return Error::New(path + " is not a block device");
  auto size = GetBlockVolumeSize(path);
  if (!size.ok()) return size.error();
  // O_EXCL on a block device claims it: the kernel refuses a disk that is
  // mounted or has a partition in use, and a second open of one disk.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_EXCL | O_CLOEXEC));
  if (!fd.valid()) {
    Error oe = PathError("open", path, errno);
    return Error::New(
        Sprintf("failed to open %s: %s", path.c_str(), platform::Quote(oe.message()).c_str()));
  }
  struct stat fst;
  if (::fstat(fd.get(), &fst) != 0 || !S_ISBLK(fst.st_mode) || fst.st_rdev != st.st_rdev) {
    return Error::New(path + " is not a block device");
  }
  devices_[dev] =
      std::make_shared<blockDevice>(dev, path, *size, std::move(fd), token, options_.flush_interval,
                                    options_.datasync, st.st_rdev);
  metrics().acquired.Set(static_cast<int64_t>(devices_.size()));
  platform::log::Printf("acquired %s (%lld bytes) for token %s", dev.c_str(),
                        static_cast<long long>(*size), TokenForLog(token).c_str());
  return {};
}

Error WriterWorker::Release(const std::string& dev, const std::string& token) {
  std::lock_guard lk(mut_);
  auto it = devices_.find(dev);
  if (it == devices_.end()) return {};
  if (it->second->token() != token) return errors::ErrAccessDenied;
  std::shared_ptr<blockDevice> d = it->second;
  {
    std::lock_guard dl(d->mut());
    if (Error e = d->Close(options_.close_timeout)) {
      platform::log::Printf("release of %s for token %s failed: %s", dev.c_str(),
                            TokenForLog(token).c_str(), e.message().c_str());
      return e;
    }
  }
  devices_.erase(it);
  metrics().acquired.Set(static_cast<int64_t>(devices_.size()));
  platform::log::Printf("released %s for token %s", dev.c_str(), TokenForLog(token).c_str());
  if (devices_.empty()) {
    // No disk left to write: the blocks kept for the next bodies go back
    // to the system.
    std::vector<std::unique_ptr<char[]>> spare;
    {
      std::lock_guard ol(order_mu_);
      spare.swap(spare_blocks_);
    }
  }
  return {};
}

Error WriterWorker::Write(std::shared_ptr<DataPayload> payload) {
  if (!payload) return Error::New("payload is nil");
  std::shared_ptr<DataPayload> p = payload;
  metrics().queued.Add(1);
  const uint64_t ticket = takeTicket();
  prepare(*p, ticket);
  if (!handOver(std::move(payload), ticket)) {
    metrics().queued.Add(-1);
    releasePrepared(*p);
    return Error::New("writer worker stopped");
  }
  const auto deadline = std::chrono::steady_clock::now() + options_.write_timeout;
  std::optional<Error> r = p->Err->RecvUntil(nullptr, deadline);
  metrics().queued.Add(-1);
  if (!r) {
    // The loop goes on with this write; it must not touch the body the
    // requester is about to free.
    p->Abandon();
    return ErrTimeout;
  }
  if (r->ok() && p->Durable && p->written_) return p->written_->Sync(p->write_seq_, deadline);
  return *r;
}

Error WriterWorker::Flush(const std::string& dev, const std::string& token) {
  auto h = getHandle(dev, token);
  if (!h.ok()) return h.error();
  std::shared_ptr<blockDevice> d = *h;
  return d->Sync(d->WriteCount(), std::chrono::steady_clock::now() + options_.write_timeout);
}

platform::Result<std::shared_ptr<blockDevice>> WriterWorker::getHandle(const std::string& dev,
                                                                       const std::string& token) {
  std::lock_guard lk(mut_);
  auto it = devices_.find(dev);
  if (it == devices_.end()) return ErrNotAcquired;
  if (it->second->token() != token) return ErrAlreadyAcquired;
  return it->second;
}

uint64_t WriterWorker::takeTicket() {
  std::lock_guard lk(order_mu_);
  return next_ticket_++;
}

bool WriterWorker::handOver(std::shared_ptr<DataPayload> p, uint64_t ticket) {
  {
    std::unique_lock lk(order_mu_);
    order_cv_.wait(lk, [&] { return turn_ == ticket; });
  }
  const bool sent = payload_.Send(std::move(p));
  {
    std::lock_guard lk(order_mu_);
    ++turn_;
  }
  order_cv_.notify_all();
  return sent;
}

void WriterWorker::prepare(DataPayload& p, uint64_t ticket) {
  auto want = ParseChecksum(p.ChecksumSha256, p.ChecksumXxhash);
  // A refused header is the loop's to answer, in its place.
  if (!want.ok() || !*want) return;
  // (Assigned from a braced value: clang 14 takes the nested struct for one
  // without a default constructor inside its enclosing class.)
  p.prepared_ = DataPayload::Prepared{};
  DataPayload::Prepared& pb = *p.prepared_;
  BoundedBody body(p, options_.body_idle_timeout, options_.body_total_timeout);
  std::unique_ptr<Stream> src;
  if (std::optional<Format> f = DecoderFormat(p.ContentType)) {
    auto r = NewDecoder(*f, &body);
    if (!r.ok()) {
      pb.start_err = r.error();
      return;
    }
    src = std::move(r).value();
  } else {
    src = std::make_unique<PlainStream>(&body);
  }
  pb.err = readVerified(*src, **want, pb, ticket);
  src->Close();
}

std::unique_ptr<char[]> WriterWorker::reserveBlock(uint64_t ticket) {
  std::unique_lock lk(order_mu_);
  // The oldest write not yet handed over never waits: the writes after it
  // cannot hold the room it needs for ever.
  order_cv_.wait(lk, [&] {
    return turn_ == ticket ||
           held_ + static_cast<int64_t>(kCopyBufferSize) <= options_.read_ahead_bytes;
  });
  held_ += static_cast<int64_t>(kCopyBufferSize);
  if (spare_blocks_.empty()) {
    lk.unlock();
    return std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  }
  std::unique_ptr<char[]> b = std::move(spare_blocks_.back());
  spare_blocks_.pop_back();
  return b;
}

void WriterWorker::releasePrepared(DataPayload& p) {
  if (!p.prepared_) return;
  std::vector<std::unique_ptr<char[]>> blocks = std::move(p.prepared_->blocks);
  p.prepared_.reset();
  {
    std::lock_guard lk(order_mu_);
    held_ -= static_cast<int64_t>(blocks.size() * kCopyBufferSize);
    const size_t keep = static_cast<size_t>(
        std::max<int64_t>(options_.read_ahead_bytes / static_cast<int64_t>(kCopyBufferSize), 0));
    for (auto& b : blocks) {
      if (spare_blocks_.size() >= keep) break;
      spare_blocks_.push_back(std::move(b));
    }
  }
  order_cv_.notify_all();
  // What was not kept is freed here, outside the lock.
}

Error WriterWorker::serve(DataPayload& p) {
  auto h = getHandle(p.Dev, p.Token);
  if (!h.ok()) return h.error();
  std::shared_ptr<blockDevice> d = *h;
  std::lock_guard dl(d->mut());
  Error result;
  if (p.prepared_) {
    // The errors come in the order of a write read by the loop itself: the
    // decoder's start, the positioning, then what reading and checking found.
    if (p.prepared_->start_err) return p.prepared_->start_err;
    if (auto pos = d->Seek(p.Offset, SEEK_SET); !pos.ok()) return pos.error();
    result = writePrepared(*p.prepared_, *d);
  } else {
    auto want = ParseChecksum(p.ChecksumSha256, p.ChecksumXxhash);
    if (!want.ok()) return want.error();
    BoundedBody body(p, options_.body_idle_timeout, options_.body_total_timeout);
    auto reader = getReader(p.ContentType, &body);
    if (!reader.ok()) return reader.error();
    std::unique_ptr<Stream> src = std::move(reader).value();
    if (auto pos = d->Seek(p.Offset, SEEK_SET); !pos.ok()) {
      src->Close();
      return pos.error();
    }
    result = copy(*src, *d);
    src->Close();
  }
  p.written_ = d;
  p.write_seq_ = d->CountWrite();
  return result;
}

Error WriterWorker::writePrepared(DataPayload::Prepared& pb, blockDevice& d) {
  if (pb.err) return pb.err;
  for (size_t i = 0, left = pb.total; left > 0; ++i) {
    const size_t n = std::min(left, kCopyBufferSize);
    auto [written, werr] = d.Write(pb.blocks[i].get(), n);
    if (werr) return werr;
    left -= n;
  }
  return {};
}

Error WriterWorker::copy(Stream& src, blockDevice& d) {
  std::vector<char> buf(kCopyBufferSize);
  for (;;) {
    ReadResult r = src.Read(buf.data(), buf.size());
    if (r.n > 0) {
      auto [n, werr] = d.Write(buf.data(), r.n);
      if (werr) return werr;
    }
    if (!r.err.ok()) return r.err;
    if (r.eof) return {};
  }
}

Error WriterWorker::readVerified(Stream& src, const Checksum& want, DataPayload::Prepared& pb,
                                 uint64_t ticket) {
  // Blocks of the copy buffer's size, each filled before the next is made,
  // hashed as they arrive: at most the bound plus one block in memory.
  const size_t limit = static_cast<size_t>(std::max<int64_t>(options_.checksum_max_bytes, 0));
  auto hasher = crypt::NewHash(want.algorithm);
  if (!hasher.ok()) return hasher.error();
  crypt::Hasher& digest = **hasher;
  for (;;) {
    const size_t used = pb.total % kCopyBufferSize;
    if (used == 0 && pb.blocks.size() * kCopyBufferSize == pb.total) {
      pb.blocks.push_back(reserveBlock(ticket));
    }
    char* at = pb.blocks.back().get() + used;
    // Never ask for more than one byte past the bound: that byte is enough
    // to refuse the write.
    const size_t room = std::min(kCopyBufferSize - used, limit + 1 - pb.total);
    ReadResult r = src.Read(at, room);
    if (r.n > 0) {
      crypt::HashWriteResult hw = digest.Write(at, r.n);
      if (hw.err) return hw.err;
    }
    pb.total += r.n;
    if (pb.total > limit) return ErrTooLarge;
    if (!r.err.ok()) return r.err;
    if (r.eof) break;
  }
  if (!crypt::SameChecksum(digest.Checksum(), want.text)) return ErrChecksumMismatch;
  return {};
}

void WriterWorker::loop() {
  for (;;) {
    std::optional<std::shared_ptr<DataPayload>> p = payload_.RecvUntil(&close_, std::nullopt);
    if (!p) {
      if (close_.IsSet()) break;
      continue;
    }
    Error result;
    if (!(*p)->Fence) {  // a fence only marks its place in the queue
      const auto began = std::chrono::steady_clock::now();
      result = serve(**p);
      metrics().write_seconds.Observe(SecondsSince(began));
      (result ? metrics().failed : metrics().writes).Inc();
    }
    releasePrepared(**p);
    (*p)->Err->Send(std::move(result));
  }
  closed_.Set();
}

Error WriterWorker::Stop() {
  close_.Set();
  if (!closed_.WaitFor(options_.close_timeout)) return ErrTimeout;
  if (loop_.joinable()) loop_.join();
  // Writes that come after the loop has ended fail instead of waiting.
  payload_.Close();
  platform::log::Print("Loop has ended. Running cleanup");
  std::lock_guard lk(mut_);
  platform::log::Print("Lock acquired");
  std::mutex errs_mu;
  std::vector<Error> errs;
  std::vector<std::thread> closers;
  for (auto& [name, dev] : devices_) {
    platform::log::Printf("Closing device: %s", name.c_str());
    closers.emplace_back([&, d = dev] {
      Error e = d->Close(options_.close_timeout);
      if (e) {
        std::lock_guard el(errs_mu);
        errs.push_back(e);
      }
    });
  }
  platform::log::Print("Waiting for devices to close");
  for (auto& t : closers) t.join();
  platform::log::Print("devices are now closed");
  devices_.clear();
  metrics().acquired.Set(0);
  if (!errs.empty()) return errs.front();
  return {};
}

// ---- the read side ----

platform::Result<std::shared_ptr<blockDevice>> WriterWorker::readHandle(const std::string& dev,
                                                                        const std::string& token) {
  std::lock_guard lk(mut_);
  auto it = devices_.find(dev);
  if (it == devices_.end()) return ErrNotAcquired;
  if (it->second->token() != token) return errors::ErrAccessDenied;
  return it->second;
}

Error WriterWorker::waitForWrites() {
  auto fence = std::make_shared<DataPayload>();
  fence->Fence = true;
  // In its place among the writes: after every write made before it, even
  // one whose body is still being read ahead.
  if (!handOver(fence, takeTicket())) return Error::New("writer worker stopped");
  // Answered as soon as the loop takes it, so this waits only for the writes
  // handed over before.
  (void)fence->Err->Recv();
  return {};
}

namespace {

// A read-only handle of an acquired device, checked to be the very device
// the writer holds open.
class ReadHandle {
 public:
  static platform::Result<std::unique_ptr<ReadHandle>> Open(const blockDevice& d, dev_t rdev) {
    auto h = std::make_unique<ReadHandle>();
    h->fd_.reset(::open(d.path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!h->fd_.valid()) return PathError("open", d.path(), errno);
    struct stat st;
    if (::fstat(h->fd_.get(), &st) != 0) return PathError("stat", d.path(), errno);
    if (!S_ISBLK(st.st_mode) || st.st_rdev != rdev) {
      return Error::New(d.path() + " is no longer the device that was acquired");
    }
    return h;
  }
  int fd() const { return fd_.get(); }

 private:
  platform::UniqueFd fd_;
};

}  // namespace

platform::Result<DiskInfo> WriterWorker::Info(const std::string& dev, const std::string& token) {
  auto d = readHandle(dev, token);
  if (!d.ok()) return d.error();
  auto h = ReadHandle::Open(**d, (*d)->rdev());
  if (!h.ok()) return h.error();
  int logical = 0;
  unsigned int physical = 0;
  if (::ioctl((*h)->fd(), BLKSSZGET, &logical) != 0) {
    return PathError("ioctl BLKSSZGET", (*d)->path(), errno);
  }
  if (::ioctl((*h)->fd(), BLKPBSZGET, &physical) != 0) {
    return PathError("ioctl BLKPBSZGET", (*d)->path(), errno);
  }
  return DiskInfo{dev, (*d)->size(), logical, static_cast<int64_t>(physical)};
}

Error WriterWorker::Checksums(const std::string& dev, const std::string& token,
                              const ChecksumRange& r,
                              const std::function<bool(const ChunkChecksum&)>& emit) {
  if (!hashers_) return Error::New("writer worker not started");
  if (auto d = readHandle(dev, token); !d.ok()) return d.error();
  if (Error e = waitForWrites()) return e;
  // Looked up again: the disk may have been released while the loop worked.
  auto d = readHandle(dev, token);
  if (!d.ok()) return d.error();
  auto h = ReadHandle::Open(**d, (*d)->rdev());
  if (!h.ok()) return h.error();
  return hashers_->Run((*h)->fd(), (*d)->path(), r, (*d)->size(), emit, &close_);
}

size_t WriterWorker::AcquiredCount() {
  std::lock_guard lk(mut_);
  return devices_.size();
}

}  // namespace writer::storage
