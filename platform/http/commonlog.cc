/*
 * Wraps a handler so that a line describing the request is written once the handler returns. The
 * wrapper first copies the request fields the line needs, then runs the handler against a
 * LoggingWriter, which forwards each call and notes status and size. CommonLogLine builds the text
 * from the copy and those two numbers, using the helpers for user, host, time and escaping, and
 * WriteAll sends it to the descriptor.
 */
#include "platform/http/commonlog.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "platform/base/format.h"
#include "platform/http/router.h"

namespace platform::http {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the highest digit first and pads with zeros: 0x85 with four digits gives "0085".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Counts what passes through and remembers the last status set.
class LoggingWriter final : public ResponseWriter {
 public:
  explicit LoggingWriter(ResponseWriter& w) : w_(w) {}
  Header& header() override { return w_.header(); }
  void WriteHeader(int status) override {
    w_.WriteHeader(status);
    status_ = status;
  }
  WriteResult Write(std::string_view data) override {
    WriteResult res = w_.Write(data);
    // Counts what the inner writer reports as taken, not data.size(), so a write cut short adds
    // only its accepted part.
    size_ += static_cast<int64_t>(res.n);
    return res;
  }
  void Flush() override { w_.Flush(); }

  int status_ = 200;
  int64_t size_ = 0;

 private:
  ResponseWriter& w_;
};

void WriteAll(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log that cannot be written is not the request's failure
    }
    // After a short write the loop goes on with the bytes that are left.
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// The user name of an absolute-form target's userinfo ("http://u:p@h/"),
// percent-decoded; "" when there is none.
std::string TargetUser(std::string_view target) {
  if (target.empty() || target[0] == '/') return {};
  size_t sep = target.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view auth = target.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?"));
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string_view user = auth.substr(0, at);
  user = user.substr(0, user.find(':'));
  auto dec = DecodePath(user);
  return dec.ok() ? *dec : std::string();
}

}  // namespace

std::string AppendQuoted(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t width;
    int32_t r = DecodeRune(s, i, &width);
    unsigned char b0 = static_cast<unsigned char>(s[i]);
    // Each byte of invalid UTF-8 is escaped on its own, so a truncated e2 82 becomes \xe2\x82.
    if (r < 0) {
      out += "\\x";
      AppendHex(out, b0, 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ') {
            out += "\\x";
            AppendHex(out, b0, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<uint32_t>(r), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<uint32_t>(r), 8);
          }
      }
    }
    i += width;
  }
  return out;
}

std::string CommonLogTime(std::chrono::system_clock::time_point ts) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = std::chrono::system_clock::to_time_t(ts);
  // to_time_t may round; the seconds shown are those of the floor.
  if (std::chrono::system_clock::from_time_t(t) > ts) --t;
  struct tm tm;
  localtime_r(&t, &tm);
  // tm_gmtoff is in seconds east of UTC. For -18000, off is -300 minutes; the sign is taken first
  // and off made positive, so the division and remainder give 05 and 00.
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  snprintf(buf, sizeof buf, "%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld", tm.tm_mday,
           kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60,
           off % 60);
  return buf;
}

// The result is a view into hp and is valid only as long as that text is.
std::string_view HostWithoutPort(std::string_view hp) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return hp;
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return hp;
    // For "[::1]" the last colon lies inside the brackets, so the text is returned whole.
    if (end + 1 != i) return hp;  // no port, or text between ']' and ':'
    host = hp.substr(1, end - 1);
    // j and k step over the brackets already matched, so the checks at the end find only stray
    // ones. Without brackets both stay 0 and the whole text is searched.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // A second colon means a bare IPv6 address such as "::1", where no port can be told apart.
    if (host.find(':') != std::string_view::npos) return hp;
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return hp;
  if (hp.substr(k).find(']') != std::string_view::npos) return hp;
  return host;
}

std::string CommonLogLine(const Request& r, std::chrono::system_clock::time_point ts, int status,
                          int64_t size) {
  std::string user = TargetUser(r.request_uri);
  if (user.empty()) user = "-";
  std::string uri = r.request_uri;
  // An HTTP/2 CONNECT names a host and port rather than a path, so the host is shown as its
  // target.
  if (r.proto == "HTTP/2.0" && r.method == "CONNECT") uri = r.host;
  if (uri.empty()) {
    uri = r.raw_path.empty() ? EscapePath(r.path) : r.raw_path;
    if (uri.empty()) uri = "/";
    // The flag keeps a bare '?' visible when the query is empty, as in "/x?".
    if (r.has_query_mark || !r.raw_query.empty()) uri += "?" + r.raw_query;
  }
  std::string line;
  line.reserve(uri.size() + r.remote_addr.size() + 96);
  line.append(HostWithoutPort(r.remote_addr));
  line += " - ";
  line += user;
  line += " [";
  line += CommonLogTime(ts);
  line += "] \"";
  line += r.method;
  line += ' ';
  line += AppendQuoted(uri);
  line += ' ';
  line += r.proto;
  line += "\" ";
  line += std::to_string(status);
  line += ' ';
  line += std::to_string(size);
  return line;
}

Handler CommonLog(Handler h, int fd) {
  return [h = std::move(h), fd](ResponseWriter& w, Request& r) {
    auto ts = std::chrono::system_clock::now();
    // The line shows the request as it arrived, whatever the handler does
    // to it.
    Request before;
    // Only the fields CommonLogLine reads are copied; a field newly used there must be copied here
    // too, or it will be empty in the log.
    before.method = r.method;
    before.request_uri = r.request_uri;
    before.path = r.path;
    before.raw_path = r.raw_path;
    before.raw_query = r.raw_query;
    before.has_query_mark = r.has_query_mark;
    before.proto = r.proto;
    before.host = r.host;
    before.remote_addr = r.remote_addr;
    LoggingWriter lw(w);
    h(lw, r);
    std::string line = CommonLogLine(before, ts, lw.status_, lw.size_);
    // The line end is added before writing, so that it goes out in the same write as the line.
    line.push_back('\n');
    WriteAll(fd, line);
  };
}

}  // namespace platform::http
