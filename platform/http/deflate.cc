#include "platform/http/deflate.h"

#include <isa-l/igzip_lib.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::http {

namespace {

// The process's deflate threads, one per processor, shared by every
// stream. Jobs run in the order queued.
class DeflatePool {
 public:
  static DeflatePool& Get() {
    // Never destroyed: streams may still be finishing at exit.
    static DeflatePool* pool = new DeflatePool();
    return *pool;
  }

  void Post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  // Blocks out: posted by their streams and not yet taken back.
  void Out(size_t n) { out_.fetch_add(n, std::memory_order_relaxed); }
  void Back(size_t n) { out_.fetch_sub(n, std::memory_order_relaxed); }

  size_t BlocksOut() const { return out_.load(std::memory_order_relaxed); }

  // Whether a stream with n blocks out is to wait for its oldest one
  // before it goes on. Up to kDeflateInFlight it never is. Past that it
  // goes on only while the blocks out of every stream leave threads idle
  // (the pool's threads plus two, so that a stream alone keeps every
  // thread busy while its oldest block is waited for): streams that share
  // the pool hold no more than before, as extra blocks would only wait.
  bool TooMany(size_t n) const {
    return n > kDeflateInFlight && (n > window_ || out_.load(std::memory_order_relaxed) > window_);
  }

 private:
  DeflatePool() {
    // The processors this process may run on, which a container or an
    // affinity mask can make fewer than the machine has.
    unsigned n = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    if (n == 0) n = 2;
    window_ = std::min<size_t>(n + 2, kDeflateInFlightMax);
    for (unsigned i = 0; i < n; ++i) std::thread([this] { Run(); }).detach();
  }

  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t window_ = kDeflateInFlight;  // set before any stream reads it
  std::atomic<size_t> out_{0};
};

// A raw deflate stream kept per thread and reset between blocks, so a block
// costs no allocation of the compressor's tables.
class Deflater {
 public:
  explicit Deflater(int level) : level_(level) {
    zs_ = {};
    ok_ = deflateInit2(&zs_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  int level() const { return level_; }

  // Deflates in after priming with dict; ends with a sync flush, or the
  // final block when last is set.
  bool Run(std::string_view dict, std::string_view in, bool last, std::string& out) {
    if (!ok_ || deflateReset(&zs_) != Z_OK) return false;
    if (!dict.empty()) {
      if (deflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(dict.data()),
                               static_cast<uInt>(dict.size())) != Z_OK)
        return false;
    }
    out.resize(deflateBound(&zs_, in.size()) + 16);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    size_t produced = 0;
    int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      zs_.avail_out = static_cast<uInt>(out.size() - produced);
      int rc = deflate(&zs_, flush);
      produced = out.size() - zs_.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      if (!last && zs_.avail_in == 0 && zs_.avail_out > 0) break;
      if (zs_.avail_out == 0) out.resize(out.size() * 2);
    }
    out.resize(produced);
    return true;
  }

 private:
  z_stream zs_;
  int level_;
  bool ok_ = false;
};

Deflater& ThreadDeflater(int level) {
  thread_local std::unique_ptr<Deflater> d;
  if (!d || d->level() != level) d = std::make_unique<Deflater>(level);
  return *d;
}

size_t IsalLevelBuffer(int level) {
  switch (level) {
    case 1:
      return ISAL_DEF_LVL1_DEFAULT;
    case 2:
      return ISAL_DEF_LVL2_DEFAULT;
    case 3:
      return ISAL_DEF_LVL3_DEFAULT;
    default:
      return ISAL_DEF_LVL0_DEFAULT;
  }
}

// The same for ISA-L's igzip: a raw deflate stream whose level buffer is
// kept between blocks.
class IsalDeflater {
 public:
  explicit IsalDeflater(int level)
      : level_(level),
        level_buf_size_(IsalLevelBuffer(level)),
        level_buf_(new uint8_t[level_buf_size_]) {}
  int level() const { return level_; }

