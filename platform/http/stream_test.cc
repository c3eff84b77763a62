// The per-request stream as both protocols drive it, through real TLS
// clients: the hand-over of a body to the handler, the bound on what the
// server takes ahead of a handler that does not read, the read deadline, a
// body left unread behind an early answer, and a handler that fails after
// part of its response has gone out.
#include "platform/http/stream.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server_test_util.h"

namespace platform::http::servertest {
namespace {

using namespace std::chrono_literals;

class StreamTest : public ProtoTest {};

// Bodies read in pieces of every kind: each byte once and in order, the end
// reported once (with the last bytes or after them) and again on every read
// past it, a zero-length read never blocking nor ending anything.
TEST_P(StreamTest, BodyIsHandedOverWholeAndEndsOnce) {
  Handle("/read", [](ResponseWriter& w, Request& r) {
    const size_t piece = std::stoul(r.raw_query.substr(2));
    std::string got, buf(piece, '\0');
    ReadResult z = r.body->Read(buf.data(), 0);
    if (z.n != 0 || z.eof || z.err) {
      Error(w, "zero-length read", 500);
      return;
    }
    for (;;) {
      ReadResult rr = r.body->Read(buf.data(), buf.size());
      got.append(buf.data(), rr.n);
      if (rr.err) {
        Error(w, rr.err.message(), 500);
        return;
      }
      if (rr.eof) break;
      if (rr.n == 0) {
        Error(w, "empty read before the end", 500);
        return;
      }
    }
    for (int i = 0; i < 2; ++i) {
      ReadResult after = r.body->Read(buf.data(), buf.size());
      if (after.n != 0 || !after.eof || after.err) {
        Error(w, "read past the end", 500);
        return;
      }
    }
    w.Write(got);
  });
  struct Case {
    const char* name;
    size_t size;
    bool sized;  // Content-Length, or none (chunked on HTTP/1.1)
    size_t piece;
  } cases[] = {
      {"Empty", 0, true, 100},
      {"OneByte", 1, true, 1},
      {"OneByteUnsized", 1, false, 4096},
      {"SmallInTinyReads", 5000, true, 7},
      {"PastReadAhead", 256 * 1024 + 1, true, 64 * 1024 + 3},
      {"PastStreamWindow", (3u << 20) + 5, true, 100000},
      {"PastStreamWindowUnsized", (3u << 20) + 5, false, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = Payload(c.size, c.size);
    auto o = Client();
    o.headers = {"Expect:"};
    size_t at = 0;
    Response r = testing::Upload(o, Url("/read?p=" + std::to_string(c.piece)),
                                 c.sized ? static_cast<int64_t>(c.size) : -1,
                                 [&](char* buf, size_t len) -> long {
                                   size_t n = std::min(len, body.size() - at);
                                   body.copy(buf, n, at);
                                   at += n;
                                   return static_cast<long>(n);
                                 });
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body == body) << "got " << r.body.size() << " bytes of " << body.size();
  }
}

// Responses written in pieces of every size (small ones that join the
// buffer's last block, pieces around a frame's and a TLS record's size,
// pieces larger than the whole buffer), flushed or not, sized or not: the
// client gets every byte once and in order.
TEST_P(StreamTest, ResponseIsHandedOverWholeInWritesOfAnySize) {
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
    bool flush;
    bool sized;
  } cases[] = {
      {"Tiny", {1}, false, false},
      {"SmallPieces", {1, 7, 100, 4095, 4096, 4097, 3, 16383, 16384, 16385}, false, true},
      {"SmallPiecesFlushed", {1, 7, 100, 4095, 4096, 4097, 3, 16383, 16384, 16385}, true, false},
      {"AroundAFrame", {16375, 16376, 16375, 9, 16384, 1, 16375}, true, true},
      {"LargeAndSmallMixed", {300000, 5, 262144, 262145, 17, 600000, 1, 1 << 20, 3}, false, false},
      {"LargeFlushed", {262144, 262144, 524288, 1000000}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t total = 0;
    for (size_t p : c.pieces) total += p;
    const std::string want = Payload(total, total);
    Handle("/pieces", [&](ResponseWriter& w, Request&) {
      if (c.sized) w.header().Set("Content-Length", std::to_string(total));
      size_t at = 0;
      for (size_t p : c.pieces) {
        if (w.Write(std::string_view(want).substr(at, p)).err) return;
        at += p;
        if (c.flush) w.Flush();
      }
    });
    Response r = testing::Get(Client(), Url("/pieces"));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == want) << "got " << r.body.size() << " bytes of " << want.size();
  }
}

// Thousands of requests over one HTTP/2 connection, 16 at a time, answered
// in sizes from none to several frames, in one write or two, their length
// declared by the handler or by the server: each response arrives whole and
// byte for byte, and all of them on the one connection. A client that has
// all the bytes it was told of but not yet the end of the stream resets the
// stream (libcurl does), and nghttp2 ends a connection that resets more
// than 1000 streams at once as a flood: the end of each stream has to leave
// with its last bytes, and after earlier frames with its last byte alone.
// (libcurl 7.88 also resets, after their end, streams that end with no
// length declared, whatever the server does: there are none here.)
class Http2StreamTest : public ServerFixture, public ::testing::Test {
 protected:
  void TearDown() override { StopServer(); }
};

TEST_F(Http2StreamTest, ManyResponsesOnOneConnectionArriveWholeAndEnd) {
  StartServer();
  auto size_of = [](size_t q) { return q % 5 == 0 ? (q * 7919) % 70000 : (q * 31) % 2000; };
  std::mutex mu;
  std::set<std::string> clients;  // the remote addresses the requests came from
  Handle("/many", [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lk(mu);
      clients.insert(r.remote_addr);
    }
    const size_t q = std::stoul(r.raw_query.substr(2));
    const std::string body = Payload(size_of(q), q);
    // Unsized, a short body gets its length from the server.
    const bool sized = q % 2 == 0 || body.size() > 2000;
    if (sized) w.header().Set("Content-Length", std::to_string(body.size()));
    if (sized && q % 3 == 0) {
      w.Write(std::string_view(body).substr(0, body.size() / 2));
      w.Flush();
      w.Write(std::string_view(body).substr(body.size() / 2));
    } else {
      w.Write(body);
    }
  });
  constexpr size_t kRequests = 4000;
  std::vector<testing::RequestSpec> specs;
  for (size_t q = 0; q < kRequests; ++q) {
    specs.push_back({"GET", Url("/many?q=" + std::to_string(q)), ""});
  }
  std::vector<Response> rs =
      testing::DoAll(ClientFor(Proto::kHttp2, testcerts::Get().main), specs, {}, 16);
  ASSERT_EQ(rs.size(), kRequests);
  size_t failed = 0;
  for (size_t q = 0; q < kRequests; ++q) {
    const Response& r = rs[q];
    if (r.ok() && r.status == 200 && r.body == Payload(size_of(q), q)) continue;
    if (++failed <= 3) {
      ADD_FAILURE() << "request " << q << ": " << (r.ok() ? "" : r.error) << " status " << r.status
                    << ", " << r.body.size() << " bytes of " << size_of(q);
    }
  }
  EXPECT_EQ(failed, 0u);
  std::lock_guard lk(mu);
  EXPECT_EQ(clients.size(), 1u) << "the connection was ended and the client opened another";
}

