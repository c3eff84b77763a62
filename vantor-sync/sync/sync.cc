/*
 * Runs the commands that copy, verify and list disks, speaking HTTPS to a source and a destination
 * service. Replicate and Verify both drive a BothSides through its phases in order: source
 * records, destination disks held, checksums of both sides. Replicate then plans chunks, lets a
 * Copier move them, and settles the outcome, the state file and the exit status. The progress
 * entries are shared by the phases, the planning and the Copier, and the final summary is read
 * back from them. Once a disk is held, the ways out of both commands pass through Release.
 */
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
#include <mutex>
#include <thread>

#include "platform/base/fd.h"
#include "platform/base/format.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "vantor-replicator/crypt/hash.h"
#include "vantor-sync/journal/journal.h"
#include "vantor-sync/sync/copier.h"
#include "vantor-sync/sync/destsums.h"
#include "vantor-sync/sync/hash.h"
#include "vantor-sync/sync/plan.h"

namespace vsync::sync {
namespace {

// Seconds on the steady clock, so a change of the wall clock cannot bend a deadline or an elapsed
// time. Only differences between two readings mean anything.
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A disk copied onto one of the same name is shown once, as "sdb"; otherwise both names appear, as
// "sdb:sdc".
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
  // The status becomes the error's kind, so that a caller can tell one answer from another:
  // sourceRecord tests for "404". An error of the transfer itself, returned above, has no such
  // kind.
  if (r.status != 200)
    return Error::WithKind("GET " + url + ": " + r.Describe(), std::to_string(r.status));
  return std::move(r.body);
}

}  // namespace

// 16 random bytes written as 32 lowercase hex digits, high half first: the byte 0x3f becomes "3f".
// /dev/urandom is tried when RAND_bytes does not return 1, and a short read from it counts as a
// failure.
std::string RandomToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    platform::UniqueFd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || read(fd.get(), b, sizeof b) != static_cast<ssize_t>(sizeof b)) {
      platform::log::Fatal("cannot make a random token");
    }
  }
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// Readers of path see either the old content or the whole new one, because the content goes to a
// temporary file that is then renamed over it. The temporary file is made in the same directory
// since rename does not work across file systems: "out/state" is written as "out/.state.tmp-" plus
// six characters. The order is write, chmod, fsync, close, rename, fsync of the directory.
Error WriteFileAtomic(const std::string& path, const std::string& content) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = dir + "/." + base + ".tmp-XXXXXX";
  // mkstemp replaces the X's in tmpl itself, so from here on tmpl is the real name that the
  // unlinks and the rename need.
  platform::UniqueFd fd(mkstemp(tmpl.data()));
  if (!fd.valid()) return Error::FromErrnoGo("create temporary file in " + dir, errno);
  // errno is saved first because closing and unlinking may overwrite it.
  auto fail = [&](const std::string& what) {
    int e = errno;
    fd.reset();
    unlink(tmpl.c_str());
    return Error::FromErrnoGo(what, e);
  };
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + tmpl);
    }
    // write may take fewer bytes than asked; the loop goes on from where it stopped.
    off += static_cast<size_t>(n);
  }
  // mkstemp creates the file with mode 0600, which would keep other users from reading the result.
  if (fchmod(fd.get(), 0644) != 0) return fail("chmod " + tmpl);
  // The bytes must reach the disk before the rename does; otherwise a crash could leave the final
  // name on a file without its content.
  if (fsync(fd.get()) != 0) return fail("sync " + tmpl);
  // Close returns the error number, so fail, which reads errno, does not fit here. The descriptor
  // is already given up and only the name is left to remove.
  if (int e = fd.Close(); e != 0) {
    unlink(tmpl.c_str());
    return Error::FromErrnoGo("close " + tmpl, e);
  }
  if (rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmpl.c_str());
    return Error::FromErrnoGo("rename " + tmpl + " to " + path, e);
  }
  // Syncing the directory makes the rename itself last through a crash. An error from here on
  // comes after path already has the new content, so there is no temporary file to remove.
  platform::UniqueFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) return Error::FromErrnoGo("open " + dir, errno);
  if (fsync(dfd.get()) != 0) {
    int e = errno;
    return Error::FromErrnoGo("sync " + dir, e);
  }
  return {};
}

namespace {

// The destination's side of a run: its disks held under the token, what it
// says of them, and their release on every way out.
class Destination {
 public:
  Destination(client::Multi& multi, const std::string& url, std::string token)
      : multi_(multi), api_(client::JoinURL(url, "/api/v1/dev/")), token_(std::move(token)) {}

  // Asks for the disk under the token. Only a successful answer enters it in held_, and only once,
  // so acquiring it again does not lead to two releases. After a failure the disks acquired
  // earlier stay held until ReleaseAll.
  Error Acquire(const std::string& disk) {
    auto r = get(disk + "/acquire");
    if (!r.ok()) {
      return Error::New("cannot acquire the destination's disk " + disk + ": " +
                        r.error().message());
    }
    if (std::find(held_.begin(), held_.end(), disk) == held_.end()) held_.push_back(disk);
    return {};
  }

