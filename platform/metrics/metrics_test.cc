// The registry's text: each family's HELP and TYPE lines, its series with
// escaped labels, histograms as cumulative buckets; counters that count
// every increment from many threads.
#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace platform::metrics {
namespace {

// One registry with a family of each kind, compared with the whole expected text, so order,
// escaping and line breaks are all checked at once.
TEST(RegistryTest, RendersTheTextFormat) {
  Registry r;
  r.NewCounter("t_requests_total", "Requests.", {{"route", "/a"}, {"code", "2xx"}}).Inc(3);
  // Only the first help text for a name is kept, so "ignored" must not appear. The 2xx series ends
  // at 3 + 1 = 4.
  r.NewCounter("t_requests_total", "ignored", {{"route", "/a"}, {"code", "4xx"}}).Inc();
  // The same series again: the same counter.
  r.NewCounter("t_requests_total", "", {{"route", "/a"}, {"code", "2xx"}}).Inc();
  r.NewGauge("t_open", "Open \\ things\nnow.").Set(-2);
  Histogram& h = r.NewHistogram("t_seconds", "Latency.", {0.5, 1, 2.5});
  // 0.1 and 0.5 fall in the first bucket, 0.7 in the second and 3.0 above every bound, which makes
  // the running totals 2, 3, 3, 4.
  for (double v : {0.1, 0.5, 0.7, 3.0}) h.Observe(v);
  r.NewCollector("t_disk_chunks", "Chunks.", Type::kGauge, [](Emitter& e) {
    // sdc is added first but rendered last, since samples are sorted by label.
    e.Add({{"disk", "sdc"}}, 7);
    e.Add({{"disk", "a\"b\\c\nd"}}, 0.25);
  });
  EXPECT_EQ(r.Render(),
            "# HELP t_requests_total Requests.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{route=\"/a\",code=\"2xx\"} 4\n"
            "t_requests_total{route=\"/a\",code=\"4xx\"} 1\n"
            "# HELP t_open Open \\\\ things\\nnow.\n"
            "# TYPE t_open gauge\n"
            "t_open -2\n"
            "# HELP t_seconds Latency.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{le=\"0.5\"} 2\n"
            "t_seconds_bucket{le=\"1\"} 3\n"
            "t_seconds_bucket{le=\"2.5\"} 3\n"
            "t_seconds_bucket{le=\"+Inf\"} 4\n"
            "t_seconds_sum 4.3\n"
            "t_seconds_count 4\n"
            "# HELP t_disk_chunks Chunks.\n"
            "# TYPE t_disk_chunks gauge\n"
            "t_disk_chunks{disk=\"a\\\"b\\\\c\\nd\"} 0.25\n"
            "t_disk_chunks{disk=\"sdc\"} 7\n");
}

TEST(RegistryTest, ProcessCollectorsReportThisProcess) {
  Registry r;
  RegisterProcessCollectors(r);
  const std::string text = r.Render();
  EXPECT_NE(text.find("# TYPE process_resident_memory_bytes gauge\n"
                      "process_resident_memory_bytes "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE process_open_fds gauge\nprocess_open_fds "), std::string::npos);
  // The leading newline picks the sample line: in the HELP and TYPE lines the name follows a
  // space.
  const size_t at = text.find("\nprocess_open_fds ");
  ASSERT_NE(at, std::string::npos);
  // 18 is the length of the string searched for, newline and trailing space included; stoi stops
  // at the end of the line.
  const int fds = std::stoi(text.substr(at + 18));
  EXPECT_GE(fds, 3) << text;  // at least the standard streams
}

TEST(RegistryTest, CountsEveryIncrementFromManyThreads) {
  Registry r;
  Counter& c = r.NewCounter("t_total", "t");
  Histogram& h = r.NewHistogram("t_seconds", "t", {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.Inc();
        // 0.5 is exact in binary, so the sum is 40000 * 0.5 = 20000 whatever the order of the
        // additions.
        h.Observe(0.5);
        // Renders while other threads update, ten times in each thread.
        if (i % 1000 == 0) (void)r.Render();
      }
    });
  }
  // Joining makes each thread's relaxed updates visible to the reads below.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 40000u);
  EXPECT_EQ(h.Count(), 40000u);
  EXPECT_DOUBLE_EQ(h.Sum(), 20000.0);
  EXPECT_NE(r.Render().find("t_seconds_count 40000\n"), std::string::npos);
}

}  // namespace
}  // namespace platform::metrics
