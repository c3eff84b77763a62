/*
 * Answers a request with seekable content and settles every header before the first body byte goes
 * out. ServeContent runs the precondition checks, picks a media type, measures the content by
 * seeking, parses the Range, writes the headers and then copies the body. The conditional checks
 * compare against the Etag header already on the response, so a caller that has one must set it
 * first. Sniffing, measuring and copying share the content's single read position, so the order of
 * seeks matters. After WriteHeader a failure can only cut the body short, because the status is
 * already decided.
 */
#include "platform/http/servecontent.h"

#include <errno.h>
#include <sys/random.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/http/range.h"
#include "platform/http/sniff.h"

namespace platform::http {

ReadResult FdReadSeeker::Read(char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, len);
    if (n < 0) {
      // A signal that arrives before any byte was read is not a failure, so the read is made
      // again.
      if (errno == EINTR) continue;
      return {0, false, platform::Error::FromErrno("read", errno)};
    }
    // read(2) also returns 0 when asked for 0 bytes, so only a zero result with a non-empty buffer
    // counts as the end.
    return {static_cast<size_t>(n), n == 0 && len > 0, {}};
  }
}

// A descriptor that cannot seek, such as a pipe, fails here, and ServeContent answers 500 when it
// tries to measure the size.
Result<int64_t> FdReadSeeker::Seek(int64_t offset, int whence) {
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (pos < 0) return platform::Error::FromErrno("seek", errno);
  return static_cast<int64_t>(pos);
}

// Scans backwards and stops at a slash, so a dot in a directory name does not count: "/srv.d/x"
// gives "", "a.tar.gz" gives ".gz". The result is a view into name and lives no longer than its
// characters do.
std::string_view Ext(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

std::string TypeByExtension(std::string_view ext) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  std::string lower(ext);
  for (char& c : lower) {
    // Only ASCII letters are folded, whatever the locale, to meet the lower-case keys of the
    // table: ".JSON" finds ".json".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [e, t] : kTypes) {
    if (e == lower) return std::string(t);
  }
  return {};
}

