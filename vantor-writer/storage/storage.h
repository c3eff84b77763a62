// The writer's worker: the registry of acquired disks and the single write
// loop through which every write to every disk passes, one at a time.
//
// A client acquires a disk by name under a token of its own; that opens the
// block device "/dev/<name>" for writing, exclusively, and starts a task that
// flushes it every 30 seconds. A write hands a DataPayload to the loop, which
// checks the token, decodes the body (gzip, zlib, raw deflate or none),
// positions the device and copies the bytes; releasing closes the device;
// Stop ends the loop and closes every device still acquired.
//
// A write that carries a checksum is read, decoded and checked by its
// requester's own task before it reaches the loop (its bytes must all be in
// memory before any is written anyway), so that the loop, which must be
// serial, only positions the device and writes. Writes reach the loop in the
// order they were made whatever their bodies; the bodies read ahead stay
// within a memory budget, the oldest write always going on.
//
// Durability: a write answered without more is in the page cache. A durable
// write (DataPayload::Durable) is answered only once an fdatasync of its
// device that began after its last byte was written has ended; writes that
// wait together share one fdatasync, which runs on a task of the device's
// own, so the loop goes on writing meanwhile. Flush does the same for every write made so
// far, and closing a device (Release, Stop) flushes it first. A failed
// fdatasync (or periodic flush) is kept: every later durable write, flush
// and close of that device fails with it, since a later flush of the same
// handle may succeed without the lost data.
//
// Locks: the worker lock (mut_) guards devices_; a device's lock (its mut_)
// is held by the loop for one whole write and taken by Release before
// closing. Order: worker lock before device lock; the loop never takes the
// worker lock while it holds a device lock. The order lock (order_mu_) is
// taken last: nothing else is locked while it is held.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "platform/http/http.h"
#include "platform/sync/chan.h"
#include "platform/sync/event.h"
#include "vantor-writer/storage/checksums.h"
#include "vantor-writer/storage/inflate.h"

namespace writer::storage {

class blockDevice;

// One write request. Built by the HTTP handler and shared with the loop,
// which uses it until it has delivered the result into Err.
struct DataPayload {
  // The request body; read only by the loop, through ReadData. Not owned.
  platform::http::Body* Data = nullptr;
  int64_t Size = 0;         // declared body length; carried, never consulted
  std::string ContentType;  // the content encoding, as DecoderFormat reads it
  int64_t Offset = 0;       // device position of the first decoded byte
  std::string Token;
  std::string Dev;
  // The checksum the decoded bytes must match, as the request's
  // "X-Checksum-Sha256" / "X-Checksum-Xxhash" header gave it (first value;
  // nullopt when the header is absent). With either, the loop decodes the
  // whole body into memory, checks it, and writes it only when it matches.
  std::optional<std::string> ChecksumSha256;
  std::optional<std::string> ChecksumXxhash;
  // "X-Write-Durable: 1": the answer waits until the written bytes are on
  // stable storage.
  bool Durable = false;
  // No write: the loop answers it at once. Since the loop serves payloads one
  // at a time in the order it takes them, its answer means that every write
  // handed over before it is done.
  bool Fence = false;
  // The result slot: room for one result, so delivering never waits.
  std::shared_ptr<platform::sync::Chan<platform::Error>> Err =
      std::make_shared<platform::sync::Chan<platform::Error>>(1);

  // Reads the body unless the requester has given up on it (Abandon); then
  // every read fails. Safe from any task.
  platform::http::ReadResult ReadData(char* buf, size_t len);
  void SetReadTimeout(std::chrono::milliseconds d);
  // The requester stops waiting: waits for a read in progress to end, then
  // cuts the loop off from the body, which the requester may then free.
  void Abandon();

