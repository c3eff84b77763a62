// The writer's HTTP handlers: acquire, write and release a disk. They check
// and translate the request, call the worker, and map its errors to
// statuses with short plain-text bodies.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.h"
#include "platform/base/namelist.h"
#include "platform/http/http.h"
#include "vantor-writer/storage/storage.h"

namespace writer::controllers {

// Shared by every request; holds no state of its own.
struct DiskHandlers {
  storage::WriterWorker* Worker = nullptr;  // not owned
  // The only disk names the routes serve; the router answers any other with
  // 403 "disk not allowed" before a handler runs. Empty: every name.
  platform::NameList AllowedDisks;

  // GET .../acquire: 200 and an empty body, or the mapped error.
  void RawDiskAqcuire(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // GET .../release: 200 (also for a disk never acquired), or the mapped error.
  void RawDiskRelease(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // POST .../dev/{diskName}: the body, decoded by Content-Encoding, written
  // at X-Write-Offset by the worker's write loop. With X-Checksum-Sha256 or
  // X-Checksum-Xxhash, written only when the decoded bytes match it.
  // With "X-Write-Durable: 1" the answer comes once the bytes are on stable
  // storage ("0" or none: once they are written).
  void RawDiskHandler(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // POST .../flush: 200 once every write made to the disk before it is on
  // stable storage, or the mapped error.
  void RawDiskFlush(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // GET .../dev/{diskName}/info, for a disk the caller's token holds: its
  // name, size and sector sizes as one JSON object.
  void DiskInfo(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // GET .../dev/{diskName}/checksums?chunk-size=N&hash-method=M[&offset=O]
  // [&length=L], for a disk the caller's token holds: the chunk checksums
  // of the disk's bytes as they are after every write answered before, in
  // the replicator's chunk-list JSON, streamed as the chunks are hashed.
  // A bad query value: 400 and a text naming it.
  void DiskChecksums(platform::http::ResponseWriter& w, platform::http::Request& r) const;
};

// "" is 0; otherwise an optional sign and decimal digits within int64, else
// strconv.ParseInt's error ("strconv.ParseInt: parsing \"12abc\": invalid
// syntax", "...: value out of range").
platform::Result<int64_t> getHeaderValueAsInt(const std::string& value);

// The response for a worker error: 400 with the quoted text for
// ErrAlreadyAcquired and ErrNotAcquired, 401 with the quoted text for
// ErrAccessDenied, 400 with the plain text for ErrChecksumMismatch and a
// malformed checksum header, 413 with the plain text for ErrTooLarge, 500
// "server encountered an error: <text>" for any other.
void WriteWorkerError(platform::http::ResponseWriter& w, const platform::Error& err);
// The status WriteWorkerError answers err with.
int WorkerErrorStatus(const platform::Error& err);

}  // namespace writer::controllers