  Result<DestInfo> Info(const std::string& disk) {
    auto r = get(disk + "/info");
    if (!r.ok()) {
      return Error::New("cannot read the size of the destination's disk " + disk + ": " +
                        r.error().message());
    }
    return ParseDestInfo(*r);
  }

  // Releases every disk held; log gets what could not be released. False
  // when one could not be.
  bool ReleaseAll(const std::function<void(const std::string&)>& log) {
    // One disk that cannot be released does not stop the others from being tried. An empty log
    // function drops the messages but not the false result.
    bool ok = true;
    for (const std::string& d : held_) {
      auto r = get(d + "/release");
      if (!r.ok()) {
        if (log) log("cannot release the destination's disk " + d + ": " + r.error().message());
        ok = false;
      }
    }
    // The list is emptied even after failures, so a second call sends nothing and returns true.
    // That lets an error path release again without harm.
    held_.clear();
    return ok;
  }
  bool Holds() const { return !held_.empty(); }

 private:
  // The token goes with each request of this class, as the header that ties acquire, info and
  // release together.
  Result<std::string> get(const std::string& path) {
    return getOK(multi_, api_ + path, {"X-Client-Token: " + token_});
  }
  client::Multi& multi_;
  std::string api_;
  std::string token_;
  std::vector<std::string> held_;
};

// Lets transfers in flight move on for a while (or just waits when there
// are none). False when a signal came.
bool pause(client::Multi& multi, double seconds, const std::atomic<int>& signals) {
  // Waits in short steps so that a signal is noticed soon, not only when the whole time is over.
  const double until = now() + seconds;
  while (now() < until) {
    if (signals.load() > 0) return false;
    if (multi.Running() > 0) {
      multi.Poll(50);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Checked once more for a signal that came during the last step, or when seconds is zero and the
  // loop never ran.
  return signals.load() == 0;
}

// One wording for two uses: Hold returns it as an error for a copy and logs it for a verification.
std::string sizeRefusal(const DiskSpec& spec, int64_t dest_size, int64_t source_size) {
  return platform::Sprintf("destination %s (%lld bytes) is smaller than source %s (%lld bytes)",
                           spec.dest.c_str(), static_cast<long long>(dest_size),
                           spec.source.c_str(), static_cast<long long>(source_size));
}

// The phases every command that reads both sides goes through, in order:
// the source's records of the disks (Begin), the destination's disks held
// and their sizes checked (Hold), the destination's checksums started
// (StartDestChecksums, read in windows) while the source finishes its own
// (WaitSource), then either the windows taken as they come (a copy) or
// both lists complete (WaitDest).
struct BothSides {
  client::Multi& multi;
  // info, sizes and dest_chunks, and prog when set, run parallel to this list: index i means the
  // same disk in each. The reference must stay valid for as long as the object lives.
  const std::vector<DiskSpec>& disks;
  std::string src_api;
  Destination dest;
  std::function<void(const std::string&)> log;
  const std::atomic<int>& signals;
  double poll_seconds;
  std::vector<DiskInfo> info;  // the source's records (with chunks after WaitSource)
  // -1 until Hold has read the size.
  std::vector<int64_t> sizes;  // the destination's disk sizes
  std::string dest_url, token;
  // The destination's checksums, in windows, and each whole list once
  // WaitDest has gathered it.
  std::unique_ptr<DestChecksums> scan;
  // To be set before StartDestChecksums, which hands it to the scan.
  std::function<void()> wake;  // called as each window comes
  std::vector<std::vector<Chunk>> dest_chunks;
  // Null in Verify, which shows no progress; the phases test it before use. It points at the
  // caller's vector, which must not be resized meanwhile.
  std::vector<progress::DiskProgress>* prog = nullptr;
  progress::Reporter* reporter = nullptr;

  BothSides(client::Multi& m, const std::vector<DiskSpec>& d, const std::string& src_url,
            const std::string& dst_url, const std::string& client_token,
            std::function<void(const std::string&)> l, const std::atomic<int>& sig, double poll)
      : multi(m),
        disks(d),
        src_api(client::JoinURL(src_url, "/api/v1/dev/")),
        dest(m, dst_url, client_token),
        log(std::move(l)),
        signals(sig),
        poll_seconds(poll),
        info(d.size()),
        sizes(d.size(), -1),
        dest_url(dst_url),
        token(client_token),
        dest_chunks(d.size()) {}

  // Reads one disk's record. The brief form serves the first look and the polling; WaitSource asks
  // for the full one to get the chunks.
  Result<DiskInfo> sourceRecord(size_t i, bool brief) {
    auto body = getOK(multi, src_api + disks[i].source + (brief ? "?brief=true" : ""));
    if (!body.ok()) {
      if (body.error().Is("404")) return Error::New("the source has no disk " + disks[i].source);
      return Error::New("cannot read the source's disk " + disks[i].source + ": " +
                        body.error().message());
    }
    return ParseDisk(*body);
  }

  // These brief records give Hold the source sizes to check and StartDestChecksums the chunk size
  // and algorithm to ask with, so this comes before both.
  Error Begin() {
    for (size_t i = 0; i < disks.size(); ++i) {
      auto d = sourceRecord(i, true);
      if (!d.ok()) return d.error();
      info[i] = std::move(*d);
    }
    return {};
  }

  // Every destination disk acquired and its size read. A destination
  // smaller than its source ends it (allow_smaller: counted as a
  // difference instead); a larger one is noted.
  Error Hold(bool allow_smaller) {
    // The first error ends the loop with the disks acquired so far still held; the caller has to
    // call Release. Because the whole loop runs before any copying, a disk that is too small stops
    // the run before a byte is written to another one.
    for (size_t i = 0; i < disks.size(); ++i) {
      if (Error e = dest.Acquire(disks[i].dest)) return e;
      auto di = dest.Info(disks[i].dest);
      if (!di.ok()) return di.error();
      sizes[i] = di->size;
      if (di->size < info[i].size) {
        if (!allow_smaller) return Error::New(sizeRefusal(disks[i], di->size, info[i].size));
        log(sizeRefusal(disks[i], di->size, info[i].size));
      } else if (di->size > info[i].size) {
        log(platform::Sprintf(
            "destination %s (%lld bytes) is larger than source %s (%lld "
            "bytes): the source is copied onto its first %lld bytes",
            disks[i].dest.c_str(), static_cast<long long>(di->size), disks[i].source.c_str(),
            static_cast<long long>(info[i].size), static_cast<long long>(info[i].size)));
      }
    }
    return {};
  }

  // What the destination's checksums of disk i are read for: the source's
  // chunk size and algorithm, over the bytes both sides hold.
  DestScanDisk scanDisk(size_t i) const {
    // A source of 800 bytes and a destination of 1000 give a length of 800, and so do the sizes
    // the other way round. A size of 0, or the initial -1, gives 0.
    return {disks[i].dest, info[i].chunk_size, info[i].algorithm,
            sizes[i] > 0 ? std::min(info[i].size, sizes[i]) : 0};
  }
  void StartDestChecksums() {
    DestScanOptions so;
    so.dest_url = dest_url;
    so.token = token;
    so.tls = multi.tls();
    std::vector<DestScanDisk> sd;
    for (size_t i = 0; i < disks.size(); ++i) sd.push_back(scanDisk(i));
    // The old scan is destroyed before the new one is built. The assignment alone would construct
    // the second while the first still existed.
    scan.reset();
    scan = std::make_unique<DestChecksums>(so, std::move(sd), wake);
  }
  // The checksums asked for again when the source's final records (after
  // WaitSource) have another chunk size or algorithm than those they were
  // asked with.
  void MatchDestChecksums() {
    // Keeps a running scan if it still fits, and starts one if there is none. MakePlan matches
    // chunks by offset and length, so lists made with chunks of 4 MiB on one side and 8 MiB on the
    // other would make equal data look different.
    bool same = scan != nullptr;
    for (size_t i = 0; same && i < disks.size(); ++i) {
      const DestScanDisk want = scanDisk(i), &had = scan->Disk(i);
      same = want.chunk_size == had.chunk_size && want.algorithm == had.algorithm &&
             want.length == had.length;
    }
    if (!same) StartDestChecksums();
  }

  // Until the source has checksummed every disk; then its full records.
  // Returns false on a signal (err stays empty) or with err set.
  bool WaitSource(Error& err) {
    // Disks found ready are not asked for again, so later rounds poll only those still at work.
    std::vector<bool> ready(disks.size(), false);
    PollBackoff wait(poll_seconds);
    for (;;) {
      bool all = true;
      for (size_t i = 0; i < disks.size(); ++i) {
        if (ready[i]) continue;
        auto d = sourceRecord(i, true);
        if (!d.ok()) {
          err = d.error();
          return false;
        }
        if (prog) (*prog)[i].checksum_percent = d->percentage;
        if (d->status == "error") {
          if (prog) (*prog)[i].phase = "failed";
          if (reporter && prog) reporter->Finish(*prog);
          // The source's own failure is final here: it is returned at once, without waiting for
          // the other disks.
          err = Error::New("checksumming of " + disks[i].source +
                           " failed on the source: " + d->error_message);
          return false;
        }
        if (d->Checksummed()) {
          ready[i] = true;
        } else {
          all = false;
        }
      }
      if (reporter && prog) reporter->Update(*prog);
      if (all) break;
      // A signal returns false with err left empty, which is how the callers tell an interruption
      // from a failure.
      if (!pause(multi, wait.Next(), signals)) return false;
    }
    // The full records are read only once all the disks are ready. They replace the brief ones of
    // Begin, and may bring another chunk size or algorithm, so a scan started earlier has to go
    // through MatchDestChecksums afterwards.
    for (size_t i = 0; i < disks.size(); ++i) {
      auto d = sourceRecord(i, false);
      if (!d.ok()) {
        err = d.error();
        return false;
      }
      // The full record comes from a new request, so its state is tested again. An empty chunk
      // list is refused because Replicate would take it for finished: nothing copied or skipped
      // equals a total of nothing.
      if (!d->Checksummed() || d->chunks.empty()) {
        err = Error::New("the source's disk " + disks[i].source + " has no checksums");
        return false;
      }
      info[i] = std::move(*d);
    }
    return true;
  }

  // Every destination disk released, the reading of its checksums ended
  // first (it would acquire a disk it finds forgotten).
  bool Release(const std::function<void(const std::string&)>& l) {
    scan.reset();
    return dest.ReleaseAll(l);
  }

  // Until every destination list is complete (asked for again when the
  // source's final chunk size is another); then in dest_chunks.
  bool WaitDest(Error& err) {
    // Called after WaitSource, whose final records decide what is asked for. A scan just started
    // with those same records is found to match and is kept.
    MatchDestChecksums();
    if (prog) {
      for (auto& p : *prog) p.phase = "comparing";
    }
    if (reporter && prog) reporter->Update(*prog);
    for (size_t i = 0; i < disks.size(); ++i) {
      // The disks are gathered in turn. As in WaitSource, false with err empty stands for a
      // signal.
      if (!scan->WaitAll(i, dest_chunks[i], err, signals)) return false;
    }
    return true;
  }
};

}  // namespace

// Gives a line for each disk, a total and how the chunks were chosen. The disk lines and the total
// share one format, and the total is summed field by field, so a counter added to DiskSummary must
// be added to both the format and the sums.
std::string SummaryText(const ReplicateResult& r) {
  std::string s;
  DiskSummary all;
  auto line = [](const DiskSummary& d) {
    return platform::Sprintf(
        "%lld chunks: copied %lld, skipped %lld (zero %lld, unchanged %lld, journaled %lld, "
        "identical %lld), failed %lld, differing %lld; read %lld bytes, %lld bytes on the wire",
        static_cast<long long>(d.chunks), static_cast<long long>(d.copied),
        static_cast<long long>(d.Skipped()), static_cast<long long>(d.skipped_zero),
        static_cast<long long>(d.skipped_unchanged), static_cast<long long>(d.skipped_journaled),
        static_cast<long long>(d.skipped_identical), static_cast<long long>(d.failed),
        static_cast<long long>(d.differing), static_cast<long long>(d.bytes_read),
        static_cast<long long>(d.wire_bytes));
  };
  for (const DiskSummary& d : r.disks) {
    s += d.source + " -> " + d.dest + ": " + line(d) + "\n";
    all.chunks += d.chunks;
    all.copied += d.copied;
    all.failed += d.failed;
    all.differing += d.differing;
    all.skipped_zero += d.skipped_zero;
    all.skipped_unchanged += d.skipped_unchanged;
    all.skipped_journaled += d.skipped_journaled;
    all.skipped_identical += d.skipped_identical;
    all.bytes_read += d.bytes_read;
    all.wire_bytes += d.wire_bytes;
  }
  // Bytes read over the time of the copy phase alone, in units of 1,000,000: 500,000,000 bytes in
  // 4 s is 125.0 MB/s. A run that never reached the copy has zero seconds and shows 0.
  double rate = r.copy_seconds > 0 ? static_cast<double>(all.bytes_read) / r.copy_seconds / 1e6 : 0;
  s += "total: " + line(all) +
       platform::Sprintf("; %.3f s (copy %.3f s, %.1f MB/s)\n", r.seconds, r.copy_seconds, rate);
  s += r.compared ? "chunks chosen by comparing the source's checksums with the destination's\n"
                  : "chunks chosen from the source's changes (-trust-source-changes); the "
                    "destination was not read\n";
  return s;
}

// Runs one copy from start to exit status. Until the plans are made an error leaves through
// failWith; from the copy on, troubles are gathered in complete, interrupted and fatal, so that
// the summary and the release still happen. Disk i of o.disks is entry i of prog, info, copy,
// inputs and result.disks.
ReplicateResult Replicate(const ReplicateOptions& o, const std::atomic<int>& signals,
                          const std::atomic<int>& stop_signal, std::ostream& out) {
  ReplicateResult result;
  result.compared = !o.trust_source_changes;
  const double started = now();
  progress::Reporter reporter(o.progress, o.progress_fd);
  std::vector<progress::DiskProgress> prog(o.disks.size());
  for (size_t i = 0; i < o.disks.size(); ++i) {
    prog[i].disk = diskLabel(o.disks[i]);
    prog[i].phase = "checksumming";
  }
  // Messages go through this and not straight to Print, so that the reporter is told before a line
  // is logged.
  auto log = [&](const std::string& msg) {
    reporter.BeforeLog();
    platform::log::Print(msg);
  };
  // The shell's convention of 128 plus the signal number: 130 for SIGINT, 143 for SIGTERM. With no
  // number recorded, SIGINT is assumed.
  auto interruptedStatus = [&]() {
    int sig = stop_signal.load();
    log(platform::Sprintf("interrupted by %s", sig == SIGTERM ? "SIGTERM" : "SIGINT"));
    return 128 + (sig > 0 ? sig : SIGINT);
  };

  // The journal first: its token is the one the destination disks may
  // still be held under.
  std::unique_ptr<journal::Journal> journal;
  if (!o.journal_path.empty()) {
    // The same service written with or without a final slash is the same job.
    auto bare = [](std::string u) {
      while (!u.empty() && u.back() == '/') u.pop_back();
      return u;
    };
    auto j = journal::Journal::Open(o.journal_path, bare(o.source_url), bare(o.dest_url));
    if (!j.ok()) {
      log(j.error().message());
      return result;
    }
    journal = std::move(*j);
  }
  std::string token = o.token;
  // A token given by the user wins, then the one in the journal, then the default of the options.
  // Taking the journal's lets a resumed run ask for the disks under the token the earlier run held
  // them with.
  if (journal && !o.token_given && !journal->Token().empty()) token = journal->Token();
  if (!journal && !o.token_given) {
    // Nothing else keeps it: a disk left held by a run that dies can then
    // be released by hand.
    log("the destination disks are held under the token " + token);
  }

  client::Multi multi(o.tls, o.parallelism);
  // The copy that waits for the destination's checksums, woken as each
  // window of them comes (from the thread that reads them).
  std::mutex wake_mu;
  // Null until a Copier is running, since windows may come before that. This and wake_mu are
  // declared before both, and so are destroyed after it and the scan whose callback uses them.
  Copier* wake_copier = nullptr;
  BothSides both(multi, o.disks, o.source_url, o.dest_url, token, log, signals, o.poll_seconds);
  both.prog = &prog;
  both.reporter = &reporter;
  both.wake = [&wake_mu, &wake_copier] {
    // Held during Wakeup too, so the Copier cannot be unregistered and destroyed halfway through
    // the call.
    std::lock_guard lk(wake_mu);
    if (wake_copier) wake_copier->Wakeup();
  };
  // The way out for errors before and during planning: the disks are released first, then the
  // cause is logged, and the exit status is 1.
  auto failWith = [&](const std::string& msg) {
    both.Release(log);
    log(msg);
    result.exit_status = 1;
    return result;
  };
  // For a phase that returned false: a set err is a failure, an empty one means a signal ended the
  // wait.
  auto stopped = [&](const Error& err) {
    if (err) return failWith(err.message());
    both.Release(log);
    result.exit_status = interruptedStatus();
    return result;
  };

  // 1. The source's records; the destination disks held and their sizes
  // checked before a byte is written; the destination's checksums read,
  // window by window, while the source finishes its own.
  if (Error err = both.Begin()) return failWith(err.message());
  if (journal) {
    // Saved before Hold acquires the first disk. If the run dies while holding disks, the next one
    // finds their token in the journal.
    if (Error err = journal->SetToken(token)) return failWith(err.message());
  }
  if (Error err = both.Hold(false)) return failWith(err.message());
  // Started from the brief records so that both sides checksum at the same time. If the final
  // records differ, the call of MatchDestChecksums after WaitSource starts the reading again.
  if (!o.trust_source_changes) both.StartDestChecksums();
  Error err;
  if (!both.WaitSource(err)) return stopped(err);
  if (!o.trust_source_changes) both.MatchDestChecksums();
  std::vector<DiskInfo>& info = both.info;

  // 2. What is known of each disk before its plan: the source's changes
  // (trusting them), the journal's disk, the checksums of zeros.
  result.disks.resize(o.disks.size());
  std::vector<CopyDisk> copy(o.disks.size());
  std::vector<PlanInput> inputs(o.disks.size());
  // Sized once and not resized: the plan inputs keep pointers to its elements.
  std::vector<std::vector<Chunk>> changes(o.disks.size());
  // Checksums of all-zero chunks by algorithm and length, shared by the disks. A disk with chunks
  // of 4 MiB and a last one of 1 MiB needs two entries.
  std::map<std::pair<std::string, int64_t>, std::string> zero_sums;
  for (size_t i = 0; i < o.disks.size(); ++i) {
    const DiskSpec& spec = o.disks[i];
    if (o.trust_source_changes) {
      // Asked for after WaitSource has the final chunk list, because MakePlan refuses changes that
      // disagree with that list.
      auto changes_body = getOK(multi, both.src_api + spec.source + "/chunks/changes");
      if (!changes_body.ok()) {
        return failWith("cannot read the changes of " + spec.source + ": " +
                        changes_body.error().message());
      }
      auto parsed = ParseChunks(*changes_body);
      if (!parsed.ok()) return failWith(parsed.error().message());
      changes[i] = std::move(*parsed);
    }
    if (journal) {
      if (Error e =
              journal->BeginDisk({spec.source, spec.dest, info[i].chunk_size, info[i].algorithm})) {
        return failWith(e.message());
      }
    }
    if (o.skip_zeros) {
      // Worked out beforehand for the lengths that occur, so that is_zero is a lookup and a
      // comparison and hashes nothing while planning.
      for (const Chunk& c : info[i].chunks) {
        auto key = std::make_pair(info[i].algorithm, c.length);
        if (zero_sums.count(key)) continue;
        auto sumz = replicator::crypt::ZeroChecksum(info[i].algorithm, c.length);
        if (!sumz.ok()) return failWith(sumz.error().message());
        zero_sums.emplace(key, *sumz);
      }
    }
    PlanInput& in = inputs[i];
    in.disk = spec.source;
    in.mode = o.trust_source_changes ? PlanMode::kTrustSource : PlanMode::kCompare;
    if (o.trust_source_changes) in.changes = &changes[i];
    in.skip_zeros = o.skip_zeros;
    const std::string algorithm = info[i].algorithm;
    // algorithm is a local of this loop pass and the function is called long after it, so it is
    // captured by value. zero_sums outlives the calls and is captured by reference.
    in.is_zero = [&zero_sums, algorithm](const Chunk& c) {
      auto z = zero_sums.find({algorithm, c.length});
      return z != zero_sums.end() && replicator::crypt::SameChecksum(z->second, c.checksum);
    };
    if (journal) {
      // spec refers to an element of o.disks, so it stays valid after the loop. Length and
      // checksum are asked for along with the offset, so a line for older content does not count
      // as done.
      in.journaled = [&journal, &spec](const Chunk& c) {
        return journal->Done(spec.source, c.offset, c.length, c.checksum);
      };
    }
    DiskSummary& sum = result.disks[i];
    sum.source = spec.source;
    sum.dest = spec.dest;
    sum.chunks = static_cast<int64_t>(info[i].chunks.size());
    // The Copier gets a pointer to this disk's progress entry, whose copied, failed and byte
    // counts are read into the summary after the run. prog must keep its size until then.
    copy[i] = {spec.source, spec.dest, info[i].size, info[i].algorithm, &prog[i]};
    prog[i].chunks_total = sum.chunks;
    prog[i].bytes_total = info[i].size;
    prog[i].checksum_percent = 100;
    prog[i].phase = o.trust_source_changes ? "copying" : "comparing";
  }
  // The plan of some of a disk's chunks (all of them, or a window's),
  // booked in its summary and progress.
  auto planPart = [&](size_t i, const std::vector<Chunk>& part,
                      const std::vector<Chunk>* dest) -> Result<DiskPlan> {
    // Works on a copy of the input, since the source and destination lists change from part to
    // part while the rest stays. Counts are added to the disk's sums, so a chunk must be handed in
    // only once; a plan that fails books nothing.
    PlanInput in = inputs[i];
    in.source = &part;
    if (!o.trust_source_changes) in.dest = dest;
    auto plan = MakePlan(in);
    if (!plan.ok()) return plan.error();
    const PlanCounts& n = plan->counts;
    DiskSummary& sum = result.disks[i];
    sum.differing += n.differing;
    sum.skipped_identical += n.identical;
    sum.skipped_unchanged += n.unchanged;
    sum.skipped_zero += n.zero;
    sum.skipped_journaled += n.journaled;
    // Bytes that need no copying count as done at once: a part of 40 bytes with 10 to copy adds 30
    // to bytes_done and 10 to copy_bytes_total.
    int64_t part_bytes = 0;
    for (const Chunk& c : part) part_bytes += c.length;
    progress::DiskProgress& p = prog[i];
    // These are set from the running sums, while the byte fields below are added to; mixing the
    // two would count earlier windows twice or lose them.
    p.skipped = sum.Skipped();
    p.differing = sum.differing;
    p.identical = sum.skipped_identical;
    p.zero = sum.skipped_zero;
    p.journaled = sum.skipped_journaled;
    p.bytes_done += part_bytes - plan->copy_bytes;
    p.copy_bytes_total += plan->copy_bytes;
    p.phase = "copying";
    return plan;
  };

  // 3. The copy, every disk's chunks in turn: trusting the source, planned
  // at once; comparing, each window of a disk planned as the destination's
  // checksums of it come, while the writer hashes the next ones.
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
  copts.adaptive = o.adaptive;
  int64_t max_chunk = 0;
  for (const auto& d : info) max_chunk = std::max(max_chunk, d.chunk_size);
  // One largest chunk per parallel transfer, at most 80 MiB, but never less than one chunk. With
  // chunks of 4 MiB, 8 transfers get 32 MiB and 32 get 80 MiB; a chunk of 100 MiB raises the
  // budget to 100 MiB.
  copts.memory_budget =
      std::max<int64_t>(std::min<int64_t>(80LL << 20, max_chunk * o.parallelism), max_chunk);
  bool interrupted = false;
  bool dest_gone = false;
  Error fatal;
  {
    // Lives in its own block so that it is destroyed before the scan is dropped and the disks are
    // released.
    Copier copier(multi, copts, copy, journal.get(), log, tick);
    if (o.trust_source_changes) {
      std::vector<DiskPlan> plans(o.disks.size());
      for (size_t i = 0; i < o.disks.size(); ++i) {
        // All the disks are planned before Run is called, so a source that contradicts itself on
        // the last disk ends the run before any chunk is copied.
        auto plan = planPart(i, info[i].chunks, nullptr);
        if (!plan.ok()) return failWith(plan.error().message());
        plans[i] = std::move(*plan);
      }
      std::deque<CopyItem> items;
      for (auto& [disk, chunk] : RoundRobin(plans)) items.push_back({disk, std::move(chunk)});
      copier.Run(std::move(items), signals);
    } else {
      // The feed calls planPart for windows as they are used, so the sums and the progress grow
      // during the copy.
      WindowFeed feed(*both.scan, info, planPart);
      {
        std::lock_guard lk(wake_mu);
        wake_copier = &copier;
      }
      copier.Run(feed, signals);
      // Taking the lock waits for a Wakeup in progress; after this the callback finds null and
      // does not touch a Copier about to be destroyed.
      std::lock_guard lk(wake_mu);
      wake_copier = nullptr;
    }
    interrupted = copier.interrupted() && signals.load() > 0;
    fatal = copier.fatal();
    dest_gone = copier.destination_gone();
  }
  // Nothing more is read from the destination before its disks are
  // released (or read once more, on request).
  both.scan.reset();
  result.copy_seconds = now() - copy_start;

  // Success is what is left after the checks that follow. It governs the verification, the state
  // file and an exit status of 0.
  bool complete = !interrupted && !fatal;
  for (size_t i = 0; i < o.disks.size(); ++i) {
    DiskSummary& sum = result.disks[i];
    sum.copied = prog[i].copied;
    sum.failed = prog[i].failed;
    sum.bytes_read = prog[i].bytes_read;
    sum.wire_bytes = prog[i].wire_bytes;
    // No failure is not enough: each chunk must be accounted for. With 100 chunks, 60 copied and
    // 39 skipped make 99, so the run is incomplete although none failed.
    if (sum.failed > 0 || sum.copied + sum.failed + sum.Skipped() != sum.chunks) complete = false;
  }

  // 4. On request, the destination read once more and compared.
  bool verified = true;
  if (complete && o.verify) {
    // A new scan, because the checksums read for the copy date from before its writes.
    both.StartDestChecksums();
    if (!both.WaitDest(err)) {
      if (err) log("cannot verify: " + err.message());
      complete = false;
    } else {
      for (size_t i = 0; i < o.disks.size(); ++i) {
        // Neither the journal nor skip_zeros is set, so only the checksums of the two sides
        // decide. The plan's copy list is then the list of differences, and nothing is copied from
        // it.
        PlanInput in;
        in.mode = PlanMode::kCompare;
        in.source = &info[i].chunks;
        in.dest = &both.dest_chunks[i];
        auto diff = MakePlan(in);
        if (!diff.ok()) continue;
        for (const Chunk& c : diff->copy) {
          log(platform::Sprintf("verify: %s -> %s: chunk at offset %lld (%lld bytes) differs",
                                o.disks[i].source.c_str(), o.disks[i].dest.c_str(),
                                static_cast<long long>(c.offset),
                                static_cast<long long>(c.length)));
        }
        if (!diff->copy.empty()) verified = false;
      }
      if (!verified) complete = false;
    }
  }

  // A destination that stayed away has the one line of its cause, not
  // one more for each disk it could not release.
  bool released = both.Release(dest_gone ? std::function<void(const std::string&)>()
                                         : std::function<void(const std::string&)>(log));
  // A disk still held spoils the run even when the data arrived: no state file is written and the
  // exit status is 1.
  if (!released) complete = false;
  result.seconds = now() - started;
  for (size_t i = 0; i < o.disks.size(); ++i) {
    const DiskSummary& sum = result.disks[i];
    bool done = sum.copied + sum.failed + sum.Skipped() == sum.chunks;
    // An interruption is named before a failure, since it also leaves chunks undone. A fatal error
    // marks the disks as failed, even one whose own chunks were finished.
    prog[i].phase = interrupted                          ? "interrupted"
                    : (sum.failed > 0 || !done || fatal) ? "failed"
                                                         : "done";
    prog[i].elapsed_seconds = now() - copy_start;
  }
  reporter.Finish(prog);
  if (fatal) log(fatal.message());

  // 5. The state of the source that the destination now holds, for the
  // replicator's next run.
  if (complete && !o.state_out.empty()) {
    // The source's records, as received, joined into one JSON array. Written only after a complete
    // run: a later run that trusts the source's changes would otherwise leave out chunks that
    // never arrived.
    std::string state = "[";
    for (size_t i = 0; i < info.size(); ++i) {
      if (i) state += ",";
      state += info[i].json;
    }
    state += "]";
    if (Error e = WriteFileAtomic(o.state_out, state)) {
      log("cannot write the state file: " + e.message());
      complete = false;
    }
  }
  out << SummaryText(result);
  if (o.verify && !interrupted && !fatal) {
    // complete is needed as well: when the second reading itself fails, no difference was found
    // and verified is still true.
    out << (verified && complete ? "verified: the destination holds the source's checksums\n"
                                 : "not verified\n");
  }
  out.flush();
  // interruptedStatus also logs the signal, so it is called once here, after the summary is out.
  if (interrupted) {
    result.exit_status = interruptedStatus();
  } else {
    result.exit_status = complete ? 0 : 1;
  }
  return result;
}

// Compares both sides without writing to the destination's disks. Returns 0 only when the disks
// are identical; differences, errors, a signal and a disk that could not be released give 1.
int Verify(const VerifyOptions& o, const std::atomic<int>& signals, std::ostream& out) {
  auto log = [](const std::string& msg) { platform::log::Print(msg); };
  if (!o.token_given) log("the destination disks are held under the token " + o.token);
  client::Multi multi(o.tls, 4);
  BothSides both(multi, o.disks, o.source_url, o.dest_url, o.token, log, signals, o.poll_seconds);
  auto fail = [&](const std::string& msg) {
    both.Release(log);
    log(msg);
    return 1;
  };
  if (Error err = both.Begin()) return fail(err.message());
  // A destination that is too small is logged and still compared, so the answer lists the chunks
  // that differ instead of stopping at the size.
  if (Error err = both.Hold(true)) return fail(err.message());
  both.StartDestChecksums();
  Error err;
  // The order matters: WaitDest needs the final source records and is not called when WaitSource
  // fails.
  if (!both.WaitSource(err) || !both.WaitDest(err)) {
    return fail(err ? err.message() : std::string("interrupted"));
  }
  // Both lists are in memory by now, so the disks are let go before the comparison. A later fail
  // finds none held and only logs.
  if (!both.Release(log)) return 1;

  bool identical = true;
  int64_t total = 0, total_diff = 0;
  // Text and JSON are built side by side in one pass, and o.json picks the one to print.
  std::string text, json = "{\"disks\":[";
  for (size_t i = 0; i < o.disks.size(); ++i) {
    const DiskSpec& spec = o.disks[i];
    const DiskInfo& src = both.info[i];
    PlanInput in;
    in.mode = PlanMode::kCompare;
    in.source = &src.chunks;
    in.dest = &both.dest_chunks[i];
    auto diff = MakePlan(in);
    if (!diff.ok()) return fail(diff.error().message());
    // Tested apart from the chunk counts, so a smaller destination can never be reported as
    // identical.
    const bool smaller = both.sizes[i] < src.size;
    // The input sets neither skip_zeros nor a journal, so a chunk that does not differ is
    // identical: 10 chunks with 3 differing give 7.
    const int64_t n = static_cast<int64_t>(src.chunks.size());
    const int64_t d = diff->counts.differing;
    total += n;
    total_diff += d;
    if (d > 0 || smaller) identical = false;
    if (i) json += ",";
    json += "{\"source\":";
    platform::json::AppendString(json, spec.source);
    json += ",\"destination\":";
    platform::json::AppendString(json, spec.dest);
    json += platform::Sprintf(
        ",\"source-size\":%lld,\"destination-size\":%lld,\"chunks\":%lld,\"identical\":%lld,"
        "\"differing\":%lld,\"differing-chunks\":[",
        static_cast<long long>(src.size), static_cast<long long>(both.sizes[i]),
        static_cast<long long>(n), static_cast<long long>(n - d), static_cast<long long>(d));
    for (size_t k = 0; k < diff->copy.size(); ++k) {
      const Chunk& c = diff->copy[k];
      if (k) json += ",";
      json += platform::Sprintf("{\"offset\":%lld,\"length\":%lld}",
                                static_cast<long long>(c.offset), static_cast<long long>(c.length));
      text += platform::Sprintf("%s -> %s: chunk at offset %lld (%lld bytes) differs\n",
                                spec.source.c_str(), spec.dest.c_str(),
                                static_cast<long long>(c.offset), static_cast<long long>(c.length));
    }
    json += "]}";
    text += platform::Sprintf("%s -> %s: %lld chunks: identical %lld, differing %lld\n",
                              spec.source.c_str(), spec.dest.c_str(), static_cast<long long>(n),
                              static_cast<long long>(n - d), static_cast<long long>(d));
  }
  json += platform::Sprintf("],\"chunks\":%lld,\"differing\":%lld,\"identical\":%s}\n",
                            static_cast<long long>(total), static_cast<long long>(total_diff),
                            identical ? "true" : "false");
  text += platform::Sprintf(
      "total: %lld chunks: identical %lld, differing %lld: %s\n", static_cast<long long>(total),
      static_cast<long long>(total - total_diff), static_cast<long long>(total_diff),
      identical ? "identical" : "the disks differ");
  out << (o.json ? json : text);
  out.flush();
  return identical ? 0 : 1;
}

// Prints the source's disks as a table from one request; it takes no token and acquires nothing.
// Only an answer that cannot be read gives 1: a disk in the error state is shown and the status
// stays 0.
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
  // Plain string order, so "sdaa" comes before "sdb".
  std::sort(disks->begin(), disks->end(),
            [](const DiskInfo& a, const DiskInfo& b) { return a.name < b.name; });
  // The widths must follow those of the rows below: the 4 of PCT is three digits and the percent
  // sign.
  out << platform::Sprintf("%-12s %15s %-10s %10s %-8s %4s %-24s %s\n", "NAME", "SIZE", "ALGORITHM",
                           "CHUNK", "STATUS", "PCT", "PARTITIONS", "MOUNTED");
  for (const DiskInfo& d : *disks) {
    // Partitions are joined with commas, with the file system in brackets when known, as in
    // "sdb1(ext4),sdb2". A disk without any shows "-", so the column is never blank.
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
