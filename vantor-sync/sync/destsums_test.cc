// The destination's checksums read in windows, against the project's own
// HTTPS server (the test certificates) in the place of the writer (and of
// the replicator, for the copies): the ranges each window asks for on a
// disk whose length is a multiple of neither the window nor the chunk,
// the answers that are asked again (5xx, a forgotten disk) and those that
// end the read; then whole copies fed window by window, where a window
// refused in the middle ends the copy with its cause and the journal names
// exactly the chunks the destination took.
#include "vantor-sync/sync/destsums.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/format.h"
#include "platform/http/http.h"
#include "platform/http/server.h"
#include "platform/tls/tls.h"
#include "tests/testcerts/testcerts.h"
#include "vantor-replicator/crypt/hash.h"
#include "vantor-sync/journal/journal.h"
#include "vantor-sync/sync/server_test_util.h"

namespace vsync::sync {
namespace {

using Clock = std::chrono::steady_clock;
using platform::http::Request;
using platform::http::ResponseWriter;

constexpr int64_t kChunk = 4096;
constexpr int64_t kWindowChunks = 3;
constexpr int64_t kWindow = kChunk * kWindowChunks;
// Ten full chunks and a short one: four windows, the last of two chunks,
// the second of them 1000 bytes.
constexpr int64_t kSize = 10 * kChunk + 1000;
constexpr size_t kWindows = 4;

using Ranges = std::set<std::pair<int64_t, int64_t>>;

struct Answer {
  int status;
  std::string body;
};

int64_t queryInt(const Request& r, const std::string& key) {
  auto q = r.Query();
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? -1 : std::stoll(it->second[0]);
}

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int64_t i = 0; i < kSize; ++i) source_ += static_cast<char>((i * 131) ^ (i >> 7));
    dest_.assign(static_cast<size_t>(kSize), '\0');
    ASSERT_NO_FATAL_FAILURE(server_.Start([this](ResponseWriter& w, Request& r) { Serve(w, r); }));
    url_ = server_.url();
    tls_ = server_.tls();
  }
  void TearDown() override { server_.Stop(); }

  // The checksums of [offset, offset + length) of bytes, as the writer
  // lists them.
  static std::vector<Chunk> Sums(const std::string& bytes, int64_t offset, int64_t length) {
    std::vector<Chunk> out;
    for (int64_t o = offset; o < offset + length; o += kChunk) {
      const int64_t n = std::min(kChunk, offset + length - o);
      auto sum = replicator::crypt::ChecksumOf("xxhash", bytes.data() + o, static_cast<size_t>(n));
      out.push_back({o, n, sum.ok() ? *sum : ""});
    }
    return out;
  }

  void Serve(ResponseWriter& w, Request& r) {
    if (r.method == "GET" && r.path == "/api/v1/dev/sdc/checksums") {
      const int64_t offset = queryInt(r, "offset"), length = queryInt(r, "length");
      std::string body;
      {
        std::lock_guard lk(mu_);
        asked_.emplace_back(offset, length);
        auto& script = script_[static_cast<size_t>(offset / kWindow)];
        if (!script.empty()) {
          Answer a = script.front();
          script.pop_front();
          w.WriteHeader(a.status);
          (void)w.Write(a.body);
          return;
        }
        if (r.header.Get("X-Client-Token") != "tok") {
          w.WriteHeader(403);
          return;
        }
        body = "[";
        for (const Chunk& c : Sums(dest_, offset, length)) {
          if (body.size() > 1) body += ",";
          body += platform::Sprintf("{\"offset\":%lld,\"length\":%lld,\"checksum\":\"%s\"}",
                                    static_cast<long long>(c.offset),
                                    static_cast<long long>(c.length), c.checksum.c_str());
        }
        body += "]";
      }
      (void)w.Write(body);
      return;
    }
    if (r.method == "GET" && r.path == "/api/v1/dev/sdc/acquire") {
      ++acquired_;
      return;
    }
    if (r.method == "GET" && r.path == "/device/sdb") {
      long long a = 0, b = 0;
      if (sscanf(r.header.Get("Range").c_str(), "bytes=%lld-%lld", &a, &b) != 2) {
        w.WriteHeader(400);
        return;
      }
      w.header().Set("Content-Range", platform::Sprintf("bytes %lld-%lld/%lld", a, b,
                                                        static_cast<long long>(kSize)));
      w.WriteHeader(206);
      (void)w.Write(
          std::string_view(source_).substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1)));
      return;
    }
    if (r.method == "POST" && r.path == "/api/v1/dev/sdc") {
      std::string got;
      (void)ReadAll(*r.body, got);
      const int64_t offset = std::stoll(r.header.Get("X-Write-Offset"));
      std::lock_guard lk(mu_);
      dest_.replace(static_cast<size_t>(offset), got.size(), got);
      written_.emplace(offset, static_cast<int64_t>(got.size()));
      return;
    }
    w.WriteHeader(404);
  }

  void WriteAt(int64_t offset, const std::string& bytes) {
    std::lock_guard lk(mu_);
    dest_.replace(static_cast<size_t>(offset), bytes.size(), bytes);
  }

  DestScanOptions Options(int ahead, double give_up_seconds = 30) {
    DestScanOptions o;
    o.dest_url = url_;
    o.token = "tok";
    o.tls = tls_;
    o.window_chunks = kWindowChunks;
    o.ahead = ahead;
    o.give_up_seconds = give_up_seconds;
    return o;
  }
  std::unique_ptr<DestChecksums> Scan(int ahead, double give_up_seconds = 30) {
    return std::make_unique<DestChecksums>(
        Options(ahead, give_up_seconds),
        std::vector<DestScanDisk>{{"sdc", kChunk, "xxhash", kSize}}, nullptr);
  }

  std::string source_;
  std::mutex mu_;
  std::string dest_;                                // guarded by mu_
  std::map<size_t, std::deque<Answer>> script_;     // per window; guarded by mu_
  std::vector<std::pair<int64_t, int64_t>> asked_;  // guarded by mu_
  Ranges written_;                                  // guarded by mu_
  std::atomic<int> acquired_{0};
  TestServer server_;
  std::string url_;
  client::TlsFiles tls_;
};

