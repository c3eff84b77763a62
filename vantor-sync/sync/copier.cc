#include "vantor-sync/sync/copier.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/base/format.h"

namespace vsync::sync {

struct Copier::Slot {
  uint64_t id = 0;
  CopyItem item;
  int reads = 0;
  int writes = 0;
  bool writing = false;
  uint64_t transfer = 0;
  int64_t reserved = 0;
  // The body as received, and what the stream told of it.
  std::string body;
  std::string encoding;
  std::unique_ptr<GzipDecoder> gz;
  std::unique_ptr<Hasher> hasher;
  int64_t decoded = 0;
  bool head_seen = false;
  long status = 0;
  std::string bad;            // why the read is not usable, found while receiving
  std::string errbody;        // an error answer's text
  bool retry_logged = false;  // a chunk's retries are logged once
  // A chunk larger than a checked write: its decoded bytes (when the body
  // came compressed), the checksum of each piece, and the piece being
  // written.
  bool pieces = false;
  std::string plain;
  std::vector<std::string> piece_sums;
  std::unique_ptr<replicator::crypt::Hasher> piece_hasher;
  int64_t piece_fed = 0;
  size_t piece = 0;
  // A write waiting: for retry_at (a destination failure), or for its
  // disk's acquisition.
  bool waiting = false;
  double retry_at = 0;
  int failures = 0;  // writes the destination failed since the last that it answered
};

namespace {

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The pause before the n-th try again of a write: a quarter second,
// doubled each time up to two seconds.
double backoff(int n) { return std::min(2.0, 0.25 * static_cast<double>(1 << std::min(n, 4))); }

std::string where(const CopyDisk& d, const Chunk& c) {
  return platform::Sprintf("chunk %s@%lld (%lld bytes)", d.source.c_str(),
                           static_cast<long long>(c.offset), static_cast<long long>(c.length));
}

}  // namespace

Copier::Copier(client::Multi& multi, CopyOptions options, std::vector<CopyDisk>& disks,
               journal::Journal* journal, std::function<void(const std::string&)> log,
               std::function<void()> tick)
    : opt_(std::move(options)),
      disks_(disks),
      journal_(journal),
      log_(std::move(log)),
      tick_(std::move(tick)),
      dest_(disks.size()),
      pool_(multi.tls(), multi.max_host_connections(),
            std::min(opt_.parallelism, opt_.connections > 0 ? opt_.connections : 4)) {}

// The pool ends every transfer first; no callback runs after.
Copier::~Copier() = default;

void Copier::startRead(Slot* s) {
  const CopyDisk& d = disks_[s->item.disk];
  const Chunk& c = s->item.chunk;
  ++s->reads;
  s->writing = false;
  s->body.clear();
  s->encoding.clear();
  s->gz.reset();
  auto h = replicator::crypt::NewHash(d.algorithm);
  s->hasher = h.ok() ? std::move(*h) : nullptr;
  s->decoded = 0;
  s->head_seen = false;
  s->status = 0;
  s->bad.clear();
  s->errbody.clear();
  s->pieces = c.length > opt_.max_write;
  s->plain.clear();
  s->piece_sums.clear();
  s->piece_fed = 0;
  s->piece = 0;
  if (s->pieces) {
    auto ph = replicator::crypt::NewHash(d.algorithm);
    s->piece_hasher = ph.ok() ? std::move(*ph) : nullptr;
    if (!s->piece_hasher) s->hasher.reset();
  }
  // Room for the whole chunk up front (a buffer of a chunk done when there
  // is one): nothing is copied on the way, and pages are only touched (and
  // so only resident) as bytes arrive.
  const size_t room = static_cast<size_t>(c.length + c.length / 512 + 4096);
  if (s->body.capacity() < room && !spare_.empty()) {
    spare_bytes_ -= spare_.back().second;
    s->body = std::move(spare_.back().first);
    spare_.pop_back();
    s->body.clear();
  }
  s->body.reserve(room);

  client::Request req;
  req.url = client::JoinURL(opt_.source_url, "/device/" + d.source);
  req.headers.push_back(platform::Sprintf("Range: bytes=%lld-%lld",
                                          static_cast<long long>(c.offset),
                                          static_cast<long long>(c.offset + c.length - 1)));
  // A chunk written in pieces goes plain to the writer: read plain too, it
  // is held once instead of compressed and decoded.
  if (opt_.gzip && !s->pieces) {
    req.headers.push_back("Accept-Encoding: gzip");
    if (opt_.adaptive) req.headers.push_back("X-Vantor-Compression: adaptive");
  }
  // A connection per chunk in flight (see client::Request::http1).
  req.http1 = true;
  const bool whole = c.offset == 0 && c.length == d.size;
  const std::string want_range = platform::Sprintf(
      "bytes %lld-%lld/%lld", static_cast<long long>(c.offset),
      static_cast<long long>(c.offset + c.length - 1), static_cast<long long>(d.size));
  const int64_t max_write = opt_.max_write;
  // The decoded bytes: hashed whole, and for a chunk written in pieces
  // also piece by piece (and kept, when the body is compressed).
  auto decoded = [s, max_write, alg = d.algorithm](const char* q, size_t m) {
    (void)s->hasher->Write(q, m);
    s->decoded += static_cast<int64_t>(m);
    if (!s->pieces) return;
    if (s->gz) s->plain.append(q, m);
    while (m > 0) {
      size_t take = static_cast<size_t>(std::min<int64_t>(max_write - s->piece_fed, m));
      (void)s->piece_hasher->Write(q, take);
      s->piece_fed += static_cast<int64_t>(take);
      q += take;
      m -= take;
      if (s->piece_fed == max_write) {
        s->piece_sums.push_back(s->piece_hasher->Checksum());
        // The algorithm was good for the first piece.
        auto next = replicator::crypt::NewHash(alg);
        s->piece_hasher = std::move(*next);
        s->piece_fed = 0;
      }
    }
  };
  s->transfer = pool_.Start(
      std::move(req),
      [s, whole, want_range, len = c.length, decoded](const client::Response& head, const char* p,
                                                      size_t n) {
        if (!s->head_seen) {
          s->head_seen = true;
          s->status = head.status;
          if (head.status == 206) {
            if (head.Header("content-range") != want_range) {
              s->bad = "the source answered with range " +
                       platform::Quote(head.Header("content-range")) + ", not " +
                       platform::Quote(want_range);
              return false;
            }
          } else if (!(head.status == 200 && whole)) {
            s->bad = platform::Sprintf("the source answered status %ld", head.status);
            // A success that is not the range (the whole device, say) is
            // not worth receiving; an error answer's short text is.
            if (head.status < 300) return false;
          }
          if (s->bad.empty()) {
            s->encoding = head.Header("content-encoding");
            if (s->encoding == "gzip") {
              s->gz = std::make_unique<GzipDecoder>();
              if (s->pieces) s->plain.reserve(static_cast<size_t>(len));
            } else if (!s->encoding.empty()) {
              s->bad =
                  "the source sent an unknown Content-Encoding " + platform::Quote(s->encoding);
              return false;
            }
          }
        }
        if (!s->bad.empty()) {
          // An error answer: keep a little of its text for the message.
          if (s->errbody.size() < 512)
            s->errbody.append(p, std::min<size_t>(n, 512 - s->errbody.size()));
          return true;
        }
        if (!s->hasher) {
          s->bad = "no hasher";
          return false;
        }
        s->body.append(p, n);
        if (s->gz) {
          Error err = s->gz->Feed(p, n, [&decoded](const char* q, size_t m) { decoded(q, m); });
          if (err) {
            s->bad = err.message();
            return false;
          }
        } else {
          decoded(p, n);
        }
        if (s->decoded > len) {
          s->bad = "the source sent more bytes than the chunk holds";
          return false;
        }
        return true;
      },
      [this, s](client::Response&& r) { onReadDone(s, std::move(r)); });
}

void Copier::retryRead(Slot* s, const std::string& why) {
  const CopyDisk& d = disks_[s->item.disk];
  if (s->reads < opt_.attempts && !stopping_) {
    if (!s->retry_logged) log_(where(d, s->item.chunk) + ": " + why + "; reading it again");
    s->retry_logged = true;
    startRead(s);
    return;
  }
  if (stopping_) {
    settle(s, false);
    return;
  }
  log_(platform::Sprintf("%s failed after %d reads: %s", where(d, s->item.chunk).c_str(), s->reads,
                         why.c_str()));
  d.progress->failed++;
  d.progress->copy_bytes_done += s->item.chunk.length;
  settle(s, false);
}

void Copier::onReadDone(Slot* s, client::Response&& r) {
  s->transfer = 0;
  CopyDisk& d = disks_[s->item.disk];
  const Chunk& c = s->item.chunk;
  d.progress->bytes_read += s->decoded;
  if (stopping_) {
    settle(s, false);
    return;
  }
  if (!s->bad.empty()) {
    std::string why = s->bad;
    if (!s->errbody.empty()) why += ": " + s->errbody;
    retryRead(s, why);
    return;
  }
  if (!r.ok()) {
    retryRead(s, "reading from the source failed: " + r.Describe());
    return;
  }
  if (s->gz && !s->gz->Complete()) {
    retryRead(s, "the compressed body ended before its stream did");
    return;
  }
  if (s->decoded != c.length) {
    retryRead(
        s, platform::Sprintf("the source sent %lld bytes, not %lld",
                             static_cast<long long>(s->decoded), static_cast<long long>(c.length)));
    return;
  }
  std::string got = s->hasher->Checksum();
  if (!replicator::crypt::SameChecksum(got, c.checksum)) {
    retryRead(
        s,
        "checksum mismatch: the source's checksum is " + c.checksum + ", the bytes read give " +
            got +
            " (the disk changed after it was checksummed, or the bytes were damaged on the way)");
    return;
  }
  // Verified: from now on the slot holds only the bytes it will post.
  s->hasher.reset();
  if (s->pieces) {
    if (s->piece_fed > 0) s->piece_sums.push_back(s->piece_hasher->Checksum());
    s->piece_hasher.reset();
    // The pieces go plain: the compressed body is of no more use.
    if (s->gz) std::string().swap(s->body);
  }
  s->gz.reset();
  reserved_ -= s->reserved;
  s->reserved = static_cast<int64_t>(s->body.size() + s->plain.size());
  reserved_ += s->reserved;
  s->retry_logged = false;
  startWrite(s);
}

void Copier::startWrite(Slot* s) {
  const CopyDisk& d = disks_[s->item.disk];
  const Chunk& c = s->item.chunk;
  ++s->writes;
  s->writing = true;
  s->waiting = false;
  // The whole chunk as it came, or its piece at s->piece, plain.
  int64_t offset = c.offset;
  const char* body = s->body.data();
  size_t size = s->body.size();
  std::string encoding = s->encoding;
  std::string checksum = c.checksum;
  if (s->pieces) {
    const std::string& plain = s->plain.empty() ? s->body : s->plain;
    int64_t start = static_cast<int64_t>(s->piece) * opt_.max_write;
    offset += start;
    body = plain.data() + start;
    size = static_cast<size_t>(std::min<int64_t>(opt_.max_write, c.length - start));
    encoding.clear();
    checksum = s->piece_sums[s->piece];
  }
  client::Request req;
  req.method = "POST";
  req.url = client::JoinURL(opt_.dest_url, "/api/v1/dev/" + d.dest);
  req.headers.push_back("X-Client-Token: " + opt_.token);
  req.headers.push_back(platform::Sprintf("X-Write-Offset: %lld", static_cast<long long>(offset)));
  if (!encoding.empty()) req.headers.push_back("Content-Encoding: " + encoding);
  req.headers.push_back(
      std::string(d.algorithm == "sha256" ? "X-Checksum-Sha256: " : "X-Checksum-Xxhash: ") +
      checksum);
  // Answered only once the chunk is on the destination's stable storage:
  // the journal that follows the answer never names a chunk a crash of the
  // destination could still lose.
  req.headers.push_back("X-Write-Durable: 1");
  req.headers.push_back("Content-Type: application/octet-stream");
  req.body = body;
  req.body_size = size;
  // The writer takes one body at a time: the others wait in their own
  // sockets (see client::Request::http1).
  req.http1 = true;
  s->transfer = pool_.Start(std::move(req), nullptr,
                            [this, s](client::Response&& r) { onWriteDone(s, std::move(r)); });
}

void Copier::destinationFailed(const std::string& why) {
  away_cause_ = why;
  if (away_since_ == 0) away_since_ = now();
}

void Copier::startAcquire(size_t disk) {
  DestDisk& dd = dest_[disk];
  ++dd.tries;
  client::Request req;
  req.url = client::JoinURL(opt_.dest_url, "/api/v1/dev/" + disks_[disk].dest + "/acquire");
  req.headers.push_back("X-Client-Token: " + opt_.token);
  dd.acquire = pool_.Start(std::move(req), nullptr, [this, disk](client::Response&& r) {
    DestDisk& dd = dest_[disk];
    dd.acquire = 0;
    if (stopping_) return;
    if (r.ok() && r.status == 200) {
      destinationAnswered();
      dd.lost = false;
      dd.tries = 0;
      log_("the destination's disk " + disks_[disk].dest + " acquired again");
      return;
    }
    if (!r.ok() || r.status >= 500) {
      destinationFailed("acquiring the destination's disk " + disks_[disk].dest +
                        " failed: " + r.Describe());
      dd.retry_at = now() + backoff(dd.tries);
      return;
    }
    // Another client holds it now, or the writer refuses it: nothing to
    // wait for.
    if (!fatal_) {
      fatal_ = Error::New("cannot acquire the destination's disk " + disks_[disk].dest +
                          " again: " + r.Describe());
    }
    stopping_ = true;
  });
}

void Copier::resumeWaiting() {
  const double t = now();
  for (size_t i = 0; i < dest_.size(); ++i) {
    DestDisk& dd = dest_[i];
    if (dd.lost && !dd.acquire && t >= dd.retry_at) startAcquire(i);
  }
  std::vector<Slot*> ready;
  for (auto& [id, s] : slots_) {
    if (s->waiting && !dest_[s->item.disk].lost && t >= s->retry_at) ready.push_back(s.get());
  }
  for (Slot* s : ready) startWrite(s);
}

void Copier::onWriteDone(Slot* s, client::Response&& r) {
  s->transfer = 0;
  CopyDisk& d = disks_[s->item.disk];
  const Chunk& c = s->item.chunk;
  if (r.ok() && r.status == 200) {
    destinationAnswered();
    s->failures = 0;
    if (s->pieces) {
      d.progress->wire_bytes += std::min<int64_t>(
          opt_.max_write, c.length - static_cast<int64_t>(s->piece) * opt_.max_write);
      if (++s->piece < s->piece_sums.size()) {
        if (stopping_) {
          settle(s, false);
        } else {
          startWrite(s);
        }
        return;
      }
    }
    if (journal_) {
      if (Error err = journal_->Record(d.source, c.offset, c.length, c.checksum)) {
        if (!fatal_) fatal_ = err;
        stopping_ = true;
      }
    }
    d.progress->copied++;
    d.progress->bytes_done += c.length;
    d.progress->copy_bytes_done += c.length;
    if (!s->pieces) d.progress->wire_bytes += static_cast<int64_t>(s->body.size());
    settle(s, true);
    return;
  }
  if (stopping_ && r.code == CURLE_ABORTED_BY_CALLBACK) {
    // Cut off by a stop: neither copied nor failed, the next run does it.
    settle(s, false);
    return;
  }
  if (stopping_) {
    settle(s, false);
    return;
  }
  std::string why = "writing to the destination failed: " + r.Describe();
  auto again = [&](const std::string& how) {
    if (!s->retry_logged) log_(where(d, c) + ": " + why + "; " + how);
    s->retry_logged = true;
  };
  // The destination away (the transport, or the server's own failures):
  // tried again after a pause, for as long as the destination may come
  // back. A writer that restarted has forgotten its disks: they are
  // acquired again under the token, and the write follows.
  const bool away = !r.ok() || r.status >= 500;
  const bool forgotten =
      r.ok() && r.status == 400 && r.body.find("disk not acquired") != std::string::npos;
  if (away || forgotten) {
    destinationFailed(why);
    again(forgotten ? "acquiring the disk again" : "writing it again");
    s->waiting = true;
    s->writing = false;
    s->retry_at = now() + (forgotten ? 0 : backoff(s->failures++));
    if (forgotten) dest_[s->item.disk].lost = true;
    return;
  }
  // Bytes the writer found damaged on the way to it: a few more tries.
  bool damaged = r.status == 400 && r.body.find("checksum mismatch") != std::string::npos;
  if (damaged && s->writes < opt_.attempts) {
    again("writing it again");
    startWrite(s);
    return;
  }
  log_(platform::Sprintf("%s failed after %d writes: %s", where(d, c).c_str(), s->writes,
                         why.c_str()));
  d.progress->failed++;
  d.progress->copy_bytes_done += s->item.chunk.length;
  settle(s, false);
}

void Copier::settle(Slot* s, bool) {
  reserved_ -= s->reserved;
  const int64_t len = s->item.chunk.length;
  if (s->body.capacity() > 0 && reserved_ + spare_bytes_ + len <= opt_.memory_budget) {
    spare_bytes_ += len;
    spare_.emplace_back(std::move(s->body), len);
  }
  slots_.erase(s->id);
}

namespace {

class ListSource : public CopySource {
 public:
  explicit ListSource(std::deque<CopyItem> items) : items_(std::move(items)) {}
  Pull Next(CopyItem& item, Error&) override {
    if (items_.empty()) return Pull::kDone;
    item = std::move(items_.front());
    items_.pop_front();
    return Pull::kItem;
  }

