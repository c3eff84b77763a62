#include "vantor-writer/controllers/controllers.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/parse.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "vantor-replicator/crypt/hash.h"
#include "vantor-writer/errors/errors.h"

namespace writer::controllers {

using platform::Error;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

void Respond(ResponseWriter& w, int status, const std::string& body) {
  w.WriteHeader(status);
  if (!body.empty()) w.Write(body);
}

// The common first steps: the token and the disk name, or the response
// that refuses the request (false).
bool TokenAndDisk(ResponseWriter& w, const Request& r, std::string& token, std::string& disk) {
  token = r.header.Get("X-Client-Token");
  if (token.empty()) {
    Respond(w, 400, "missing X-Client-Token");
    return false;
  }
  auto it = r.vars.find("diskName");
  disk = it == r.vars.end() ? std::string() : it->second;
  if (disk.empty()) {
    Respond(w, 400, "missing diskName");
    return false;
  }
  return true;
}

// Answers a worker error; a server-side failure (5xx) is also logged with
// its cause, which the response alone tells only the client. The cause is
// quoted, as the disk name in what must be: both may hold any text of the
// request's URL, line ends included.
void Failed(ResponseWriter& w, const Request& r, const std::string& what, const Error& err) {
  const int status = WorkerErrorStatus(err);
  if (status >= 500) {
    platform::log::Printf("%s from %s failed (%d): %s", what.c_str(), r.remote_addr.c_str(), status,
                          platform::Quote(err.message()).c_str());
  }
  WriteWorkerError(w, err);
}

// The first value of a header, or nullopt when the request has none.
std::optional<std::string> FirstValue(const Request& r, std::string_view key) {
  const std::vector<std::string>* v = r.header.Values(key);
  if (v == nullptr || v->empty()) return std::nullopt;
  return v->front();
}

constexpr std::string_view kJSON = "application/json";

// A count of bytes in a query: decimal digits only, within int64.
std::optional<int64_t> ParseBytes(const std::string& v) {
  uint64_t n = 0;
  if (platform::ParseUint64(v, 10, &n) != platform::ParseStatus::kOk || n > INT64_MAX) {
    return std::nullopt;
  }
  return static_cast<int64_t>(n);
}

// The first value of a query parameter, or nullopt when it is absent.
std::optional<std::string> QueryValue(const platform::http::Values& q, const char* key) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// The chunks a checksums request asks for, on a disk of size bytes, or the
// text that refuses the request.
platform::Result<storage::ChecksumRange> ParseChecksumRange(const Request& r, int64_t size) {
  const platform::http::Values q = r.Query();
  storage::ChecksumRange range;
  auto chunk = QueryValue(q, "chunk-size");
  if (!chunk) return Error::New("missing chunk-size");
  auto n = ParseBytes(*chunk);
  if (!n || *n == 0) {
    return Error::New("invalid chunk-size " + platform::Quote(*chunk) +
                      ": want a positive whole number of bytes");
  }
  range.ChunkSize = *n;
  auto method = QueryValue(q, "hash-method");
  if (!method) return Error::New("missing hash-method");
  if (*method != replicator::crypt::kSHA256 && *method != replicator::crypt::kXXHash) {
    return Error::New("invalid hash-method " + platform::Quote(*method) +
                      ": want sha256 or xxhash");
  }
  range.Algorithm = *method;
  if (auto offset = QueryValue(q, "offset")) {
    auto o = ParseBytes(*offset);
    if (!o || *o > size) {
      return Error::New(platform::Sprintf(
          "invalid offset %s: want a whole number of bytes from 0 to %lld (the disk's size)",
          platform::Quote(*offset).c_str(), static_cast<long long>(size)));
    }
    range.Offset = *o;
  }
  if (auto length = QueryValue(q, "length")) {
    auto l = ParseBytes(*length);
    if (!l) {
      return Error::New("invalid length " + platform::Quote(*length) +
                        ": want a whole number of bytes");
    }
    range.Length = *l;
  }
  return range;
}

// Writes a chunk list as the replicator's chunk JSON has it, one chunk at a
// time: buffered in pieces of about kPiece bytes, and pushed to the client
// at least every kPush while chunks come, so a long run shows progress.
class ChunkListWriter {
 public:
  explicit ChunkListWriter(ResponseWriter& w) : w_(w) {}

