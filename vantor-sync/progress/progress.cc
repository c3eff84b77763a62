/*
 * Turns the per-disk counters of a copy into status lines and decides when they go to a file
 * descriptor. ParseMode picks the form, then the Reporter hands each snapshot to TextLine or
 * JsonLine, which work out rate and time left from the same counters. The Reporter remembers the
 * time and phases of its last output, against which the next Update is judged, and how many lines
 * it drew, so that a terminal redraw lands on top of them.
 */
#include "vantor-sync/progress/progress.h"

#include <unistd.h>

#include <chrono>
#include <cmath>

#include "platform/base/format.h"
#include "platform/json/json.h"

namespace vsync::progress {
namespace {

// The steady clock keeps a change of the system time from holding back or hurrying the next
// update.
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string duration(double s) {
  if (s < 0) return "--:--";
  // Rounded once, before the split into fields, so that 59.6 becomes 60 and prints "1:00" rather
  // than "0:60".
  long long t = std::llround(s);
  if (t >= 3600) return platform::Sprintf("%lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
  return platform::Sprintf("%lld:%02lld", t / 60, t % 60);
}

}  // namespace

Result<Mode> ParseMode(std::string_view text, bool is_terminal) {
  // is_terminal counts for "auto" alone; "plain" stays plain on a terminal. The match is exact, so
  // "JSON" is an error.
  if (text == "auto") return is_terminal ? Mode::kTerminal : Mode::kPlain;
  if (text == "plain") return Mode::kPlain;
  if (text == "json") return Mode::kJson;
  if (text == "none") return Mode::kNone;
  return Error::New("invalid progress mode " + platform::Quote(text) +
                    ": want auto, plain, json or none");
}

double DiskProgress::Eta() const {
  if (phase != "copying") return phase == "done" ? 0 : -1;
  // Tested before the pace, so that a copy with nothing to do (0 of 0 bytes) has 0 seconds left
  // instead of an unknown time.
  if (copy_bytes_done >= copy_bytes_total) return 0;
  // Skipped chunks cost nothing and tell nothing of the pace.
  if (copy_bytes_done <= 0 || elapsed_seconds <= 0) return -1;
  // With 40 MiB of 50 settled in 2 seconds the pace is 20 MiB/s, and the last 10 MiB take 0.5
  // seconds.
  double pace = static_cast<double>(copy_bytes_done) / elapsed_seconds;
  return static_cast<double>(copy_bytes_total - copy_bytes_done) / pace;
}

std::string JsonLine(const DiskProgress& p) {
  std::string out = "{";
  auto key = [&](const char* k) {
    // Only the opening brace is there before the first key, so that key gets no comma.
    if (out.size() > 1) out += ",";
    platform::json::AppendString(out, k);
    out += ":";
  };
  auto num = [&](const char* k, int64_t v) {
    key(k);
    platform::json::AppendInt(out, v);
  };
  key("disk");
  platform::json::AppendString(out, p.disk);
  key("phase");
  platform::json::AppendString(out, p.phase);
  num("checksum-percent", p.checksum_percent);
  num("chunks-done", p.ChunksDone());
  num("chunks-total", p.chunks_total);
  num("copied", p.copied);
  num("skipped", p.skipped);
  num("failed", p.failed);
  num("differing", p.differing);
  num("identical", p.identical);
  num("zero", p.zero);
  num("journaled", p.journaled);
  num("bytes-done", p.bytes_done);
  num("bytes-total", p.bytes_total);
  num("bytes-read", p.bytes_read);
  num("wire-bytes", p.wire_bytes);
  num("rate-bytes-per-second", static_cast<int64_t>(std::llround(p.Rate())));
  double eta = p.Eta();
  num("eta-seconds", eta < 0 ? -1 : static_cast<int64_t>(std::llround(eta)));
  key("elapsed-seconds");
  out += platform::Sprintf("%.3f", p.elapsed_seconds);
  out += "}";
  return out;
}

std::string TextLine(const DiskProgress& p) {
  if (p.phase == "comparing") {
    return platform::Sprintf("%-10s comparing   (the destination's checksums)", p.disk.c_str());
  }
  if (p.phase == "checksumming") {
    return platform::Sprintf("%-10s checksumming %3lld%%", p.disk.c_str(),
                             static_cast<long long>(p.checksum_percent));
  }
  // The division truncates: 999 of 1000 bytes shows 99%, and 100% waits for the last byte. A disk
  // of no bytes shows 100 only once done.
  int64_t pct =
      p.bytes_total > 0 ? p.bytes_done * 100 / p.bytes_total : (p.phase == "done" ? 100 : 0);
  std::string s = platform::Sprintf("%-10s %-11s %3lld%%  %lld/%lld chunks  %.1f MB/s",
                                    p.disk.c_str(), p.phase.c_str(), static_cast<long long>(pct),
                                    static_cast<long long>(p.ChunksDone()),
                                    static_cast<long long>(p.chunks_total), p.Rate() / 1e6);
  if (p.phase == "copying") s += "  ETA " + duration(p.Eta());
  if (p.failed > 0) s += platform::Sprintf("  %lld failed", static_cast<long long>(p.failed));
  return s;
}

Reporter::Reporter(Mode mode, int fd) : mode_(mode), fd_(fd) {}

void Reporter::write(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // A pipe or terminal may take part of the text; the loop goes on from the first byte not yet
    // taken.
    ssize_t n = ::write(fd_, s.data() + off, s.size() - off);
    if (n <= 0) return;  // progress is best effort
    off += static_cast<size_t>(n);
  }
}

void Reporter::Update(const std::vector<DiskProgress>& disks, bool force) {
  if (mode_ == Mode::kNone) return;
  // A different number of disks counts as a change, which also keeps the index into last_phase_
  // below within range.
  bool phase_changed = last_phase_.size() != disks.size();
  for (size_t i = 0; !phase_changed && i < disks.size(); ++i)
    phase_changed = last_phase_[i] != disks[i].phase;
  double t = now();
  double interval = mode_ == Mode::kTerminal ? 0.2 : mode_ == Mode::kJson ? 1.0 : 5.0;
  if (!force && !phase_changed && t - last_ < interval) return;
  // Recorded only when output follows. A dropped update leaves both as they were, so the interval
  // still runs from the last lines shown.
  last_ = t;
  last_phase_.clear();
  for (const auto& d : disks) last_phase_.push_back(d.phase);
  std::string out;
  switch (mode_) {
    case Mode::kTerminal:
      // Back to the first line drawn, then each line cleared and redrawn.
      if (drawn_lines_ > 0) out += platform::Sprintf("\r\033[%zuA", drawn_lines_);
      for (const auto& d : disks) out += "\r\033[2K" + TextLine(d) + "\n";
      // Each line ended in a newline, so the cursor is now exactly this many lines below the
      // first.
      drawn_lines_ = disks.size();
      break;
    case Mode::kPlain:
      for (const auto& d : disks) out += TextLine(d) + "\n";
      break;
    case Mode::kJson:
      for (const auto& d : disks) out += JsonLine(d) + "\n";
      break;
    case Mode::kNone:
      break;
  }
  write(out);
}

// force skips the interval, but in mode kNone this still writes nothing.
void Reporter::Finish(const std::vector<DiskProgress>& disks) { Update(disks, true); }

}  // namespace vsync::progress
