/*
 * Reads the checksums a destination holds for its disks in fixed-size windows, and turns them into
 * a stream of chunks to copy. One thread runs the requests, stores each answer in its window under
 * mu_ and signals cv_ and the wake callback. Callers collect windows by Take, or block in WaitAll.
 * WindowFeed sits on top: it splits the source's chunks by the same window bounds, plans each
 * window when its checksums arrive, and hands out the result disk by disk. The first failure is
 * kept for good and ends both the reading and the feed.
 */
#include "vantor-sync/sync/destsums.h"

#include <algorithm>
#include <chrono>

#include "platform/base/format.h"

namespace vsync::sync {
namespace {

// Seconds on the steady clock, so a change of the wall clock cannot stretch or cut a pause; only
// differences between two values mean anything.
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The pause before the n-th try again: a quarter second, doubled each time
// up to two seconds (as the copy's writes).
double backoff(int n) { return std::min(2.0, 0.25 * static_cast<double>(1 << std::min(n, 4))); }

}  // namespace

DestChecksums::DestChecksums(DestScanOptions options, std::vector<DestScanDisk> disks,
                             std::function<void()> wake)
    : opt_(std::move(options)), disks_(std::move(disks)), wake_(std::move(wake)) {
  // At least one chunk per window and one request at a time: with zero, no window would ever be
  // asked for.
  opt_.window_chunks = std::max<int64_t>(1, opt_.window_chunks);
  opt_.ahead = std::max(1, opt_.ahead);
  windows_.resize(disks_.size());
  for (size_t d = 0; d < disks_.size(); ++d) {
    const int64_t step = WindowBytes(d);
    // Rounded up, so a short tail gets a window of its own: 41960 bytes in steps of 12288 make 4
    // windows. A disk with no length or no chunk size gets none.
    const int64_t n = disks_[d].length > 0 && step > 0 ? (disks_[d].length + step - 1) / step : 0;
    windows_[d].resize(static_cast<size_t>(n));
  }
  // Started last, since run() reads windows_ at once. The number of windows is fixed from here on,
  // which is why Windows() needs no lock; only their contents change.
  thread_ = std::thread([this] { run(); });
}

DestChecksums::~DestChecksums() {
  // Set before the wakeup, so that the loop finds it when it next tests its condition.
  stop_ = true;
  {
    std::lock_guard lk(mu_);
    // Under the lock, because run() clears multi_ under the same lock before its Multi is
    // destroyed.
    if (multi_) multi_->Wakeup();
  }
  thread_.join();
}

int64_t DestChecksums::WindowBytes(size_t d) const {
  return disks_[d].chunk_size * opt_.window_chunks;
}

DestChecksums::State DestChecksums::Take(size_t d, size_t w, std::vector<Chunk>& chunks,
                                         Error& err) {
  // The reading thread fills windows under the same lock, so a window is seen either pending or
  // with all its chunks.
  std::lock_guard lk(mu_);
  Window& win = windows_[d][w];
  if (win.state == State::kReady && !win.taken) {
    win.taken = true;
    chunks = std::move(win.chunks);
    win.chunks = {};
    return State::kReady;
  }
  // A failure counts only for windows that have not come; one that is ready can still be taken
  // after it.
  if (win.state == State::kPending && failure_) {
    err = failure_;
    return State::kFailed;
  }
  // A window taken before counts as not there: it is handed out once.
  if (win.taken) {
    err = Error::New("window taken twice");
    return State::kFailed;
  }
  return State::kPending;
}

// Goes through the windows in order, so on false chunks still holds those that came before the
// failing one. It takes the windows for itself: one already handed out by Take makes it fail.
bool DestChecksums::WaitAll(size_t d, std::vector<Chunk>& chunks, Error& err,
                            const std::atomic<int>& signals) {
  chunks.clear();
  for (size_t w = 0; w < Windows(d); ++w) {
    for (;;) {
      std::vector<Chunk> got;
      State s = Take(d, w, got, err);
      if (s == State::kFailed) return false;
      if (s == State::kReady) {
        chunks.insert(chunks.end(), std::make_move_iterator(got.begin()),
                      std::make_move_iterator(got.end()));
        break;
      }
      // Looked at only while a window is pending; those already there are collected even after a
      // signal.
      if (signals.load() > 0) return false;
      std::unique_lock lk(mu_);
      // A signal does not notify cv_, so the wait ends after 50 ms at the latest to look at
      // signals again.
      cv_.wait_for(lk, std::chrono::milliseconds(50), [&] {
        return windows_[d][w].state == State::kReady || static_cast<bool>(failure_);
      });
    }
  }
  return true;
}

void DestChecksums::run() {
  struct Ask {
    size_t d = 0, w = 0;
    double at = 0;  // not before
  };
  // Every window in the order asked: the disks' in turn.
  std::vector<Ask> order;
  for (size_t w = 0;; ++w) {
    bool any = false;
    for (size_t d = 0; d < disks_.size(); ++d) {
      if (w < windows_[d].size()) {
        // Two disks of 2 and 1 windows give (0,0), (1,0), (0,1).
        order.push_back({d, w, 0});
        any = true;
      }
    }
    if (!any) break;
  }
  size_t next = 0;
  std::vector<Ask> again;  // windows to ask again
  std::vector<std::vector<int>> tries(disks_.size());
  for (size_t d = 0; d < disks_.size(); ++d) tries[d].assign(windows_[d].size(), 0);
  // Disks the destination forgot (it restarted): acquired again before
  // their windows are asked again.
  std::vector<bool> lost(disks_.size(), false);
  std::vector<double> acquire_at(disks_.size(), 0);
  std::vector<int> acquire_tries(disks_.size(), 0);
  std::vector<bool> acquiring(disks_.size(), false);
  int in_flight = 0;
  double away_since = 0;  // the first failure since the destination last answered; 0: none
  std::string away_cause;
  bool failed = false;
  const std::string api = client::JoinURL(opt_.dest_url, "/api/v1/dev/");
  const std::string token_header = "X-Client-Token: " + opt_.token;

  // Takes mu_ itself, so it must not be called with the lock held. wake_ runs after the lock is
  // released, so it may call Take.
  auto fail = [&](Error e) {
    {
      std::lock_guard lk(mu_);
      if (!failure_) failure_ = std::move(e);
    }
    failed = true;
    cv_.notify_all();
    if (wake_) wake_();
  };
  auto away = [&](const std::string& why) {
    away_cause = why;
    // Only the first failure in a row starts the clock; later ones just replace the cause. A 200
    // to any request sets it back to 0.
    if (away_since == 0) away_since = now();
  };

  client::Multi multi(opt_.tls, opt_.ahead + 1);
  {
    std::lock_guard lk(mu_);
    multi_ = &multi;
  }
  auto ask = [&](const Ask& a) {
    const DestScanDisk& disk = disks_[a.d];
    const int64_t offset = static_cast<int64_t>(a.w) * WindowBytes(a.d);
    // The last window is cut at the disk's end: at 41960 bytes, window 3 starts at 36864 and asks
    // for 5096.
    const int64_t length = std::min(WindowBytes(a.d), disk.length - offset);
    client::Request req;
    req.url = api + disk.dest +
              platform::Sprintf("/checksums?chunk-size=%lld&hash-method=%s&offset=%lld&length=%lld",
                                static_cast<long long>(disk.chunk_size), disk.algorithm.c_str(),
                                static_cast<long long>(offset), static_cast<long long>(length));
    req.headers = {token_header};
    std::string url = req.url;
    ++in_flight;
    // The ask and its URL are captured by value, as the answer is handled after this call's
    // arguments are gone.
    multi.Start(std::move(req), nullptr, [&, a, url](client::Response&& r) {
      --in_flight;
      const std::string& name = disks_[a.d].dest;
      if (r.ok() && r.status == 200) {
        away_since = 0;
        auto chunks = ParseChunks(r.body);
        if (!chunks.ok()) {
          fail(Error::New("bad checksums of the destination's disk " + name));
          return;
        }
        {
          std::lock_guard lk(mu_);
          Window& win = windows_[a.d][a.w];
          win.chunks = std::move(*chunks);
          win.state = State::kReady;
        }
        cv_.notify_all();
        if (wake_) wake_();
        return;
      }
      const std::string why = "GET " + url + ": " + r.Describe();
      if (!r.ok() || r.status >= 500) {
        away(why);
        // The count is raised after use, so the pauses run 0.25, 0.5, 1 and then 2 seconds.
        again.push_back({a.d, a.w, now() + backoff(tries[a.d][a.w]++)});
        return;
      }
      if (r.status == 400 && r.body.find("disk not acquired") != std::string::npos) {
        away(why);
        lost[a.d] = true;
        // No pause of its own: the lost flag holds the window back until the acquire succeeds.
        again.push_back({a.d, a.w, 0});
        return;
      }
      fail(Error::New("cannot read the checksums of the destination's disk " + name + ": " + why));
    });
  };
  auto acquire = [&](size_t d) {
    client::Request req;
    req.url = api + disks_[d].dest + "/acquire";
    req.headers = {token_header};
    // Several windows of one disk may be refused together; this flag keeps them to one acquire at
    // a time.
    acquiring[d] = true;
    ++in_flight;
    multi.Start(std::move(req), nullptr, [&, d](client::Response&& r) {
      --in_flight;
      acquiring[d] = false;
      if (r.ok() && r.status == 200) {
        away_since = 0;
        lost[d] = false;
        acquire_tries[d] = 0;
        return;
      }
      const std::string why =
          "GET " + client::JoinURL(api, disks_[d].dest + "/acquire") + ": " + r.Describe();
      if (!r.ok() || r.status >= 500) {
        away(why);
        acquire_at[d] = now() + backoff(acquire_tries[d]++);
        return;
      }
      fail(Error::New("cannot acquire the destination's disk " + disks_[d].dest +
                      " again: " + r.Describe()));
    });
  };

  while (!stop_ && !failed) {
    const double t = now();
    if (away_since > 0 && t - away_since >= opt_.give_up_seconds) {
      fail(Error::New(platform::Sprintf(
          "cannot read the checksums of the destination's disks: the destination answered none "
          "for %.0f s; the last failure: %s",
          opt_.give_up_seconds, away_cause.c_str())));
      break;
    }
    for (size_t d = 0; d < disks_.size(); ++d) {
      // Acquires count in in_flight but are not held back by the limit on windows, so a full set
      // of requests cannot delay them.
      if (lost[d] && !acquiring[d] && t >= acquire_at[d]) acquire(d);
    }
    // Windows asked again first (they come before the others in the disk),
    // then the next ones, up to the windows allowed at once.
    for (size_t i = 0; i < again.size() && in_flight < opt_.ahead;) {
      if (again[i].at <= t && !lost[again[i].d]) {
        // Copied out before the erase, which moves the later entries down; i then already points
        // at the next one.
        Ask a = again[i];
        again.erase(again.begin() + static_cast<std::ptrdiff_t>(i));
        ask(a);
      } else {
        // While an entry stays in the list, no new window is started, even if there is room for
        // one.
        ++i;
      }
    }
    while (again.empty() && in_flight < opt_.ahead && next < order.size()) ask(order[next++]);
    if (in_flight == 0 && again.empty() && next == order.size()) break;
    if (in_flight > 0) {
      multi.Poll(100);
    } else {
      // Every window waits for its pause to end.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The lock is released before multi is destroyed, and by then the destructor can no longer reach
  // it.
  std::lock_guard lk(mu_);
  multi_ = nullptr;
}

WindowFeed::WindowFeed(DestChecksums& scan, const std::vector<DiskInfo>& info, PlanFn plan)
    : scan_(scan),
      plan_(std::move(plan)),
      parts_(info.size()),
      next_(info.size(), 0),
      ready_(info.size()) {
  // The source's chunks by the window that holds their offset (an entry
  // past the last window, as of a disk that shrank, in the last).
  for (size_t d = 0; d < info.size(); ++d) {
    // A disk without windows still gets one part, so its source chunks are planned too.
    const size_t n = std::max<size_t>(1, scan_.Windows(d));
    parts_[d].resize(n);
    const int64_t step = scan_.WindowBytes(d);
    for (const Chunk& c : info[d].chunks) {
      // A chunk belongs to the window it starts in: with steps of 12288, offset 16384 falls in
      // window 1.
      size_t w = step > 0 ? static_cast<size_t>(std::max<int64_t>(0, c.offset) / step) : 0;
      parts_[d][std::min(w, n - 1)].push_back(c);
    }
  }
}

CopySource::Pull WindowFeed::Next(CopyItem& item, Error& err) {
  // A failure comes before chunks already planned but not handed out: those are held back from
  // then on.
  if (!failed_) take();
  if (failed_) {
    err = failed_;
    return Pull::kDone;
  }
  const size_t n = ready_.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t d = (turn_ + k) % n;
    if (ready_[d].empty()) continue;
    item = {d, std::move(ready_[d].front())};
    ready_[d].pop_front();
    // May equal n; the modulo above brings it back to the first disk. The next search starts after
    // the disk just served, so one long disk does not hold up the others.
    turn_ = d + 1;
    return Pull::kItem;
  }
  for (size_t d = 0; d < n; ++d) {
    // Nothing is ready, but a window is still to be planned, so the end is not reached; kDone with
    // err unset means all were handed out.
    if (next_[d] < parts_[d].size()) return Pull::kWait;
  }
  return Pull::kDone;
}

void WindowFeed::take() {
  for (size_t d = 0; d < parts_.size(); ++d) {
    while (next_[d] < parts_[d].size()) {
      const size_t w = next_[d];
      std::vector<Chunk> dest;
      // A disk with no bytes to read on the destination: its chunks all
      // differ.
      if (scan_.Windows(d) > 0) {
        DestChecksums::State st = scan_.Take(d, w, dest, failed_);
        // Only this disk stops here: its windows are planned strictly in order, while the other
        // disks go on.
        if (st == DestChecksums::State::kPending) break;
        if (st == DestChecksums::State::kFailed) return;
      }
      auto plan = plan_(d, parts_[d][w], &dest);
      if (!plan.ok()) {
        failed_ = plan.error();
        return;
      }
      for (Chunk& c : plan->copy) ready_[d].push_back(std::move(c));
      parts_[d][w] = {};
      // Moved on only after a successful plan. As a failed one ends the feed, no window is taken
      // from the scan twice.
      ++next_[d];
    }
  }
}

}  // namespace vsync::sync
