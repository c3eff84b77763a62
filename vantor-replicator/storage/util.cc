// Block device probing (see util.h).
#include "vantor-replicator/storage/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "platform/base/fd.h"
#include "platform/base/format.h"
#include "platform/base/parse.h"
#include "platform/log/log.h"
#include "platform/process/process.h"
#include "vantor-replicator/errors/error.h"

namespace replicator::storage {

// Stops the build where the kernel headers give other request numbers. The number of the size
// request includes the width of size_t, so a 32-bit build fails here instead of reading a size of
// another width in ioctlValue.
static_assert(BLKGETSIZE64 == 0x80081272);
static_assert(BLKPBSZGET == 0x127B);
static_assert(BLKSSZGET == 0x1268);

namespace {

// Created on first use, which keeps it independent of the order in which globals are initialised.
const platform::log::Logger& probeLog() {
  static const platform::log::Logger logger("replicator.storage");
  return logger;
}

// An open directory stream, closed on every path.
class Dir {
 public:
  // Takes over the stream. Null is accepted, so the result of a failed opendir can be wrapped
  // first and checked afterwards.
  explicit Dir(DIR* d) : d_(d) {}
  // A copy would close the same stream a second time.
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (d_ != nullptr) ::closedir(d_);
  }
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

// The error number comes in as an argument because building the context string may allocate and
// change errno. The context reads like "open /dev/sdb".
platform::Error sysErr(std::string_view op, const std::string& path, int errnum) {
  std::string ctx(op);
  ctx += ' ';
  ctx += path;
  return platform::Error::FromErrno(ctx, errnum);
}

// Follows links. An empty error means success, so callers can test the result directly in an if.
platform::Error statPath(const std::string& path, struct stat* st) {
  if (::stat(path.c_str(), st) != 0) return sysErr("stat", path, errno);
  return {};
}

// Any failure of stat counts as absent, including a dangling link or a denied directory.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct DirEntry {
  std::string name;
  bool is_dir = false;  // the entry itself, links not followed
};

// The entries of dir sorted by name (byte order), without "." and "..".
platform::Result<std::vector<DirEntry>> readDir(const std::string& dir) {
  Dir d(::opendir(dir.c_str()));
  if (d.get() == nullptr) return sysErr("open", dir, errno);
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Without this reset an older errno would look like a read error.
    errno = 0;
    const struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return sysErr("readdirent", dir, errno);
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), e->d_type == DT_DIR};
    // Some filesystems do not report entry types. lstat then decides, again without following
    // links, and an entry that cannot be examined counts as no directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      entry.is_dir = ::lstat(joinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  // Gives partitions and volumes a repeatable order. It is byte order, not numeric: sdb10 comes
  // before sdb2.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

