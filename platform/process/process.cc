/*
 * Runs a child program to its end and collects what it wrote. Run resolves the name with LookPath,
 * sets up pipes and descriptor actions, spawns, closes its own copies of the write ends, reads
 * until the pipes end and only then waits for the status. A failure is reported in Output::error.
 * The pipes and the child are held by objects whose destructors release them, so an early return
 * needs no cleanup for them. RaiseOpenFileLimit stands apart and changes this process only.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/fd.h"
#include "platform/base/format.h"

extern char** environ;

namespace platform::process {
namespace {

// Close-on-exec keeps these ends out of the child, and out of any other program started meanwhile;
// the dup2 actions give the child copies without the flag.
bool MakePipe(UniqueFd* r, UniqueFd* w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r->reset(p[0]);
  w->reset(p[1]);
  return true;
}

// A started child: waited for, killed first if still running, when dropped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }
  // Waits for the child; its wait status, or -1 with errno.
  int Wait(int* status) {
    pid_t r;
    while ((r = ::waitpid(pid_, status, 0)) < 0 && errno == EINTR) {
    }
    // Once the child is reaped, its number may be given to another process, so the destructor must
    // no longer signal it.
    if (r == pid_) pid_ = -1;
    return r < 0 ? -1 : 0;
  }

 private:
  pid_t pid_;
};

struct SpawnActions {
  posix_spawn_file_actions_t a;
  bool ok;
  SpawnActions() { ok = posix_spawn_file_actions_init(&a) == 0; }
  ~SpawnActions() {
    if (ok) posix_spawn_file_actions_destroy(&a);
  }
};

Error ExecError(std::string_view name, std::string_view cause) {
  return Error::New("exec: " + Quote(name) + ": " + std::string(cause));
}

// The text Go gives a signal: glibc's description with a small first letter.
std::string SignalText(int sig) {
  std::string s = strsignal(sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool IsExecutableFile(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  // Any one of the three execute bits is enough here, so a file can pass and still be refused to
  // this user when it is spawned.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  int err = 0;
  if (file.find('/') != std::string::npos) {
    if (IsExecutableFile(file, &err)) return file;
    if (err == EACCES) return ExecError(name, "permission denied");
    return ExecError(name, "stat " + file + ": " + ErrnoText(err));
  }
  if (!file.empty()) {
    // For PATH "a:b" the first round takes a and moves start to 2; the second finds no colon,
    // takes b and ends. A candidate that fails is skipped whatever the cause, so a file without
    // execute permission ends as not found.
    const char* path_env = std::getenv("PATH");
    std::string_view path = path_env ? path_env : "";
    size_t start = 0;
    for (;;) {
      size_t end = path.find(':', start);
      std::string dir(path.substr(start, end == std::string_view::npos ? end : end - start));
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + file;
      if (IsExecutableFile(candidate, &err)) return candidate;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return ExecError(name, "executable file not found in $PATH");
}

Output Run(const std::vector<std::string>& argv, const Options& options) {
  Output res;
  if (argv.empty()) {
    res.error = Error::New("exec: no command");
    return res;
  }
  auto path = LookPath(argv[0]);
  if (!path.ok()) {
    res.error = path.error();
    return res;
  }

  UniqueFd out_r, out_w, err_r, err_w;
  if (!MakePipe(&out_r, &out_w) ||
      (options.stderr_mode == Stderr::kCapture && !MakePipe(&err_r, &err_w))) {
    res.error = Error::FromErrno("pipe", errno);
    return res;
  }
  SpawnActions actions;
  if (!actions.ok) {
    res.error = Error::New("posix_spawn_file_actions_init failed");
    return res;
  }
  posix_spawn_file_actions_addopen(&actions.a, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.a, out_w.get(), STDOUT_FILENO);
  switch (options.stderr_mode) {
    case Stderr::kDiscard:
      posix_spawn_file_actions_addopen(&actions.a, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      break;
    case Stderr::kCapture:
      posix_spawn_file_actions_adddup2(&actions.a, err_w.get(), STDERR_FILENO);
      break;
    case Stderr::kInherit:
      break;
  }
  // The child starts with default signal dispositions and an empty mask,
  // whatever this process has set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The pointers borrow from argv, which must outlive the spawn; the list has to end with a null
  // pointer.
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid;
  // Returns the error number itself instead of setting errno.
  int rc = posix_spawn(&pid, path->c_str(), &actions.a, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.error = ExecError(argv[0], ErrnoText(rc));
    return res;
  }
  Child child(pid);
  // While this process held a write end, its own reads would never see the end of the pipe.
  out_w.reset();
  err_w.reset();

  // Drain both pipes together so a child filling one cannot block on it.
  pollfd fds[2];
  std::string* sinks[2] = {&res.out, &res.err};
  UniqueFd* srcs[2] = {&out_r, &err_r};
  char buf[65536];
  for (;;) {
    nfds_t n = 0;
    int idx[2];
    // Only open pipes are polled, packed at the front of fds, and idx leads back to the stream:
    // once stdout has ended, fds[0] is stderr and idx[0] is 1.
    for (int i = 0; i < 2; ++i) {
      if (srcs[i]->get() >= 0) {
        fds[n] = {srcs[i]->get(), POLLIN, 0};
        idx[n++] = i;
      }
    }
    if (n == 0) break;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      res.error = Error::FromErrno("poll", errno);
      return res;  // Child's destructor kills and reaps it
    }
    for (nfds_t k = 0; k < n; ++k) {
      // A hangup also sets revents, even without POLLIN, and the read then returns 0.
      if (fds[k].revents == 0) continue;
      ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[idx[k]]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // End of file or a lasting read error; after EINTR the pipe stays open and is polled
        // again.
        srcs[idx[k]]->reset();
      }
    }
  }

  int status = 0;
  if (child.Wait(&status) != 0) {
    res.error = Error::FromErrno("wait", errno);
    return res;
  }
  if (WIFEXITED(status)) {
    res.exit_status = WEXITSTATUS(status);
    if (res.exit_status != 0) res.error = Error::New(Sprintf("exit status %d", res.exit_status));
  } else if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    res.error = Error::New(std::move(text));
  }
  return res;
}

// Returns 0 when the limit cannot be read. Raising the soft limit up to the hard one needs no
// privilege.
unsigned long long RaiseOpenFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return r.rlim_cur;
}

}  // namespace platform::process