  bool started() const { return started_; }

  // Adds a chunk; false once the client has gone.
  bool Add(const storage::ChunkChecksum& c) {
    // The list's opening, or the separator from the chunk before.
    buf_.push_back(started_ ? ',' : '[');
    if (!started_) {
      w_.header().Set("Content-Type", std::string(kJSON));
      started_ = true;
    }
    buf_.append("\n    ");
    platform::json::IndentWriter jw(buf_, 1);
    jw.BeginObject();
    jw.Member("offset", c.Offset);
    jw.Member("length", c.Length);
    jw.Member("checksum", c.Checksum);
    jw.EndObject();
    const auto now = std::chrono::steady_clock::now();
    const bool push = now - pushed_ >= kPush;
    if (buf_.size() >= kPiece || push) {
      if (!send()) return false;
    }
    if (push) {
      w_.Flush();
      pushed_ = now;
    }
    return true;
  }

  // Ends the list ("[]" when it is empty).
  void Finish() {
    if (!started_) w_.header().Set("Content-Type", std::string(kJSON));
    buf_.append(started_ ? "\n]" : "[]");
    (void)send();
  }

 private:
  static constexpr size_t kPiece = 64 << 10;
  static constexpr std::chrono::seconds kPush{1};

  bool send() {
    platform::http::WriteResult r = w_.Write(buf_);
    buf_.clear();
    return r.err.ok();
  }

  ResponseWriter& w_;
  bool started_ = false;
  std::string buf_;
  std::chrono::steady_clock::time_point pushed_ = std::chrono::steady_clock::now();
};

}  // namespace

platform::Result<int64_t> getHeaderValueAsInt(const std::string& value) {
  if (value.empty()) return int64_t{0};
  int64_t n = 0;
  switch (platform::ParseInt64(value, 10, &n)) {
    case platform::ParseStatus::kOk:
      return n;
    case platform::ParseStatus::kRange:
      return Error::New("strconv.ParseInt: parsing " + platform::Quote(value) +
                        ": value out of range");
    case platform::ParseStatus::kSyntax:
      break;
  }
  return Error::New("strconv.ParseInt: parsing " + platform::Quote(value) + ": invalid syntax");
}

int WorkerErrorStatus(const Error& err) {
  if (err.SameAs(errors::ErrAlreadyAcquired) || err.SameAs(errors::ErrNotAcquired)) return 400;
  if (err.SameAs(errors::ErrAccessDenied)) return 401;
  if (err.SameAs(errors::ErrChecksumMismatch) || errors::IsBadChecksumHeader(err)) return 400;
  if (err.SameAs(errors::ErrTooLarge)) return 413;
  return 500;
}

void WriteWorkerError(ResponseWriter& w, const Error& err) {
  const int status = WorkerErrorStatus(err);
  if (status == 500) {
    Respond(w, status, "server encountered an error: " + err.message());
    return;
  }
  // The worker's shared errors go out quoted, the checksum and size refusals plain.
  const bool quoted = err.SameAs(errors::ErrAlreadyAcquired) ||
                      err.SameAs(errors::ErrNotAcquired) || err.SameAs(errors::ErrAccessDenied);
  Respond(w, status, quoted ? platform::Quote(err.message()) : err.message());
}

void DiskHandlers::RawDiskAqcuire(ResponseWriter& w, Request& r) const {
  std::string token, disk;
  if (!TokenAndDisk(w, r, token, disk)) return;
  if (Error e = Worker->Acquire(disk, token))
    return Failed(w, r, "acquire of " + platform::Quote(disk), e);
  w.WriteHeader(200);
}

void DiskHandlers::RawDiskRelease(ResponseWriter& w, Request& r) const {
  std::string token, disk;
  if (!TokenAndDisk(w, r, token, disk)) return;
  if (Error e = Worker->Release(disk, token))
    return Failed(w, r, "release of " + platform::Quote(disk), e);
  w.WriteHeader(200);
}