platform::Result<std::string> readFile(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return sysErr("open", path, errno);
  std::string data;
  char buf[4096];
  // Reads until end of file instead of trusting a size from stat, since files in /proc report 0.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read, so the read is simply repeated.
      if (errno == EINTR) continue;
      return sysErr("read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// The lines of text, line ends removed (a "\r" before "\n" too); a last line
// without a line end counts.
std::vector<std::string_view> splitLines(std::string_view text) {
  // The views point into text, whose storage must outlive them.
  std::vector<std::string_view> lines;
  // A final line end leaves nothing behind, so "a\nb\n" gives two lines, but a blank line in the
  // middle is kept as an empty one.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Splits at the first "=": false when there is none.
bool splitKeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
  // Later signs belong to the value: "A=b=c" gives A and b=c. When there is no sign, key and value
  // are left as they were.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = line.substr(0, eq);
  value = line.substr(eq + 1);
  return true;
}

// A signed base-10 integer, with the texts of a failed strconv.Atoi.
platform::Result<int64_t> atoi64(std::string_view s) {
  int64_t n = 0;
  switch (platform::ParseInt64(s, 10, &n)) {
    case platform::ParseStatus::kOk:
      return n;
    case platform::ParseStatus::kRange:
      return platform::Error::New("strconv.Atoi: parsing " + platform::Quote(s) +
                                  ": value out of range");
    case platform::ParseStatus::kSyntax:
      break;
  }
  return platform::Error::New("strconv.Atoi: parsing " + platform::Quote(s) + ": invalid syntax");
}

platform::Result<int64_t> ioctlValue(int fd, unsigned long request) {
  // The kernel writes 8 bytes for the size and 4 for the sector sizes; the
  // rest of the zeroed 64-bit value stays 0.
  uint64_t value = 0;
  if (::ioctl(fd, request, &value) != 0) return platform::Error::FromErrno("", errno);
  return static_cast<int64_t>(value);
}

}  // namespace

// ---------------------------------------------------------------- paths

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  // Decides what happens to a ".." with nothing left to remove: "/../a" becomes "/a", while
  // "a/../../b" becomes "../b".
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." already kept at the front of a relative path must not be cancelled by the next one,
      // so "../.." stays whole.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Reached when a relative path cancels out, as "a/.." does. A rooted path has at least its
  // slash.
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  // Two empty parts give an empty string, not the "." that cleanPath would return.
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  // Joining is textual and a name starting with a slash still lands below dir: "/dev" and "/x"
  // give "/dev/x".
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

// ---------------------------------------------------------- small readers

platform::Result<int64_t> returnContentsAsInt(const std::string& path) {
  struct stat st {};
  if (platform::Error err = statPath(path, &st)) return err;
  auto data = readFile(path);
  if (!data.ok()) return data.error();
  std::string_view text = *data;
  // Must precede the removal below, which is undefined on an empty view.
  if (text.empty()) return platform::Error::New("Failed to read " + path);
  text.remove_suffix(1);  // sysfs files end in a line end
  return atoi64(text);
}

platform::Result<int64_t> getPartitionStart(const std::string& pth) {
  return returnContentsAsInt(joinPath(pth, "start"));
}

// The start and size files count units of 512 bytes whatever the logical sector size of the disk,
// so both can be added without conversion.
platform::Result<int64_t> getPartitionSizeInSectors(const std::string& pth) {
  return returnContentsAsInt(joinPath(pth, "size"));
}

// In bytes, unlike start and size. Works for the directory of a disk as well as that of a
// partition.
platform::Result<int64_t> getAlignmentOffset(const std::string& pth) {
  return returnContentsAsInt(joinPath(pth, "alignment_offset"));
}

platform::Result<KeyValues> parseUevent(const std::string& pth) {
  const std::string file = joinPath(pth, "uevent");
  struct stat st {};
  if (platform::Error err = statPath(file, &st)) return err;
  auto data = readFile(file);
  if (!data.ok()) return data.error();
  KeyValues table;
  for (std::string_view line : splitLines(*data)) {
    std::string_view key, value;
    if (!splitKeyValue(line, key, value)) continue;
    // When a key occurs twice the last line wins.
    table[std::string(key)] = std::string(value);
  }
  return table;
}

KeyValues parseBlkidExport(std::string_view output) {
  KeyValues table;
  // Removing the last character of an empty view would be undefined.
  if (output.empty()) return table;
  output.remove_suffix(1);  // the final line end
  size_t i = 0;
  for (;;) {
    size_t nl = output.find('\n', i);
    std::string_view line =
        output.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    std::string_view key, value;
    // Lines without a "=" are dropped and a repeated key keeps its last value. The end test comes
    // after this, so the last line, which has no line end any more, is still stored.
    if (splitKeyValue(line, key, value)) table[std::string(key)] = std::string(value);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return table;
}

platform::Result<KeyValues> runBlkid(const std::string& devname) {
  const std::string path = joinPath(kDevDir, devname);
  platform::process::Output out = platform::process::Run({"blkid", "-o", "export", path});
  if (out.error) return out.error;
  // Silence from blkid is treated as a failure, so callers never get an empty table from empty
  // output.
  if (out.out.empty()) return platform::Error::New("No information found about " + path);
  return parseBlkidExport(out.out);
}

// --------------------------------------------------------- mount tables

TableResult parseMountsFile(const std::string& path) {
  TableResult result;
  auto data = readFile(path);
  if (!data.ok()) {
    result.err = data.error();
    return result;
  }
  for (std::string_view line : splitLines(*data)) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    // Only the first two fields, source and mount point, are used. Splitting at single spaces
    // works because the kernel writes a space inside a path as \040, and that escape is kept in
    // the table as it stands.
    for (;;) {
      size_t sp = line.find(' ', i);
      fields.push_back(
          line.substr(i, sp == std::string_view::npos ? std::string_view::npos : sp - i));
      if (sp == std::string_view::npos) break;
      i = sp + 1;
    }
    if (fields.size() < 2) continue;
    const std::string source(fields[0]);
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) continue;  // "proc", "tmpfs", ...
    std::string key = source;
    // Sources such as those in /dev/mapper are links. They are resolved to names like /dev/dm-0,
    // the form in which holders are looked up.
    if (S_ISLNK(st.st_mode)) {
      char* resolved = ::realpath(source.c_str(), nullptr);
      if (resolved == nullptr) {
        result.err = sysErr("lstat", source, errno);
        return result;
      }
      key = resolved;
      // realpath allocated the buffer, so it is released once copied into the key.
      std::free(resolved);
    }
    // A device mounted in several places keeps the mount point of its last line, which is enough
    // to know that it is mounted.
    result.table[key] = std::string(fields[1]);
  }
  return result;
}

