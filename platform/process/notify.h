// Readiness for a service manager: the notification protocol of systemd
// (sd_notify), which is one datagram of "KEY=VALUE" lines sent to the Unix
// socket named by the environment variable NOTIFY_SOCKET. A path beginning
// with "@" names a socket in the abstract namespace.
//
//   platform::process::Notify("READY=1");     // once listening
//   platform::process::Notify("STOPPING=1");  // when an orderly stop begins
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::process {

// Sends state to the socket NOTIFY_SOCKET names. Without the variable (or
// with it empty) nothing is sent and the result is success: the service
// was not started by a manager that listens.
Error Notify(std::string_view state);

// The same, to the socket at socket_path (as NOTIFY_SOCKET would hold it).
Error NotifySocket(const std::string& socket_path, std::string_view state);

}  // namespace platform::process