// A connection that serves many requests keeps nothing of those that have
// ended: the server's live heap (every arena's, as the allocator counts it)
// grows by no more over the last 27,000 of 30,000 requests on one HTTP/2
// connection than the few hundred streams in flight can hold at once. Kept
// ended streams would take some 200 bytes each, about 5 MiB here. The
// client is nghttp, which never resets an ended stream (libcurl does, and
// nghttp2 ends a connection that resets this many as a flood). Under a
// sanitizer the heap is the sanitizer's, which the allocator does not count.
TEST_F(Http2StreamTest, ConnectionKeepsNothingOfEndedStreams) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's heap is not counted by mallinfo2";
#endif
  StartServer();
  constexpr size_t kRequests = 30000;
  constexpr size_t kFirst = 3000;
  std::atomic<size_t> served{0};
  std::atomic<size_t> live_first{0}, live_last{0};
  auto live = [] {
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
  };
  Handle("/count", [&](ResponseWriter& w, Request&) {
    const size_t n = ++served;
    if (n == kFirst) live_first = live();
    if (n == kRequests) live_last = live();
    w.Write("counted");
  });
  const auto& c = testcerts::Get().main;
  const std::string cmd = "nghttp -n -m " + std::to_string(kRequests) + " --cert '" +
                          c.client_cert + "' --key '" + c.client_key + "' '" + Url("/count") +
                          "' 2>&1";
  const CommandResult run = RunCommand(cmd);
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_EQ(served.load(), kRequests);
  const double grown_mib =
      (static_cast<double>(live_last.load()) - static_cast<double>(live_first.load())) / (1 << 20);
  EXPECT_LT(grown_mib, 1.5) << "live heap after " << kFirst << " requests " << live_first.load()
                            << " bytes, after " << kRequests << " " << live_last.load();
}

