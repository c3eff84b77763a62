#include "vantor-sync/sync/sync.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "platform/base/format.h"
#include "platform/log/log.h"
#include "vantor-sync/journal/journal.h"
#include "vantor-sync/sync/copier.h"
#include "vantor-sync/sync/hash.h"

namespace vsync::sync {
namespace {

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string diskLabel(const DiskSpec& d) {
  return d.source == d.dest ? d.source : d.source + ":" + d.dest;
}

// A GET with the answer expected to be 200.
Result<std::string> getOK(client::Multi& m, const std::string& url,
                          const std::vector<std::string>& headers = {}) {
  client::Request req;
  req.url = url;
  req.headers = headers;
  client::Response r = m.Perform(std::move(req));
  if (!r.ok()) return Error::New("GET " + url + ": " + r.Describe());
  if (r.status != 200)
    return Error::WithKind("GET " + url + ": " + r.Describe(), std::to_string(r.status));
  return std::move(r.body);
}

}  // namespace

std::string RandomToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, b, sizeof b) != static_cast<ssize_t>(sizeof b)) {
      platform::log::Fatal("cannot make a random token");
    }
    close(fd);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

Error WriteFileAtomic(const std::string& path, const std::string& content) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = dir + "/." + base + ".tmp-XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return Error::FromErrnoGo("create temporary file in " + dir, errno);
  auto fail = [&](const std::string& what) {
    int e = errno;
    close(fd);
    unlink(tmpl.c_str());
    return Error::FromErrnoGo(what, e);
  };
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + tmpl);
    }
    off += static_cast<size_t>(n);
  }
  if (fchmod(fd, 0644) != 0) return fail("chmod " + tmpl);
  if (fsync(fd) != 0) return fail("sync " + tmpl);
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmpl.c_str());
    return Error::FromErrnoGo("close " + tmpl, e);
  }
  if (rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmpl.c_str());
    return Error::FromErrnoGo("rename " + tmpl + " to " + path, e);
  }
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Error::FromErrnoGo("open " + dir, errno);
  int rc = fsync(dfd);
  int e = errno;
  close(dfd);
  if (rc != 0) return Error::FromErrnoGo("sync " + dir, e);
  return {};
}

std::string SummaryText(const ReplicateResult& r) {
  std::string s;
  DiskSummary all;
  for (const DiskSummary& d : r.disks) {
    s += platform::Sprintf(
        "%s -> %s: %lld chunks: copied %lld, skipped %lld (zero %lld, unchanged %lld, journaled "
        "%lld), "
        "failed %lld; read %lld bytes, %lld bytes on the wire\n",
        d.source.c_str(), d.dest.c_str(), static_cast<long long>(d.chunks),
        static_cast<long long>(d.copied), static_cast<long long>(d.Skipped()),
        static_cast<long long>(d.skipped_zero), static_cast<long long>(d.skipped_unchanged),
        static_cast<long long>(d.skipped_journaled), static_cast<long long>(d.failed),
        static_cast<long long>(d.bytes_read), static_cast<long long>(d.wire_bytes));
    all.chunks += d.chunks;
    all.copied += d.copied;
    all.failed += d.failed;
    all.skipped_zero += d.skipped_zero;
    all.skipped_unchanged += d.skipped_unchanged;
    all.skipped_journaled += d.skipped_journaled;
    all.bytes_read += d.bytes_read;
    all.wire_bytes += d.wire_bytes;
  }
  double rate = r.copy_seconds > 0 ? static_cast<double>(all.bytes_read) / r.copy_seconds / 1e6 : 0;
  s += platform::Sprintf(
      "total: %lld chunks: copied %lld, skipped %lld (zero %lld, unchanged %lld, journaled %lld), "
      "failed %lld; "
      "read %lld bytes, %lld bytes on the wire; %.3f s (copy %.3f s, %.1f MB/s)\n",
      static_cast<long long>(all.chunks), static_cast<long long>(all.copied),
      static_cast<long long>(all.Skipped()), static_cast<long long>(all.skipped_zero),
      static_cast<long long>(all.skipped_unchanged), static_cast<long long>(all.skipped_journaled),
      static_cast<long long>(all.failed), static_cast<long long>(all.bytes_read),
      static_cast<long long>(all.wire_bytes), r.seconds, r.copy_seconds, rate);
  return s;
}

