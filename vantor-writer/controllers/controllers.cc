#include "vantor-writer/controllers/controllers.h"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/format.h"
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

// The first value of a header, or nullopt when the request has none.
std::optional<std::string> FirstValue(const Request& r, std::string_view key) {
  const std::vector<std::string>* v = r.header.Values(key);
  if (v == nullptr || v->empty()) return std::nullopt;
  return v->front();
}

}  // namespace

platform::Result<int64_t> getHeaderValueAsInt(const std::string& value) {
  if (value.empty()) return int64_t{0};
  auto syntax = [&] {
    return Error::New("strconv.ParseInt: parsing " + platform::Quote(value) + ": invalid syntax");
  };
  size_t i = 0;
  bool neg = false;
  if (value[0] == '+' || value[0] == '-') {
    neg = value[0] == '-';
    i = 1;
  }
  if (i == value.size()) return syntax();
  // Accumulate as a negative number so that INT64_MIN fits.
  const int64_t kMin = INT64_MIN;
  int64_t acc = 0;
  bool range = false;
  for (; i < value.size(); ++i) {
    char c = value[i];
    if (c < '0' || c > '9') return syntax();
    int d = c - '0';
    if (acc < (kMin + d) / 10) {
      range = true;
      continue;
    }
    acc = acc * 10 - d;
  }
  if (range || (!neg && acc == kMin)) {
    return Error::New("strconv.ParseInt: parsing " + platform::Quote(value) +
                      ": value out of range");
  }
  return neg ? acc : -acc;
}

void WriteWorkerError(ResponseWriter& w, const Error& err) {
  if (err.SameAs(errors::ErrAlreadyAcquired) || err.SameAs(errors::ErrNotAcquired)) {
    Respond(w, 400, platform::Quote(err.message()));
  } else if (err.SameAs(errors::ErrAccessDenied)) {
    Respond(w, 401, platform::Quote(err.message()));
  } else if (err.SameAs(errors::ErrChecksumMismatch) || errors::IsBadChecksumHeader(err)) {
    Respond(w, 400, err.message());
  } else if (err.SameAs(errors::ErrTooLarge)) {
    Respond(w, 413, err.message());
  } else {
    Respond(w, 500, "server encountered an error: " + err.message());
  }
}

void DiskHandlers::RawDiskAqcuire(ResponseWriter& w, Request& r) const {
  std::string token, disk;
  if (!TokenAndDisk(w, r, token, disk)) return;
  if (Error e = Worker->Acquire(disk, token)) return WriteWorkerError(w, e);
  w.WriteHeader(200);
}

void DiskHandlers::RawDiskRelease(ResponseWriter& w, Request& r) const {
  std::string token, disk;
  if (!TokenAndDisk(w, r, token, disk)) return;
  if (Error e = Worker->Release(disk, token)) return WriteWorkerError(w, e);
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
  auto p = std::make_shared<storage::DataPayload>();
  p->Data = r.body;
  p->Size = *size;
  p->ContentType = encoding;
  p->Offset = *off;
  p->Token = token;
  p->Dev = disk;
  // Checked by the write loop, after the disk and the token.
  p->ChecksumSha256 = FirstValue(r, "X-Checksum-Sha256");
  p->ChecksumXxhash = FirstValue(r, "X-Checksum-Xxhash");
  if (Error e = Worker->Write(p)) return WriteWorkerError(w, e);
  w.WriteHeader(200);
}

}  // namespace writer::controllers
