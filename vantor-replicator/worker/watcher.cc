/*
 * Keeps the volume registry up to date with the device nodes that appear in and vanish from a
 * directory. A reader thread turns inotify records into messages on a bounded queue, and a second
 * thread handles them one by one: a creation is filtered by name, settled, probed and added, and a
 * deletion marks the volume and drops it. Since one thread does all the handling in order, a slow
 * settle or probe delays everything behind it. Entries that exist before the watch is set are not
 * reported. Shutting down ends the reader first, then closes the queue, then ends the handling
 * thread.
 */
#include "vantor-replicator/worker/watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <variant>

#include "platform/base/format.h"
#include "platform/log/log.h"
#include "platform/process/process.h"
#include "platform/sync/chan.h"
#include "platform/sync/event.h"
#include "vantor-replicator/errors/error.h"
#include "vantor-replicator/storage/util.h"

namespace replicator::worker {

namespace {

// One entry created in or removed from the watched directory.
struct fsEvent {
  // The values are bits, so kind can be built up from an event mask; 0 means the record is of no
  // interest.
  enum Kind { kCreate = 1, kRemove = 2 };
  int kind = 0;
  std::string path;  // directory joined with the entry's name
};

using fsMessage = std::variant<fsEvent, platform::Error>;

// A file-system event watcher over inotify. Its reader task delivers events
// and the watcher's own errors, in order, through one queue that is closed
// when the watcher is closed.
class fsWatcher {
 public:
  static platform::Result<std::unique_ptr<fsWatcher>> New() {
    // Non-blocking, so a read after poll() cannot hang the reader. Close-on-exec keeps the
    // descriptor out of child processes such as udevadm.
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return platform::Error::FromErrno("inotify_init1", errno);
    int wake[2];
    if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
      // Saved first because close() may overwrite errno.
      int e = errno;
      ::close(fd);
      return platform::Error::FromErrno("pipe2", e);
    }
    return std::unique_ptr<fsWatcher>(new fsWatcher(fd, wake[0], wake[1]));
  }
  ~fsWatcher() { Close(); }

  platform::sync::Chan<fsMessage>& Messages() { return messages_; }

  // Meant for one directory per watcher: dir_ is the prefix put before each event's name.
  platform::Error Add(const std::string& dir) {
    if (closed_.load()) return platform::Error::New("inotify watcher already closed");
    // Known before the watch exists: the reader may see the first event as
    // soon as inotify_add_watch returns.
    {
      std::lock_guard lk(dirs_mu_);
      dir_ = dir;
    }
    // Moves away are not in the mask, so they raise no event. IN_ONLYDIR makes the call fail on
    // anything but a directory.
    if (::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR) <
        0) {
      return platform::Error::FromErrno("watch " + dir, errno);
    }
    return {};
  }

  // Only the first call does the work. The byte in the pipe ends the reader's poll(), and the
  // reader must be joined before the descriptors it uses are closed. The queue closes last, when
  // nothing sends to it any more.
  void Close() {
    if (closed_.exchange(true)) return;
    char b = 1;
    (void)!::write(wake_w_, &b, 1);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    ::close(wake_r_);
    ::close(wake_w_);
    messages_.Close();
  }

 private:
  fsWatcher(int fd, int wake_r, int wake_w)
      : fd_(fd), wake_r_(wake_r), wake_w_(wake_w), messages_(64) {
    // Started in the body, when the other members are built, because read() uses them at once.
    reader_ = std::thread([this] { read(); });
  }

  void read() {
    // Aligned because the records are read in place. One is at most 16 + 256 bytes, so at least 60
    // fit.
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        deliver(platform::Error::FromErrno("poll", errno));
        return;
      }
      // Checked before reading, so closing wins over events still pending. The byte is never taken
      // out of the pipe, so deliver() can see it as well.
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (!deliver(platform::Error::FromErrno("read inotify", errno))) return;
        continue;
      }
      std::string dir;
      {
        std::lock_guard lk(dirs_mu_);
        // Copied so that the lock is not held while deliver() waits on a full queue.
        dir = dir_;
      }
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        // Records vary in size: one with len 16 takes 32 bytes. Stepping ahead here lets the
        // continue statements below move on to the next record.
        p += sizeof(struct inotify_event) + ev->len;
        // The kernel has dropped events. Such a record has no name, so it must be tested before
        // the name check below would skip it.
        if (ev->mask & IN_Q_OVERFLOW) {
          if (!deliver(platform::Error::New("inotify event queue overflowed"))) return;
          continue;
        }
        fsEvent e;
        if (ev->mask & (IN_CREATE | IN_MOVED_TO)) e.kind |= fsEvent::kCreate;
        // Renames away are not removals: only a deleted entry leaves the registry.
        if (ev->mask & IN_DELETE) e.kind |= fsEvent::kRemove;
        if (e.kind == 0 || ev->len == 0) continue;
        std::string name(ev->name);  // NUL-padded
        // Both "/dev" and "/dev/" give "/dev/sdb" for sdb.
        e.path = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
        if (!deliver(std::move(e))) return;
      }
    }
  }

  // Hands a message to the event loop, waiting while its queue is full;
  // false once the watcher is closing.
  bool deliver(const fsMessage& m) {
    for (;;) {
      // Sends in steps of 100 ms, since this call does not watch the wake pipe. Between steps the
      // pipe is checked without waiting, so a full queue holds up Close() for about one step at
      // most.
      auto r = messages_.SendUntil(
          m, nullptr, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      if (r == platform::sync::Chan<fsMessage>::SendResult::kSent) return true;
      if (r == platform::sync::Chan<fsMessage>::SendResult::kClosed) return false;
      struct pollfd w = {wake_r_, POLLIN, 0};
      if (::poll(&w, 1, 0) > 0) return false;
    }
  }

  const int fd_, wake_r_, wake_w_;
  std::atomic<bool> closed_{false};
  platform::sync::Chan<fsMessage> messages_;
  std::mutex dirs_mu_;
  std::string dir_;  // guarded by dirs_mu_
  std::thread reader_;
};

