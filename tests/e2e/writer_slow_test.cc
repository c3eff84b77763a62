// The writer's minute-long behaviours, end to end on lab disks: the flush
// every 30 seconds of an acquired disk, and a request body that stalls
// failing after 60 seconds without data so that another client's write,
// queued behind it, goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/disklab/guard.h"
#include "tests/e2e/services.h"

DISKLAB_GUARD_ALL_TESTS();

namespace e2e {
namespace {

TEST(WriterSlow, FlushTicksAndStalledBody) {
  Certs certs;
  Writer w(certs);
  ASSERT_TRUE(w.Ready()) << w.child().Stderr();
  Client c(certs, w.port(), Proto::kH1);
  for (const char* d : {"sdd", "sdb", "sdc"}) {
    ASSERT_EQ(c.Get(std::string("/api/v1/dev/") + d + "/acquire", {Tok("slow")}).status, 200);
  }
  const auto acquired = std::chrono::steady_clock::now();

  // A client that sends three bytes and then nothing for 75 seconds (its
  // feeder then ends on the closed pipe). The other write is sent once the
  // stalled one is in the writer's loop.
  Child stalled(
      "/bin/sh",
      {"-c", "(printf abc; sleep 75; printf x) | " + CurlCommand(certs, w.port(), Proto::kH1) +
                 "/api/v1/dev/sdb -X POST -T - -H '" + Tok("slow") + "' -w ' %{http_code}'"});
  ASSERT_TRUE(WaitWritesQueued(c, 1)) << w.child().Stderr();
  const auto queued = std::chrono::steady_clock::now();
  Client other(certs, w.port(), Proto::kH1);
  Response r = other.Post("/api/v1/dev/sdc", {Tok("slow")}, "OTHER");
  const auto waited = std::chrono::steady_clock::now() - queued;
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_GE(waited, 50s);
  EXPECT_LE(waited, 90s);
  EXPECT_EQ(DeviceBytes("/dev/sdc", 5), "OTHER");
  EXPECT_EQ(DeviceBytes("/dev/sdb", 3), "abc");

  // The stalled client got its answer (and lost its connection).
  EXPECT_EQ(stalled.Wait(30s), 0);
  EXPECT_EQ(stalled.Stdout(),
            "server encountered an error: request body stalled: no data for 60s 500");

  // An idle disk is flushed every 30 seconds after its acquisition: the
  // second flush comes after a minute, and a third not before 90 seconds.
  auto syncs = [&] {
    size_t n = 0;
    for (const std::string& m : w.child().LogMessages()) n += m == "running Sync on /dev/sdd";
    return n;
  };
  while (syncs() < 2 && std::chrono::steady_clock::now() < acquired + 88s) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - acquired, 59s);  // sdd was acquired just before
  EXPECT_EQ(syncs(), 2u) << w.child().Stderr();

  w.child().Signal(SIGTERM);
  EXPECT_EQ(w.child().Wait(20s), 0);
}

}  // namespace
}  // namespace e2e
