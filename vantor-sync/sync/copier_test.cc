// The copy engine against the project's own HTTPS server (the test
// certificates) in the place of both services: the source serves one
// chunk's raw read, the destination fails its writes with 5xx answers for a
// while, or for good. The engine goes on while the destination comes back
// within the give-up window, and gives up (the destination gone) when it
// does not.
#include "vantor-sync/sync/copier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/server.h"
#include "platform/tls/tls.h"
#include "tests/testcerts/testcerts.h"
#include "vantor-replicator/crypt/hash.h"
#include "vantor-sync/sync/server_test_util.h"

namespace vsync::sync {
namespace {

using Clock = std::chrono::steady_clock;
using platform::http::Request;
using platform::http::ResponseWriter;

constexpr int64_t kSize = 64 << 10;  // the disk, copied as one chunk

class CopierGiveUp : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int64_t i = 0; i < kSize; ++i) data_ += static_cast<char>((i * 131) ^ (i >> 7));
    ASSERT_NO_FATAL_FAILURE(server_.Start([this](ResponseWriter& w, Request& r) { Serve(w, r); }));
    url_ = server_.url();
    tls_ = server_.tls();
  }
  void TearDown() override { server_.Stop(); }

  void Serve(ResponseWriter& w, Request& r) {
    if (r.method == "GET" && r.path == "/device/sdb") {
      (void)w.Write(data_);
      return;
    }
    if (r.method == "POST" && r.path == "/api/v1/dev/sdc") {
      std::string got;
      (void)ReadAll(*r.body, got);
      if (++writes_ <= fail_writes_) {
        w.WriteHeader(503);
        (void)w.Write("down for maintenance");
        return;
      }
      written_ = got;
      w.WriteHeader(200);
      return;
    }
    w.WriteHeader(404);
  }

  // One copy of sdb's single chunk to sdc, with the give-up window; how
  // long it took.
  std::chrono::duration<double> Copy(double give_up_seconds) {
    client::Multi multi(tls_, 4);
    CopyOptions o;
    o.source_url = url_;
    o.dest_url = url_;
    o.token = std::string(8, 't');
    o.parallelism = 1;
    o.gzip = false;
    o.give_up_seconds = give_up_seconds;
    disks_ = {{"sdb", "sdc", kSize, "xxhash", &progress_}};
    auto sum = replicator::crypt::ChecksumOf("xxhash", data_.data(), data_.size());
    EXPECT_TRUE(sum.ok());
    std::deque<CopyItem> items{{0, {0, kSize, sum.ok() ? *sum : ""}}};
    std::atomic<int> signals{0};
    copier_ = std::make_unique<Copier>(
        multi, o, disks_, nullptr, [this](const std::string& l) { log_.push_back(l); }, [] {});
    // A copy that would never end is stopped as a signal would stop it.
    std::promise<void> ended;
    std::thread guard([&signals, f = ended.get_future()] {
      if (f.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) signals = 2;
    });
    const auto start = Clock::now();
    copier_->Run(std::move(items), signals);
    const auto took = Clock::now() - start;
    ended.set_value();
    guard.join();
    EXPECT_EQ(signals.load(), 0) << "the copy did not end by itself";
    return took;
  }

  std::string data_;
  TestServer server_;
  std::string url_;
  client::TlsFiles tls_;
  std::atomic<int> writes_{0};
  int fail_writes_ = 0;
  std::string written_;  // the body of the write that was answered 200
  progress::DiskProgress progress_;
  std::vector<CopyDisk> disks_;
  std::vector<std::string> log_;
  std::unique_ptr<Copier> copier_;
};

// 5xx answers for less than the window: the write is tried again and lands.
TEST_F(CopierGiveUp, DestinationBackWithinTheWindow) {
  fail_writes_ = 2;  // tried again after 0.25 s and 0.5 s: back 0.75 s after the first
  Copy(5);
  EXPECT_FALSE(copier_->fatal()) << copier_->fatal().message();
  EXPECT_FALSE(copier_->destination_gone());
  EXPECT_EQ(writes_.load(), 3);
  EXPECT_EQ(progress_.copied, 1);
  EXPECT_EQ(progress_.failed, 0);
  EXPECT_TRUE(written_ == data_);
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_[0].find("writing to the destination failed: status 503: down for maintenance; "
                         "writing it again"),
            std::string::npos)
      << log_[0];
}

// 5xx answers for the whole window: the copy ends with the destination
// gone, no sooner than the window and not long after it.
TEST_F(CopierGiveUp, DestinationAwayForTheWholeWindow) {
  fail_writes_ = 1 << 30;
  const auto took = Copy(2);
  ASSERT_TRUE(copier_->fatal());
  EXPECT_EQ(copier_->fatal().message(),
            "giving up: the destination answered no write for 2 s; the last failure: writing to "
            "the destination failed: status 503: down for maintenance");
  EXPECT_TRUE(copier_->destination_gone());
  EXPECT_GE(took.count(), 2.0);
  EXPECT_GE(writes_.load(), 3);  // tried again meanwhile
  EXPECT_EQ(progress_.copied, 0);
  EXPECT_TRUE(written_.empty());
}

}  // namespace
}  // namespace vsync::sync