// "/dev/sdb" gives "sdb"; a path without a slash is returned whole.
std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class blockDeviceWatcher : public SimpleWorker {
 public:
  blockDeviceWatcher(std::unique_ptr<fsWatcher> watcher, bool ignoreMounted, WatcherOptions opts)
      : watcher_(std::move(watcher)), ignoreMounted_(ignoreMounted), opts_(std::move(opts)) {
    // Options left unset fall back to the global registry, the real probe and the real udevadm.
    if (!opts_.registry) opts_.registry = &storage::GetVolumeRegistry();
    if (!opts_.probe) {
      opts_.probe = [](const std::string& name) { return storage::GetBlockDeviceInfo(name); };
    }
    if (!opts_.settle) opts_.settle = runUdevadmSettle;
  }
  ~blockDeviceWatcher() override { Stop(); }

  // The loop starts before the watch, so messages are consumed from the first one. If the watch
  // fails, done_ ends the loop, but the thread still waits to be joined by Stop() or the
  // destructor. Call it once: assigning over a running loop_ would terminate the process.
  platform::Error Start() override {
    platform::log::Print("Starting block device watcher");
    loop_ = std::thread([this] { eventLoop(); });
    if (platform::Error err = watcher_->Add(opts_.dir)) {
      done_.Set();
      return err;
    }
    return {};
  }

  platform::Error Stop() override {
    watcher_->Close();
    done_.Set();
    // A thread cannot join itself, so a call from the loop thread skips the join. From elsewhere
    // this waits for a settle or probe in progress. Repeated calls do nothing more.
    if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
    return {};
  }

 private:
  void eventLoop() {
    for (;;) {
      std::optional<fsMessage> m = watcher_->Messages().RecvUntil(&done_, std::nullopt);
      // No message means that the queue is closed or done_ is set. A message received after done_
      // was set is dropped unhandled.
      if (!m || done_.IsSet()) return;
      if (auto* err = std::get_if<platform::Error>(&*m)) {
        // Watcher errors are logged and do not end the loop.
        platform::log::Printf("error: %s", err->message().c_str());
        continue;
      }
      const fsEvent& ev = std::get<fsEvent>(*m);
      if (ev.kind & fsEvent::kCreate) {
        added(ev.path);
      } else if (ev.kind & fsEvent::kRemove) {
        removed(ev.path);
      }
    }
  }

  void added(const std::string& path) {
    // Checked first, so names not on the list cost neither a settle nor a probe.
    if (!opts_.disks.Allows(baseName(path))) return;
    std::string out;
    if (platform::Error err = opts_.settle(out)) {
      platform::log::Printf("udevadm failed with err: %s. stdout: %s", err.message().c_str(),
                            out.c_str());
    }
    auto vol = opts_.probe(baseName(path));
    if (!vol.ok()) {
      // A refusal is logged with its reason, any other failure with the path alone.
      if (errors::IsInvalidDevice(vol.error())) {
        platform::log::Printf("Got error processing device %s: %s", path.c_str(),
                              vol.error().message().c_str());
      } else {
        platform::log::Printf("got error processing %s", path.c_str());
      }
      return;
    }
    if (ignoreMounted_ && (*vol)->HasMountedPartitions) {
      platform::log::Printf("Device %s has mounted partitions. Skipping", path.c_str());
      return;
    }
    platform::log::Printf("new device detected (%s). Adding to registry", path.c_str());
    // The line above is already out, so a volume the registry turns down leaves both lines in the
    // log.
    if (platform::Error err = opts_.registry->Add(*vol)) {
      platform::log::Printf("failed to add %s to registry", path.c_str());
    }
  }

  void removed(const std::string& path) {
    std::string name = baseName(path);
    auto vol = opts_.registry->Get(name);
    // Entries that were refused or skipped on arrival end here without a log line.
    if (!vol.ok()) return;
    platform::log::Printf("removing %s from registry", path.c_str());
    // A checksumming run of the disk stops at its next chunk, and makes no
    // read request once the record is out of the registry.
    (*vol)->MarkRemoved();
    opts_.registry->Delete(name);
  }

  std::unique_ptr<fsWatcher> watcher_;
  bool ignoreMounted_;
  platform::sync::Event done_;  // set: the event loop ends
  WatcherOptions opts_;
  std::thread loop_;
};

}  // namespace

// The text is replaced whether or not the command succeeds, so a caller can log it next to the
// error.
platform::Error runUdevadmSettle(std::string& stdout_text) {
  platform::process::Output out = platform::process::Run({"udevadm", "settle"});
  stdout_text = std::move(out.out);
  return out.error;
}

platform::Result<std::unique_ptr<SimpleWorker>> NewBlockDeviceWatcherWorker(bool ignoreMounted) {
  return NewBlockDeviceWatcherWorker(ignoreMounted, WatcherOptions{});
}

// Fails only if inotify or the wake pipe cannot be set up; a missing directory shows up in
// Start().
platform::Result<std::unique_ptr<SimpleWorker>> NewBlockDeviceWatcherWorker(bool ignoreMounted,
                                                                            WatcherOptions opts) {
  auto w = fsWatcher::New();
  if (!w.ok()) return w.error();
  return std::unique_ptr<SimpleWorker>(
      new blockDeviceWatcher(std::move(w).value(), ignoreMounted, std::move(opts)));
}

}  // namespace replicator::worker
