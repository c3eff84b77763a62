/*
 * Keeps named metric families and writes them out as Prometheus text. One mutex in the registry
 * guards the list of families and is held for a whole Render, collectors included, while updates
 * to a counter, gauge or histogram touch only atomics and do not wait for it. A reference to a
 * series can be kept as long as the registry lives, since nothing is removed. Stored series are
 * read at render time; collectors are called then to fill a fresh Emitter.
 */
#include "platform/metrics/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace platform::metrics {

// One slot more than there are bounds, the last for values above them all. bounds_ is declared
// before buckets_, so it is already filled when its size is used here; make_unique also zeroes the
// slots.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::Observe(double v) {
  // The first bound not below v names the bucket, so a value equal to a bound counts in that
  // bound's bucket: with bounds 0.5, 1 and 2.5, the value 0.5 gives 0, 0.7 gives 1 and 3.0 gives
  // 3, the +Inf slot.
  const size_t i =
      static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  double old = sum_.load(std::memory_order_relaxed);
  // A failed exchange loads the current sum into old, so the next try adds v to the fresh value
  // and no concurrent addition is lost.
  while (!sum_.compare_exchange_weak(old, old + v, std::memory_order_relaxed)) {
  }
  count_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<uint64_t> Histogram::BucketCounts() const {
  std::vector<uint64_t> out(bounds_.size() + 1);
  for (size_t i = 0; i < out.size(); ++i) out[i] = buckets_[i].load(std::memory_order_relaxed);
  return out;
}

std::vector<double> LatencyBounds() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

namespace {

// A sample value as the format writes it: integers without a fraction,
// other values in their shortest exact form, and +Inf, -Inf, NaN.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest form may be an exponent: 1000000 comes out as 1e+06. No double needs more than 64
  // characters this way, so the result's error code is not looked at.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string FormatValue(uint64_t v) { return std::to_string(v); }
std::string FormatValue(int64_t v) { return std::to_string(v); }

void AppendEscaped(std::string& out, const std::string& s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// extra_name adds one label after the series' own, which is how a bucket gets its le. With no
// labels at all the braces are left out too.
void AppendLabels(std::string& out, const Labels& labels, const char* extra_name = nullptr,
                  const std::string& extra_value = {}) {
  if (labels.empty() && extra_name == nullptr) return;
  out += '{';
  bool first = true;
  auto one = [&](const std::string& k, const std::string& v) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    AppendEscaped(out, v, true);
    out += '"';
  };
  for (const auto& [k, v] : labels) one(k, v);
  if (extra_name != nullptr) one(extra_name, extra_value);
  out += '}';
}

void AppendSample(std::string& out, const std::string& name, const Labels& labels,
                  const std::string& value, const char* extra_name = nullptr,
                  const std::string& extra_value = {}) {
  out += name;
  AppendLabels(out, labels, extra_name, extra_value);
  out += ' ';
  out += value;
  out += '\n';
}

const char* TypeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

// Needs mu_ held by the caller. Families sit behind pointers, so the returned reference survives
// growth of the vector; the vector itself keeps the order of registration for Render.
Registry::Family& Registry::family(const std::string& name, const std::string& help, Type type) {
  for (auto& f : families_) {
    if (f->name == name) return *f;
  }
  auto f = std::make_unique<Family>();
  f->name = name;
  f->help = help;
  f->type = type;
  families_.push_back(std::move(f));
  return *families_.back();
}

Counter& Registry::NewCounter(const std::string& name, const std::string& help,
                              const Labels& labels) {
  std::lock_guard lk(mu_);
  Series& s = family(name, help, Type::kCounter).series[labels];
  if (!s.counter) s.counter = std::make_unique<Counter>();
  return *s.counter;
}

Gauge& Registry::NewGauge(const std::string& name, const std::string& help, const Labels& labels) {
  std::lock_guard lk(mu_);
  Series& s = family(name, help, Type::kGauge).series[labels];
  if (!s.gauge) s.gauge = std::make_unique<Gauge>();
  return *s.gauge;
}

Histogram& Registry::NewHistogram(const std::string& name, const std::string& help,
                                  std::vector<double> bounds, const Labels& labels) {
  std::lock_guard lk(mu_);
  Series& s = family(name, help, Type::kHistogram).series[labels];
  // For a series that exists already, the bounds of this call are dropped and the first ones stay.
  if (!s.histogram) s.histogram = std::make_unique<Histogram>(std::move(bounds));
  return *s.histogram;
}

void Registry::NewCollector(const std::string& name, const std::string& help, Type type,
                            std::function<void(Emitter&)> fn) {
  std::lock_guard lk(mu_);
  family(name, help, type).collectors.push_back(std::move(fn));
}

std::string Registry::Render() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& f : families_) {
    out += "# HELP " + f->name + ' ';
    AppendEscaped(out, f->help, false);
    out += "\n# TYPE " + f->name + ' ' + TypeName(f->type) + '\n';
    for (const auto& [labels, s] : f->series) {
      if (s.counter) AppendSample(out, f->name, labels, FormatValue(s.counter->Value()));
      if (s.gauge) AppendSample(out, f->name, labels, FormatValue(s.gauge->Value()));
      if (s.histogram) {
        const Histogram& h = *s.histogram;
        std::vector<uint64_t> counts = h.BucketCounts();
        uint64_t cumulative = 0;
        for (size_t i = 0; i < counts.size(); ++i) {
          // Slots hold separate counts and the format wants running totals: 2, 1, 0, 1 become 2,
          // 3, 3, 4.
          cumulative += counts[i];
          const std::string le = i < h.Bounds().size() ? FormatValue(h.Bounds()[i]) : "+Inf";
          AppendSample(out, f->name + "_bucket", labels, FormatValue(cumulative), "le", le);
        }
        // The count is the +Inf bucket's, as the format requires, even
        // while observations land between the reads.
        AppendSample(out, f->name + "_sum", labels, FormatValue(h.Sum()));
        AppendSample(out, f->name + "_count", labels, FormatValue(cumulative));
      }
    }
    for (const auto& fn : f->collectors) {
      // Samples are sorted within one collector's output, not across several collectors under one
      // name.
      Emitter e;
      fn(e);
      std::sort(e.samples_.begin(), e.samples_.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [labels, v] : e.samples_) AppendSample(out, f->name, labels, FormatValue(v));
    }
  }
  return out;
}

Registry& Default() {
  static Registry* r = new Registry();  // never destroyed: scraped until the process ends
  return *r;
}

// Call once per registry: a second call appends the same collectors again, and their samples would
// appear twice.
void RegisterProcessCollectors(Registry& r) {
  r.NewCollector(
      "process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge,
      [](Emitter& e) {
        std::ifstream statm("/proc/self/statm");
        long long pages = 0, resident = 0;
        // The first field is read only to reach the second, the resident pages. If either read
        // fails no sample is written, though the HELP and TYPE lines still are.
        if (statm >> pages >> resident) {
          e.Add({}, static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)));
        }
      });
  r.NewCollector("process_open_fds", "Number of open file descriptors.", Type::kGauge,
                 [](Emitter& e) {
                   DIR* d = ::opendir("/proc/self/fd");
                   if (d == nullptr) return;
                   int n = 0;
                   while (dirent* ent = ::readdir(d)) {
                     if (ent->d_name[0] != '.') ++n;
                   }
                   ::closedir(d);
                   e.Add({}, n - 1);  // not the one reading the directory
                 });
}

}  // namespace platform::metrics
