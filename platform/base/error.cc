/*
 * Builds error texts from errno values and gives success an empty message.
 */
#include "platform/base/error.h"

#include <cstring>

namespace platform {

std::string ErrnoText(int errnum) {
  char buf[256];
  // The returned pointer is used because GNU strerror_r may leave buf untouched.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error Error::FromErrno(std::string_view context, int errnum) {
  if (context.empty()) return New(ErrnoText(errnum));
  std::string msg(context);
  msg += ": ";
  msg += ErrnoText(errnum);
  return New(std::move(msg));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  // The static string keeps the returned reference valid for a success value.
  return state_ ? state_->message : kEmpty;
}

}  // namespace platform