// A response that goes on once the client has everything sent so far: the
// connection has sent its whole buffer and waits, and what comes next (a
// piece larger than the buffer held, then small ones) still follows in order.
TEST_P(StreamTest, ResponseGoesOnAfterTheClientHasAllOfItsStart) {
  const std::string rest = Payload(100000, 3);
  for (bool sized : {false, true}) {
    SCOPED_TRACE(sized ? "sized" : "unsized");
    auto client_has_start = std::make_shared<sync::Event>();
    Handle("/start", [&, client_has_start](ResponseWriter& w, Request&) {
      if (sized) w.header().Set("Content-Length", std::to_string(5 + rest.size() + 3));
      w.Write("start");
      w.Flush();
      if (!client_has_start->WaitFor(10s)) return;
      w.Write(rest);
      w.Write("end");
    });
    auto o = Client();
    std::string got;
    o.on_body = [&](std::string_view piece) {
      got.append(piece);
      if (got.size() >= 5) client_has_start->Set();
      return true;
    };
    Response r = testing::Get(o, Url("/start"));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(got == "start" + rest + "end") << "got " << got.size() << " bytes";
  }
}

// A handler that has not read yet holds its client back: the server takes
// ahead no more than its bounded buffer (HTTP/1.1's read-ahead, HTTP/2's
// stream window) on top of the sockets' buffers, and everything arrives
// once the handler reads.
TEST_P(StreamTest, UnreadBodyHoldsTheClientBack) {
  constexpr size_t kTotal = 96u << 20;
  sync::Event entered, release;
  std::atomic<size_t> provided{0};
  std::atomic<size_t> read_total{0};
  Handle("/slow", [&](ResponseWriter& w, Request& r) {
    char first;
    ReadResult rr = r.body->Read(&first, 1);
    read_total += rr.n;
    entered.Set();
    release.Wait();
    std::string buf(1 << 20, '\0');
    while (!rr.eof && !rr.err) {
      rr = r.body->Read(buf.data(), buf.size());
      read_total += rr.n;
    }
    w.Write(rr.err ? rr.err.message() : std::to_string(read_total.load()));
  });
  Response r;
  std::thread client([&] {
    auto o = Client();
    o.headers = {"Expect:"};
    r = testing::Upload(o, Url("/slow"), kTotal, [&](char* buf, size_t len) -> long {
      size_t n = std::min(len, kTotal - provided.load());
      memset(buf, 'b', n);
      provided += n;
      return static_cast<long>(n);
    });
  });
  ASSERT_TRUE(entered.WaitFor(10s));
  // What the server must not take gives no event to wait for: a while is
  // given for it to overrun.
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(provided.load(), 32u << 20) << "the server buffered a body its handler does not read";
  release.Set();
  client.join();
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(kTotal));
}