TEST_F(Windows, EachWindowAsksItsOwnRange) {
  WriteAt(kChunk * 4, "changed");
  auto scan = Scan(3);
  ASSERT_EQ(scan->Windows(0), kWindows);
  std::vector<Chunk> all;
  Error err;
  std::atomic<int> signals{0};
  ASSERT_TRUE(scan->WaitAll(0, all, err, signals)) << err.message();
  std::vector<Chunk> want = Sums(dest_, 0, kSize);
  ASSERT_EQ(all.size(), want.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].offset, want[i].offset);
    EXPECT_EQ(all[i].length, want[i].length);
    EXPECT_EQ(all[i].checksum, want[i].checksum) << "chunk " << i;
  }
  std::lock_guard lk(mu_);
  std::set<std::pair<int64_t, int64_t>> ranges(asked_.begin(), asked_.end());
  EXPECT_EQ(ranges, (std::set<std::pair<int64_t, int64_t>>{{0, kWindow},
                                                           {kWindow, kWindow},
                                                           {2 * kWindow, kWindow},
                                                           {3 * kWindow, kSize - 3 * kWindow}}));
  EXPECT_EQ(asked_.size(), kWindows);
}

// The answers of one window before it is served from the disk, and what
// the read comes to: every window there, or the first that fails (with
// the later ones) and the text its error holds.
struct AnswerCase {
  const char* name;
  size_t window;
  std::vector<Answer> answers;
  double give_up_seconds;
  bool fails;
  const char* error;  // fails: in the error's text
  size_t asks;        // of that window, in all
  int acquisitions;
};

TEST_F(Windows, AnswersAskedAgainOrFailing) {
  const std::vector<Answer> away(400, Answer{503, "down"});
  const AnswerCase cases[] = {
      {"5xx twice, then served", 1, {{503, "down"}, {500, "busy"}}, 30, false, "", 3, 0},
      {"forgotten disk, acquired again", 2, {{400, "disk not acquired"}}, 30, false, "", 2, 1},
      {"held by another client",
       2,
       {{403, "disk already acquired by other client"}},
       30,
       true,
       "cannot read the checksums of the destination's disk sdc: GET",
       1,
       0},
      {"not a chunk list",
       1,
       {{200, "<html>"}},
       30,
       true,
       "bad checksums of the destination's disk sdc",
       1,
       0},
      {"away past the give-up", 2, away, 0.5, true, "the destination answered none for", 0, 0},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu_);
      script_.clear();
      script_[c.window] = {c.answers.begin(), c.answers.end()};
      asked_.clear();
    }
    acquired_ = 0;
    // One window at a time: those before the failing one have come first.
    auto scan = Scan(1, c.give_up_seconds);
    std::atomic<int> signals{0};
    std::vector<Chunk> all;
    Error err;
    EXPECT_EQ(scan->WaitAll(0, all, err, signals), !c.fails);
    for (size_t w = 0; w < kWindows; ++w) {
      std::vector<Chunk> got;
      Error werr;
      // WaitAll took every window that came; the rest fail as the read did.
      auto st = scan->Take(0, w, got, werr);
      if (c.fails && w >= c.window) {
        EXPECT_EQ(st, DestChecksums::State::kFailed) << "window " << w;
        EXPECT_NE(werr.message().find(c.error), std::string::npos) << werr.message();
      }
    }
    if (c.fails) {
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
      EXPECT_EQ(all.size(), c.window * kWindowChunks) << "the windows before the failure";
    } else {
      EXPECT_EQ(all.size(), 11u);
    }
    std::lock_guard lk(mu_);
    size_t asks = 0;
    for (const auto& [offset, length] : asked_) asks += offset == int64_t(c.window) * kWindow;
    if (c.asks > 0) {
      EXPECT_EQ(asks, c.asks);
    }
    if (!c.fails) {
      EXPECT_EQ(acquired_.load(), c.acquisitions);
    }
  }
}