  bool Run(std::string_view dict, std::string_view in, bool last, std::string& out) {
    if (level_ < 0 || level_ > ISAL_DEF_MAX_LEVEL) return false;
    isal_zstream zs;
    isal_deflate_init(&zs);
    zs.level = static_cast<uint32_t>(level_);
    zs.level_buf = level_buf_.get();
    zs.level_buf_size = static_cast<uint32_t>(level_buf_size_);
    zs.gzip_flag = IGZIP_DEFLATE;
    zs.flush = last ? NO_FLUSH : SYNC_FLUSH;
    zs.end_of_stream = last ? 1 : 0;
    if (!dict.empty()) {
      if (isal_deflate_set_dict(&zs, reinterpret_cast<uint8_t*>(const_cast<char*>(dict.data())),
                                static_cast<uint32_t>(dict.size())) != COMP_OK)
        return false;
    }
    // Stored blocks bound what incompressible input grows to.
    out.resize(in.size() + in.size() / 16 + 1024);
    zs.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uint32_t>(in.size());
    size_t produced = 0;
    for (;;) {
      zs.next_out = reinterpret_cast<uint8_t*>(out.data() + produced);
      zs.avail_out = static_cast<uint32_t>(out.size() - produced);
      if (isal_deflate(&zs) != COMP_OK) return false;
      produced = out.size() - zs.avail_out;
      // Done once the input is taken and the flush (or the end) written,
      // which igzip only stops short of when the output is full.
      if (zs.avail_in == 0 && zs.avail_out > 0 && (!last || zs.internal_state.state == ZSTATE_END))
        break;
      if (zs.avail_out == 0) out.resize(out.size() * 2);
    }
    out.erase(produced);  // never past the end: igzip wrote no more than it was given
    return true;
  }

 private:
  int level_;
  size_t level_buf_size_;
  std::unique_ptr<uint8_t[]> level_buf_;  // igzip sets up what it uses
};

// One per level, as streams at different levels share the pool's threads.
IsalDeflater& ThreadIsalDeflater(int level) {
  thread_local std::unique_ptr<IsalDeflater> d[ISAL_DEF_MAX_LEVEL + 1];
  const int i = level < 0 || level > ISAL_DEF_MAX_LEVEL ? 0 : level;
  if (!d[i] || d[i]->level() != level) d[i] = std::make_unique<IsalDeflater>(level);
  return *d[i];
}

constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

}  // namespace

struct GzipStreamWriter::Block {
  std::string dict;
  std::string in;
  std::string out;
  bool last = false;
  bool counted = false;  // among the pool's blocks out (the stream's thread only)
  DeflateEngine engine = DeflateEngine::kZlib;
  int level = 6;
  uint32_t crc = 0;
  bool ok = false;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  // A pool thread keeps its compressor between blocks; any other thread
  // (a handler's, which may be one of many) makes one for the block.
  void Run(bool pooled) {
    crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size())));
    if (engine == DeflateEngine::kIsal) {
      if (pooled) {
        ok = ThreadIsalDeflater(level).Run(dict, in, last, out);
      } else {
        IsalDeflater d(level);
        ok = d.Run(dict, in, last, out);
      }
    } else if (pooled) {
      ok = ThreadDeflater(level).Run(dict, in, last, out);
    } else {
      Deflater d(level);
      ok = d.Run(dict, in, last, out);
    }
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_all();
  }
  bool Done() {
    std::lock_guard<std::mutex> lock(mu);
    return done;
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return done; });
  }
};

GzipStreamWriter::GzipStreamWriter(Sink sink, int level)
    : GzipStreamWriter(std::move(sink),
                       GzipStreamOptions{DeflateEngine::kZlib, level, kDeflateBlock}) {}

GzipStreamWriter::GzipStreamWriter(Sink sink, GzipStreamOptions options)
    : sink_(std::move(sink)), opt_(options) {
  if (opt_.block == 0) opt_.block = kDeflateBlock;
}

GzipStreamWriter::~GzipStreamWriter() {
  // Blocks still on the pool finish there and are dropped.
  size_t counted = 0;
  for (const auto& b : in_flight_) counted += b->counted ? 1 : 0;
  if (counted > 0) DeflatePool::Get().Back(counted);
}