 private:
  friend class WriterWorker;
  std::mutex data_mu_;  // guards Data against Abandon
  bool abandoned_ = false;
  // Set by the loop before it delivers a result: the device written and the
  // write's number on it (blockDevice::CountWrite), for the durable wait.
  std::shared_ptr<blockDevice> written_;
  uint64_t write_seq_ = 0;
  // A checksummed body as its requester read it before the hand-over.
  struct Prepared {
    platform::Error start_err;                    // the decoder could not start
    platform::Error err;                          // reading, decoding or checking failed
    std::vector<std::unique_ptr<char[]>> blocks;  // of the copy buffer's size
    size_t total = 0;                             // bytes in blocks
  };
  std::optional<Prepared> prepared_;  // set by the requester's task before the hand-over
};

// Settings a test may change; the program uses the defaults.
struct WorkerOptions {
  std::string dev_dir = "/dev";  // where device names are looked up
  std::chrono::milliseconds flush_interval{30'000};
  std::chrono::milliseconds write_timeout{600'000};  // Write's wait for the result
  std::chrono::milliseconds close_timeout{600'000};  // Close's and Stop's waits
  // A body that delivers no byte for body_idle_timeout, or is still being
  // read body_total_timeout after the loop began on it, fails the write.
  std::chrono::milliseconds body_idle_timeout{60'000};
  std::chrono::milliseconds body_total_timeout{600'000};
  // The most decoded bytes a checksummed write may hold; more is ErrTooLarge.
  int64_t checksum_max_bytes = int64_t{64} << 20;
  // Decoded bytes of checksummed writes read ahead of the loop, all writes
  // together; past it a write waits for room, unless every write made
  // before it has reached the loop. As much as a client holds in flight
  // (vantor-sync: 80 MiB of bodies), so that its lanes are taken in while the
  // loop writes instead of waiting for room on their connections.
  int64_t read_ahead_bytes = int64_t{80} << 20;
  // The flush of durable writes, Flush and Close: fdatasync(2), or a test's
  // stand-in (0 or -1 with errno set).
  std::function<int(int fd)> datasync = ::fdatasync;
  // Whether Checksums reads a disk past the page cache (O_DIRECT); off:
  // through the cache, as every other read.
  bool direct_reads = false;
};

// A checksum a write must match: the algorithm ("sha256" or "xxhash") and
// the digest in the shared text form (vantor-replicator/crypt/hash.h).
struct Checksum {
  std::string algorithm;
  std::string text;
};

// Parses the checksum headers' values (nullopt: header absent): at most one
// may be given; "X-Checksum-Sha256" is 64 lower-case hex digits,
// "X-Checksum-Xxhash" an unsigned decimal 64-bit number without sign or
// leading zeros. nullopt when neither is given; a refusal is an error of kind
// errors::kBadChecksumHeader.
platform::Result<std::optional<Checksum>> ParseChecksum(const std::optional<std::string>& sha256,
                                                        const std::optional<std::string>& xxhash);

// One acquired device.
class blockDevice {  // NOLINT(readability-identifier-naming)
 public:
  blockDevice(std::string dev, std::string path, int64_t size, platform::UniqueFd fd,
              std::string token, std::chrono::milliseconds flush_interval,
              std::function<int(int fd)> datasync = ::fdatasync, dev_t rdev = 0);
  ~blockDevice();
  blockDevice(const blockDevice&) = delete;
  blockDevice& operator=(const blockDevice&) = delete;

  // Writes all of data at the current position (pwrite), advancing it.
  // Returns the count written and the error that stopped it.
  std::pair<size_t, platform::Error> Write(const char* data, size_t len);
  // Sets the position (origin as lseek's whence); refused once closed.
  platform::Result<int64_t> Seek(int64_t offset, int whence);
  // Stops the flush task (once), waits for it up to timeout (ErrTimeout,
  // handle left open), then flushes the device (fdatasync) and closes the
  // handle (once). A failed flush, now or before, is returned; the handle is
  // closed all the same.
  platform::Error Close(std::chrono::milliseconds timeout);

  // Counts one write the loop has made to the handle; returns its number
  // (1, 2, ...). Called by the loop holding mut().
  uint64_t CountWrite();
  // The number of the last write counted.
  uint64_t WriteCount();
  // Returns once writes 1 to seq are on stable storage: an fdatasync that
  // began after they had ended has succeeded. The fdatasync runs on a task
  // of the device's own, one at a time; callers that wait while one runs
  // share the next. ErrTimeout at deadline (the fdatasync goes on); the kept
  // flush error once any flush failed. Safe from any task, without mut().
  platform::Error Sync(uint64_t seq, std::chrono::steady_clock::time_point deadline);
  // The fdatasync calls made by Sync and Close so far, and the callers of
  // Sync waiting now (for tests).
  uint64_t SyncCount();
  size_t SyncWaiters();

  const std::string& dev() const { return dev_; }
  const std::string& path() const { return path_; }
  dev_t rdev() const { return rdev_; }  // the device number of the node opened
  const std::string& token() const { return token_; }
  int64_t size() const { return size_; }
  std::mutex& mut() { return mut_; }

 private:
  void periodicFlush();
  // Holding sync_mu_, with no fdatasync running and the handle open: starts
  // one on syncer_ that covers every write counted so far.
  void startSync();

  const std::string dev_;
  const std::string path_;
  const int64_t size_;
  const std::string token_;
  const std::chrono::milliseconds flush_interval_;
  const std::function<int(int fd)> datasync_;
  const dev_t rdev_;
  std::mutex mut_;  // the device lock: held by the loop for one write, by Release to close
  // Guarded by mut_ (or used only by Stop's closing task, when no write runs).
  platform::UniqueFd han_;
  int64_t pos_ = 0;
  bool close_signalled_ = false;
  platform::sync::Event close_;
  platform::sync::Event closed_;
  std::thread flusher_;

  // The durable writes' flushes. han_ is read under sync_mu_ and only while
  // !sync_closed_; Close waits for the running flush and sets sync_closed_
  // before it closes han_.
  std::mutex sync_mu_;
  std::condition_variable sync_cv_;  // a flush ended
  uint64_t writes_ = 0;              // guarded by sync_mu_: writes counted
  uint64_t synced_ = 0;              // guarded by sync_mu_: writes the last flush covered
  uint64_t syncs_ = 0;               // guarded by sync_mu_: fdatasync calls
  size_t sync_waiters_ = 0;          // guarded by sync_mu_: callers of Sync waiting
  bool syncing_ = false;             // guarded by sync_mu_: an fdatasync runs
  bool sync_closed_ = false;         // guarded by sync_mu_: no more flushes
  platform::Error sync_err_;         // guarded by sync_mu_: the first failed flush
  std::thread syncer_;               // guarded by sync_mu_: the last fdatasync's task
};

// What the writer tells of an acquired disk.
struct DiskInfo {
  std::string Name;
  int64_t Size = 0;  // bytes, as found when it was acquired
  int64_t LogicalSectorSize = 0;
  int64_t PhysicalSectorSize = 0;
};

class WriterWorker {
 public:
  explicit WriterWorker(WorkerOptions options = {});
  ~WriterWorker();
  WriterWorker(const WriterWorker&) = delete;
  WriterWorker& operator=(const WriterWorker&) = delete;

  // Starts the write loop on a task of its own. Call once.
  platform::Error Start();
  // Acquires dev for token: success when token already holds it,
  // ErrAlreadyAcquired when another does. Opens only block devices, and
  // only exclusively (a disk in use, or a partition of it in use, is
  // refused by the kernel).
  platform::Error Acquire(const std::string& dev, const std::string& token);
  // Releases dev: success when not acquired, ErrAccessDenied for another
  // token; waits for a write in progress on dev, then closes it.
  platform::Error Release(const std::string& dev, const std::string& token);
  // Hands payload to the loop (waiting, in order, until the loop takes it)
  // and returns the loop's result, or ErrTimeout when none came within the
  // write timeout of the hand-over (the loop finishes the write regardless).
  // A durable payload's success comes only once its bytes are on stable
  // storage, within the same bound.
  platform::Error Write(std::shared_ptr<DataPayload> payload);
  // Flushes dev for token: returns once every write made to it before the
  // call is on stable storage (blockDevice::Sync), or the flush error;
  // ErrNotAcquired, or ErrAlreadyAcquired for another token, as a write.
  platform::Error Flush(const std::string& dev, const std::string& token);
  // Ends the loop and closes every acquired device. Call once, after Start.
  platform::Error Stop();

  // The read side, for a disk token holds: ErrNotAcquired when no one does,
  // ErrAccessDenied when another token does. Both read the device through a
  // handle of their own, opened for reading.
  //
  // Info: the disk's name, size and sector sizes.
  platform::Result<DiskInfo> Info(const std::string& dev, const std::string& token);
  // Checksums: first waits until the write loop has finished every write
  // handed to it before this call (so every write already answered is
  // seen), then reads and hashes the chunks of r (checked by the caller
  // against Info's size) on the hashing workers, handing each to emit in
  // disk order; emit returning false stops it, and so does Stop.
  platform::Error Checksums(const std::string& dev, const std::string& token,
                            const ChecksumRange& r,
                            const std::function<bool(const ChunkChecksum&)>& emit);

  // The registered device names (for tests and logs).
  size_t AcquiredCount();

 private:
  platform::Result<std::shared_ptr<blockDevice>> getHandle(const std::string& dev,
                                                           const std::string& token);
  // The device token holds, for reading (ErrNotAcquired, ErrAccessDenied).
  platform::Result<std::shared_ptr<blockDevice>> readHandle(const std::string& dev,
                                                            const std::string& token);
  // Returns once the loop has served every payload handed to it before.
  platform::Error waitForWrites();
  void loop();
  // A write's place in the order, taken when it is made.
  uint64_t takeTicket();
  // Hands p to the loop once every place before ticket has been handed
  // over; false when the worker has stopped.
  bool handOver(std::shared_ptr<DataPayload> p, uint64_t ticket);
  // Reads, decodes and checks a checksummed body on the requester's task;
  // ticket is the write's place in the order.
  void prepare(DataPayload& p, uint64_t ticket);
  // Waits for room for one more block of the write at ticket; returns the
  // block (one used before when there is one, its bytes left as they were).
  std::unique_ptr<char[]> reserveBlock(uint64_t ticket);
  void releasePrepared(DataPayload& p);
  platform::Error serve(DataPayload& p);
  // Writes a body read ahead to d, at its position.
  platform::Error writePrepared(DataPayload::Prepared& pb, blockDevice& d);
  // Copies src to d as it is read.
  platform::Error copy(Stream& src, blockDevice& d);
  // Reads all of src (at most checksum_max_bytes) into pb and checks it
  // against want.
  platform::Error readVerified(Stream& src, const Checksum& want, DataPayload::Prepared& pb,
                               uint64_t ticket);

  const WorkerOptions options_;
  std::mutex mut_;                                               // the worker lock
  std::map<std::string, std::shared_ptr<blockDevice>> devices_;  // guarded by mut_
  platform::sync::Chan<std::shared_ptr<DataPayload>> payload_{0};
  // The order of writes and the memory of the bodies read ahead.
  std::mutex order_mu_;
  std::condition_variable order_cv_;
  uint64_t next_ticket_ = 0;  // guarded by order_mu_: the next write's place
  uint64_t turn_ = 0;         // guarded by order_mu_: the place handed over next
  int64_t held_ = 0;          // guarded by order_mu_: bytes of blocks read ahead
  // Guarded by order_mu_: blocks of bodies written, kept for the next
  // (at most the read-ahead's worth), so that reading ahead does not take
  // fresh pages from the system, and give them back, for every write.
  std::vector<std::unique_ptr<char[]>> spare_blocks_;
  platform::sync::Event close_;
  platform::sync::Event closed_;
  std::thread loop_;
  std::unique_ptr<HashPool> hashers_;  // made by Start: one worker per processor
};

inline std::unique_ptr<WriterWorker> NewWriterWorker(WorkerOptions options = {}) {
  return std::make_unique<WriterWorker>(std::move(options));
}

// How logs name a token: its first 8 bytes, quoted; never the whole token.
std::string TokenForLog(std::string_view token);

// Size in bytes of the file or device at path: status query, read-only open,
// position at the end. Errors keep the system's texts ("stat <path>: ...").
platform::Result<int64_t> GetBlockVolumeSize(const std::string& path);

// The decoder a content encoding names: "gzip" (or "x-gzip"), "zlib" or
// "deflate" in any mix of case; nullopt for any other value, the empty one
// included, whose body is written unchanged.
std::optional<Format> DecoderFormat(std::string_view content_encoding);

// The stream the loop copies from for a content encoding: the decoder
// DecoderFormat names, else the body itself.
platform::Result<std::unique_ptr<Stream>> getReader(const std::string& content_type,
                                                    platform::http::Body* body);

}  // namespace writer::storage
