#include "platform/http/stream.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/http/conn_internal.h"
#include "platform/http/tls_stream.h"
#include "platform/log/log.h"

namespace platform::http::internal {

namespace {
// A sealed response: the writer is woken once this much is queued, and
// writes at least kBorrowMin large are sealed from the handler's buffer
// while the handler waits, instead of being copied first.
constexpr size_t kNotifyWriter = 16 * 1024;
constexpr size_t kBorrowMin = 32 * 1024;
}  // namespace

const char* StreamStateName(StreamState s) {
  switch (s) {
    case StreamState::kHeaders:
      return "headers";
    case StreamState::kBody:
      return "body";
    case StreamState::kHandler:
      return "handler";
    case StreamState::kResponding:
      return "responding";
    case StreamState::kDone:
      return "done";
  }
  return "?";
}

void Stream::UpdateStateLocked() {
  if (handler_ended_) {
    state_ = StreamState::kDone;
  } else if (!handler_running_) {
    state_ = StreamState::kHeaders;
  } else if (head_sent_) {
    state_ = StreamState::kResponding;
  } else if (!in_eof_) {
    state_ = StreamState::kBody;
  } else {
    state_ = StreamState::kHandler;
  }
}

void Stream::PostProgressLocked() {
  if (progress_posted_) return;
  progress_posted_ = true;
  hooks_.BodyProgress();
}

void Stream::Begin(bool has_body, bool expect_continue) {
  std::lock_guard lk(mu_);
  in_.clear();
  in_off_ = 0;
  in_eof_ = !has_body;
  in_err_ = {};
  read_broken_ = false;
  expect_continue_ = has_body && expect_continue;
  continue_due_ = false;
  wanted_ = false;
  wanted_told_ = false;
  waits_room_ = false;
  credit_ = 0;
  handler_running_ = false;
  handler_ended_ = false;
  head_sent_ = false;
  out_err_ = {};
  // The response starts empty and not ended: what the last one left in
  // the buffer is dropped (its largest block kept for the next bytes), and
  // the strand waits for no bytes of it. A post already on its way to the
  // strand (resume_posted_, progress_posted_) still comes, and finds
  // nothing to do.
  while (!out_.empty()) DropFrontLocked();
  out_buffered_ = 0;
  out_last_ = false;
  out_deferred_ = false;
  UpdateStateLocked();
}

void Stream::Append(std::string_view data) {
  std::lock_guard lk(mu_);
  // Bytes already handed to the handler are dropped only once they are at
  // least half the buffer, so each byte is moved at most once on average.
  if (in_off_ > 0 && in_off_ >= BufferedLocked()) {
    in_.erase(0, in_off_);
    in_off_ = 0;
  }
  in_.append(data.data(), data.size());
  cv_.notify_all();
}

void Stream::End() {
  std::lock_guard lk(mu_);
  in_eof_ = true;
  UpdateStateLocked();
  cv_.notify_all();
}

void Stream::Fail(platform::Error err) {
  std::lock_guard lk(mu_);
  if (in_eof_ || in_err_) return;
  in_err_ = std::move(err);
  cv_.notify_all();
}

void Stream::Close(platform::Error body_err, platform::Error out_err) {
  std::lock_guard lk(mu_);
  CloseLocked(std::move(body_err), std::move(out_err));
}

void Stream::CloseLocked(platform::Error body_err, platform::Error out_err) {
  closed_ = true;
  if (!in_eof_ && !in_err_ && body_err) in_err_ = std::move(body_err);
  if (!out_err_) out_err_ = out_err ? std::move(out_err) : ErrConnectionClosed();
  cv_.notify_all();
  out_cv_.notify_all();
}

Stream::Input Stream::WantsInput() {
  std::lock_guard lk(mu_);
  if (!wanted_ || in_eof_ || in_err_ || read_broken_ || closed_) return Input::kNone;
  if (BufferedLocked() < read_ahead_) return Input::kRead;
  waits_room_ = true;
  return Input::kFull;
}

BodyProgress Stream::TakeProgress() {
  std::lock_guard lk(mu_);
  BodyProgress p;
  p.credit = credit_;
  credit_ = 0;
  progress_posted_ = false;
  p.wanted = wanted_ && !wanted_told_;
  wanted_told_ = wanted_;
  p.send_continue = continue_due_;
  continue_due_ = false;
  return p;
}

size_t Stream::DropBuffered() {
  std::lock_guard lk(mu_);
  size_t n = BufferedLocked();
  in_.clear();
  in_off_ = 0;
  return n;
}

StreamState Stream::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

void Stream::HandlerStarted() {
  std::lock_guard lk(mu_);
  handler_running_ = true;
  UpdateStateLocked();
}

void Stream::HeadSent() {
  std::lock_guard lk(mu_);
  head_sent_ = true;
  UpdateStateLocked();
}

void Stream::HandlerEnded() {
  std::lock_guard lk(mu_);
  handler_running_ = false;
  handler_ended_ = true;
  UpdateStateLocked();
}

bool Stream::handler_running() const {
  std::lock_guard lk(mu_);
  return handler_running_;
}

bool Stream::head_sent() const {
  std::lock_guard lk(mu_);
  return head_sent_;
}

bool Stream::expect_continue() const {
  std::lock_guard lk(mu_);
  return expect_continue_;
}

bool Stream::handler_ended() const {
  std::lock_guard lk(mu_);
  return handler_ended_;
}

bool Stream::body_ended() const {
  std::lock_guard lk(mu_);
  return in_eof_;
}

bool Stream::read_broken() const {
  std::lock_guard lk(mu_);
  return read_broken_;
}

bool Stream::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool Stream::body_unsettled() const {
  std::lock_guard lk(mu_);
  return !in_eof_ && !in_err_ && !read_broken_ && !closed_;
}

platform::Error Stream::out_err() const {
  std::lock_guard lk(mu_);
  return out_err_;
}

void Stream::ResumeLocked() {
  if (out_deferred_ && !resume_posted_) {
    resume_posted_ = true;
    hooks_.ResponseProgress();
  }
}

// While the strand encrypts (sending_) from the front block, that block is
// appended to only within its capacity; anything else goes into a block of
// its own. Blocks are never moved (a deque keeps its elements in place as
// it grows at either end).
platform::Error Stream::AppendOutLocked(std::string_view data, bool whole) {
  if (out_err_) return out_err_;
  constexpr size_t kMinBlock = 4096;
  constexpr size_t kSmallTail = 16 * 1024;
  if (!out_.empty()) {
    OutBlock& t = out_.back();
    const bool read_now = sending_ && out_.size() == 1;
    if (t.bytes.size() + data.size() <= t.bytes.capacity() ||
        (!read_now && t.bytes.size() + data.size() <= kSmallTail)) {
      t.bytes.append(data.data(), data.size());
      out_buffered_ += data.size();
      return {};
    }
  }
  OutBlock b;
  if (out_spare_.capacity() >= kOutHeadroom + data.size()) b.bytes.swap(out_spare_);
  // A response put whole at once gets a block of its size: a short answer
  // then costs one small allocation.
  b.bytes.reserve(kOutHeadroom + (whole ? data.size() : std::max(data.size(), kMinBlock)));
  b.bytes.resize(kOutHeadroom);
  b.bytes.append(data.data(), data.size());
  out_.push_back(std::move(b));
  out_buffered_ += data.size();
  return {};
}

platform::Error Stream::PutFirst(std::string_view& data, size_t max, bool last) {
  std::lock_guard lk(mu_);
  size_t n = std::min(data.size(), max);
  const bool whole = last && n == data.size();
  if (platform::Error err = AppendOutLocked(data.substr(0, n), whole)) return err;
  data.remove_prefix(n);
  if (whole) out_last_ = true;
  return {};
}

platform::Error Stream::Put(std::string_view data, bool last, size_t room, size_t piece) {
  std::unique_lock lk(mu_);
  if (out_err_) return out_err_;
  while (!data.empty()) {
    out_cv_.wait(lk, [&] { return OutBufferedLocked() <= room || out_err_; });
    size_t n = std::min(data.size(), piece);
    if (platform::Error err = AppendOutLocked(data.substr(0, n))) return err;
    data.remove_prefix(n);
    ResumeLocked();
  }
  if (last) {
    out_last_ = true;
    ResumeLocked();
  }
  return {};
}

void Stream::DropFrontLocked() {
  OutBlock& f = out_.front();
  if (f.bytes.capacity() > out_spare_.capacity()) {
    f.bytes.clear();
    out_spare_.swap(f.bytes);
  }
  out_.pop_front();
}

size_t Stream::OutReady(size_t max, bool* last) {
  std::lock_guard lk(mu_);
  // A front block sent whole while it was the only one may have had a block
  // put behind it since.
  while (out_.size() > 1 && out_.front().off == out_.front().bytes.size()) DropFrontLocked();
  // Frames do not span blocks: the front one's bytes at most.
  size_t avail = out_.empty() ? 0 : out_.front().bytes.size() - out_.front().off;
  const size_t n = std::min(avail, max);
  *last = out_last_ && n == out_buffered_;
  if (avail == 0 && !out_last_) out_deferred_ = true;
  return n;
}

bool Stream::SendOut(std::string_view prefix, size_t n, size_t room,
                     const std::function<bool(std::string_view)>& seal) {
  std::unique_lock lk(mu_);
  OutBlock& f = out_.front();  // OutReady offered n of its bytes
  char* data = f.bytes.data() + f.off;
  const bool joined = prefix.size() <= f.off;
  if (joined && !prefix.empty()) memcpy(data - prefix.size(), prefix.data(), prefix.size());
  // Encrypted without the lock: the handler goes on putting meanwhile.
  sending_ = true;
  lk.unlock();
  const bool ok = joined ? seal(std::string_view(data - prefix.size(), prefix.size() + n))
                         : seal(prefix) && seal(std::string_view(data, n));
  lk.lock();
  sending_ = false;
  const size_t before = out_buffered_;
  out_buffered_ -= n;
  f.off += n;
  if (f.off == f.bytes.size()) {
    if (out_.size() == 1) {
      f.bytes.resize(kOutHeadroom);  // keeps its capacity for what comes next
      f.off = kOutHeadroom;
    } else {
      DropFrontLocked();
    }
  }
  // A handler waiting in Put wants room for a whole piece: woken once when
  // the buffer drains to that, not for every frame.
  if (before > room && before - n <= room) out_cv_.notify_all();
  return ok;
}

bool Stream::OutEndsWith(size_t n) const {
  std::lock_guard lk(mu_);
  return out_last_ && out_buffered_ == n;
}

bool Stream::TakeResume() {
  std::lock_guard lk(mu_);
  resume_posted_ = false;
  if (!out_deferred_) return false;
  out_deferred_ = false;
  return true;
}

ReadResult Stream::Read(char* buf, size_t len) {
  std::unique_lock lk(mu_);
  if (read_broken_) return {0, false, hooks_.ReadTimeoutError()};
  if (!wanted_) {
    // The first read asks for the body.
    wanted_ = true;
    if (!in_eof_) {
      continue_due_ = expect_continue_ && !head_sent_;
      PostProgressLocked();
    }
  }
  if (len == 0) return {0, false, {}};
  auto ready = [&] { return BufferedLocked() > 0 || in_eof_ || in_err_ || closed_; };
  if (timeout_.count() > 0) {
    if (!cv_.wait_for(lk, timeout_, ready)) {
      read_broken_ = true;
      lk.unlock();
      hooks_.ReadTimedOut();
      return {0, false, hooks_.ReadTimeoutError()};
    }
  } else {
    cv_.wait(lk, ready);
  }
  size_t avail = BufferedLocked();
  if (avail > 0) {
    size_t n = std::min(avail, len);
    memcpy(buf, in_.data() + in_off_, n);
    in_off_ += n;
    if (in_off_ == in_.size()) {
      in_.clear();
      in_off_ = 0;
    }
    if (flow_ == BodyFlow::kWindow) {
      credit_ += n;
      PostProgressLocked();
    } else if (waits_room_ && BufferedLocked() < read_ahead_) {
      waits_room_ = false;
      PostProgressLocked();
    }
    return {n, in_eof_ && BufferedLocked() == 0, {}};
  }
  if (in_eof_) return {0, true, {}};
  if (in_err_) return {0, false, in_err_};
  return {0, false, ErrConnectionClosed()};
}

void Stream::SetReadTimeout(std::chrono::milliseconds d) { timeout_ = d; }

// --- The sealed response ---

void Stream::NotifyWriterLocked() {
  // A writer busy with a batch looks for the next one when it is done,
  // unwoken.
  if (writer_notified_ || writing_) return;
  writer_notified_ = true;
  hooks_.ResponseProgress();
}

platform::Error Stream::Queue(std::string_view bytes, bool head) {
  std::unique_lock lk(mu_);
  if (out_err_) return out_err_;
  if (closed_) return ErrConnectionClosed();
  if (head) {
    head_sent_ = true;
    UpdateStateLocked();
  }
  pending_.append(bytes.data(), bytes.size());
  return WaitPendingRoomLocked(lk);
}

platform::Error Stream::Write(std::string_view data) {
  std::unique_lock lk(mu_);
  if (out_err_) return out_err_;
  if (closed_) return ErrConnectionClosed();
  if (data.size() >= kBorrowMin && TlsFreeLocked()) {
    // Nobody else is in the TLS stream (no body to read, the writer at
    // most sending earlier records): seal here, after what is queued, so
    // that this thread's sealing overlaps the socket's writes.
    SealHereLocked(data, lk);
    // Two batches of records ahead of the socket at most.
    while (sealed_.size() >= 2 * kOutLimit && !out_err_ && !closed_) out_cv_.wait(lk);
  } else if (data.size() >= kBorrowMin) {
    lent_ = data;
    lent_pending_ = true;
    NotifyWriterLocked();
    out_cv_.wait(lk, [&] { return !lent_pending_ || ((out_err_ || closed_) && !lent_taken_); });
    if (lent_pending_) {  // the connection ended first
      lent_pending_ = false;
      lent_ = {};
      return out_err_ ? out_err_ : ErrConnectionClosed();
    }
  } else {
    pending_.append(data.data(), data.size());
  }
  return WaitPendingRoomLocked(lk);
}

platform::Error Stream::WaitPendingRoomLocked(std::unique_lock<std::mutex>& lk) {
  while (pending_.size() >= kOutLimit && !out_err_ && !closed_) {
    NotifyWriterLocked();
    out_cv_.wait(lk);
  }
  if (out_err_) return out_err_;
  if (closed_) return ErrConnectionClosed();
  return {};
}

platform::Error Stream::WriteDone(bool flush, bool last) {
  std::unique_lock lk(mu_);
  if (out_err_) return out_err_;
  if (closed_) return ErrConnectionClosed();
  if (last && !pending_.empty() && TlsFreeLocked() && sealed_.empty() && !writing_) {
    // The response ends here and nobody is at the socket: its rest goes
    // out from this thread, without a turn of the writer.
    SealHereLocked({}, lk);
  }
  // The end of a response is not announced here: the handler's task ends
  // right after, and its one post to the strand wakes the writer.
  if ((flush && !last) || pending_.size() >= kNotifyWriter) NotifyWriterLocked();
  return {};
}

// Under mu_, with the TLS stream free: seals what is queued and then data
// on this thread, sends what the socket takes now when nothing is ahead,
// and leaves the rest to the writer.
void Stream::SealHereLocked(std::string_view data, std::unique_lock<std::mutex>& lk) {
  sealing_ = true;
  std::string queued;
  queued.swap(pending_);
  std::string records;
  if (sealed_.empty()) records.swap(sealed_);  // a buffer to reuse
  lk.unlock();
  boost::system::error_code ec;
  tls_->Seal(asio::buffer(queued), ec);
  if (!ec) tls_->Seal(asio::buffer(data.data(), data.size()), ec);
  tls_->TakeOutput(records);
  lk.lock();
  sealing_ = false;
  if (!ec && sealed_.empty() && !writing_ && !out_err_ && !closed_) {
    // Nothing is ahead of these records: this thread writes what the
    // socket takes now, and only the rest waits for the writer (one thread
    // from the disk to the socket while the client keeps up).
    SendNowLocked(records, lk);
  }
  if (sealed_.empty()) {
    sealed_.swap(records);
  } else if (!records.empty()) {
    sealed_.append(records);
  }
  if (pending_.empty()) {
    queued.clear();
    pending_.swap(queued);  // keeps its capacity
  }
  if (ec && !out_err_) out_err_ = hooks_.WriteError(ec.message());
  // The writer is woken only for what this thread could not send.
  if (!sealed_.empty() || !pending_.empty() || out_err_) NotifyWriterLocked();
}

// Under mu_ (released while sending): writes the front of records to the
// socket without waiting, and drops what went out.
void Stream::SendNowLocked(std::string& records, std::unique_lock<std::mutex>& lk) {
  handler_sending_ = true;
  const int fd = tls_->socket().native_handle();
  lk.unlock();
  size_t off = 0;
  int err = 0;
  while (off < records.size()) {
    ssize_t k = ::send(fd, records.data() + off, records.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (k > 0) {
      off += static_cast<size_t>(k);
    } else if (k < 0 && errno == EINTR) {
      continue;
    } else {
      if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) err = errno;
      break;
    }
  }
  lk.lock();
  handler_sending_ = false;
  if (close_deferred_) {
    close_deferred_ = false;
    hooks_.CloseDeferred();
  }
  if (err != 0 && !out_err_) {
    out_err_ = hooks_.WriteError(
        boost::system::error_code(err, boost::system::system_category()).message());
  }
  if (off == records.size()) {
    records.clear();
  } else {
    records.erase(0, off);
  }
}

bool Stream::ReadStarts(std::string_view continue_bytes) {
  std::lock_guard lk(mu_);
  reading_ = true;
  if (continue_bytes.empty() || head_sent_) return false;
  pending_.append(continue_bytes.data(), continue_bytes.size());
  return true;
}

void Stream::ReadEnds() {
  std::lock_guard lk(mu_);
  reading_ = false;
}

bool Stream::TakeBatch(std::string& wire, bool* work, platform::Error* err) {
  std::unique_lock lk(mu_);
  writer_notified_ = false;
  *work = (!pending_.empty() || lent_pending_ || !sealed_.empty()) && !out_err_;
  // While the handler seals, only the records it took out can go; while it
  // writes to the socket, nothing.
  if (!*work || handler_sending_ || (sealing_ && sealed_.empty())) return false;
  wire.clear();
  wire.swap(sealed_);  // the handler's records first; it gets a buffer back
  std::string_view lent;
  bool in_tls = false;
  if (!sealing_) {
    std::swap(pending_, inflight_);
    if (lent_pending_) {
      lent = lent_;
      lent_taken_ = true;
    }
    in_tls = writer_in_tls_ = true;
  }
  writing_ = true;
  // Room freed for a handler waiting to queue.
  out_cv_.notify_all();
  lk.unlock();
  // Seal what was queued, then the lent bytes (the handler waits for
  // them), take every record, and let the handler go before the records
  // reach the socket.
  boost::system::error_code ec;
  if (in_tls) {
    tls_->Seal(asio::buffer(inflight_), ec);
    if (!ec) tls_->Seal(asio::buffer(lent.data(), lent.size()), ec);
    if (wire.empty()) {
      tls_->TakeOutput(wire);
    } else if (tls_->HasOutput()) {
      tls_->TakeOutput(more_);
      wire.append(more_);
    }
    inflight_.clear();
    if (inflight_.capacity() > 2 * kOutLimit) inflight_.shrink_to_fit();
  }
  lk.lock();
  writer_in_tls_ = false;
  if (!lent.empty()) {
    lent_pending_ = false;
    lent_taken_ = false;
    lent_ = {};
  }
  out_cv_.notify_all();
  if (ec) *err = hooks_.WriteError(ec.message());
  return true;
}

void Stream::BatchSent(platform::Error err) {
  std::lock_guard lk(mu_);
  writing_ = false;
  if (err && !out_err_) out_err_ = std::move(err);
  out_cv_.notify_all();
}

bool Stream::OutDone() const {
  std::lock_guard lk(mu_);
  return !handler_running_ && ((pending_.empty() && sealed_.empty() && !writing_) || out_err_);
}

bool Stream::OnlyReading() const {
  std::lock_guard lk(mu_);
  return !handler_running_ && pending_.empty() && sealed_.empty() && !writing_ && reading_;
}

bool Stream::CloseUnlessSending() {
  std::lock_guard lk(mu_);
  CloseLocked({}, {});
  if (!handler_sending_) return true;
  close_deferred_ = true;  // the handler's thread is in a write to the socket
  return false;
}

bool Stream::Drain(int64_t limit) {
  char sink[16 * 1024];
  int64_t total = 0;
  while (total <= limit) {
    ReadResult r = Read(sink, sizeof sink);
    total += static_cast<int64_t>(r.n);
    if (r.eof) return true;
    if (r.err) return false;
  }
  return false;
}

bool CallHandler(const Handler& handler, ResponseWriter& w, Request& req, const char* log_name) {
  try {
    handler(w, req);
    return true;
  } catch (const std::exception& e) {
    log::Printf("%s: panic serving %s: %s", log_name, req.remote_addr.c_str(), e.what());
  } catch (...) {
    log::Printf("%s: panic serving %s: unknown exception", log_name, req.remote_addr.c_str());
  }
  return false;
}

Served ServeRequest(const Handler& handler, Request& req, Stream& stream, StreamHooks& hooks,
                    ResponseTransport& transport, size_t first_buffer, const char* log_name) {
  Served out;
  // A reused stream (HTTP/1.1 keep-alive) starts without the read deadline
  // its last handler set.
  stream.SetReadTimeout(std::chrono::milliseconds(0));
  req.body = &stream;
  FramingWriter w(transport, req.method == "HEAD", first_buffer);
  out.ok = CallHandler(handler, w, req, log_name);
  if (out.ok) {
    if (stream.body_unsettled()) hooks.LeftUnread(stream);
    w.Finish();
    // A response shorter than its Content-Length leaves the client waiting
    // for bytes that never come.
    out.complete = req.method == "HEAD" || w.declared_length() < 0 ||
                   !BodyAllowedForStatus(w.status()) || w.written() == w.declared_length();
  }
  req.body = nullptr;
  return out;
}

}  // namespace platform::http::internal
