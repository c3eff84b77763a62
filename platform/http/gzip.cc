#include "platform/http/gzip.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "platform/base/parse.h"
#include "platform/http/deflate.h"
#include "platform/http/range.h"
#include "platform/http/sniff.h"

namespace platform::http {

namespace {

// Length in bytes of a Unicode white-space rune at the front of s, or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (at("\xC2\x85") || at("\xC2\xA0")) return 2;
  if (at("\xE1\x9A\x80") || at("\xE2\x80\xA8") || at("\xE2\x80\xA9") || at("\xE2\x80\xAF") ||
      at("\xE2\x81\x9F") || at("\xE3\x80\x80"))
    return 3;
  if (s.size() >= i + 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char c2 = static_cast<unsigned char>(s[i + 2]);
    if (c2 >= 0x80 && c2 <= 0x8A) return 3;  // U+2000..U+200A
  }
  return 0;
}

// Trims Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  s.remove_prefix(b);
  for (;;) {
    bool cut = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (SpaceAt(s, s.size() - n) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return s;
}

// A float as a strict parser reads one: decimal or hexadecimal (with a 'p'
// exponent) notation, "inf", "infinity" or "nan" in any case, optional
// sign, nothing before or after; false on syntax errors and on overflow.
bool ParseFloat(std::string_view s, double* out) {
  if (s.empty()) return false;
  std::string str(s);
  const char* p = str.c_str();
  if (std::isspace(static_cast<unsigned char>(*p))) return false;
  for (char c : str) {
    if (c == '(' || c == ')') return false;  // no "nan(...)"
  }
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (hex && body.find_first_of("pP") == std::string_view::npos) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(p, &end);
  if (end != p + str.size()) return false;
  if (errno == ERANGE && std::isinf(v)) return false;
  *out = v;
  return true;
}

// A Content-Length value read as Atoi reads it: 0 when it is not a number;
// the nearest int64 when it overflows.
int64_t ContentLengthOf(const Header& h) {
  const std::string v = h.Get("Content-Length");
  int64_t n = 0;
  switch (platform::ParseInt64(v, 10, &n)) {
    case platform::ParseStatus::kOk:
      return n;
    case platform::ParseStatus::kRange:
      return v[0] == '-' ? std::numeric_limits<int64_t>::min()
                         : std::numeric_limits<int64_t>::max();
    case platform::ParseStatus::kSyntax:
      break;
  }
  return 0;
}

class GzipWriter final : public ResponseWriter {
 public:
  GzipWriter(ResponseWriter& w, bool adaptive) : w_(w), adaptive_(adaptive) {}

  Header& header() override { return w_.header(); }

  void WriteHeader(int code) override {
    if (code_ == 0) code_ = code;
  }

  WriteResult Write(std::string_view b) override {
    if (gz_) {
      if (auto e = gz_->Write(b)) return {0, e};
      return {b.size(), {}};
    }
    if (ignore_) return w_.Write(b);
    // An empty write decides nothing: deciding for gzip on it would set
    // Content-Encoding before a stream exists, and the next write would then
    // see that header and go out plain under it.
    if (b.empty()) return {0, {}};
    wrote_ = true;
    buf_.append(b);
    if (probing_) {
      if (buf_.size() < kAdaptiveProbe) return {b.size(), {}};
      if (auto e = Probe()) return {0, e};
      return {b.size(), {}};
    }
    Header& h = w_.header();
    int64_t cl = ContentLengthOf(h);
    std::string ct = h.Get("Content-Type");
    std::string ce = h.Get("Content-Encoding");
    const auto min = static_cast<int64_t>(kGzipMinSize);
    if (ce.empty() && (cl == 0 || cl >= min)) {
      if (buf_.size() < kGzipMinSize && cl == 0) return {b.size(), {}};
      if (cl >= min || buf_.size() >= kGzipMinSize) {
        if (ct.empty()) h.Set("Content-Type", DetectContentType(buf_));
        if (adaptive_) {
          // Compressed or not, the headers are those of now.
          probing_ = true;
          if (buf_.size() < kAdaptiveProbe) return {b.size(), {}};
          if (auto e = Probe()) return {0, e};
          return {b.size(), {}};
        }
        if (auto e = StartGzip()) return {0, e};
        return {b.size(), {}};
      }
    }
    if (auto e = StartPlain()) return {0, e};
    return {b.size(), {}};
  }

  void Flush() override {
    if (!gz_ && !ignore_) return;  // undecided, or the trial still to come
    if (gz_) (void)gz_->Flush();
    w_.Flush();
  }

  // Ends the response when the handler has returned.
  void Close() {
    if (ignore_) return;
    if (probing_) (void)Probe();  // a body shorter than the trial
    if (ignore_) return;
    if (!gz_) {
      (void)StartPlain();
      return;
    }
    (void)gz_->Close();
    gz_.reset();
  }

 private:
  void SendCode() {
    if (code_ != 0) {
      w_.WriteHeader(code_);
      code_ = 0;
    }
  }

  platform::Error StartPlain() {
    SendCode();
    ignore_ = true;
    if (!wrote_ || buf_.empty()) return {};
    WriteResult res = w_.Write(buf_);
    size_t len = buf_.size();
    std::string().swap(buf_);
    if (res.err) return res.err;
    if (res.n < len) return platform::Error::New("short write");
    return {};
  }

  // The adaptive choice on what is buffered.
  platform::Error Probe() {
    probing_ = false;
    level_ = AdaptiveLevel(buf_);
    if (level_ > 0) return StartGzip();
    return StartPlain();
  }

  platform::Error StartGzip() {
    Header& h = w_.header();
    h.Set("Content-Encoding", "gzip");
    h.Del("Content-Length");
    SendCode();
    if (buf_.empty()) return {};
    GzipStreamWriter::Sink sink = [this](std::string_view out) -> platform::Error {
      WriteResult res = w_.Write(out);
      if (res.err) return res.err;
      if (res.n < out.size()) return platform::Error::New("short write");
      return {};
    };
    if (adaptive_) {
      gz_ = std::make_unique<GzipStreamWriter>(
          std::move(sink), GzipStreamOptions{DeflateEngine::kIsal, level_, kAdaptiveBlock});
    } else {
      gz_ = std::make_unique<GzipStreamWriter>(std::move(sink));
    }
    std::string buf;
    buf.swap(buf_);
    return gz_->Write(buf);
  }

  ResponseWriter& w_;
  const bool adaptive_;
  bool probing_ = false;  // gzip chosen by the rules, the trial still to come
  int level_ = 0;         // ISA-L's, chosen by the trial
  int code_ = 0;
  bool ignore_ = false;
  bool wrote_ = false;
  std::string buf_;
  std::unique_ptr<GzipStreamWriter> gz_;
};

}  // namespace

std::map<std::string, double> ParseAcceptEncoding(std::string_view s) {
  std::map<std::string, double> codings;
  for (;;) {
    size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    std::string coding;
    double q = 1.0;
    bool bad = false;
    for (size_t n = 0;; ++n) {
      size_t semi = item.find(';');
      std::string_view part = TrimSpace(item.substr(0, semi));
      q = 1.0;
      if (n == 0) {
        coding = std::string(part);
        for (char& c : coding) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
      } else if (part.substr(0, 2) == "q=") {
        // Only the last quality's parse counts, as a later one replaces
        // the earlier error.
        bad = !ParseFloat(part.substr(2), &q);
        if (bad) q = 0;
        if (q < 0.0)
          q = 0.0;
        else if (q > 1.0)
          q = 1.0;
      }
      if (semi == std::string_view::npos) break;
      item.remove_prefix(semi + 1);
    }
    if (!coding.empty() && !bad) codings[coding] = q;
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return codings;
}

bool AcceptsGzip(const Request& r) {
  auto codings = ParseAcceptEncoding(r.header.Get("Accept-Encoding"));
  auto it = codings.find("gzip");
  return it != codings.end() && it->second > 0.0;
}

bool WantsAdaptive(const Request& r) {
  const std::string value = r.header.Get(kCompressionHeader);
  std::string_view v = TrimSpace(value);
  if (v.size() != kCompressionAdaptive.size()) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kCompressionAdaptive[i]) return false;
  }
  return true;
}

int AdaptiveLevel(std::string_view head) {
  head = head.substr(0, kAdaptiveProbe);
  const size_t trial = IsalDeflatedSize(head);
  if (trial * 100 >= head.size() * kAdaptivePlainPercent) return 0;
  return trial * 100 < head.size() * kAdaptiveRedundantPercent ? 1 : 3;
}

Handler Gzip(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    w.header().Add("Vary", "Accept-Encoding");
    if (!AcceptsGzip(r)) {
      h(w, r);
      return;
    }
    GzipWriter gw(w, WantsAdaptive(r));
    h(gw, r);
    gw.Close();
  };
}

}  // namespace platform::http