// The handler's read deadline: the read that gets nothing fails with the
// protocol's own text, later reads fail at once the same way, and the
// connection serves on (HTTP/1.1 closes it after the answer, which says so).
TEST_P(StreamTest, ReadDeadlineFailsTheReadAndTheAnswerStillGoesOut) {
  std::string first_err, second_err, local, remote;
  sync::Event handler_done;
  Handle("/deadline", [&](ResponseWriter& w, Request& r) {
    remote = r.remote_addr;
    r.body->SetReadTimeout(200ms);
    std::string got;
    platform::Error e = ReadAll(*r.body, got);
    first_err = e ? e.message() : "";
    char c;
    ReadResult again = r.body->Read(&c, 1);
    second_err = again.err ? again.err.message() : "";
    Error(w, "stalled", 408);
    handler_done.Set();
  });
  sync::Event client_release;
  Response r;
  std::thread client([&] {
    auto o = Client();
    o.headers = {"Expect:"};
    size_t sent = 0;
    r = testing::Upload(o, Url("/deadline"), 100000, [&](char* buf, size_t len) -> long {
      if (sent < 1000) {
        size_t n = std::min(len, 1000 - sent);
        memset(buf, 'd', n);
        sent += n;
        return static_cast<long>(n);
      }
      client_release.Wait();
      return -1;
    });
  });
  ASSERT_TRUE(handler_done.WaitFor(10s));
  client_release.Set();
  client.join();
  const std::string want =
      h2() ? "i/o timeout"
           : "read tcp 127.0.0.1:" + std::to_string(port()) + "->" + remote + ": i/o timeout";
  EXPECT_EQ(first_err, want);
  EXPECT_EQ(second_err, want);
  EXPECT_EQ(testing::Get(Client(), Url("/nothing")).status, 404);
}

// An answer given without reading the body (or after reading part of it)
// reaches the client whole, whatever the body's size, and the server goes
// on serving on the same client.
TEST_P(StreamTest, EarlyAnswerReachesTheClient) {
  Handle("/refuse", [](ResponseWriter& w, Request& r) {
    const size_t want = r.raw_query.empty() ? 0 : std::stoul(r.raw_query.substr(2));
    std::string buf(want, '\0');
    size_t got = 0;
    while (got < want) {
      ReadResult rr = r.body->Read(buf.data() + got, want - got);
      got += rr.n;
      if (rr.eof || rr.err) break;
    }
    Error(w, "refused after " + std::to_string(got), 403);
  });
  Handle("/small", [](ResponseWriter& w, Request&) { w.Write("fine"); });
  struct Case {
    const char* name;
    size_t size;
    size_t read_first;
    const char* expect;
    bool h1_only;
  } cases[] = {
      {"TinyUnread", 4, 0, "Expect:", false},
      {"TwoMiBUnread", 2u << 20, 0, "Expect:", false},
      {"TwoMiBUnreadExpect100", 2u << 20, 0, "Expect: 100-continue", false},
      {"TwoMiBPartlyRead", 2u << 20, 100000, "Expect:", false},
      // Past what HTTP/2 takes of an unread body its stream is reset, which
      // libcurl reports as an error; HTTP/1.1 closes the connection after
      // the answer.
      {"BeyondWhatIsTakenUnread", 24u << 20, 0, "Expect:", true},
  };
  for (const auto& c : cases) {
    if (c.h1_only && h2()) continue;
    SCOPED_TRACE(c.name);
    const std::string body(c.size, 'x');
    auto o = Client();
    o.headers = {c.expect};
    testing::Session session(o);
    std::string q = c.read_first ? "?n=" + std::to_string(c.read_first) : "";
    Response r = session.Do("POST", Url("/refuse" + q), body);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "refused after " + std::to_string(c.read_first) + "\n");
    Response next = session.Do("GET", Url("/small"));
    ASSERT_TRUE(next.ok()) << next.error;
    EXPECT_EQ(next.body, "fine");
  }
}