platform::Error GzipStreamWriter::Emit(std::string_view bytes) {
  if (err_) return err_;
  if (!header_sent_) {
    header_sent_ = true;
    err_ = sink_(std::string_view(reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader));
    if (err_) return err_;
  }
  if (!bytes.empty()) err_ = sink_(bytes);
  return err_;
}

platform::Error GzipStreamWriter::Retire() {
  std::shared_ptr<Block> b = std::move(in_flight_.front());
  in_flight_.pop_front();
  if (b->counted) DeflatePool::Get().Back(1);
  b->Wait();
  if (!b->ok && !err_) err_ = platform::Error::New("gzip: deflate failed");
  if (err_) return err_;
  crc_ = static_cast<uint32_t>(crc32_combine(crc_, b->crc, static_cast<z_off_t>(b->in.size())));
  return Emit(b->out);
}

platform::Error GzipStreamWriter::Submit(bool last, bool inline_run) {
  auto b = std::make_shared<Block>();
  b->dict = history_;
  b->in = std::move(pending_);
  pending_.clear();
  b->last = last;
  b->engine = opt_.engine;
  b->level = opt_.level;
  total_in_ += b->in.size();
  // The next block's dictionary: the last 32 KiB of input so far.
  if (b->in.size() >= kDeflateDict) {
    history_.assign(b->in, b->in.size() - kDeflateDict, kDeflateDict);
  } else {
    history_ += b->in;
    if (history_.size() > kDeflateDict) history_.erase(0, history_.size() - kDeflateDict);
  }
  in_flight_.push_back(b);
  if (inline_run) {
    b->Run(/*pooled=*/false);
    while (!in_flight_.empty()) {
      if (auto e = Retire()) return e;
    }
    return err_;
  }
  DeflatePool& pool = DeflatePool::Get();
  b->counted = true;
  pool.Out(1);
  pool.Post([b] { b->Run(/*pooled=*/true); });
  // Wait while too many are out, then pass on whatever is already done.
  while (pool.TooMany(in_flight_.size())) {
    if (auto e = Retire()) return e;
  }
  while (!in_flight_.empty() && in_flight_.front()->Done()) {
    if (auto e = Retire()) return e;
  }
  return err_;
}

platform::Error GzipStreamWriter::Write(std::string_view data) {
  if (err_) return err_;
  if (closed_) return platform::Error::New("gzip: write after close");
  while (!data.empty()) {
    size_t take = std::min(data.size(), opt_.block - pending_.size());
    pending_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (pending_.size() == opt_.block) {
      if (auto e = Submit(false, false)) return e;
    }
  }
  return err_;
}

platform::Error GzipStreamWriter::Flush() {
  if (err_ || closed_) return err_;
  if (!pending_.empty()) {
    if (auto e = Submit(false, true)) return e;
  }
  while (!in_flight_.empty()) {
    if (auto e = Retire()) return e;
  }
  return Emit({});
}

platform::Error GzipStreamWriter::Close() {
  if (err_ || closed_) return err_;
  closed_ = true;
  // The last block runs here while the pool finishes the ones before it.
  if (auto e = Submit(true, true)) return e;
  unsigned char trailer[8];
  uint32_t isize = static_cast<uint32_t>(total_in_);
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<unsigned char>(crc_ >> (8 * i));
    trailer[4 + i] = static_cast<unsigned char>(isize >> (8 * i));
  }
  return Emit(std::string_view(reinterpret_cast<const char*>(trailer), sizeof trailer));
}

size_t DeflateBlocksOut() { return DeflatePool::Get().BlocksOut(); }

std::string GzipCompress(std::string_view data, int level) {
  return GzipCompress(data, GzipStreamOptions{DeflateEngine::kZlib, level, kDeflateBlock});
}

std::string GzipCompress(std::string_view data, GzipStreamOptions options) {
  std::string out;
  GzipStreamWriter w(
      [&out](std::string_view b) {
        out.append(b);
        return platform::Error();
      },
      options);
  (void)w.Write(data);
  (void)w.Close();
  return out;
}

size_t IsalDeflatedSize(std::string_view data) {
  std::string out;
  IsalDeflater d(1);
  if (!d.Run({}, data, /*last=*/true, out)) return data.size() + 1;
  return out.size();
}

}  // namespace platform::http
