// Running a child program: found through the executable search path (no
// shell), arguments passed as given, standard input from /dev/null, standard
// output captured, standard error discarded, captured or inherited. Error
// texts follow Go's os/exec: "exit status 1", "signal: killed",
// "exec: \"blkid\": executable file not found in $PATH".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::process {

enum class Stderr {
  kDiscard,  // to /dev/null
  kCapture,  // into Output::err
  kInherit,  // this process's standard error
};

struct Options {
  Stderr stderr_mode = Stderr::kDiscard;
};

struct Output {
  std::string out;  // everything the child wrote to standard output
  std::string err;  // its standard error, with Stderr::kCapture
  // The exit code when the child exited, -1 when it was not started or was
  // killed by a signal.
  int exit_status = -1;
  // Empty when the child ran and exited with status 0; otherwise why not:
  // the start failure, "exit status N", or "signal: <name>".
  Error error;
};

// LookPath finds an executable the way execvp does: a name with a "/" is
// used as it is; otherwise each directory of $PATH (an empty entry meaning
// the current directory) is tried in order.
Result<std::string> LookPath(std::string_view name);

// Runs argv[0] with argv as its arguments and waits for it. Reads standard
// output (and standard error when captured) until the child closes them.
// Every descriptor and the child are released on every path.
Output Run(const std::vector<std::string>& argv, const Options& options = {});

// Raises this process's soft limit of open files (RLIMIT_NOFILE) to its hard
// limit: a server holds one descriptor per connection, and the usual soft
// limit of 1024 would bound its connections, and so its unauthenticated
// peers' reach, far below what the system allows. Returns the soft limit in
// force afterwards; when raising fails (a sandbox that forbids it) the
// limit stays as it was.
unsigned long long RaiseOpenFileLimit();

}  // namespace platform::process