// A handler that fails after part of its response has gone out: the client
// must not take the response for complete (HTTP/1.1 closes the connection,
// HTTP/2 resets the stream), it has a prefix of what was written, the
// failure is logged, and the server serves on.
TEST_P(StreamTest, HandlerFailureAfterPartialResponseIsNotAComplete) {
  const std::string part = Payload(300000, 7);
  Handle("/fail", [&](ResponseWriter& w, Request& r) {
    if (r.raw_query == "sized") w.header().Set("Content-Length", "1000000");
    w.Write(part);
    w.Flush();
    throw std::runtime_error("disk went away");
  });
  for (const char* q : {"sized", "unsized"}) {
    SCOPED_TRACE(q);
    StderrFile err;
    Response r = testing::Get(Client(), Url(std::string("/fail?") + q));
    EXPECT_FALSE(r.ok()) << "status " << r.status << ", " << r.body.size() << " bytes";
    EXPECT_LE(r.body.size(), part.size());
    EXPECT_EQ(part.compare(0, r.body.size(), r.body), 0);
    const std::string logged = std::string(h2() ? "http2" : "http") + ": panic serving 127.0.0.1:";
    EXPECT_TRUE(err.WaitFor(logged, 1, 10s)) << err.Text();
    EXPECT_NE(err.Text().find("disk went away"), std::string::npos) << err.Text();
  }
  EXPECT_EQ(testing::Get(Client(), Url("/nothing")).status, 404);
}

INSTANTIATE_BOTH_PROTOCOLS(StreamTest);

// A read deadline belongs to the request whose handler set it: the next
// request on the same HTTP/1.1 connection (which reuses the stream) reads
// its body without one, however long the client takes to send it.
TEST(StreamReuse, ReadDeadlineEndsWithItsRequest) {
  ServerFixture f;
  f.Handle("/arm", [](ResponseWriter& w, Request& r) {
    r.body->SetReadTimeout(10ms);
    w.Write("armed");
  });
  sync::Event reading, read_returned;
  f.Handle("/read", [&](ResponseWriter& w, Request& r) {
    std::string got;
    reading.Set();
    platform::Error e = ReadAll(*r.body, got);
    read_returned.Set();
    if (e) {
      Error(w, e.message(), 500);
      return;
    }
    w.Write("<" + got + ">");
  });
  f.StartServer();
  RawTls conn(f.port(), testcerts::Get().main);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Write(
      "GET /arm HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /read HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\n"));
  ASSERT_TRUE(reading.WaitFor(10s));
  // Far past the first request's deadline, the read is still waiting.
  EXPECT_FALSE(read_returned.WaitFor(300ms));
  ASSERT_TRUE(conn.Write("hello"));
  std::string reply = conn.ReadToClose();
  EXPECT_NE(reply.find("armed"), std::string::npos) << reply;
  EXPECT_NE(reply.find("<hello>"), std::string::npos) << reply;
  f.StopServer();
}

// The stream on its own, with a connection that only counts what it is
// asked: what the protocols above cannot steer (which block a frame comes
// from, when the connection has sent everything it had).

struct CountingHooks : internal::StreamHooks {
  void BodyProgress() override { ++body_progress; }
  platform::Error ReadTimeoutError() const override { return platform::Error::New("timed out"); }
  void ResponseProgress() override { ++response_progress; }
  int body_progress = 0;
  int response_progress = 0;
};