 private:
  std::deque<CopyItem> items_;
};

}  // namespace

void Copier::Run(std::deque<CopyItem> items, const std::atomic<int>& signals,
                 double grace_seconds) {
  ListSource source(std::move(items));
  Run(source, signals, grace_seconds);
}

void Copier::Run(CopySource& source, const std::atomic<int>& signals, double grace_seconds) {
  using clock = std::chrono::steady_clock;
  // The next chunk, taken from source but not started yet (the memory
  // budget may hold it back).
  CopyItem next;
  bool have_next = false;
  bool source_done = false;
  clock::time_point stop_at{};
  int seen_signals = 0;
  for (;;) {
    int sig = signals.load();
    if (sig > 0 && !stopping_) {
      stopping_ = true;
      interrupted_ = true;
      seen_signals = sig;
      stop_at =
          clock::now() + std::chrono::milliseconds(static_cast<int64_t>(grace_seconds * 1000));
    }
    if (stopping_) {
      if (!interrupted_ && fatal_) interrupted_ = true;
      if (stop_at == clock::time_point{}) {
        stop_at =
            clock::now() + std::chrono::milliseconds(static_cast<int64_t>(grace_seconds * 1000));
      }
      // Reads are abandoned at once; writes get their grace, unless another
      // signal comes or the grace is over.
      bool hurry = sig > seen_signals || clock::now() > stop_at;
      hurry = hurry || destination_gone_;
      std::vector<uint64_t> abort;
      std::vector<Slot*> idle;
      for (auto& [id, s] : slots_) {
        if (s->transfer && (!s->writing || hurry)) abort.push_back(s->transfer);
        if (!s->transfer) idle.push_back(s.get());
      }
      for (const DestDisk& dd : dest_) {
        if (dd.acquire) abort.push_back(dd.acquire);
      }
      for (uint64_t t : abort) pool_.Abort(t);
      for (Slot* s : idle) settle(s, false);
    } else {
      if (away_since_ > 0 && now() - away_since_ >= opt_.give_up_seconds) {
        fatal_ = Error::New(platform::Sprintf(
            "giving up: the destination answered no write for %.0f s; the last failure: %s",
            opt_.give_up_seconds, away_cause_.c_str()));
        destination_gone_ = true;
        stopping_ = true;
        continue;
      }
      resumeWaiting();
    }
    while (!stopping_ && static_cast<int>(slots_.size()) < opt_.parallelism) {
      if (!have_next && !source_done) {
        Error err;
        switch (source.Next(next, err)) {
          case CopySource::Pull::kItem:
            have_next = true;
            break;
          case CopySource::Pull::kWait:
            break;
          case CopySource::Pull::kDone:
            source_done = true;
            if (err && !fatal_) {
              fatal_ = err;
              stopping_ = true;
            }
            break;
        }
      }
      if (!have_next || stopping_) break;
      if (!slots_.empty() && reserved_ + next.chunk.length > opt_.memory_budget) break;
      have_next = false;
      auto s = std::make_unique<Slot>();
      s->id = next_slot_++;
      s->item = std::exchange(next, {});
      s->reserved = s->item.chunk.length;
      reserved_ += s->reserved;
      Slot* raw = s.get();
      slots_.emplace(raw->id, std::move(s));
      startRead(raw);
    }
    bool acquiring = false;
    for (const DestDisk& dd : dest_) acquiring = acquiring || dd.acquire;
    if (slots_.empty() && !acquiring && ((source_done && !have_next) || stopping_)) break;
    // With nothing in flight: every write waits for its pause to end, or
    // the source for more chunks (it wakes the wait when they come).
    pool_.Poll(pool_.Running() > 0 ? 100 : 20);
    if (tick_) tick_();
  }
  if (tick_) tick_();
}

}  // namespace vsync::sync