void DiskHandlers::RawDiskHandler(ResponseWriter& w, Request& r) const {
  std::string token, disk;
  if (!TokenAndDisk(w, r, token, disk)) return;
  const std::string encoding = r.header.Get("Content-Encoding");
  const std::string length = r.header.Get("Content-Length");
  const std::string offset = r.header.Get("X-Write-Offset");
  auto off = getHeaderValueAsInt(offset);
  if (!off.ok()) {
    Respond(w, 400, "X-Write-Offset must be int: " + platform::Quote(off.error().message()));
    return;
  }
  auto size = getHeaderValueAsInt(length);
  if (!size.ok()) {
    Respond(w, 400, "invalid content-length");
    return;
  }
  // Only "1" asks for durability: a value that might mean it and is not
  // taken so is refused, not ignored.
  const std::optional<std::string> durable = FirstValue(r, "X-Write-Durable");
  if (durable && !durable->empty() && *durable != "0" && *durable != "1") {
    Respond(w, 400, "X-Write-Durable must be 0 or 1");
    return;
  }
  auto p = std::make_shared<storage::DataPayload>();
  p->Durable = durable && *durable == "1";
  p->Data = r.body;
  p->Size = *size;
  p->ContentType = encoding;
  p->Offset = *off;
  p->Token = token;
  p->Dev = disk;
  // Checked by the write loop, after the disk and the token.
  p->ChecksumSha256 = FirstValue(r, "X-Checksum-Sha256");
  p->ChecksumXxhash = FirstValue(r, "X-Checksum-Xxhash");
  if (Error e = Worker->Write(p)) {
    return Failed(w, r,
                  platform::Sprintf("write to %s at offset %lld", platform::Quote(disk).c_str(),
                                    static_cast<long long>(*off)),
                  e);
  }
  w.WriteHeader(200);
}

void DiskHandlers::RawDiskFlush(ResponseWriter& w, Request& r) const {
  std::string token, disk;
  if (!TokenAndDisk(w, r, token, disk)) return;
  if (Error e = Worker->Flush(disk, token)) {
    return Failed(w, r, "flush of " + platform::Quote(disk), e);
  }
  w.WriteHeader(200);
}

}  // namespace writer::controllers

namespace writer::controllers {

void DiskHandlers::DiskInfo(ResponseWriter& w, Request& r) const {
  std::string token, disk;
  if (!TokenAndDisk(w, r, token, disk)) return;
  auto info = Worker->Info(disk, token);
  if (!info.ok()) return Failed(w, r, "info of " + platform::Quote(disk), info.error());
  std::string body;
  platform::json::IndentWriter jw(body);
  jw.BeginObject();
  jw.Member("device-name", info->Name);
  jw.Member("size", info->Size);
  jw.Member("logical-sector-size", info->LogicalSectorSize);
  jw.Member("physical-sector-size", info->PhysicalSectorSize);
  jw.EndObject();
  w.header().Set("Content-Type", std::string(kJSON));
  w.WriteHeader(200);
  w.Write(body);
}

void DiskHandlers::DiskChecksums(ResponseWriter& w, Request& r) const {
  std::string token, disk;
  if (!TokenAndDisk(w, r, token, disk)) return;
  auto info = Worker->Info(disk, token);
  if (!info.ok()) return Failed(w, r, "checksums of " + platform::Quote(disk), info.error());
  auto range = ParseChecksumRange(r, info->Size);
  if (!range.ok()) {
    Respond(w, 400, range.error().message());
    return;
  }
  ChunkListWriter out(w);
  Error e = Worker->Checksums(disk, token, *range,
                              [&](const storage::ChunkChecksum& c) { return out.Add(c); });
  if (!e) {
    out.Finish();
  } else if (!out.started()) {
    Failed(w, r, "checksums of " + platform::Quote(disk), e);
  } else {
    // The status is sent: the list is left without its end, which no JSON
    // reader takes for a whole one.
    platform::log::Printf("checksums of %s stopped: %s", platform::Quote(disk).c_str(),
                          platform::Quote(e.message()).c_str());
  }
}

}  // namespace writer::controllers
