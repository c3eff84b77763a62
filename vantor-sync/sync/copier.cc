#include "vantor-sync/sync/copier.h"

#include <chrono>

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
  std::string bad;      // why the read is not usable, found while receiving
  std::string errbody;  // an error answer's text
};

namespace {

std::string where(const CopyDisk& d, const Chunk& c) {
  return platform::Sprintf("chunk %s@%lld (%lld bytes)", d.source.c_str(),
                           static_cast<long long>(c.offset), static_cast<long long>(c.length));
}

}  // namespace

Copier::Copier(client::Multi& multi, CopyOptions options, std::vector<CopyDisk>& disks,
               journal::Journal* journal, std::function<void(const std::string&)> log,
               std::function<void()> tick)
    : multi_(multi),
      opt_(std::move(options)),
      disks_(disks),
      journal_(journal),
      log_(std::move(log)),
      tick_(std::move(tick)) {}

Copier::~Copier() {
  stopping_ = true;
  std::vector<uint64_t> transfers;
  for (auto& [id, s] : slots_) {
    if (s->transfer) transfers.push_back(s->transfer);
  }
  for (uint64_t t : transfers) multi_.Abort(t);
}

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
  // Room for the whole chunk up front: pages are only touched (and so only
  // resident) as bytes arrive, and nothing is copied on the way.
  s->body.reserve(static_cast<size_t>(c.length + c.length / 512 + 4096));

  client::Request req;
  req.url = client::JoinURL(opt_.source_url, "/device/" + d.source);
  req.headers.push_back(platform::Sprintf("Range: bytes=%lld-%lld",
                                          static_cast<long long>(c.offset),
                                          static_cast<long long>(c.offset + c.length - 1)));
  if (opt_.gzip) req.headers.push_back("Accept-Encoding: gzip");
  const bool whole = c.offset == 0 && c.length == d.size;
  const std::string want_range = platform::Sprintf(
      "bytes %lld-%lld/%lld", static_cast<long long>(c.offset),
      static_cast<long long>(c.offset + c.length - 1), static_cast<long long>(d.size));
  s->transfer = multi_.Start(
      std::move(req),
      [s, whole, want_range, len = c.length](const client::Response& head, const char* p,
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
          Error err = s->gz->Feed(p, n, [s](const char* q, size_t m) {
            (void)s->hasher->Write(q, m);
            s->decoded += static_cast<int64_t>(m);
          });
          if (err) {
            s->bad = err.message();
            return false;
          }
        } else {
          (void)s->hasher->Write(p, n);
          s->decoded += static_cast<int64_t>(n);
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
    log_(where(d, s->item.chunk) + ": " + why + "; reading it again");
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
  // Verified: from now on the slot holds only the body it will post.
  s->hasher.reset();
  s->gz.reset();
  reserved_ -= s->reserved;
  s->reserved = static_cast<int64_t>(s->body.size());
  reserved_ += s->reserved;
  startWrite(s);
}

void Copier::startWrite(Slot* s) {
  const CopyDisk& d = disks_[s->item.disk];
  const Chunk& c = s->item.chunk;
  ++s->writes;
  s->writing = true;
  client::Request req;
  req.method = "POST";
  req.url = client::JoinURL(opt_.dest_url, "/api/v1/dev/" + d.dest);
  req.headers.push_back("X-Client-Token: " + opt_.token);
  req.headers.push_back(
      platform::Sprintf("X-Write-Offset: %lld", static_cast<long long>(c.offset)));
  if (!s->encoding.empty()) req.headers.push_back("Content-Encoding: " + s->encoding);
  req.headers.push_back(
      std::string(d.algorithm == "sha256" ? "X-Checksum-Sha256: " : "X-Checksum-Xxhash: ") +
      c.checksum);
  // Answered only once the chunk is on the destination's stable storage:
  // the journal that follows the answer never names a chunk a crash of the
  // destination could still lose.
  req.headers.push_back("X-Write-Durable: 1");
  req.headers.push_back("Content-Type: application/octet-stream");
  req.body = s->body.data();
  req.body_size = s->body.size();
  s->transfer = multi_.Start(std::move(req), nullptr,
                             [this, s](client::Response&& r) { onWriteDone(s, std::move(r)); });
}

void Copier::onWriteDone(Slot* s, client::Response&& r) {
  s->transfer = 0;
  CopyDisk& d = disks_[s->item.disk];
  const Chunk& c = s->item.chunk;
  if (r.ok() && r.status == 200) {
    if (journal_) {
      if (Error err = journal_->Record(d.source, c.offset, c.length, c.checksum)) {
        if (!fatal_) fatal_ = err;
        stopping_ = true;
      }
    }
    d.progress->copied++;
    d.progress->bytes_done += c.length;
    d.progress->copy_bytes_done += c.length;
    d.progress->wire_bytes += static_cast<int64_t>(s->body.size());
    settle(s, true);
    return;
  }
  if (stopping_ && r.code == CURLE_ABORTED_BY_CALLBACK) {
    // Cut off by a stop: neither copied nor failed, the next run does it.
    settle(s, false);
    return;
  }
  std::string why = "writing to the destination failed: " + r.Describe();
  // Worth another try: the transport, the server's own failures, and bytes
  // the writer found damaged on the way to it.
  bool again = !r.ok() || r.status >= 500 ||
               (r.status == 400 && r.body.find("checksum mismatch") != std::string::npos);
  if (again && s->writes < opt_.attempts && !stopping_) {
    log_(where(d, c) + ": " + why + "; writing it again");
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
  slots_.erase(s->id);
}

void Copier::Run(std::deque<CopyItem> items, const std::atomic<int>& signals,
                 double grace_seconds) {
  using clock = std::chrono::steady_clock;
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
      std::vector<uint64_t> abort;
      for (auto& [id, s] : slots_) {
        if (s->transfer && (!s->writing || hurry)) abort.push_back(s->transfer);
      }
      for (uint64_t t : abort) multi_.Abort(t);
      items.clear();
    }
    while (!stopping_ && !items.empty() && static_cast<int>(slots_.size()) < opt_.parallelism &&
           (slots_.empty() || reserved_ + items.front().chunk.length <= opt_.memory_budget)) {
      auto s = std::make_unique<Slot>();
      s->id = next_slot_++;
      s->item = std::move(items.front());
      items.pop_front();
      s->reserved = s->item.chunk.length;
      reserved_ += s->reserved;
      Slot* raw = s.get();
      slots_.emplace(raw->id, std::move(s));
      startRead(raw);
    }
    if (slots_.empty() && (items.empty() || stopping_)) break;
    multi_.Poll(100);
    if (tick_) tick_();
  }
  if (tick_) tick_();
}

}  // namespace vsync::sync
