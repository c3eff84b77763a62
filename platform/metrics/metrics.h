// Metrics a service exposes for scraping, in the Prometheus text exposition
// format (version 0.0.4). Counters, gauges and histograms are updated
// without locks; a registry holds them by name and labels and renders them
// all at once.
//
//   metrics::Counter& c = metrics::Default().NewCounter(
//       "vantor_bytes_total", "Bytes written.", {{"disk", "sdb"}});
//   c.Inc(4096);
//   std::string text = metrics::Default().Render();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform::metrics {

// Label names and values of one series, in the order given.
using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Observations counted into buckets with the given upper bounds (ascending;
// the +Inf bucket is implied), with their count and sum.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);
  const std::vector<double>& Bounds() const { return bounds_; }
  // Per bucket (not cumulative), the last one for +Inf.
  std::vector<uint64_t> BucketCounts() const;
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// Bounds in seconds for latencies from a millisecond to a minute.
std::vector<double> LatencyBounds();

// What a collector reports at each scrape: one value per series.
class Emitter {
 public:
  void Add(Labels labels, double value) { samples_.emplace_back(std::move(labels), value); }

 private:
  friend class Registry;
  std::vector<std::pair<Labels, double>> samples_;
};

enum class Type { kCounter, kGauge, kHistogram };

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The series of name with these labels, made on first use; later calls
  // with the same name and labels return the same one. A name keeps the
  // type and help of its first use.
  Counter& NewCounter(const std::string& name, const std::string& help, const Labels& labels = {});
  Gauge& NewGauge(const std::string& name, const std::string& help, const Labels& labels = {});
  Histogram& NewHistogram(const std::string& name, const std::string& help,
                          std::vector<double> bounds, const Labels& labels = {});
  // A family whose samples fn gives at each scrape (values read from
  // elsewhere: a process's memory, a table of disks). fn must not use the
  // registry.
  void NewCollector(const std::string& name, const std::string& help, Type type,
                    std::function<void(Emitter&)> fn);

  // Every family in the order first registered, each series in label order.
  std::string Render() const;

 private:
  struct Series {
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
  };
  struct Family {
    std::string name, help;
    Type type = Type::kCounter;
    std::map<Labels, Series> series;
    std::vector<std::function<void(Emitter&)>> collectors;
  };
  Family& family(const std::string& name, const std::string& help, Type type);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;
};

// The process-wide registry the services serve.
Registry& Default();

// process_resident_memory_bytes and process_open_fds, from /proc/self.
void RegisterProcessCollectors(Registry& r);

// The Content-Type of Render's text.
inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace platform::metrics