ReplicateResult Replicate(const ReplicateOptions& o, const std::atomic<int>& signals,
                          const std::atomic<int>& stop_signal, std::ostream& out) {
  ReplicateResult result;
  const double started = now();
  progress::Reporter reporter(o.progress, o.progress_fd);
  std::vector<progress::DiskProgress> prog(o.disks.size());
  for (size_t i = 0; i < o.disks.size(); ++i) {
    prog[i].disk = diskLabel(o.disks[i]);
    prog[i].phase = "checksumming";
  }
  auto log = [&](const std::string& msg) {
    reporter.BeforeLog();
    platform::log::Print(msg);
  };
  auto interruptedStatus = [&]() {
    int sig = stop_signal.load();
    log(platform::Sprintf("interrupted by %s", sig == SIGTERM ? "SIGTERM" : "SIGINT"));
    return 128 + (sig > 0 ? sig : SIGINT);
  };
  auto failWith = [&](const std::string& msg) {
    log(msg);
    result.exit_status = 1;
    return result;
  };

  client::Multi multi(o.tls, o.parallelism);
  const std::string api = client::JoinURL(o.source_url, "/api/v1/dev/");

  // 1. The source's checksums of every disk, complete.
  std::vector<DiskInfo> info(o.disks.size());
  std::vector<bool> ready(o.disks.size(), false);
  for (;;) {
    bool all = true;
    for (size_t i = 0; i < o.disks.size(); ++i) {
      if (ready[i]) continue;
      auto body = getOK(multi, api + o.disks[i].source + "?brief=true");
      if (!body.ok()) {
        if (body.error().Is("404")) return failWith("the source has no disk " + o.disks[i].source);
        return failWith("cannot read the source's disk " + o.disks[i].source + ": " +
                        body.error().message());
      }
      auto d = ParseDisk(*body);
      if (!d.ok()) return failWith(d.error().message());
      prog[i].checksum_percent = d->percentage;
      if (d->status == "error") {
        prog[i].phase = "failed";
        reporter.Finish(prog);
        return failWith("checksumming of " + o.disks[i].source +
                        " failed on the source: " + d->error_message);
      }
      if (d->Checksummed()) {
        ready[i] = true;
      } else {
        all = false;
      }
    }
    reporter.Update(prog);
    if (all) break;
    for (double t = 0; t < o.poll_seconds; t += 0.05) {
      if (signals.load() > 0) {
        result.exit_status = interruptedStatus();
        return result;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // 2. Each disk's chunk list and what changed since the replicator's
  // state file; the plan of what to copy.
  std::unique_ptr<journal::Journal> journal;
  if (!o.journal_path.empty()) {
    // The same service written with or without a final slash is the same job.
    auto bare = [](std::string u) {
      while (!u.empty() && u.back() == '/') u.pop_back();
      return u;
    };
    auto j = journal::Journal::Open(o.journal_path, bare(o.source_url), bare(o.dest_url));
    if (!j.ok()) return failWith(j.error().message());
    journal = std::move(*j);
  }
  std::string token = o.token;
  if (journal) {
    if (!o.token_given && !journal->Token().empty()) token = journal->Token();
    if (Error err = journal->SetToken(token)) return failWith(err.message());
  }
  result.disks.resize(o.disks.size());
  std::vector<CopyDisk> copy(o.disks.size());
  std::deque<CopyItem> items;
  std::map<std::pair<std::string, int64_t>, std::string> zero_sums;
  for (size_t i = 0; i < o.disks.size(); ++i) {
    const DiskSpec& spec = o.disks[i];
    auto body = getOK(multi, api + spec.source);
    if (!body.ok())
      return failWith("cannot read the source's disk " + spec.source + ": " +
                      body.error().message());
    auto d = ParseDisk(*body);
    if (!d.ok()) return failWith(d.error().message());
    if (!d->Checksummed() || d->chunks.empty()) {
      return failWith("the source's disk " + spec.source + " has no checksums");
    }
    info[i] = std::move(*d);
    auto changes_body = getOK(multi, api + spec.source + "/chunks/changes");
    if (!changes_body.ok()) {
      return failWith("cannot read the changes of " + spec.source + ": " +
                      changes_body.error().message());
    }
    auto changes = ParseChunks(*changes_body);
    if (!changes.ok()) return failWith(changes.error().message());
    if (journal) {
      if (Error err =
              journal->BeginDisk({spec.source, spec.dest, info[i].chunk_size, info[i].algorithm})) {
        return failWith(err.message());
      }
    }
    DiskSummary& sum = result.disks[i];
    sum.source = spec.source;
    sum.dest = spec.dest;
    sum.chunks = static_cast<int64_t>(info[i].chunks.size());
    copy[i] = {spec.source, spec.dest, info[i].size, info[i].algorithm, &prog[i]};
    // The changes carry the checksums to verify against; a change the chunk
    // list does not know of is a source that contradicts itself.
    std::map<int64_t, const Chunk*> changed;
    for (const Chunk& c : *changes) changed[c.offset] = &c;
    int64_t to_copy_bytes = 0;
    for (const Chunk& c : info[i].chunks) {
      auto it = changed.find(c.offset);
      if (it == changed.end()) {
        sum.skipped_unchanged++;
        continue;
      }
      if (it->second->length != c.length ||
          !replicator::crypt::SameChecksum(it->second->checksum, c.checksum)) {
        return failWith(platform::Sprintf(
            "the source's changes of %s disagree with its chunk list at offset %lld",
            spec.source.c_str(), static_cast<long long>(c.offset)));
      }
      changed.erase(it);
      if (o.skip_zeros) {
        auto key = std::make_pair(info[i].algorithm, c.length);
        auto z = zero_sums.find(key);
        if (z == zero_sums.end()) {
          auto sumz = replicator::crypt::ZeroChecksum(info[i].algorithm, c.length);
          if (!sumz.ok()) return failWith(sumz.error().message());
          z = zero_sums.emplace(key, *sumz).first;
        }
        if (replicator::crypt::SameChecksum(c.checksum, z->second)) {
          sum.skipped_zero++;
          continue;
        }
      }
      if (journal && journal->Done(spec.source, c.offset, c.length, c.checksum)) {
        sum.skipped_journaled++;
        continue;
      }
      items.push_back({i, c});
      to_copy_bytes += c.length;
    }
    if (!changed.empty()) {
      return failWith("the source's changes of " + spec.source +
                      " name chunks its chunk list does not hold");
    }
    prog[i].chunks_total = sum.chunks;
    prog[i].skipped = sum.Skipped();
    prog[i].bytes_total = info[i].size;
    prog[i].bytes_done = info[i].size - to_copy_bytes;
    prog[i].checksum_percent = 100;
    prog[i].phase = "copying";
  }

  // 3. The destination disks, acquired under the token; released on every
  // way out from here.
  std::vector<size_t> acquired;
  const std::string dst_api = client::JoinURL(o.dest_url, "/api/v1/dev/");
  auto release = [&]() {
    bool ok = true;
    for (size_t i : acquired) {
      auto r = getOK(multi, dst_api + o.disks[i].dest + "/release", {"X-Client-Token: " + token});
      if (!r.ok()) {
        log("cannot release the destination's disk " + o.disks[i].dest + ": " +
            r.error().message());
        ok = false;
      }
    }
    acquired.clear();
    return ok;
  };
  std::set<size_t> with_work;
  for (const CopyItem& it : items) with_work.insert(it.disk);
  for (size_t i : with_work) {
    auto r = getOK(multi, dst_api + o.disks[i].dest + "/acquire", {"X-Client-Token: " + token});
    if (!r.ok()) {
      release();
      return failWith("cannot acquire the destination's disk " + o.disks[i].dest + ": " +
                      r.error().message());
    }
    acquired.push_back(i);
  }

  // 4. The copy.
  const double copy_start = now();
  auto tick = [&]() {
    double t = now() - copy_start;
    for (auto& p : prog) p.elapsed_seconds = t;
    reporter.Update(prog);
  };
  CopyOptions copts;
  copts.source_url = o.source_url;
  copts.dest_url = o.dest_url;
  copts.token = token;
  copts.parallelism = o.parallelism;
  copts.gzip = o.gzip;
  int64_t max_chunk = 0;
  for (const auto& d : info) max_chunk = std::max(max_chunk, d.chunk_size);
  copts.memory_budget =
      std::max<int64_t>(std::min<int64_t>(80LL << 20, max_chunk * o.parallelism), max_chunk);
  bool interrupted = false;
  Error fatal;
  {
    Copier copier(multi, copts, copy, journal.get(), log, tick);
    copier.Run(std::move(items), signals);
    interrupted = copier.interrupted() && signals.load() > 0;
    fatal = copier.fatal();
  }
  result.copy_seconds = now() - copy_start;
  bool released = release();
  result.seconds = now() - started;

  bool complete = !interrupted && !fatal && released;
  for (size_t i = 0; i < o.disks.size(); ++i) {
    DiskSummary& sum = result.disks[i];
    sum.copied = prog[i].copied;
    sum.failed = prog[i].failed;
    sum.bytes_read = prog[i].bytes_read;
    sum.wire_bytes = prog[i].wire_bytes;
    bool done = sum.copied + sum.failed + sum.Skipped() == sum.chunks;
    prog[i].phase = interrupted                          ? "interrupted"
                    : (sum.failed > 0 || !done || fatal) ? "failed"
                                                         : "done";
    if (sum.failed > 0 || !done) complete = false;
    prog[i].elapsed_seconds = now() - copy_start;
  }
  reporter.Finish(prog);
  if (fatal) log(fatal.message());

  // 5. The state of the source that the destination now holds, for the
  // replicator's next run.
  if (complete && !o.state_out.empty()) {
    std::string state = "[";
    for (size_t i = 0; i < info.size(); ++i) {
      if (i) state += ",";
      state += info[i].json;
    }
    state += "]";
    if (Error err = WriteFileAtomic(o.state_out, state)) {
      log("cannot write the state file: " + err.message());
      complete = false;
    }
  }
  out << SummaryText(result);
  out.flush();
  if (interrupted) {
    result.exit_status = interruptedStatus();
  } else {
    result.exit_status = complete ? 0 : 1;
  }
  return result;
}

int Status(const std::string& source_url, const client::TlsFiles& tls, std::ostream& out) {
  client::Multi multi(tls, 1);
  auto body = getOK(multi, client::JoinURL(source_url, "/api/v1/dev?brief=true"));
  if (!body.ok()) {
    platform::log::Print("cannot read the source's disks: " + body.error().message());
    return 1;
  }
  auto disks = ParseDiskList(*body);
  if (!disks.ok()) {
    platform::log::Print(disks.error().message());
    return 1;
  }
  std::sort(disks->begin(), disks->end(),
            [](const DiskInfo& a, const DiskInfo& b) { return a.name < b.name; });
  out << platform::Sprintf("%-12s %15s %-10s %10s %-8s %4s %-24s %s\n", "NAME", "SIZE", "ALGORITHM",
                           "CHUNK", "STATUS", "PCT", "PARTITIONS", "MOUNTED");
  for (const DiskInfo& d : *disks) {
    std::string parts;
    for (const PartitionInfo& p : d.partitions) {
      if (!parts.empty()) parts += ",";
      parts += p.name;
      if (!p.fs.empty()) parts += "(" + p.fs + ")";
    }
    if (parts.empty()) parts = "-";
    out << platform::Sprintf("%-12s %15lld %-10s %10lld %-8s %3lld%% %-24s %s\n", d.name.c_str(),
                             static_cast<long long>(d.size), d.algorithm.c_str(),
                             static_cast<long long>(d.chunk_size), d.status.c_str(),
                             static_cast<long long>(d.percentage), parts.c_str(),
                             d.mounted ? "yes" : "no");
    if (d.status == "error" && !d.error_message.empty())
      out << "    error: " << d.error_message << "\n";
  }
  return 0;
}

}  // namespace vsync::sync