std::string RandomBoundary() {
  unsigned char b[30];
  size_t got = 0;
  while (got < sizeof b) {
    // getrandom may return fewer bytes than asked, so the loop goes on from where the last call
    // stopped until all 30 are filled.
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      abort();  // no randomness: nothing sensible can go on
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    // High half first, so the byte 0x3f becomes "3f" and the 30 bytes become 60 digits. The fixed
    // length keeps Content-Length the same from one boundary to the next.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

namespace {

// kNone means the header is absent or does not apply. CheckPreconditions tests only for kFalse, so
// kNone lets the request go on just as kTrue does.
enum class Cond { kNone, kTrue, kFalse };

// One entity tag at the front of s ("xyz" or W/"xyz"), and the rest; an
// empty tag when s does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimHttpSpace(s);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  // The subtraction cannot wrap, since start is 2 only when s holds at least "W/". Two more
  // characters are the least a tag needs, its quotes.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Spaces, control characters and DEL make the tag malformed. A backslash is an ordinary
    // character here, so the first quote after the opening one ends the tag.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

// Once a is known to begin with a quote, equality means b is not weak either. A response without
// an Etag gives an empty b, which no scanned tag equals.
bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

// Walks the comma-separated list until something decides. A "*" passes even when the response has
// no Etag, also after other tags, as in "x", *. A malformed element ends the walk, which then
// counts as no match and leads to 412.
Cond CheckIfMatch(ResponseWriter& w, Request& r) {
  std::string im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  std::string etag = w.header().Get("Etag");
  std::string_view s = im;
  for (;;) {
    s = TrimHttpSpace(s);
    if (s.empty()) break;
    if (s[0] == ',') {
      s.remove_prefix(1);
      continue;
    }
    if (s[0] == '*') return Cond::kTrue;
    auto [tag, rest] = ScanETag(s);
    if (tag.empty()) break;
    if (StrongMatch(tag, etag)) return Cond::kTrue;
    s = rest;
  }
  return Cond::kFalse;
}

// The same walk as CheckIfMatch with the outcomes reversed: a match stops the request, while a
// list that runs out or turns malformed lets it go on.
Cond CheckIfNoneMatch(ResponseWriter& w, Request& r) {
  std::string inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  std::string etag = w.header().Get("Etag");
  std::string_view s = inm;
  for (;;) {
    s = TrimHttpSpace(s);
    if (s.empty()) break;
    if (s[0] == ',') {
      s.remove_prefix(1);
      continue;
    }
    if (s[0] == '*') return Cond::kFalse;
    auto [tag, rest] = ScanETag(s);
    if (tag.empty()) break;
    if (WeakMatch(tag, etag)) return Cond::kFalse;
    s = rest;
  }
  return Cond::kTrue;
}

// With no modification time a date never matches, so only an ETag can.
Cond CheckIfRange(ResponseWriter& w, Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [tag, rest] = ScanETag(ir);
  // The comparison is strong because a client joins the range to bytes it already holds, and a
  // weak tag does not promise that they are identical.
  if (!tag.empty()) return StrongMatch(tag, w.header().Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  return Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  Header& h = w.header();
  // A 304 has no body, so the headers that describe one are dropped, and this has to happen before
  // WriteHeader sends them.
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Whether the request goes on, and the Range header to honour.
bool CheckPreconditions(ResponseWriter& w, Request& r, std::string* range) {
  // With no modification time If-Unmodified-Since and If-Modified-Since
  // never decide anything.
  if (CheckIfMatch(w, r) == Cond::kFalse) {
    w.WriteHeader(412);
    return false;
  }
  if (CheckIfNoneMatch(w, r) == Cond::kFalse) {
    if (r.method == "GET" || r.method == "HEAD") {
      WriteNotModified(w);
    } else {
      w.WriteHeader(412);
    }
    return false;
  }
  *range = r.header.Get("Range");
  // An emptied range makes ServeContent send the whole content with 200.
  if (!range->empty() && CheckIfRange(w, r) == Cond::kFalse) range->clear();
  return true;
}

// Called twice for each part of a GET, once to count its length and once to write it, so equal
// arguments must give equal text. The line break before the dashes belongs to the delimiter, which
// is why the first part goes without it.
std::string PartHeader(const std::string& boundary, bool first, const HttpRange& ra,
                       const std::string& ctype, int64_t size) {
  std::string h = first ? "--" : "\r\n--";
  h += boundary;
  h += "\r\nContent-Range: ";
  h += ra.ContentRange(size);
  h += "\r\nContent-Type: ";
  h += ctype;
  h += "\r\n\r\n";
  return h;
}

std::string MultipartEnd(const std::string& boundary) { return "\r\n--" + boundary + "--\r\n"; }

// Copies up to n bytes from the content's position to w; false when a read
// or a write failed or the content ended early.
bool CopyN(ResponseWriter& w, ReadSeeker& content, int64_t n, std::vector<char>& buf) {
  while (n > 0) {
    // Never asks for more than is left of n, so nothing beyond a range is read. buf must not be
    // empty, or the zero-byte read would look like the end of the content.
    size_t want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())));
    ReadResult rr = content.Read(buf.data(), want);
    // Bytes that arrive together with an error are still written before the error ends the copy.
    if (rr.n > 0) {
      WriteResult wr = w.Write(std::string_view(buf.data(), rr.n));
      if (wr.err || wr.n < rr.n) return false;
      n -= static_cast<int64_t>(rr.n);
    }
    if (rr.err) return false;
    if (rr.n == 0) return false;  // the content ended before n bytes
  }
  return true;
}

bool WriteAll(ResponseWriter& w, std::string_view s) {
  WriteResult wr = w.Write(s);
  return !wr.err && wr.n == s.size();
}

}  // namespace

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, ReadSeeker& content) {
  std::string range_req;
  if (!CheckPreconditions(w, r, &range_req)) return;

  int code = 200;
  std::string ctype;
  // Has, not Get: a Content-Type that is present without a value also turns off the lookup and the
  // sniffing.
  if (!w.header().Has("Content-Type")) {
    ctype = TypeByExtension(Ext(name));
    if (ctype.empty()) {
      std::string head(kSniffLen, '\0');
      size_t got = 0;
      while (got < head.size()) {
        ReadResult rr = content.Read(head.data() + got, head.size() - got);
        got += rr.n;
        if (rr.err || rr.eof || rr.n == 0) break;
      }
      head.resize(got);
      ctype = DetectContentType(head);
      if (!content.Seek(0, SEEK_SET).ok()) {
        Error(w, "seeker can't seek", 500);
        return;
      }
    }
    w.header().Set("Content-Type", ctype);
  } else if (const auto* v = w.header().Values("Content-Type"); v && !v->empty()) {
    // Kept for the part headers, since a multipart answer replaces the response's own
    // Content-Type.
    ctype = v->front();
  }

  auto end = content.Seek(0, SEEK_END);
  // The whole-content copy starts at the current position without another seek, so it relies on
  // this rewind.
  if (!end.ok() || !content.Seek(0, SEEK_SET).ok()) {
    Error(w, "seeker can't seek", 500);
    return;
  }
  int64_t size = *end;
  if (size < 0) {
    Error(w, "negative content size computed", 500);
    return;
  }

  int64_t send_size = size;
  auto parsed = ParseRange(range_req, size);
  std::vector<HttpRange> ranges;
  if (!parsed.ok()) {
    if (parsed.error().Is(kNoOverlapKind)) {
      if (size != 0) {
        w.header().Set("Content-Range", "bytes */" + std::to_string(size));
        Error(w, parsed.error().message(), 416);
        return;
      }
      // Empty content: clients that always ask for a range get it whole.
    } else {
      Error(w, parsed.error().message(), 416);
      return;
    }
  } else {
    ranges = std::move(*parsed);
  }
  // More bytes asked for than there are: serve it whole.
  if (SumRangesSize(ranges) > size) ranges.clear();

  std::string boundary;
  if (ranges.size() == 1) {
    const HttpRange& ra = ranges[0];
    // Done before WriteHeader, while a failed seek can still be answered with an error status.
    auto pos = content.Seek(ra.start, SEEK_SET);
    if (!pos.ok()) {
      Error(w, pos.error().message(), 416);
      return;
    }
    send_size = ra.length;
    code = 206;
    w.header().Set("Content-Range", ra.ContentRange(size));
  } else if (ranges.size() > 1) {
    boundary = RandomBoundary();
    send_size = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      // The parts are streamed, but Content-Length goes out first, so the total is added up from
      // the real text of each part header, the range lengths and the closing delimiter.
      send_size +=
          static_cast<int64_t>(PartHeader(boundary, i == 0, ranges[i], ctype, size).size());
      send_size += ranges[i].length;
    }
    send_size += static_cast<int64_t>(MultipartEnd(boundary).size());
    code = 206;
    w.header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }

  w.header().Set("Accept-Ranges", "bytes");
  if (w.header().Get("Content-Encoding").empty()) {
    w.header().Set("Content-Length", std::to_string(send_size));
  }
  w.WriteHeader(code);
  if (r.method == "HEAD") return;

  const size_t step = r.proto == "HTTP/2.0" ? kServeCopyBufferH2 : kServeCopyBuffer;
  // No larger than the body needs, so a 10-byte range gets a 10-byte buffer, and at least one
  // byte, as CopyN requires.
  std::vector<char> buf(static_cast<size_t>(
      std::min<int64_t>(std::max<int64_t>(send_size, 1), static_cast<int64_t>(step))));
  if (ranges.size() <= 1) {
    (void)CopyN(w, content, send_size, buf);
    return;
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    const HttpRange& ra = ranges[i];
    if (!WriteAll(w, PartHeader(boundary, i == 0, ra, ctype, size))) return;
    // Ranges are served in the order asked for, which may run backwards, as in "90-,0-1", so each
    // part seeks for itself.
    if (!content.Seek(ra.start, SEEK_SET).ok()) return;
    if (!CopyN(w, content, ra.length, buf)) return;
  }
  (void)WriteAll(w, MultipartEnd(boundary));
}

}  // namespace platform::http