// A stream begun again (HTTP/1.1 keeps one for each connection) carries
// nothing of the last exchange into the next: not its state, not its
// response's end, and none of the bytes that response left unsent, whether
// it ended or was cut short.
TEST(StreamReuse, ResponseStartsOverWithItsRequest) {
  struct Case {
    const char* name;
    size_t put;   // the last response's bytes
    bool ended;   // it was ended (last)
    size_t sent;  // of them sent before the stream begins again (frames of 16375)
  } cases[] = {
      {"EndedAndSent", 5000, true, 5000},
      {"EndedUnsent", 5000, true, 0},
      {"CutShortAndSent", 5000, false, 5000},  // the strand waits for more
      {"CutShortPartlySent", 100000, false, 16375},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingHooks hooks;
    internal::Stream s(hooks, internal::BodyFlow::kWindow, 0);
    // Sends every byte on offer; whether the end was told with them.
    auto send = [&](std::string& out, size_t most) {
      bool last = false;
      while (out.size() < most) {
        size_t n = s.OutReady(std::min<size_t>(16375, most - out.size()), &last);
        if (n == 0) break;
        EXPECT_TRUE(s.SendOut({}, n, 1u << 30, [&](std::string_view b) {
          out += b;
          return true;
        }));
      }
      return last;
    };
    s.Begin(false, false);
    s.HandlerStarted();
    s.HeadSent();
    ASSERT_FALSE(s.Put(Payload(c.put, 1), c.ended, 1u << 30, 256 * 1024));
    std::string first;
    send(first, c.sent);
    s.HandlerEnded();

    s.Begin(false, false);
    EXPECT_EQ(s.state(), internal::StreamState::kHeaders);
    EXPECT_FALSE(s.head_sent());
    EXPECT_FALSE(s.handler_ended());
    bool last = false;
    EXPECT_EQ(s.OutReady(16375, &last), 0u) << "the last response's bytes are offered";
    EXPECT_FALSE(last) << "the new response has ended before it began";
    s.HandlerStarted();
    const std::string second = Payload(30000, 2);
    ASSERT_FALSE(s.Put(second, true, 1u << 30, 256 * 1024));
    std::string got;
    EXPECT_TRUE(send(got, SIZE_MAX));
    EXPECT_TRUE(got == second) << "got " << got.size() << " bytes of " << second.size();
  }
}

