/*
 * Keeps a tab-separated log of a copy job on disk and the same facts in memory. Open locks the
 * file, drops an unfinished last line, checks the header and replays the other lines into the maps
 * and the token. BeginDisk, Record and SetToken write and sync a line first and change memory only
 * if that worked, while Done and Count answer from memory alone. A disk has to be declared before
 * its chunks, both in the calls and in the file. There is no mutex here, so threads sharing a
 * journal must take turns.
 */
#include "vantor-sync/journal/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/parse.h"

namespace vsync::journal {
namespace {

constexpr std::string_view kMagic = "vantor-sync-journal";
constexpr std::string_view kVersion = "1";

// Keeps empty fields, so "a\t\tb" gives "a", "" and "b", and even an empty line gives one field,
// which is why callers may read f[0] unchecked. The views point into the caller's text and must
// not outlive it.
std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

// A count or an offset: decimal digits only, within int64.
bool parseInt(std::string_view s, int64_t* v) {
  // Signs are refused here so that "-1" cannot become a negative offset and "+4096" is not a
  // second spelling of 4096.
  return !s.empty() && s[0] != '+' && s[0] != '-' &&
         platform::ParseInt64(s, 10, v) == platform::ParseStatus::kOk;
}

// A field may hold no tab or line end (URLs, disk names and checksums
// never do; refusing them keeps every line parseable).
bool cleanField(std::string_view s) {
  return !s.empty() && s.find_first_of("\t\n\r") == std::string_view::npos;
}

std::string describe(const DiskKey& k) {
  return platform::Sprintf("%s -> %s, chunk size %lld, %s", k.source_disk.c_str(),
                           k.dest_disk.c_str(), static_cast<long long>(k.chunk_size),
                           k.algorithm.c_str());
}

}  // namespace

Journal::~Journal() = default;

// Both URLs are checked before the file is opened, so a bad one leaves no new file behind. On each
// early return after that, j is destroyed, which closes the descriptor and gives up the lock.
Result<std::unique_ptr<Journal>> Journal::Open(const std::string& path, const std::string& source,
                                               const std::string& destination) {
  if (!cleanField(source) || !cleanField(destination)) {
    return Error::New(
        "journal: source and destination must be non-empty and hold no tab or line end");
  }
  std::unique_ptr<Journal> j(new Journal());
  j->path_ = path;
  // There is no O_TRUNC, since an existing journal is what a resumed run needs. Mode 0600 matters
  // because the file holds the write token; it applies only when the file is created.
  j->fd_.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!j->fd_.valid()) return Error::FromErrnoGo("open journal " + path, errno);
  // Taken before the first read, so no other run can append between reading and cutting the tail.
  // LOCK_NB makes a busy journal fail at once instead of waiting. The lock belongs to this open of
  // the file, so a second Open in the same process is refused too, and the kernel drops it when a
  // killed process ends.
  if (flock(j->fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Error::New("journal " + path + " is in use by another vantor-sync");
    }
    return Error::FromErrnoGo("lock journal " + path, errno);
  }
  std::string text;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(j->fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrnoGo("read journal " + path, errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // Only complete lines count; a torn tail is cut off so that the next
  // line appended starts on a line of its own.
  size_t complete = text.rfind('\n');
  // Turns the position of the last line end into the length to keep. For "a\nbc" rfind gives 1, so
  // 2 bytes stay and "bc" goes.
  complete = complete == std::string::npos ? 0 : complete + 1;
  if (complete != text.size()) {
    if (ftruncate(j->fd_.get(), static_cast<off_t>(complete)) != 0) {
      return Error::FromErrnoGo("truncate journal " + path, errno);
    }
    text.resize(complete);
  }
  const std::string header =
      platform::Sprintf("%.*s\t%.*s\t%s\t%s", int(kMagic.size()), kMagic.data(),
                        int(kVersion.size()), kVersion.data(), source.c_str(), destination.c_str());
  // A newly created file has no lines yet. Its header is written and synced here, before a disk,
  // chunk or token line can follow it.
  if (text.empty()) {
    if (Error err = j->append(header + "\n")) return err;
    return j;
  }
  size_t pos = 0;
  int lineno = 0;
  // The text now ends in "\n", so the find below succeeds on each pass and nl is a real position.
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    ++lineno;
    auto bad = [&](const std::string& why) {
      return Error::New(
          platform::Sprintf("journal %s line %d: %s", path.c_str(), lineno, why.c_str()));
    };
    if (lineno == 1) {
      auto f = splitTabs(line);
      // The field count is tested first, because the checks after it read f[1] to f[3].
      if (f.size() != 4 || f[0] != kMagic) return bad("not a vantor-sync journal");
      if (f[1] != kVersion) return bad("unknown journal version " + std::string(f[1]));
      if (f[2] != source || f[3] != destination) {
        return Error::New(platform::Sprintf(
            "journal %s belongs to another job (from %.*s to %.*s, not from %s to %s)",
            path.c_str(), int(f[2].size()), f[2].data(), int(f[3].size()), f[3].data(),
            source.c_str(), destination.c_str()));
      }
      continue;
    }
    auto f = splitTabs(line);
    if (f[0] == "disk" && f.size() == 5) {
      DiskKey k{std::string(f[1]), std::string(f[2]), 0, std::string(f[4])};
      if (!parseInt(f[3], &k.chunk_size) || k.chunk_size == 0) return bad("bad chunk size");
      // emplace leaves an existing entry alone and reports it through fresh. A repeated line that
      // says the same is accepted; one that differs is refused, as the chunks under it could
      // belong to either copy.
      auto [it, fresh] = j->disks_.emplace(k.source_disk, k);
      if (!fresh && !(it->second == k)) return bad("disk " + k.source_disk + " declared twice");
      continue;
    }
    if (f[0] == "chunk" && f.size() == 5) {
      // parseInt accepts 0, which the first chunk's offset needs, so a length of 0 has to be
      // refused separately.
      int64_t offset = 0, length = 0;
      std::string disk(f[1]);
      if (!parseInt(f[2], &offset) || !parseInt(f[3], &length) || length == 0 ||
          !cleanField(f[4])) {
        return bad("bad chunk line");
      }
      if (!j->disks_.count(disk)) return bad("chunk of undeclared disk " + disk);
      j->chunks_[{disk, offset}] = {length, std::string(f[4])};
      continue;
    }
    if (f[0] == "token" && f.size() == 2 && cleanField(f[1])) {
      // Lines are replayed in file order, so the last token line wins. That lets SetToken append a
      // line instead of rewriting the file.
      j->token_ = std::string(f[1]);
      continue;
    }
    return bad("unknown line");
  }
  // Appends go after what was read.
  if (lseek(j->fd_.get(), 0, SEEK_END) < 0)
    return Error::FromErrnoGo("seek journal " + path, errno);
  return j;
}

// Returns an empty Error on success, and an Error tests true when it holds a failure, hence the
// "if (Error err = ...)" form in the callers. write may take only part of the line, so the loop
// goes on from off until all of it is out.
Error Journal::append(const std::string& line) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = write(fd_.get(), line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrnoGo("write journal " + path_, errno);
    }
    off += static_cast<size_t>(n);
  }
  // Callers count a chunk as done once this returns. Without the sync, a power cut could lose
  // lines that were already reported as recorded.
  if (fdatasync(fd_.get()) != 0) return Error::FromErrnoGo("sync journal " + path_, errno);
  return {};
}

