// InitWorkers starts one named worker per processor the process may use,
// and only once.
#include <sched.h>

#include "gtest/gtest.h"
#include "platform/base/format.h"
#include "vantor-replicator/worker/testing_util.h"
#include "vantor-replicator/worker/worker.h"

namespace replicator::worker {
namespace {

TEST(InitWorkersTest, StartsOneWorkerPerProcessorOfTheAffinityMaskOnce) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int n = CPU_COUNT(&set);

  testing_util::StderrCapture log;
  ASSERT_EQ(state::HashChan(), nullptr) << "no queue before InitWorkers";
  InitWorkers();
  state::JobQueue* queue = state::HashChan();
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(queue->Capacity(), static_cast<size_t>(n));
  InitWorkers();
  EXPECT_EQ(state::HashChan(), queue) << "a second call makes no new queue";

  auto all = [&] {
    for (int i = 0; i < n; ++i) {
      if (log.CountLines(platform::Sprintf("Starting hashing worker worker-%d", i)) != 1)
        return false;
    }
    return true;
  };
  ASSERT_TRUE(testing_util::WaitUntil(all)) << log.Text();
  // Workers that must not start give no event to wait for: a while is given.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t lines = 0;
  for (size_t p = log.Text().find("Starting hashing worker"); p != std::string::npos;
       p = log.Text().find("Starting hashing worker", p + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(n)) << log.Text();
}

}  // namespace
}  // namespace replicator::worker