TableResult parseMounts() { return parseMountsFile(std::string(kProcMounts)); }

TableResult getDeviceMapperSlaves() {
  TableResult result;
  auto entries = readDir(std::string(kSysBlockDir));
  if (!entries.ok()) {
    result.err = entries.error();
    return result;
  }
  for (const DirEntry& holder : *entries) {
    auto slaves = readDir(joinPath(joinPath(kSysBlockDir, holder.name), "slaves"));
    // A device without a readable list of members adds nothing and does not end the scan.
    if (!slaves.ok()) continue;
    // A member with several holders keeps the last in byte order: with sdb1 in both dm-0 and dm-1,
    // dm-1 stays.
    for (const DirEntry& member : *slaves) result.table[member.name] = holder.name;
  }
  return result;
}

// ------------------------------------------------------------ validity

bool isBlockDevice(const std::string& name) {
  // stat follows links, so a link in the device directory that leads to a block device passes too.
  struct stat st {};
  return ::stat(joinPath(kDevDir, name).c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

bool isRemovable(const std::string& name) {
  const std::string dir = joinPath(kSysBlockDir, name);
  if (!exists(dir)) return false;
  const std::string file = joinPath(dir, "removable");
  if (!exists(file)) return false;
  auto value = returnContentsAsInt(file);
  // A missing, unreadable or non-numeric value counts as not removable. A name unknown to sysfs is
  // therefore not refused here but by the later check in isValidDevice.
  return value.ok() && *value == 1;
}

platform::Error isValidDevice(const std::string& name) {
  // The first check that fails supplies the reason, so the order decides which message a device
  // with several obstacles gets.
  if (!isBlockDevice(name)) return platform::Error::New(name + " not a block device");
  if (isRemovable(name)) return platform::Error::New(name + " is a removable device");
  if (name.size() >= 4 && name.compare(0, 4, "loop") == 0) {
    return platform::Error::New(name + " is a loop device");
  }
  // The kernel lists whole disks directly in this directory and partitions below their disk, so
  // sdb1 is refused here while sdb passes.
  if (!exists(joinPath(kSysBlockDir, name))) {
    return platform::Error::New(name + " has no entry in " + std::string(kSysBlockDir) +
                                " (a partition?)");
  }
  // Device-mapper devices do have an entry among the whole disks, so the check above does not stop
  // them.
  if (exists(joinPath(kSysVirtualBlockDir, name))) {
    return platform::Error::New(name + " is a virtual device");
  }
  return {};
}

// -------------------------------------------------------------- ioctls

platform::Result<int64_t> ioctlBlkGetSize64(int fd) { return ioctlValue(fd, BLKGETSIZE64); }
// The unit the disk writes internally, often 4096.
platform::Result<int64_t> ioctlBlkPBSZGET(int fd) { return ioctlValue(fd, BLKPBSZGET); }
// The smallest unit the disk can be addressed in, often 512 even where the physical size is 4096.
platform::Result<int64_t> ioctlBlkSSZGET(int fd) { return ioctlValue(fd, BLKSSZGET); }

// ---------------------------------------------------------- partitions

platform::Result<Partition> getPartitionInfo(const std::string& pth) {
  auto uevent = parseUevent(pth);
  if (!uevent.ok()) return uevent.error();
  // The kernel's own device name is used, not the directory name, and it must have a node because
  // blkid is run on that node below.
  auto devname = uevent->find("DEVNAME");
  if (devname == uevent->end() || !isBlockDevice(devname->second)) {
    return platform::Error::New("failed to get partition name");
  }
  auto start = getPartitionStart(pth);
  if (!start.ok()) return start.error();
  auto size = getPartitionSizeInSectors(pth);
  if (!size.ok()) return size.error();
  auto align = getAlignmentOffset(pth);
  if (!align.ok()) return align.error();
  // Comes last, as the one step that starts a process. An error or empty output fails the
  // partition and with it the probe of the whole disk.
  auto blkid = runBlkid(devname->second);
  if (!blkid.ok()) return blkid.error();

  Partition p;
  p.Name = devname->second;
  p.Sectors = *size;
  // A missing UUID or TYPE leaves the field empty, which is no error. comparePartitions ignores
  // empty UUIDs.
  if (auto it = blkid->find("UUID"); it != blkid->end()) p.UUID = it->second;
  if (auto it = blkid->find("TYPE"); it != blkid->end()) p.FilesystemType = it->second;
  p.StartSector = *start;
  // Start 2048 with 2048 sectors ends at 4095, since the start sector itself is counted.
  p.EndSector = *start + *size - 1;  // the last sector inside the partition
  p.AlignmentOffset = *align;
  return p;
}

platform::Result<std::vector<Partition>> listDiskPartitions(const std::string& pth) {
  struct stat st {};
  if (platform::Error err = statPath(pth, &st)) return err;
  if (!S_ISDIR(st.st_mode)) return platform::Error::New(pth + " is not a folder");
  auto entries = readDir(pth);
  if (!entries.ok()) return entries.error();
  std::vector<Partition> partitions;
  for (const DirEntry& entry : *entries) {
    if (!entry.is_dir) continue;
    const std::string dir = joinPath(pth, entry.name);
    // A disk's directory also has subdirectories such as queue. Only those of partitions contain a
    // file named partition.
    if (!exists(joinPath(dir, "partition"))) continue;
    auto part = getPartitionInfo(dir);
    // No partial list is returned: a caller sees all partitions or an error.
    if (!part.ok()) return part.error();
    partitions.push_back(std::move(*part));
  }
  return partitions;
}

// --------------------------------------------------------------- probe

platform::Result<std::shared_ptr<BlockVolume>> getBlockVolumeInfo(const std::string& name) {
  const std::string path = joinPath(kDevDir, name);
  // Opened for reading only, which is enough for the three size requests.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return sysErr("open", path, errno);

  auto size = ioctlBlkGetSize64(fd.get());
  if (!size.ok()) return size.error();
  auto physical = ioctlBlkPBSZGET(fd.get());
  if (!physical.ok()) return physical.error();
  auto logical = ioctlBlkSSZGET(fd.get());
  if (!logical.ok()) return logical.error();

  const std::string sysdir = joinPath(kSysBlockDir, name);
  auto align = getAlignmentOffset(sysdir);
  if (!align.ok()) return align.error();
  auto partitions = listDiskPartitions(sysdir);
  if (!partitions.ok()) return partitions.error();

  // Created only after every read above has succeeded, so no half-filled volume can be returned.
  auto vol = std::make_shared<BlockVolume>();
  vol->Path = path;
  vol->Name = name;
  vol->Size = *size;
  vol->LogicalSectorSize = *logical;
  vol->PhysicalSectorSize = *physical;
  vol->AlignmentOffset = *align;
  vol->Partitions = std::move(*partitions);
  ChecksumStatus status;
  status.Status = std::string(kStatusIdle);
  // Needs Size to be set. ChunkSize is still 0 here, so the count uses kDefaultChunkSize: a disk
  // of 26214400 bytes gives 3.
  status.TotalChunks = vol->chunkCount();
  vol->SetChecksumStatus(std::move(status));
  // Looks at Partitions, so it must follow their assignment. The mount tables are read anew for
  // each probe.
  vol->hasMountedPartitions();  // sets HasMountedPartitions when true
  return vol;
}

platform::Result<std::shared_ptr<BlockVolume>> GetBlockDeviceInfo(const std::string& name) {
  if (platform::Error reason = isValidDevice(name)) {
    // This kind of error lets BlockDeviceList tell an unsuitable device from a probe that failed.
    return errors::NewInvalidDeviceErr(name +
                                       " not a exportable block device: " + reason.message());
  }
  auto vol = getBlockVolumeInfo(name);
  if (!vol.ok()) return vol.error();
  std::shared_ptr<BlockVolume> v = std::move(*vol);

  // Uses the records loaded by SetStorageConfig, which must have run before. With none loaded the
  // disk is simply treated as new.
  auto match = FindMatch(v.get(), storageConf.State());
  if (!match.ok()) {
    probeLog().Infof("could not find match for %s", v->Name.c_str());
  } else {
    // The volume gets a record of its own, independent of the loaded list.
    v->SetPreviousState(std::make_shared<const BlockVolume>(std::move(*match)));
  }
  // Fills only what is still unset after the previous state was applied, so a disk recorded with
  // chunks of 4096 bytes keeps that size whatever the configuration says.
  v->SetDefaults(storageConf.cfg);
  return v;
}

VolumeList BlockDeviceList(bool ignoreMounted) {
  VolumeList list;
  // Subdirectories are not searched, so only nodes directly in the device directory are
  // considered.
  auto entries = readDir(std::string(kDevDir));
  if (!entries.ok()) {
    list.err = entries.error();
    return list;
  }
  for (const DirEntry& entry : *entries) {
    auto vol = GetBlockDeviceInfo(entry.name);
    if (!vol.ok()) {
      // The directory also holds terminals, partitions and the like, so a refused device is normal
      // and is passed over silently.
      if (errors::IsInvalidDevice(vol.error())) continue;
      // Any other failure ends the scan. The volumes found so far are returned along with the
      // error, so a caller has to check err before taking the list as complete.
      list.err = vol.error();
      return list;
    }
    if (ignoreMounted && (*vol)->HasMountedPartitions) continue;
    list.volumes.push_back(std::move(*vol));
  }
  return list;
}

}  // namespace replicator::storage
