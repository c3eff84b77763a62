/*
 * Checks the gzip response wrapper from the parsing of request headers up to whole responses. The
 * parsing and level rules are tested directly with tables. The rest wraps a small handler with
 * Gzip, runs it against a ResponseRecorder and compares the recorded status, headers and body with
 * what the handler wrote. Compressed bodies are inflated with zlib itself, so the encoder is not
 * judged by its own code. The body generators are deterministic, and their compressibility is what
 * steers the adaptive cases to plain, level 1 or level 3.
 */
#include "platform/http/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "platform/http/deflate.h"
#include "platform/http/testing/recorder.h"

namespace platform::http {
namespace {

using testing::RequestBuilder;
using testing::ResponseRecorder;

// Inflates a whole gzip member; fails the test on a bad stream.
std::string Gunzip(const std::string& in) {
  // The zeroed struct leaves zalloc and zfree null, which makes zlib use its default allocator.
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib accept only a gzip wrapper, so a raw or zlib
  // stream fails.
  EXPECT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // A truncated member ends in Z_BUF_ERROR once no progress is possible, so the loop stops and
    // the check for Z_STREAM_END reports it.
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&zs);
  return out;
}

// A compressed answer: its headers, the fixed member header, and the body
// it decodes to.
void ExpectGzipOf(const ResponseRecorder& rec, const std::string& body) {
  EXPECT_EQ(rec.Sent("Content-Encoding"), "gzip");
  EXPECT_FALSE(rec.SentHas("Content-Length"));
  // A gzip member has at least a 10-byte header and an 8-byte trailer. The assertion leaves only
  // this helper, not the calling test.
  ASSERT_GE(rec.body.size(), 18u);
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would end after three bytes.
  EXPECT_EQ(rec.body.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
  EXPECT_EQ(Gunzip(rec.body), body);
}

TEST(ParseAcceptEncoding, Table) {
  struct Case {
    const char* header;
    std::map<std::string, double> want;
  };
  const Case cases[] = {
      {"", {}},
      {"gzip", {{"gzip", 1}}},
      {"GZip, deflate", {{"gzip", 1}, {"deflate", 1}}},
      {" gzip ; q=0.5 , br;q=1.0", {{"gzip", 0.5}, {"br", 1}}},
      {"gzip;q=0", {{"gzip", 0}}},
      {"gzip;q=0;x=y", {{"gzip", 1}}},  // a later parameter resets the quality
      {"gzip;x=y;q=0", {{"gzip", 0}}},
      {"gzip;q=2", {{"gzip", 1}}},
      {"gzip;q=-1", {{"gzip", 0}}},
      {"gzip;Q=0", {{"gzip", 1}}},  // "q=" is case-sensitive
      {"gzip;q=", {}},
      {"gzip;q=abc", {}},
      {"gzip;q=abc;x=y", {}},  // the parse error stays
      {"gzip;q=abc;q=0.3", {{"gzip", 0.3}}},
      {"gzip;q=1e400", {}},              // overflow is an error
      {"gzip;q=1e-400", {{"gzip", 0}}},  // underflow is not
      {"gzip;q=0x1p-1", {{"gzip", 0.5}}},
      {"gzip;q=0x1", {}},
      {"gzip;q=inf", {{"gzip", 1}}},
      {"gzip;q= 0.5", {}},
      {"gzip;q=0.5 ", {{"gzip", 0.5}}},     // trimmed
      {"gzip;q=0.2, gzip", {{"gzip", 1}}},  // the last wins
      {", ,gzip,", {{"gzip", 1}}},
      {";q=1", {}},
      {"*", {{"*", 1}}},
      {"\xc2\xa0gzip\xe2\x80\x83", {{"gzip", 1}}},  // Unicode spaces trimmed
  };
  // The maps are compared whole, so a coding that should have been left out fails the case just as
  // a wrong quality does.
  for (const auto& c : cases) EXPECT_EQ(ParseAcceptEncoding(c.header), c.want) << c.header;
  // Kept out of the table because NaN is unequal to itself. It parses without error and passes
  // both clamping comparisons, so it stays in the map.
  auto nan = ParseAcceptEncoding("gzip;q=nan");
  ASSERT_EQ(nan.count("gzip"), 1u);
  EXPECT_TRUE(std::isnan(nan["gzip"]));
}

TEST(AcceptsGzip, Table) {
  struct Case {
    std::vector<std::string> lines;
    bool want;
  };
  // The NaN case is false because NaN > 0.0 is false, and "*" is false because only the key "gzip"
  // is looked up.
  const Case cases[] = {
      {{}, false},
      {{"gzip"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip;q=nan"}, false},
      {{"*"}, false},
      {{"x-gzip"}, false},
      {{"deflate", "gzip"}, false},  // only the first line counts
      {{"gzip", "identity"}, true},
      {{"br;q=1, gzip;q=0.001"}, true},
  };
  for (const auto& c : cases) {
    RequestBuilder req("GET", "/");
    // Each entry becomes a header line of its own, which is how the cases with two lines differ
    // from one line with a comma.
    for (const auto& l : c.lines) req.Header("Accept-Encoding", l);
    EXPECT_EQ(AcceptsGzip(req), c.want) << ::testing::PrintToString(c.lines);
  }
}

// One run of a handler under Gzip: what the request accepts, what the handler sets before writing,
// how it splits its body, and whether the result must be compressed.
struct GzipCase {
  const char* name;
  bool accept;
  int status;                    // 0: the handler sets none
  const char* content_length;    // nullptr: none set
  const char* content_encoding;  // nullptr: none set
  const char* content_type;      // nullptr: none set
  std::vector<size_t> writes;    // sizes of the handler's writes
  bool want_gzip;
};

// A body of text-like bytes of the given size.
std::string Text(size_t n) {
  // The text repeats a 40-byte phrase from its start, so Text(n) is a prefix of any longer
  // Text(m). The tests rely on this when they build one body out of several pieces.
  std::string s;
  while (s.size() < n) s += "all work and no play makes a dull disk. ";
  s.resize(n);
  return s;
}

TEST(Gzip, Decision) {
  // The sizes sit on both sides of kGzipMinSize, 1400. Without a declared length, 700 + 699 = 1399
  // bytes stay buffered until Close sends them plain, and one byte more starts gzip. A declared
  // 5000 starts it on the first 10 bytes. "12x" reads as 0 and so counts as undeclared, while "-5"
  // is neither 0 nor at least 1400 and goes plain.
  const GzipCase cases[] = {
      {"short body stays plain", true, 0, nullptr, nullptr, nullptr, {1399}, false},
      {"1400 buffered bytes compress", true, 0, nullptr, nullptr, nullptr, {1400}, true},
      {"small writes add up", true, 0, nullptr, nullptr, nullptr, {700, 699, 1}, true},
      {"small writes short of the minimum", true, 0, nullptr, nullptr, nullptr, {700, 699}, false},
      {"declared length decides on a tiny write",
       true,
       0,
       "5000",
       nullptr,
       nullptr,
       {10, 4990},
       true},
      {"declared length below the minimum", true, 0, "1399", nullptr, nullptr, {1399}, false},
      {"declared length below the minimum with big writes",
       true,
       0,
       "100",
       nullptr,
       nullptr,
       {5000},
       false},
      {"unparsable length counts as none", true, 0, "12x", nullptr, nullptr, {2000}, true},
      {"negative length is plain", true, 0, "-5", nullptr, nullptr, {2000}, false},
      {"handler's own encoding", true, 0, nullptr, "br", nullptr, {5000}, false},
      {"not accepted", false, 0, nullptr, nullptr, nullptr, {5000}, false},
      {"206 is compressed too",
       true,
       206,
       "5000",
       nullptr,
       "application/octet-stream",
       {5000},
       true},
      {"404 short error stays plain", true, 404, nullptr, nullptr, "text/plain", {18}, false},
      {"no writes at all", true, 200, "123456", nullptr, nullptr, {}, false},
      {"empty first write decides nothing", true, 0, "2000", nullptr, nullptr, {0, 2000}, true},
      {"only empty writes", true, 0, "2000", nullptr, nullptr, {0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    // Appends the next n bytes of the same text: after 700 bytes, a write of 699 adds the tail of
    // Text(1399), so body stays equal to Text of its size.
    for (size_t n : c.writes) body += Text(body.size() + n).substr(body.size());
    Handler h = Gzip([&](ResponseWriter& w, Request&) {
      if (c.content_length) w.header().Set("Content-Length", c.content_length);
      if (c.content_encoding) w.header().Set("Content-Encoding", c.content_encoding);
      if (c.content_type) w.header().Set("Content-Type", c.content_type);
      if (c.status) w.WriteHeader(c.status);
      size_t off = 0;
      for (size_t n : c.writes) {
        WriteResult res = w.Write(std::string_view(body).substr(off, n));
        // Bytes that are only buffered must be reported as written too, or a handler would take
        // them for a short write.
        EXPECT_EQ(res.n, n);
        EXPECT_TRUE(res.err.ok());
        off += n;
      }
    });
    RequestBuilder req("GET", "/device/sda");
    if (c.accept) req.Header("Accept-Encoding", "gzip, deflate");
    ResponseRecorder rec;
    h(rec, req);
    // With no status set and only empty writes, GzipWriter calls neither WriteHeader nor Write on
    // the recorder, so nothing has fixed the headers yet.
    if (!rec.wrote_header) rec.WriteHeader(200);  // as the server does when the handler returns
    EXPECT_EQ(rec.code, c.status ? c.status : 200);
    // Stops the test before the next line would dereference a null pointer.
    ASSERT_NE(rec.sent_header.Values("Vary"), nullptr);
    EXPECT_EQ(*rec.sent_header.Values("Vary"), std::vector<std::string>{"Accept-Encoding"});
    if (c.want_gzip) {
      ExpectGzipOf(rec, body);
      if (!c.content_type) {
        // Text is sniffed from the buffered bytes before compression; sniffing the gzip output
        // later would describe the wrong data.
        EXPECT_EQ(rec.Sent("Content-Type"), "text/plain; charset=utf-8");
      }
    } else {
      EXPECT_EQ(rec.Sent("Content-Encoding"), c.content_encoding ? c.content_encoding : "");
      EXPECT_EQ(rec.Sent("Content-Length"), c.content_length ? c.content_length : "");
      EXPECT_EQ(rec.body, body);
      if (!c.content_type) {
        // GzipWriter sniffs only on its way to gzip. A plain response passes through with its
        // headers as the handler left them.
        EXPECT_FALSE(rec.SentHas("Content-Type"));
      }
    }
  }
}

TEST(Gzip, HoldsTheFirstStatusUntilDecided) {
  Handler h = Gzip([](ResponseWriter& w, Request&) {
    w.WriteHeader(206);
    // Ignored, because code_ already holds 206.
    w.WriteHeader(500);
    (void)w.Write(Text(100));
    // The 100 bytes written so far are below the minimum, so the head has not gone out; the next
    // write brings the total to 2000 and sends it.
    w.header().Set("X-Late", "seen");  // still before the status goes out
    (void)w.Write(Text(2000).substr(100));
  });
  RequestBuilder req("GET", "/");
  req.Header("Accept-Encoding", "gzip");
  ResponseRecorder rec;
  h(rec, req);
  EXPECT_EQ(rec.code, 206);
  EXPECT_EQ(rec.write_header_calls, 1);
  EXPECT_EQ(rec.Sent("X-Late"), "seen");
  EXPECT_EQ(Gunzip(rec.body), Text(2000));
}

TEST(Gzip, AddsVaryBesideAnExistingOne) {
  // The request has no Accept-Encoding, so the handler writes straight to the recorder. Vary must
  // be added even then, since a cache has to know that the answer depends on that header.
  Handler h = Gzip([](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  RequestBuilder req("GET", "/");
  ResponseRecorder rec;
  rec.header().Set("Vary", "Origin");
  h(rec, req);
  EXPECT_EQ(*rec.sent_header.Values("Vary"),
            (std::vector<std::string>{"Origin", "Accept-Encoding"}));
}

TEST(Gzip, SniffsTheBufferedBytes) {
  // The 2000 spaces take the body past the minimum in a single write, so the type is sniffed from
  // a buffer that begins with the html tag.
  Handler h = Gzip([](ResponseWriter& w, Request&) {
    (void)w.Write("<html><body>" + std::string(2000, ' ') + "</body></html>");
  });
  RequestBuilder req("GET", "/");
  req.Header("Accept-Encoding", "gzip");
  ResponseRecorder rec;
  h(rec, req);
  EXPECT_EQ(rec.Sent("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rec.Sent("Content-Encoding"), "gzip");
}

TEST(Gzip, FlushBeforeTheDecisionSendsNothing) {
  Handler h = Gzip([](ResponseWriter& w, Request&) {
    (void)w.Write("tiny");
    // Four bytes are buffered and nothing is decided, so this must not reach the recorder: passing
    // it on would send the head before Content-Encoding is known.
    w.Flush();
    EXPECT_EQ(static_cast<ResponseWriter&>(w).header().Get("Content-Encoding"), "");
    (void)w.Write(Text(300000));
    // The stream exists now, so this flushes the compressor first and then the recorder. It is the
    // one flush counted below.
    w.Flush();
    (void)w.Write("end");
  });
  RequestBuilder req("GET", "/");
  req.Header("Accept-Encoding", "gzip");
  ResponseRecorder rec;
  h(rec, req);
  EXPECT_EQ(rec.flushes, 1);
  // The text written after the flush must belong to the same member, as Gunzip rejects bytes
  // behind the first one.
  EXPECT_EQ(Gunzip(rec.body), "tiny" + Text(300000) + "end");
}

TEST(Gzip, ClientGoneFailsTheWrites) {
  std::vector<WriteResult> results;
  Handler h = Gzip([&](ResponseWriter& w, Request&) {
    std::string block(200000, 'z');
    // The handler goes on after errors. Only the last result is checked, so the test does not fix
    // at which write the failure first shows.
    for (int i = 0; i < 20; ++i) results.push_back(w.Write(block));
  });
  RequestBuilder req("GET", "/");
  req.Header("Accept-Encoding", "gzip");
  ResponseRecorder rec;
  rec.fail_after = 20;
  h(rec, req);
  ASSERT_EQ(results.size(), 20u);
  EXPECT_TRUE(results.back().err) << "writes go on failing once the client is gone";
  EXPECT_EQ(rec.body.size(), 20u);
}

std::string Random(size_t n) {
  // Seeding with the size makes each body repeatable. Unlike Text, a shorter Random is not a
  // prefix of a longer one.
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Words with a random byte now and then: compressible, not redundant.
std::string Words(size_t n) {
  // The fixed seed gives the same bytes on every run, so the trial size, and with it the expected
  // level, does not vary between runs.
  std::mt19937 rng(3);
  std::string s;
  static const char* kWords[] = {"block ", "sector ", "inode ", "extent ", "journal ", "\n"};
  while (s.size() < n) {
    s += kWords[rng() % 6];
    // About one word in three is followed by a random byte. These bytes break up the repeats,
    // which keeps the trial above the limit for level 1.
    if (rng() % 3 == 0) s.push_back(static_cast<char>(rng()));
  }
  s.resize(n);
  return s;
}

TEST(WantsAdaptive, Table) {
  struct Case {
    const char* value;  // nullptr: no header
    bool want;
  };
  const Case cases[] = {{nullptr, false},     {"adaptive", true}, {" Adaptive ", true},
                        {"ADAPTIVE", true},   {"", false},        {"adaptive,gzip", false},
                        {"adaptively", false}};
  for (const auto& c : cases) {
    RequestBuilder req("GET", "/");
    // The name is in lower case here and in mixed case in kCompressionHeader, so the lookup must
    // not depend on its spelling.
    if (c.value) req.Header("x-vantor-compression", c.value);
    EXPECT_EQ(WantsAdaptive(req), c.want) << (c.value ? c.value : "(none)");
  }
}

TEST(AdaptiveLevel, Table) {
  struct Case {
    const char* name;
    std::string head;
    int want;
  };
  // For a full probe of 65536 bytes, a trial of 6553 bytes or less gives level 1, 6554 to 63569
  // gives level 3, and 63570 or more gives 0. For 1400 bytes, plain begins at 1358.
  const Case cases[] = {
      {"random", Random(kAdaptiveProbe), 0},
      {"random, short", Random(1400), 0},
      {"zeros", std::string(kAdaptiveProbe, '\0'), 1},
      {"a repeated line", Text(kAdaptiveProbe), 1},
      {"words", Words(kAdaptiveProbe), 3},
      // Only the trial's bytes count.
      {"random, then zeros", Random(kAdaptiveProbe) + std::string(1 << 20, '\0'), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(AdaptiveLevel(c.head), c.want) << c.name;
}

// Ranges served as a file server serves them (Content-Length and
// Content-Type set, written in pieces), asked for with and without the
// adaptive header.
TEST(Gzip, AdaptiveChoosesByTheFirstBlock) {
  struct Case {
    const char* name;
    // A function rather than a string, so that each body, some of them megabytes long, is built
    // only when its case runs.
    std::function<std::string()> body;
    // Small writes test the buffering: at 1000 bytes each, the probe runs on the 66th write, when
    // 66000 bytes are held and 65536 are reached.
    size_t write_size;
    bool adaptive;  // the request carries the header
    bool accept;    // the request accepts gzip
    bool want_gzip;
  };
  // The cases at these sizes and one byte past a block check that no byte is lost or doubled where
  // the trial ends or a block fills.
  const size_t probe = kAdaptiveProbe, block = kAdaptiveBlock;
  const Case cases[] = {
      {"random travels plain", [] { return Random(3 << 20); }, 1 << 20, true, true, false},
      {"random shorter than the trial", [] { return Random(5000); }, 1 << 20, true, true, false},
      {"text is compressed", [] { return Text(3 << 20); }, 1 << 20, true, true, true},
      {"text in small writes", [] { return Text(300000); }, 1000, true, true, true},
      {"words (the slower level)", [] { return Words(2 << 20); }, 1 << 20, true, true, true},
      {"text shorter than the trial", [] { return Text(2000); }, 1 << 20, true, true, true},
      {"zeros", [] { return std::string(4 << 20, '\0'); }, 1 << 20, true, true, true},
      {"one block exactly", [&] { return Text(block); }, 1 << 20, true, true, true},
      {"one block and a byte", [&] { return Text(block + 1); }, 1000, true, true, true},
      {"the trial exactly", [&] { return Text(probe); }, probe, true, true, true},
      {"random head decides for the rest", [&] { return Random(probe) + Text(1 << 20); }, 65536,
       true, true, false},
      {"text head, random after", [&] { return Text(probe) + Random(1 << 20); }, 65536, true, true,
       true},
      {"empty range", [] { return std::string(); }, 1, true, true, false},
      {"one byte", [] { return std::string("x"); }, 1, true, true, false},
      {"without the header random is compressed as ever", [] { return Random(1 << 20); }, 1 << 20,
       false, true, true},
      {"the header alone does not compress", [] { return Text(1 << 20); }, 1 << 20, true, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = c.body();
    Handler h = Gzip([&](ResponseWriter& w, Request&) {
      w.header().Set("Content-Type", "application/octet-stream");
      // A declared length of 1400 or more lets the first write choose gzip, so the trial follows.
      // Lengths 0 and 1 stay plain without one.
      w.header().Set("Content-Length", std::to_string(body.size()));
      w.header().Set("Content-Range", "bytes 0-1/2");  // any header of the handler's
      w.WriteHeader(206);
      // An empty body makes no write at all; the held 206 then goes out when Gzip calls Close.
      for (size_t off = 0; off < body.size(); off += c.write_size) {
        WriteResult res = w.Write(std::string_view(body).substr(off, c.write_size));
        EXPECT_TRUE(res.err.ok());
      }
    });
    RequestBuilder req("GET", "/device/sda");
    if (c.accept) req.Header("Accept-Encoding", "gzip");
    if (c.adaptive) req.Header("X-Vantor-Compression", "adaptive");
    ResponseRecorder rec;
    h(rec, req);
    EXPECT_EQ(rec.code, 206);
    // The status is held during the trial and must go out once, whichever way the trial ends.
    EXPECT_EQ(rec.write_header_calls, 1);
    EXPECT_EQ(rec.Sent("Content-Type"), "application/octet-stream");
    EXPECT_EQ(rec.Sent("Content-Range"), "bytes 0-1/2");
    EXPECT_EQ(*rec.sent_header.Values("Vary"), std::vector<std::string>{"Accept-Encoding"});
    if (c.want_gzip) {
      ExpectGzipOf(rec, body);
      // Without the header the stream is the one it has always been.
      if (!c.adaptive) {
        // Equal bytes, not just equal content: the request without the header must get the default
        // encoder's output, not that of the adaptive one.
        EXPECT_EQ(rec.body, GzipCompress(body));
      }
    } else {
      EXPECT_FALSE(rec.SentHas("Content-Encoding"));
      // A trial that ends in plain must leave the declared length in place, since only StartGzip
      // removes it.
      EXPECT_EQ(rec.Sent("Content-Length"), std::to_string(body.size()));
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
      EXPECT_TRUE(rec.body == body);
    }
  }
}

}  // namespace
}  // namespace platform::http
