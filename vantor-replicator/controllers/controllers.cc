/*
 * Answers the JSON disk queries and the raw device read over HTTP. A handler finds the volume
 * through the registry, takes a snapshot or list from it and sends the result as indented JSON;
 * the raw read streams the device instead. lookup writes the error answer itself, so a handler
 * must return without writing when it gets null. When changes cannot be computed or a device
 * cannot be opened, the cause goes to the log and the client gets an empty 500.
 */
#include "vantor-replicator/controllers/controllers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/format.h"
#include "platform/base/parse.h"
#include "platform/http/servecontent.h"
#include "platform/log/log.h"
#include "vantor-replicator/errors/error.h"
#include "vantor-replicator/storage/registry.h"
#include "vantor-replicator/storage/storage.h"

namespace replicator::controllers {

namespace http = platform::http;
using storage::BlockVolume;
using storage::VolumeSnapshot;

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kNotFoundBody = "resource not found";

// Writes a finished body with the label the server gives a text body.
void reply(http::ResponseWriter& w, int status, std::string_view body) {
  // Headers must be set before WriteHeader sends them. An empty body gets no content type.
  if (!body.empty()) w.header().Set("Content-Type", std::string(kTextPlain));
  w.WriteHeader(status);
  if (!body.empty()) (void)w.Write(body);
}

// The common lookup: the volume named by the path, or the answer already
// given (404 "resource not found", 500 empty) and null.
std::shared_ptr<BlockVolume> lookup(http::ResponseWriter& w, http::Request& r) {
  // A missing path variable becomes an empty name and goes through the same registry lookup as
  // other names.
  auto it = r.vars.find("diskName");
  std::string name = it == r.vars.end() ? std::string() : it->second;
  auto vol = storage::GetVolumeRegistry().Get(name);
  if (!vol.ok()) {
    if (errors::IsVolumeNotFound(vol.error())) {
      reply(w, 404, kNotFoundBody);
    } else {
      reply(w, 500, {});
    }
    return nullptr;
  }
  // The shared pointer keeps the volume alive for the whole request, even if its registry entry is
  // deleted meanwhile.
  return std::move(vol).value();
}

// A snapshot of the volume for the API; "brief" leaves the chunks out.
VolumeSnapshot copyOf(const BlockVolume& vol, bool brief) {
  VolumeSnapshot s = vol.Snapshot();
  // This swaps the list in the copy; the shared volume keeps its chunks.
  if (brief) s.Chunks = storage::EmptyChunkList();
  return s;
}

}  // namespace

bool QueryBool(const http::Request& r, const char* name) {
  http::Values q = r.Query();
  auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return false;
  // The first value decides, so "?skipZeros=0&skipZeros=1" is false. Text that is not a boolean,
  // such as "yes", also counts as false and gives no error.
  return platform::ParseBool(it->second.front()).value_or(false);
}

void DiskListHandler(http::ResponseWriter& w, http::Request& r) {
  std::vector<std::shared_ptr<BlockVolume>> vols = storage::GetVolumeRegistry().List();
  bool brief = QueryBool(r, "brief");
  std::vector<VolumeSnapshot> result;
  result.reserve(vols.size());
  for (const auto& v : vols) {
    if (!v) continue;
    result.push_back(copyOf(*v, brief));
  }
  reply(w, 200, storage::MarshalIndent(result));
}

void DiskInfoHandler(http::ResponseWriter& w, http::Request& r) {
  auto vol = lookup(w, r);
  if (!vol) return;
  bool brief = QueryBool(r, "brief");
  reply(w, 200, storage::MarshalIndent(copyOf(*vol, brief)));
}

void DiskChunksHandler(http::ResponseWriter& w, http::Request& r) {
  bool skip_zeros = QueryBool(r, "skipZeros");
  auto vol = lookup(w, r);
  if (!vol) return;
  // Before a run has published its chunks this list is empty, and the answer is "[]" with status
  // 200.
  storage::ChunkList chunks = vol->GetChunks(skip_zeros);
  reply(w, 200, storage::MarshalIndent(*chunks));
}

void DiskChangesHandler(http::ResponseWriter& w, http::Request& r) {
  auto vol = lookup(w, r);
  if (!vol) return;
  auto changes = vol->Changes();
  // This fails while the volume has no finished checksum list, so a client asking during a run
  // gets a 500.
  if (!changes.ok()) {
    platform::log::Printf("failed to get changes of %s: %s", vol->Name.c_str(),
                          platform::Quote(changes.error().message()).c_str());
    reply(w, 500, {});
    return;
  }
  reply(w, 200, storage::MarshalIndent(changes.value()));
}

void RawDiskHandler(http::ResponseWriter& w, http::Request& r) {
  auto vol = lookup(w, r);
  if (!vol) return;
  // The path comes from the registry, never from the request.
  int fd = ::open(vol->Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is read at once, before the logging calls can overwrite it.
    platform::Error err = platform::Error::FromErrno("open " + vol->Path, errno);
    platform::log::Printf("failed to open device %s: %s", vol->Path.c_str(),
                          platform::Quote(err.message()).c_str());
    reply(w, 500, {});
    return;
  }
  // device owns the descriptor from here on. content borrows it, so device must be declared first
  // and live until ServeContent has returned.
  platform::UniqueFd device(fd);
  // A raw read goes through the disk in order: a larger read-ahead.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  http::FdReadSeeker content(device.get());
  // ServeContent deals with HEAD and byte ranges: "bytes=1024-2047" yields status 206 and 1024
  // bytes.
  http::ServeContent(w, r, vol->Path, content);
}

}  // namespace replicator::controllers