// Can be called again on each run: a disk already known with the same values succeeds and writes
// nothing. The source disk alone is the key, so after sdb -> sdc a request for sdb -> sdd fails
// rather than adding a second copy.
Error Journal::BeginDisk(const DiskKey& key) {
  if (!cleanField(key.source_disk) || !cleanField(key.dest_disk) || !cleanField(key.algorithm) ||
      key.chunk_size <= 0) {
    return Error::New("journal: bad disk description");
  }
  auto it = disks_.find(key.source_disk);
  if (it != disks_.end()) {
    if (it->second == key) return {};
    return Error::New(platform::Sprintf("journal %s belongs to another job: it copies %s, not %s",
                                        path_.c_str(), describe(it->second).c_str(),
                                        describe(key).c_str()));
  }
  if (Error err = append(platform::Sprintf(
          "disk\t%s\t%s\t%lld\t%s\n", key.source_disk.c_str(), key.dest_disk.c_str(),
          static_cast<long long>(key.chunk_size), key.algorithm.c_str()))) {
    return err;
  }
  disks_.emplace(key.source_disk, key);
  return {};
}

// The caller passes the checksum it has now, so a chunk whose content has changed since it was
// recorded does not match and is copied again. An unknown disk or offset is simply not done.
bool Journal::Done(const std::string& source_disk, int64_t offset, int64_t length,
                   const std::string& checksum) const {
  auto it = chunks_.find({source_disk, offset});
  return it != chunks_.end() && it->second.first == length && it->second.second == checksum;
}

// Call it only after the chunk has been written to the destination, because a later run will skip
// it. The offset must be at least 0 and the length above 0, since Open refuses a journal with
// other values.
Error Journal::Record(const std::string& source_disk, int64_t offset, int64_t length,
                      const std::string& checksum) {
  if (!disks_.count(source_disk)) return Error::New("journal: disk " + source_disk + " not begun");
  if (!cleanField(checksum)) return Error::New("journal: bad checksum text");
  if (Error err = append(platform::Sprintf("chunk\t%s\t%lld\t%lld\t%s\n", source_disk.c_str(),
                                           static_cast<long long>(offset),
                                           static_cast<long long>(length), checksum.c_str()))) {
    return err;
  }
  chunks_[{source_disk, offset}] = {length, checksum};
  return {};
}

Error Journal::SetToken(const std::string& token) {
  if (token == token_) return {};
  if (!cleanField(token))
    return Error::New("journal: the token must be non-empty and hold no tab or line end");
  if (Error err = append("token\t" + token + "\n")) return err;
  token_ = token;
  return {};
}

// Walks the chunks of all disks, so its cost grows with the whole journal. A chunk recorded twice
// counts once, as both records share one key.
size_t Journal::Count(const std::string& source_disk) const {
  size_t n = 0;
  for (const auto& [k, v] : chunks_) n += k.first == source_disk;
  return n;
}

}  // namespace vsync::journal
