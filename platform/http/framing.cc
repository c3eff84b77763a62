// Go's framing of a handler's output, shared by both protocols.
#include "platform/http/framing.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/base/format.h"
#include "platform/http/sniff.h"
#include "platform/log/log.h"

namespace platform::http::internal {

// The clock is read before the lock is taken, so a thread that had to wait may hold an older
// second than the cached one. The test below is therefore for inequality, not for "later", and the
// text returned matches the caller's own now.
std::string HttpDate() {
  // One formatting per second is enough for every connection.
  static std::mutex mu;
  static time_t cached_at = 0;
  static std::string cached;
  time_t now = time(nullptr);
  std::lock_guard lk(mu);
  if (now != cached_at) {
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cached_at = now;
  }
  // The copy is made while the lock is still held, so another thread cannot rewrite cached under
  // it.
  return cached;
}

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

platform::Error ErrBodyNotAllowed() {
  static const platform::Error e =
      platform::Error::New("http: request method or response status code does not allow body");
  return e;
}
platform::Error ErrContentLength() {
  static const platform::Error e =
      platform::Error::New("http: wrote more than the declared Content-Length");
  return e;
}
// The first status wins and later calls are ignored. It also freezes the headers: SendHead works
// on snapshot_, so changes the handler makes to header_ after this point do not reach the client.
void FramingWriter::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  snapshot_ = header_;
  std::string cl = snapshot_.Get("Content-Length");
  if (!cl.empty()) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good length.
    errno = 0;
    long long v = strtoll(cl.c_str(), &end, 10);
    // strtoll accepts leading white space and a sign, as in " 5" or "+5"; this check turns them
    // down.
    bool digits = std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits && errno == 0 && *end == '\0' && v >= 0) {
      declared_length_ = v;
    } else {
      log::Printf("http: invalid Content-Length of %s", Quote(cl).c_str());
      // Without the header, and with declared_length_ still -1, the response counts as having no
      // declared length, so SendHead may compute one.
      snapshot_.Del("Content-Length");
    }
  }
}

WriteResult FramingWriter::Write(std::string_view data) {
  const size_t total = data.size();
  if (!wrote_header_) WriteHeader(200);
  if (err_) return {0, err_};
  if (!BodyAllowedForStatus(status_)) return {0, ErrBodyNotAllowed()};
  // Refused bytes count too. With 10 declared, writes of 8 and 5 make 13: the second is refused
  // whole, and so is each write after it.
  written_ += static_cast<int64_t>(data.size());
  if (declared_length_ >= 0 && written_ > declared_length_) return {0, ErrContentLength()};
  if (data.empty()) return {0, {}};
  if (!sent_head_) {
    if (buf_.size() + data.size() <= first_buffer_) {
      buf_.append(data);
      return {data.size(), {}};
    }
    if (buf_.empty()) {
      // A write larger than the buffer goes out as the first chunk whole.
      platform::Error e = SendHead(data, false, false, false);
      return {e ? 0 : data.size(), e};
    }
    // With first_buffer_ 2048 and 2000 bytes held, a write of 100 adds 48 here, sends the head
    // with 2048 bytes, and leaves 52 for the Send below.
    size_t fill = first_buffer_ - buf_.size();
    buf_.append(data.substr(0, fill));
    platform::Error e = SendHead(buf_, false, false, false);
    buf_.clear();
    buf_.shrink_to_fit();
    if (e) return {0, e};
    data.remove_prefix(fill);
  }
  // Counts are of the whole write, including what topped up the first buffer.
  if (head_method_) return {total, {}};
  platform::Error e = t_.Send(nullptr, data, false, false);
  if (e) {
    err_ = e;
    return {0, e};
  }
  return {total, {}};
}

void FramingWriter::Flush() {
  if (!wrote_header_) WriteHeader(200);
  if (err_ || finished_) return;
  if (!sent_head_) {
    // SendHead stores its error in err_, so the result can be dropped. The head goes out with
    // handler_done false, hence without an automatic Content-Length.
    SendHead(buf_, false, true, false);
    buf_.clear();
    return;
  }
  platform::Error e = t_.Send(nullptr, {}, true, false);
  if (e) err_ = e;
}

// May be called again: later calls send nothing and return the stored error.
platform::Error FramingWriter::Finish() {
  if (finished_) return err_;
  if (!wrote_header_) WriteHeader(200);
  finished_ = true;
  if (err_) return err_;
  // With no head sent yet, buf_ is the whole body, which lets SendHead state its exact length.
  if (!sent_head_) return SendHead(buf_, true, true, true);
  platform::Error e = t_.Send(nullptr, {}, true, true);
  if (e) err_ = e;
  return err_;
}

platform::Error FramingWriter::SendHead(std::string_view first, bool handler_done, bool flush,
                                        bool last) {
  sent_head_ = true;
  ResponseHead head;
  head.status = status_;
  // Moving is fine because sent_head_ keeps callers from coming here twice.
  head.header = std::move(snapshot_);
  head.head_method = head_method_;
  head.body_allowed = BodyAllowedForStatus(status_);
  Header& h = head.header;
  bool has_te = !h.Get("Transfer-Encoding").empty();
  bool has_cl = !h.Get("Content-Length").empty();
  if (!head.body_allowed) {
    h.Del("Content-Length");
    h.Del("Transfer-Encoding");
    if (status_ == 304) h.Del("Content-Type");
    has_cl = has_te = false;
  }
  if (!h.Has("Date")) head.extra.emplace_back("Date", HttpDate());
  if (has_cl) {
    head.content_length = declared_length_;
  } else if (handler_done && head.body_allowed && !has_te && (!head_method_ || !first.empty())) {
    // For HEAD this needs a non-empty first: an empty one does not show that the body is empty, so
    // no length of 0 is claimed.
    head.content_length = static_cast<int64_t>(first.size());
    head.extra.emplace_back("Content-Length", std::to_string(first.size()));
  }
  if (head.body_allowed && !h.Has("Content-Type") && !has_te && h.Get("Content-Encoding").empty() &&
      !first.empty()) {
    head.extra.emplace_back("Content-Type", DetectContentType(first.substr(0, kSniffLen)));
  }
  // Dropped only now, so a HEAD response still gets its length and sniffed type from the bytes the
  // handler wrote.
  std::string_view data = (head_method_ || !head.body_allowed) ? std::string_view() : first;
  err_ = t_.Send(&head, data, flush, last);
  return err_;
}

}  // namespace platform::http::internal
