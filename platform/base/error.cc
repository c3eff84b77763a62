#include "platform/base/error.h"

#include <cstring>

namespace platform {

Error Error::FromErrno(std::string_view context, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  if (context.empty()) return New(text);
  std::string msg(context);
  msg += ": ";
  msg += text;
  return New(std::move(msg));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return state_ ? state_->message : kEmpty;
}

}  // namespace platform