// Each step puts bytes, or sends frames of at most `frame` bytes until the
// stream offers none; the bytes sealed are the bytes put, in order, every
// frame in one piece with its prefix when the stream has room before it,
// and the end comes only after the last byte.
TEST(StreamBuffer, ResponseBytesLeaveWholeAndInOrder) {
  struct Step {
    size_t put;    // bytes to put (0: send instead)
    size_t frame;  // frame size when sending
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"OnePiece", {{5000, 0}, {0, 16375}}},
      {"SentWholeThenLarger", {{5, 0}, {0, 16375}, {100000, 0}, {3, 0}, {0, 16375}}},
      {"SentWholeThenSmall", {{5, 0}, {0, 16375}, {7, 0}, {0, 16375}, {300000, 0}, {0, 1000}}},
      {"PutWhileBehind", {{20000, 0}, {300000, 0}, {1, 0}, {0, 4096}, {70000, 0}, {0, 16375}}},
      {"TinyFrames", {{1000, 0}, {50000, 0}, {0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingHooks hooks;
    internal::Stream s(hooks, internal::BodyFlow::kWindow, 0);
    s.Begin(false, false);
    std::string put, sealed;
    unsigned seed = 1;
    const std::string prefix = "PREFIX...";  // a frame head's size
    for (const Step& st : c.steps) {
      if (st.put > 0) {
        std::string bytes = Payload(st.put, seed++);
        put += bytes;
        ASSERT_FALSE(s.Put(bytes, false, 1u << 30, 256 * 1024));
        continue;
      }
      for (;;) {
        bool last = false;
        size_t n = s.OutReady(st.frame, &last);
        ASSERT_FALSE(last);
        if (n == 0) break;
        std::vector<std::string> pieces;
        ASSERT_TRUE(s.SendOut(prefix, n, 1u << 30, [&](std::string_view b) {
          pieces.emplace_back(b);
          return true;
        }));
        std::string frame;
        for (const auto& p : pieces) frame += p;
        ASSERT_EQ(frame.substr(0, prefix.size()), prefix);
        ASSERT_EQ(pieces.size(), 1u) << "a frame sealed in pieces";
        sealed += frame.substr(prefix.size());
      }
    }
    ASSERT_FALSE(s.Put({}, true, 1u << 30, 256 * 1024));
    for (;;) {
      bool last = false;
      size_t n = s.OutReady(16375, &last);
      EXPECT_EQ(last, sealed.size() + n == put.size())
          << "the end told with other than the last bytes";
      if (n == 0) {
        EXPECT_TRUE(last);
        break;
      }
      ASSERT_TRUE(s.SendOut({}, n, 1u << 30, [&](std::string_view b) {
        sealed += b;
        return true;
      }));
    }
    EXPECT_TRUE(sealed == put) << "sealed " << sealed.size() << " bytes of " << put.size();
  }
}

// The body's flow: the connection learns once that the handler wants the
// body, reads ahead only while there is room (and hears when room comes),
// or is handed the window credit of what the handler took; the end, a
// failure and a close reach the reader as they should.
TEST(StreamBuffer, BodyFlowAndEnd) {
  using internal::BodyFlow;
  using internal::Stream;
  {
    SCOPED_TRACE("read ahead");
    CountingHooks hooks;
    Stream s(hooks, BodyFlow::kReadAhead, 8);
    s.Begin(true, false);
    EXPECT_EQ(s.WantsInput(), Stream::Input::kNone);  // nobody asked yet
    char buf[16];
    EXPECT_EQ(s.Read(buf, 0).n, 0u);
    EXPECT_EQ(hooks.body_progress, 1);
    EXPECT_TRUE(s.TakeProgress().wanted);
    EXPECT_FALSE(s.TakeProgress().wanted);
    EXPECT_EQ(s.WantsInput(), Stream::Input::kRead);
    s.Append("0123456789");
    EXPECT_EQ(s.WantsInput(), Stream::Input::kFull);
    ReadResult r = s.Read(buf, 4);
    EXPECT_EQ(std::string(buf, r.n), "0123");
    EXPECT_EQ(hooks.body_progress, 2);  // room came for the reader that was full
    s.TakeProgress();
    EXPECT_EQ(s.WantsInput(), Stream::Input::kRead);
    s.Append("ab");
    s.End();
    r = s.Read(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, r.n), "456789ab");
    EXPECT_TRUE(r.eof);
    EXPECT_TRUE(s.Read(buf, sizeof buf).eof);
    EXPECT_FALSE(s.body_unsettled());
  }
  {
    SCOPED_TRACE("window");
    CountingHooks hooks;
    Stream s(hooks, BodyFlow::kWindow, 0);
    s.Begin(true, true);
    s.Append("hello world");
    char buf[5];
    EXPECT_EQ(s.Read(buf, 5).n, 5u);
    EXPECT_EQ(s.Read(buf, 5).n, 5u);
    EXPECT_EQ(hooks.body_progress, 1);  // one post until the strand takes it
    internal::BodyProgress p = s.TakeProgress();
    EXPECT_EQ(p.credit, 10u);
    EXPECT_TRUE(p.wanted);
    EXPECT_TRUE(p.send_continue);
    EXPECT_EQ(s.Read(buf, 5).n, 1u);
    EXPECT_EQ(s.TakeProgress().credit, 1u);
    EXPECT_TRUE(s.body_unsettled());
    s.Close(platform::Error::New("stream closed"), platform::Error::New("stream closed"));
    ReadResult r = s.Read(buf, 5);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), "stream closed");
    EXPECT_TRUE(s.Put("late", true, 1u << 20, 1u << 20));
  }
  {
    SCOPED_TRACE("failure and unread");
    CountingHooks hooks;
    Stream s(hooks, BodyFlow::kReadAhead, 1 << 20);
    s.Begin(true, false);
    s.Append("partial");
    EXPECT_TRUE(s.body_unsettled());
    s.Fail(platform::Error::New("unexpected EOF"));
    EXPECT_FALSE(s.body_unsettled());
    char buf[32];
    ReadResult r = s.Read(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, r.n), "partial");
    r = s.Read(buf, sizeof buf);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), "unexpected EOF");
  }
}

}  // namespace
}  // namespace platform::http::servertest