class WindowedCopy : public Windows {
 protected:
  // Copies sdb into sdc, the chunks planned window by window; the journal's
  // chunk lines after it.
  std::vector<std::pair<int64_t, int64_t>> Copy(Error& fatal) {
    const std::string path =
        ::testing::TempDir() + "/destsums_journal_" + std::to_string(::getpid());
    ::unlink(path.c_str());
    auto journal = journal::Journal::Open(path, url_, url_);
    EXPECT_TRUE(journal.ok());
    EXPECT_FALSE((*journal)->BeginDisk({"sdb", "sdc", kChunk, "xxhash"}));
    DiskInfo info;
    info.size = kSize;
    info.chunk_size = kChunk;
    info.algorithm = "xxhash";
    info.chunks = Sums(source_, 0, kSize);
    std::vector<DiskInfo> infos{info};
    auto scan = Scan(1);
    WindowFeed feed(*scan, infos,
                    [](size_t, const std::vector<Chunk>& part, const std::vector<Chunk>* dest) {
                      PlanInput in;
                      in.mode = PlanMode::kCompare;
                      in.source = &part;
                      in.dest = dest;
                      return MakePlan(in);
                    });
    client::Multi multi(tls_, 4);
    CopyOptions o;
    o.source_url = url_;
    o.dest_url = url_;
    o.token = "tok";
    o.parallelism = 2;
    o.gzip = false;
    std::vector<CopyDisk> disks{{"sdb", "sdc", kSize, "xxhash", &progress_}};
    std::atomic<int> signals{0};
    {
      Copier copier(
          multi, o, disks, journal->get(), [](const std::string&) {}, [] {});
      copier.Run(feed, signals);
      fatal = copier.fatal();
    }
    journal->reset();
    std::vector<std::pair<int64_t, int64_t>> lines;
    FILE* f = fopen(path.c_str(), "r");
    char line[512];
    while (f && fgets(line, sizeof line, f)) {
      long long off = 0, len = 0;
      if (sscanf(line, "chunk\tsdb\t%lld\t%lld", &off, &len) == 2) lines.emplace_back(off, len);
    }
    if (f) fclose(f);
    ::unlink(path.c_str());
    return lines;
  }
  progress::DiskProgress progress_;
};

TEST_F(WindowedCopy, DifferingChunksOfEveryWindow) {
  // Window 1 already holds the source's bytes: none of it travels.
  dest_.replace(kWindow, kWindow, source_.substr(kWindow, kWindow));
  Error fatal;
  auto journaled = Copy(fatal);
  EXPECT_FALSE(fatal) << fatal.message();
  std::lock_guard lk(mu_);
  EXPECT_EQ(dest_, source_);
  std::set<std::pair<int64_t, int64_t>> want;
  for (const Chunk& c : Sums(source_, 0, kSize)) {
    if (c.offset < kWindow || c.offset >= 2 * kWindow) want.emplace(c.offset, c.length);
  }
  EXPECT_EQ(written_, want);
  EXPECT_EQ(Ranges(journaled.begin(), journaled.end()), want);
}

TEST_F(WindowedCopy, WindowRefusedMidCopy) {
  {
    std::lock_guard lk(mu_);
    script_[2] = {{403, "disk already acquired by other client"}};
  }
  Error fatal;
  auto journaled = Copy(fatal);
  ASSERT_TRUE(fatal);
  EXPECT_NE(fatal.message().find("cannot read the checksums of the destination's disk sdc"),
            std::string::npos)
      << fatal.message();
  std::lock_guard lk(mu_);
  // The journal names exactly what the destination took, all of it from
  // the windows whose checksums came; nothing at or past the refused one
  // was written.
  EXPECT_EQ(Ranges(journaled.begin(), journaled.end()), written_);
  EXPECT_EQ(journaled.size(), written_.size());
  for (const auto& [offset, length] : written_) EXPECT_LT(offset, 2 * kWindow);
  EXPECT_EQ(dest_.substr(2 * kWindow), std::string(static_cast<size_t>(kSize - 2 * kWindow), '\0'));
}

}  // namespace
}  // namespace vsync::sync
