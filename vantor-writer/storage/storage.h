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
// Locks: the worker lock (mut_) guards devices_; a device's lock (its mut_)
// is held by the loop for one whole write and taken by Release before
// closing. Order: worker lock before device lock; the loop never takes the
// worker lock while it holds a device lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/error.h"
#include "platform/http/http.h"
#include "platform/sync/chan.h"
#include "platform/sync/event.h"
#include "vantor-writer/storage/inflate.h"

namespace writer::storage {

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
  std::mutex data_mu_;  // guards Data against Abandon
  bool abandoned_ = false;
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
  blockDevice(std::string dev, std::string path, int64_t size, int fd, std::string token,
              std::chrono::milliseconds flush_interval);
  ~blockDevice();
  blockDevice(const blockDevice&) = delete;
  blockDevice& operator=(const blockDevice&) = delete;

  // Writes all of data at the current position (pwrite), advancing it.
  // Returns the count written and the error that stopped it.
  std::pair<size_t, platform::Error> Write(const char* data, size_t len);
  // Sets the position (origin as lseek's whence); refused once closed.
  platform::Result<int64_t> Seek(int64_t offset, int whence);
  // Stops the flush task (once), waits for it up to timeout (ErrTimeout,
  // handle left open), then closes the handle (once).
  platform::Error Close(std::chrono::milliseconds timeout);

  const std::string& dev() const { return dev_; }
  const std::string& token() const { return token_; }
  int64_t size() const { return size_; }
  std::mutex& mut() { return mut_; }

 private:
  void periodicFlush();

  const std::string dev_;
  const std::string path_;
  const int64_t size_;
  const std::string token_;
  const std::chrono::milliseconds flush_interval_;
  std::mutex mut_;  // the device lock: held by the loop for one write, by Release to close
  // Guarded by mut_ (or used only by Stop's closing task, when no write runs).
  int han_;
  int64_t pos_ = 0;
  bool close_signalled_ = false;
  platform::sync::Event close_;
  platform::sync::Event closed_;
  std::thread flusher_;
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
  platform::Error Write(std::shared_ptr<DataPayload> payload);
  // Ends the loop and closes every acquired device. Call once, after Start.
  platform::Error Stop();

  // The registered device names (for tests and logs).
  size_t AcquiredCount();

 private:
  platform::Result<std::shared_ptr<blockDevice>> getHandle(const std::string& dev,
                                                           const std::string& token);
  void loop();
  platform::Error serve(DataPayload& p);
  // Copies src to d as it is read.
  platform::Error copy(Stream& src, blockDevice& d);
  // Reads all of src (at most checksum_max_bytes), checks it against want,
  // and only then writes it to d.
  platform::Error copyVerified(Stream& src, blockDevice& d, const Checksum& want);

  const WorkerOptions options_;
  std::mutex mut_;                                               // the worker lock
  std::map<std::string, std::shared_ptr<blockDevice>> devices_;  // guarded by mut_
  platform::sync::Chan<std::shared_ptr<DataPayload>> payload_{0};
  platform::sync::Event close_;
  platform::sync::Event closed_;
  std::thread loop_;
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
