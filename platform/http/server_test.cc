// The server against libcurl over real mutual TLS, on both protocols:
// response framing, request fields, refused handshakes, uploads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server_test_util.h"

namespace platform::http::servertest {
namespace {

// ---------------------------------------------------------------------------
// Response framing

struct FramingCase {
  // Shown by SCOPED_TRACE when a check fails, since the cases share one test body and their paths
  // are mere numbers.
  const char* name;
  std::string method;
  Handler handler;
  long status;
  // Expected headers: a value, or nullptr for "absent".
  std::vector<std::pair<std::string, const char*>> headers;
  // What the client ends up with, not what the handler wrote: the HEAD cases write a body and
  // expect "" here.
  std::string body;  // expected body
  // Checked both ways on HTTP/1.1: with false, a chunked reply fails the case too.
  bool h1_chunked;   // HTTP/1.1 only: Transfer-Encoding: chunked
};

// The table behind FramingTest. The handlers run after this function has returned, so those that
// need big capture it by value. The EXPECTs inside some handlers run while the request is being
// served and count towards the same test.
std::vector<FramingCase> FramingCases() {
  // DeclaredLengthIsKept repeats this size as the text "10000"; change both together.
  const std::string big(10000, 'x');
  return {
      {"SmallBodyGetsLengthAndSniffedType",
       "GET",
       [](ResponseWriter& w, Request&) { w.Write("hello"); },
       200,
       {{"Content-Length", "5"}, {"Content-Type", "text/plain; charset=utf-8"}},
       "hello",
       false},
      {"HtmlIsSniffed",
       "GET",
       [](ResponseWriter& w, Request&) { w.Write("<html><body>hi</body></html>"); },
       200,
       {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", "28"}},
       "<html><body>hi</body></html>",
       false},
      {"BinaryIsOctetStream",
       "GET",
       [](ResponseWriter& w, Request&) { w.Write(std::string("\x01\x02\x03", 3)); },
       200,
       {{"Content-Type", "application/octet-stream"}},
       std::string("\x01\x02\x03", 3),
       false},
      {"EmptyBodyHasZeroLengthNoType",
       "GET",
       [](ResponseWriter&, Request&) {},
       200,
       {{"Content-Length", "0"}, {"Content-Type", nullptr}},
       "",
       false},
      {"LargeBodyIsStreamed",
       "GET",
       [big](ResponseWriter& w, Request&) { w.Write(big); },
       200,
       {{"Content-Length", nullptr}, {"Content-Type", "text/plain; charset=utf-8"}},
       big,
       true},
      {"ManySmallWritesPastTheBuffer",
       "GET",
       [](ResponseWriter& w, Request&) {
         // 1000 writes of 10 bytes make 10000. No single write is large; it is the sum that passes
         // what the server holds back to work out a length, so the reply is expected chunked.
         for (int i = 0; i < 1000; ++i) w.Write("0123456789");
       },
       200,
       {{"Content-Length", nullptr}},
       [] {
         // Built by the same loop as the handler's, in a lambda called on the spot, so that the
         // expected body is a plain string in the table.
         std::string s;
         for (int i = 0; i < 1000; ++i) s += "0123456789";
         return s;
       }(),
       true},
      {"FlushBeforeReturnMeansNoLength",
       "GET",
       [](ResponseWriter& w, Request&) {
         w.Write("abc");
         // The head leaves here, when the full length of 6 is not yet known. Without the flush so
         // short a body would get a Content-Length, as "hello" does in the first case.
         w.Flush();
         w.Write("def");
       },
       200,
       {{"Content-Length", nullptr}},
       "abcdef",
       true},
      {"DeclaredLengthIsKept",
       "GET",
       [big](ResponseWriter& w, Request&) {
         // The same body as in LargeBodyIsStreamed, which goes out chunked. Declaring the length
         // beforehand is the one difference, and it must match the 10000 bytes written.
         w.header().Set("Content-Length", "10000");
         w.Write(big);
       },
       200,
       {{"Content-Length", "10000"}},
       big,
       false},
      {"EmptyTypeListTurnsSniffingOff",
       "GET",
       [](ResponseWriter& w, Request&) {
         // Differs from leaving the header alone: without this line the same "hello" is sent as
         // text/plain. Present but without a value, the key suppresses the sniffed type and sends
         // no header of its own.
         w.header().SetEmpty("Content-Type");
         w.Write("hello");
       },
       200,
       {{"Content-Type", nullptr}, {"Content-Length", "5"}},
       "hello",
       false},
      {"EncodedBodyIsNotSniffed",
       "GET",
       [](ResponseWriter& w, Request&) {
         // "hello" is not real gzip. The body check compares it as sent, which works as long as
         // the client is not asked to decode.
         w.header().Set("Content-Encoding", "gzip");
         w.Write("hello");
       },
       200,
       {{"Content-Type", nullptr}, {"Content-Encoding", "gzip"}},
       "hello",
       false},
      {"HandlerTypeWins",
       "GET",
       [](ResponseWriter& w, Request&) {
         w.header().Set("Content-Type", "application/json");
         // Starts like the body of HtmlIsSniffed, so a server that sniffed in spite of the
         // handler's type would answer text/html and fail the case.
         w.Write("<html>");
       },
       200,
       {{"Content-Type", "application/json"}},
       "<html>",
       false},
      {"HandlerDateWins",
       "GET",
       [](ResponseWriter& w, Request&) {
         // Not a valid HTTP date, which shows that the handler's value goes out as it stands and
         // is not replaced by the server's clock.
         w.header().Set("Date", "yesterday");
         w.Write("x");
       },
       200,
       {{"Date", "yesterday"}},
       "x",
       false},
      {"NoContentHasNoBody",
       "GET",
       [](ResponseWriter& w, Request&) {
         // Set before the status so that the 204 has something to drop: the client must see no
         // Content-Length although the handler declared 5.
         w.header().Set("Content-Length", "5");
         w.WriteHeader(204);
         // Write reports the refusal to the handler: nothing taken (n is 0) and an error. The
         // response itself still arrives as a proper 204.
         WriteResult r = w.Write("hello");
         EXPECT_EQ(r.n, 0u);
         EXPECT_EQ(r.err.message(),
                   "http: request method or response status code does not allow body");
       },
       204,
       {{"Content-Length", nullptr}, {"Content-Type", nullptr}},
       "",
       false},
      {"NotModifiedDropsType",
       "GET",
       [](ResponseWriter& w, Request&) {
         w.header().Set("Content-Type", "text/css");
         // Etag must survive while Content-Type, set the same way one line earlier, is removed: a
         // 304 drops the type, not the handler's headers at large.
         w.header().Set("Etag", "\"x\"");
         w.WriteHeader(304);
       },
       304,
       {{"Content-Type", nullptr}, {"Content-Length", nullptr}, {"Etag", "\"x\""}},
       "",
       false},
      {"HeadOfSmallBodyHasLength",
       "HEAD",
       [](ResponseWriter& w, Request&) { w.Write("hello"); },
       200,
       {{"Content-Length", "5"}, {"Content-Type", "text/plain; charset=utf-8"}},
       "",
       false},
      {"HeadKeepsDeclaredLength",
       "HEAD",
       [](ResponseWriter& w, Request&) { w.header().Set("Content-Length", "1234"); },
       200,
       {{"Content-Length", "1234"}},
       "",
       false},
      {"HeadOfLargeBodyIsNeverChunked",
       "HEAD",
       [big](ResponseWriter& w, Request&) { w.Write(big); },
       200,
       {{"Content-Length", nullptr}, {"Transfer-Encoding", nullptr}},
       "",
       false},
      {"HeadWithoutBodyHasNoLength",
       "HEAD",
       [](ResponseWriter&, Request&) {},
       200,
       {{"Content-Length", nullptr}},
       "",
       false},
      {"WritingPastDeclaredLengthFails",
       "GET",
       [](ResponseWriter& w, Request&) {
         w.header().Set("Content-Length", "3");
         // Fills the declared 3 bytes exactly, which is still allowed. The next write would make 4
         // and must fail, while the client gets "abc" complete with its length of 3.
         EXPECT_EQ(w.Write("abc").n, 3u);
         WriteResult r = w.Write("d");
         EXPECT_EQ(r.err.message(), "http: wrote more than the declared Content-Length");
       },
       200,
       {{"Content-Length", "3"}},
       "abc",
       false},
      {"ErrorHelper",
       "GET",
       [](ResponseWriter& w, Request&) { Error(w, "bad thing", 400); },
       400,
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Length", "10"}},
       "bad thing\n",
       false},
  };
}

class FramingTest : public ProtoTest {};

// Registers the handler of case i at /case<i>, then requests the same paths in a second loop, so
// both loops must walk the same vector in the same order. Handlers are all in place before the
// first request goes out.
TEST_P(FramingTest, Table) {
  auto cases = FramingCases();
  for (size_t i = 0; i < cases.size(); ++i) {
    Handle("/case" + std::to_string(i), cases[i].handler);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const FramingCase& c = cases[i];
    SCOPED_TRACE(c.name);
    Response r = testing::Do(Client(), c.method, Url("/case" + std::to_string(i)));
    ASSERT_TRUE(r.ok()) << r.error;
    // The version is coded as major times ten plus minor: 20 for HTTP/2.0, 11 for HTTP/1.1. It
    // catches a client that quietly fell back to the other protocol.
    EXPECT_EQ(r.http_version, h2() ? 20 : 11);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    for (const auto& [k, v] : c.headers) {
      // Null has to be sorted out before the comparison below, which reads v as a C string.
      if (v == nullptr) {
        EXPECT_FALSE(r.header.Has(k)) << k << ": " << r.header.Get(k);
      } else {
        EXPECT_EQ(r.header.Get(k), v) << k;
      }
    }
    // Holds for the 204 and 304 cases as well, whose tables do not mention Date.
    if (!r.header.Has("Date")) ADD_FAILURE() << "no Date";
    // HTTP/2 frames bodies itself and has no chunked coding, so the flag means something on
    // HTTP/1.1 alone.
    if (!h2()) {
      EXPECT_EQ(r.header.Get("Transfer-Encoding") == "chunked", c.h1_chunked) << r.header_block;
    }
  }
}

// The head as HTTP/1.1 writes it: status text, the handler's headers in key
// order, then Date, Content-Length, Content-Type.
TEST(FramingH1, HeadLayout) {
  ServerFixture f;
  f.Handle("/", [](ResponseWriter& w, Request&) {
    // Set first and in lower case, yet expected last among the handler's headers and as "Zeta":
    // names are put in canonical form and sorted.
    w.header().Set("zeta", "1");
    // The spaces at both ends are trimmed, and CR and LF become one space each, hence the two
    // spaces in "spaced  value". A line break kept in a value would end the header line early and
    // turn the rest into another header.
    w.header().Set("Alpha", " spaced\r\nvalue ");
    // Two Adds give two header lines in the order added, not one line joined by a comma.
    w.header().Add("Multi", "a");
    w.header().Add("Multi", "b");
    w.WriteHeader(202);
    w.Write("ok");
  });
  // A code without a standard reason phrase; the status line then reads "599 status code 599".
  f.Handle("/unknown", [](ResponseWriter& w, Request&) { w.WriteHeader(599); });
  f.StartServer();
  auto o = ClientFor(Proto::kHttp1, testcerts::Get().main);
  Response r = testing::Get(o, f.Url("/"));
  ASSERT_TRUE(r.ok()) << r.error;
  // Taken from the reply and put into the expected text, as its value changes from run to run. Its
  // form is checked apart: 29 characters, the last four from index 25 being " GMT".
  std::string date = r.header.Get("Date");
  EXPECT_EQ(r.header_block,
            "HTTP/1.1 202 Accepted\r\n"
            "Alpha: spaced  value\r\n"
            "Multi: a\r\n"
            "Multi: b\r\n"
            "Zeta: 1\r\n"
            "Date: " +
                date +
                "\r\n"
                "Content-Length: 2\r\n"
                "Content-Type: text/plain; charset=utf-8\r\n"
                "\r\n");
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  EXPECT_EQ(date.size(), 29u) << date;
  EXPECT_EQ(date.substr(25), " GMT");
  Response u = testing::Get(o, f.Url("/unknown"));
  // Compares the status line alone, cut at the first CRLF.
  EXPECT_EQ(u.header_block.substr(0, u.header_block.find("\r\n")), "HTTP/1.1 599 status code 599");
  f.StopServer();
}

INSTANTIATE_BOTH_PROTOCOLS(FramingTest);

// ---------------------------------------------------------------------------
// Request fields

class RequestTest : public ProtoTest {};

TEST_P(RequestTest, FieldsAsReceived) {
  Request seen;
  // Registered under the decoded path. The request asks for /a%20b/c, so reaching this handler
  // also shows that routing works on the unescaped form.
  Handle("/a b/c", [&](ResponseWriter& w, Request& r) {
    // Copied out for the checks, which read it after the reply has arrived and the handler is done
    // with it. The second pass of the loop overwrites it.
    seen = r;
    w.Write("ok");
  });
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    auto o = Client();
    // Two spellings of one name. They must end up under a single key, with the values in the order
    // sent.
    o.headers = {"X-Thing: one", "x-thing: two"};
    Response r = testing::Get(o, Url("/a%20b/c?x=1&y=%2F", v6));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.request_uri, "/a%20b/c?x=1&y=%2F");
    EXPECT_EQ(seen.path, "/a b/c");
    // raw_path and raw_query keep the escapes as sent: %20 stays here while path has a space, and
    // %2F stays in raw_query while Query() turns it into "/".
    EXPECT_EQ(seen.raw_path, "/a%20b/c");
    EXPECT_EQ(seen.raw_query, "x=1&y=%2F");
    EXPECT_TRUE(seen.has_query_mark);
    EXPECT_EQ(seen.proto, h2() ? "HTTP/2.0" : "HTTP/1.1");
    // The Host a client sends includes the port, as it is not the default one, and puts an IPv6
    // address in brackets.
    std::string host = (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port());
    EXPECT_EQ(seen.host, host);
    // IPv4 peers on the dual-stack socket are shown unmapped.
    EXPECT_EQ(seen.remote_addr.rfind(v6 ? "[::1]:" : "127.0.0.1:", 0), 0u) << seen.remote_addr;
    ASSERT_NE(seen.header.Values("X-Thing"), nullptr);
    EXPECT_EQ(*seen.header.Values("X-Thing"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(seen.content_length, 0);
    EXPECT_EQ(seen.Query()["y"], std::vector<std::string>{"/"});
  }
}

TEST_P(RequestTest, ContentLengthOfBody) {
  // Starts at a value the check below rejects, so a handler that did not run is noticed.
  int64_t length = -2;
  std::string got;
  Handle("/up", [&](ResponseWriter& w, Request& r) {
    length = r.content_length;
    platform::Error e = ReadAll(*r.body, got);
    EXPECT_FALSE(e) << e.message();
    w.Write("ok");
  });
  Response r = testing::Post(Client(), Url("/up"), "12345");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(length, 5);
  EXPECT_EQ(got, "12345");
}

INSTANTIATE_BOTH_PROTOCOLS(RequestTest);

// ---------------------------------------------------------------------------
// Uploads: 10 MiB, with and without "Expect: 100-continue", read and unread.

uint64_t Fnv(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  // XOR first, then multiply. The product wraps modulo 2^64, which is defined for unsigned types.
  // Taking bytes as unsigned char keeps those from 0x80 up from being sign-extended into the high
  // bits of h.
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

class UploadTest : public ProtoTest {};

// The handler answers with the size and hash of what it read instead of echoing 10 MiB, so lost,
// repeated or reordered bytes show up in a short string.
TEST_P(UploadTest, TenMiBReadFully) {
  const std::string payload = Payload(10 << 20);
  Handle("/up", [](ResponseWriter& w, Request& r) {
    std::string got;
    platform::Error e = ReadAll(*r.body, got, 10000);  // odd-sized reads
    // A read error becomes a 500 with its message as the body, so the client's side of the test
    // fails with the reason at hand.
    if (e) {
      Error(w, e.message(), 500);
      return;
    }
    w.Write(std::to_string(got.size()) + " " + std::to_string(Fnv(got)));
  });
  // Must keep the handler's format exactly: size in decimal, one space, hash in decimal.
  const std::string want = std::to_string(payload.size()) + " " + std::to_string(Fnv(payload));
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    bool expect_100;  // HTTP/1.1 only
  } cases[] = {
      {"CurlDefault", {}, true},  // curl asks for 100 Continue on large bodies
      {"ExplicitExpect", {"Expect: 100-continue"}, true},
      {"NoExpect", {"Expect:"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Client();
    // A header given here replaces libcurl's own. "Expect:" with nothing after the colon removes
    // it, so in NoExpect the body is sent without waiting for an interim response.
    o.headers = c.headers;
    Response r = testing::Post(o, Url("/up"), payload);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, want);
    // On HTTP/1.1 the three cases are all checked. On HTTP/2 just ExplicitExpect is, and it must
    // see one 100 as well.
    if (!h2() || (c.headers.size() == 1 && c.headers[0] == "Expect: 100-continue")) {
      // (libcurl asks for it on its own only over HTTP/1.1)
      EXPECT_EQ(r.interim, c.expect_100 ? std::vector<long>{100} : std::vector<long>{});
    }
  }
}

// Three handlers that never touch the body. The protocols part ways here in what a client sees
// while it still has data to send, so each has its own branch; the last request, common to both,
// shows that the server still answers.
TEST_P(UploadTest, UnreadBodyIsAnsweredAndServingGoesOn) {
  const std::string payload = Payload(10 << 20);
  Handle("/ignore", [](ResponseWriter& w, Request&) { w.Write("ignored"); });
  Handle("/refuse", [](ResponseWriter& w, Request&) { Error(w, "refused", 403); });
  Handle("/small", [](ResponseWriter& w, Request&) { w.Write("fine"); });
  if (!h2()) {
    // With the first header the client holds the body back and may never send it; with the second
    // it starts sending 10 MiB straight away, so the reply has to reach it in the middle of an
    // upload.
    for (const char* expect : {"Expect: 100-continue", "Expect:"}) {
      SCOPED_TRACE(expect);
      auto o = Client();
      o.headers = {expect};
      Response r = testing::Post(o, Url("/ignore"), payload);
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "ignored");
      // A handler that never reads never makes the server ask for the body.
      EXPECT_TRUE(r.interim.empty());
    }
    // A small unread body.
    Response r = testing::Post(Client(), Url("/ignore"), "tiny");
    EXPECT_EQ(r.body, "ignored");
  } else {
    // On HTTP/2 the server ends the response and takes the rest of the body
    // (dropping it) up to a bound before it resets the stream with
    // NO_ERROR: clients that send the whole body before they read the answer
    // see it, and so do those that stop at the answer. (libcurl 7.88 stops
    // sending at a refusal, and on a success waits for the stream to end.)
    const std::string tiny = "tiny";
    // A body far larger than what can be in flight at once, and one of 4 bytes that may have
    // arrived whole before the handler answers.
    for (const std::string* body : {&payload, &tiny}) {
      SCOPED_TRACE(body->size());
      for (const char* expect : {"Expect: 100-continue", "Expect:"}) {
        SCOPED_TRACE(expect);
        auto o = Client();
        o.headers = {expect};
        Response r = testing::Post(o, Url("/refuse"), *body);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "refused\n");
      }
      // nghttp's -d option takes the request body from a file. Both passes use the same name, as
      // the file is removed after each run.
      std::string file = ::testing::TempDir() + "/h2-unread-payload";
      {
        FILE* fp = fopen(file.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        fwrite(body->data(), 1, body->size(), fp);
        // Closing flushes stdio's buffer; nghttp, a separate process, would otherwise find the
        // file short.
        fclose(fp);
      }
      const auto& c = testcerts::Get().main;
      // Covers the successful reply, where libcurl would wait for the end of the stream. stderr is
      // discarded so that the output can be compared with the body exactly.
      std::string cmd = "nghttp -d '" + file + "' --cert '" + c.client_cert + "' --key '" +
                        c.client_key + "' '" + Url("/ignore") + "' 2>/dev/null";
      const CommandResult run = RunCommand(cmd);
      unlink(file.c_str());
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_EQ(run.out, "ignored");
    }
  }
  EXPECT_EQ(testing::Get(Client(), Url("/small")).body, "fine");
}

// "100 Continue" goes out when a handler asks for a body its client holds
// back, and only before the response's head: a handler that answers first
// reads the body with no interim response after its head.
TEST(ExpectContinue, InterimOnlyBeforeTheHead) {
  struct Case {
    const char* name;
    bool head_first;
    // Differs by case because the first thing the server sends does: the interim response if the
    // handler reads first, the final head if it answers first.
    std::string reply_start;  // what the client waits for before it sends the body
  };
  const Case cases[] = {
      {"ReadFirst", false, "HTTP/1.1 100 Continue\r\n\r\n"},
      {"HeadFirst", true, "HTTP/1.1 202 Accepted\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture f;
    // Captures c by reference. That works because this fixture is started and stopped within the
    // same pass of the loop.
    f.Handle("/put", [&](ResponseWriter& w, Request& r) {
      if (c.head_first) {
        w.WriteHeader(202);
        // Sends the head now. The client holds its body until it has seen that head, while ReadAll
        // below waits for the body.
        w.Flush();
      }
      std::string body;
      platform::Error err = ReadAll(*r.body, body);
      // The + binds tighter than ?:, so this writes either the error's message or "got " with the
      // body.
      w.Write(err ? err.message() : "got " + body);
    });
    f.StartServer();
    RawTls conn(f.port(), testcerts::Get().main);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(
        conn.Write("PUT /put HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n"
                   "Connection: close\r\n\r\n"));
    std::string reply = conn.ReadUntil(c.reply_start);
    // rfind with position 0 looks at the start of the string and nowhere else, so this means
    // "reply begins with"; an unexpected 100 before the 202 fails here.
    ASSERT_EQ(reply.rfind(c.reply_start, 0), 0u) << reply;
    ASSERT_TRUE(conn.Write("hello"));
    // Ends because the request said Connection: close. Appending keeps the part read earlier, so
    // the count below covers the whole exchange: one "100 Continue" for ReadFirst, none for
    // HeadFirst.
    reply += conn.ReadToClose();
    EXPECT_EQ(Count(reply, "100 Continue"), c.head_first ? 0u : 1u) << reply;
    EXPECT_NE(reply.find("got hello"), std::string::npos) << reply;
    conn.Close();  // the server's close need not wait for the client's
    f.StopServer();
  }
}

// Several requests over one connection, each with a body the handler leaves
// unread in part: the connection stays usable or is closed cleanly, never
// confused about where the next request starts.
TEST_P(UploadTest, PartlyReadBodiesOnOneConnection) {
  Handle("/partial", [](ResponseWriter& w, Request& r) {
    char buf[10];
    // One read of at most 10 bytes, out of 5000 or 300000. It may return fewer, so rr.n, not the
    // buffer's size, sets the length of the reply.
    ReadResult rr = r.body->Read(buf, sizeof buf);
    w.Write(std::string(buf, rr.n));
  });
  std::vector<testing::RequestSpec> specs;
  for (int i = 0; i < 6; ++i) {
    // Larger than the first flow-control window only on HTTP/1.1 (see
    // above for HTTP/2 and libcurl).
    size_t size = (i % 2 && !h2()) ? 300000 : 5000;
    // Each body repeats its own letter, 'a' for the first up to 'f' for the sixth. If unread "b"
    // bytes of request 1 were handed to request 2, its reply would not be a prefix of its "c"
    // body.
    specs.push_back({"POST", Url("/partial"), std::string(size, static_cast<char>('a' + i))});
  }
  auto o = Client();
  o.headers = {"Expect:"};
  testing::Session session(o);
  std::vector<Response> rs;
  // One after another in a single session, so that each request follows the unread rest of the one
  // before if the connection was kept.
  for (const auto& spec : specs) rs.push_back(session.Do(spec.method, spec.url, spec.body));
  for (size_t i = 0; i < rs.size(); ++i) {
    ASSERT_TRUE(rs[i].ok()) << i << ": " << rs[i].error;
    EXPECT_EQ(rs[i].status, 200);
    // Whatever the first read returned: a prefix of this request's body.
    EXPECT_FALSE(rs[i].body.empty());
    EXPECT_LE(rs[i].body.size(), 10u);
    EXPECT_EQ(specs[i].body.compare(0, rs[i].body.size(), rs[i].body), 0) << rs[i].body;
  }
}

INSTANTIATE_BOTH_PROTOCOLS(UploadTest);

TEST(HeaderLimit, HeadUpToOneMiBIsServedLargerIs431) {
  ServerFixture f;
  // Echoes the length of the header's value; the test looks just at the status line, which is what
  // differs between the two sizes.
  f.Handle("/", [](ResponseWriter& w, Request& r) {
    w.Write(std::to_string(r.header.Get("X-Big").size()));
  });
  f.StartServer();
  // The sizes lie on either side of 1 MiB (1,048,576 bytes): 900 * 1024 is 921,600 and 1100 * 1024
  // is 1,126,400. Both stay well clear of the limit, so the few other header bytes do not matter.
  struct Case {
    size_t size;
    const char* starts;
  } cases[] = {
      {900 * 1024, "HTTP/1.1 200 OK\r\n"},
      {1100 * 1024, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    RawTls conn(f.port(), testcerts::Get().main);
    ASSERT_TRUE(conn.ok());
    // The outcome is judged by the reply, not by whether the whole head could be written.
    conn.Write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " +
               std::string(c.size, 'a') + "\r\n\r\n");
    std::string reply = conn.ReadToClose();
    EXPECT_EQ(reply.rfind(c.starts, 0), 0u) << reply.substr(0, 200);
  }
  f.StopServer();
}

// Requests written back to back on one connection are answered in order.
TEST(Pipelining, RequestsInOneWriteAreAnsweredInOrder) {
  ServerFixture f;
  f.Handle("/echo", [](ResponseWriter& w, Request& r) {
    std::string body;
    ReadAll(*r.body, body);
    w.Write("<" + r.raw_query + ":" + body + ">");
  });
  f.StartServer();
  RawTls conn(f.port(), testcerts::Get().main);
  ASSERT_TRUE(conn.ok());
  // The three requests end in three ways: by Content-Length, by the zero-length chunk, and with
  // the head as there is no body. Misjudging an end by one byte would spoil the request after it.
  // The last one asks for the close that lets ReadToClose return.
  conn.Write(
      "POST /echo?1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "POST /echo?2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n"
      "GET /echo?3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string reply = conn.ReadToClose();
  // The bodies come back without their framing: "<2:de>" shows that chunk sizes and CRLFs were
  // removed.
  size_t a = reply.find("<1:abc>"), b = reply.find("<2:de>"), c = reply.find("<3:>");
  // These come before the order checks for a reason: find gives npos, the largest size_t, for a
  // missing reply, and a < b would hold if b were missing.
  EXPECT_NE(a, std::string::npos) << reply;
  EXPECT_NE(b, std::string::npos) << reply;
  EXPECT_NE(c, std::string::npos) << reply;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  f.StopServer();
}

TEST(BadRequests, AnsweredWith400) {
  ServerFixture f;
  f.Handle("/", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  f.StartServer();
  struct Case {
    const char* name;
    const char* request;
    // The entire reply, byte for byte. It has neither Date nor Content-Length; the end of the
    // connection marks the end of the body.
    const char* reply;
  } cases[] = {
      {"NoHost", "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
       "close\r\n\r\n"
       "400 Bad Request: missing required Host header"},
      {"BadEscape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
       "close\r\n\r\n"
       "400 Bad Request"},
      {"Garbage", "NOT HTTP AT ALL\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
       "close\r\n\r\n"
       "400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTls conn(f.port(), testcerts::Get().main);
    ASSERT_TRUE(conn.ok());
    conn.Write(c.request);
    // The requests do not ask for a close, so ReadToClose returning also shows that the server
    // ends the connection after refusing.
    EXPECT_EQ(conn.ReadToClose(), c.reply);
  }
  f.StopServer();
}

// ---------------------------------------------------------------------------
// Mutual TLS: refused clients are logged and serving goes on.

// What the server logs while f runs and until a whole line holding until
// has come (it is written after the handshake fails on the server's side,
// which may be after f has returned). With until empty, nothing is to come:
// a while is given to what must not be written, for which there is no event.
std::string CaptureDuring(const std::string& until, const std::function<void()>& f) {
  // In place before f runs, so nothing logged during it is missed.
  StderrFile log;
  f();
  if (until.empty()) {
    // Costs this full half second on each call with an empty until.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return log.Text();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::string text = log.Text();
    const size_t at = text.find(until);
    // A newline is looked for from the match onwards, so a line caught half written is not
    // returned. If until itself ends in a newline, as ": EOF\n" does, that one counts.
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) return text;
    // On timeout the text so far is returned without an error; the caller's own checks then fail
    // and print it.
    if (std::chrono::steady_clock::now() > deadline) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(MutualTls, RefusedClientsAreLogged) {
  ServerFixture f;
  f.Handle("/", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  f.StartServer();
  const auto& certs = testcerts::Get();
  struct Case {
    const char* name;
    // Paths given to the client in place of the good pair; both empty means it offers no
    // certificate.
    std::string cert, key;
    const char* logged;
  } cases[] = {
      {"NoCertificate", "", "", "tls: client didn't provide a certificate"},
      {"OtherAuthority", certs.other.client_cert, certs.other.client_key,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"ServerCertAsClient", certs.main.srv_cert, certs.main.srv_key,
       "tls: failed to verify certificate: x509: certificate specifies an incompatible key usage"},
  };
  for (Proto p : {Proto::kHttp1, Proto::kHttp2}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + testing::ProtoName(p));
      auto o = ClientFor(p, certs.main);
      o.cert_file = c.cert;
      o.key_file = c.key;
      Response r;
      std::string err = CaptureDuring(c.logged, [&] { r = testing::Get(o, f.Url("/")); });
      // Does not ask for a particular failure: in TLS 1.3 the client can finish its side of the
      // handshake before the server has judged the certificate, so the refusal may surface late,
      // while the reply is read.
      EXPECT_FALSE(r.ok() && r.status == 200);
      EXPECT_NE(err.find("http: TLS handshake error from 127.0.0.1:"), std::string::npos) << err;
      EXPECT_NE(err.find(c.logged), std::string::npos) << err;
      // One line, with the log's date prefix.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      // The slash after a four-digit year, as in "2006/01/02".
      EXPECT_EQ(err[4], '/') << err;
      // A proper client straight after each refusal, on the same server.
      Response good = testing::Get(ClientFor(p, certs.main), f.Url("/"));
      EXPECT_EQ(good.status, 200) << good.error;
    }
  }
  f.StopServer();
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port and address go into the structure in network byte order.
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Blocks until the peer closes or the read fails and returns what had come by then; the two
// endings are not told apart. The callers also use it to wait until the server is finished with
// the connection.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(MutualTls, RawPeers) {
  ServerFixture f;
  f.Handle("/", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  f.StartServer();
  // Plain HTTP on the TLS port: Go's fixed answer, nothing logged.
  std::string reply;
  // An ASSERT inside this lambda returns from the lambda alone; the checks after it still run.
  std::string err = CaptureDuring("", [&] {
    int fd = Connect(f.port());
    ASSERT_GE(fd, 0);
    const char req[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    // sizeof counts the terminating NUL of the literal, which must not be sent.
    ASSERT_EQ(write(fd, req, sizeof req - 1), static_cast<ssize_t>(sizeof req - 1));
    reply = ReadToEnd(fd);
    close(fd);
  });
  EXPECT_EQ(reply,
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  EXPECT_EQ(err, "");
  // A peer that connects and goes away, and one that sends no TLS at all.
  struct Case {
    const char* name;
    // Binary entries are built with an explicit length because they may hold zero bytes: taken as
    // a C string, TruncatedHello would stop after four of its 11 bytes.
    std::string send;
    const char* logged;
  } cases[] = {
      {"Eof", "", ": EOF\n"},
      {"FewBytes", std::string("\x16\x03", 2), ": EOF\n"},
      // A ClientHello cut short (a record of 512 bytes, 7 sent).
      {"TruncatedHello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
       ": EOF\n"},
      {"NotTls", "hello there, server\r\n",
       ": tls: first record does not look like a TLS handshake\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    err = CaptureDuring(c.logged, [&] {
      int fd = Connect(f.port());
      ASSERT_GE(fd, 0);
      if (!c.send.empty()) {
        ASSERT_EQ(write(fd, c.send.data(), c.send.size()), static_cast<ssize_t>(c.send.size()));
      }
      // Ends the sending side and leaves the reading side open. The server meets the end of input
      // right after the bytes sent, which is what the EOF cases are about, and the test can still
      // wait for it to close.
      shutdown(fd, SHUT_WR);
      ReadToEnd(fd);
      close(fd);
    });
    EXPECT_NE(err.find("http: TLS handshake error from 127.0.0.1:"), std::string::npos) << err;
    EXPECT_NE(err.find(c.logged), std::string::npos) << err;
  }
  EXPECT_EQ(testing::Get(ClientFor(Proto::kHttp2, testcerts::Get().main), f.Url("/")).status, 200);
  f.StopServer();
}

// The owner's counters: every accepted connection, the open ones, and each
// handshake that failed, whatever the reason.
TEST(MutualTls, StatsCountConnectionsAndFailedHandshakes) {
  // Declared before the fixture, so destroyed after it: the server holds a pointer to these
  // counters.
  ServerStats stats;
  ServerFixture f;
  // The handler sees its own connection open.
  f.Handle("/", [&](ResponseWriter& w, Request&) {
    w.Write(std::to_string(stats.open_connections.load()));
  });
  ServerOptions opts;
  opts.stats = &stats;
  f.StartServer(opts);
  // Polls every 5 ms for up to 10 seconds. The condition is evaluated once more at the end, so a
  // change that came just at the deadline still counts.
  auto waitFor = [](const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
  };
  const auto& certs = testcerts::Get();
  Response good = testing::Get(ClientFor(Proto::kHttp2, certs.main), f.Url("/"));
  EXPECT_EQ(good.status, 200) << good.error;
  // The connection is counted as open before its handler runs.
  EXPECT_EQ(good.body, "1");
  EXPECT_EQ(stats.tls_handshake_failures.load(), 0u);

  auto refused = ClientFor(Proto::kHttp1, certs.main);
  refused.cert_file = certs.other.client_cert;
  refused.key_file = certs.other.client_key;
  ::testing::internal::CaptureStderr();
  (void)testing::Get(refused, f.Url("/"));
  // Counts as a failed handshake although, as RawPeers shows, it leaves no line in the log.
  int fd = Connect(f.port());  // plain HTTP on the TLS port
  ASSERT_GE(fd, 0);
  const char req[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(fd, req, sizeof req - 1), static_cast<ssize_t>(sizeof req - 1));
  ReadToEnd(fd);
  close(fd);
  // Waits, as the server may count a failure after the client has already seen its connection end.
  EXPECT_TRUE(waitFor([&] { return stats.tls_handshake_failures.load() == 2; }))
      << stats.tls_handshake_failures.load();
  (void)::testing::internal::GetCapturedStderr();
  // One served, one refused for its certificate, one plain HTTP: failed handshakes count as
  // accepted connections too.
  EXPECT_EQ(stats.connections_total.load(), 3u);
  f.StopServer();
  EXPECT_EQ(stats.open_connections.load(), 0);
}

// ---------------------------------------------------------------------------
// Idle timeout

// A connection with nothing in progress (HTTP/1.1 between requests, HTTP/2
// with no stream open) is closed once it has stayed so for the limit; one
// whose request is still being served is not, however long it takes.
class IdleTimeoutTest : public ::testing::TestWithParam<Proto>, public ServerFixture {
 protected:
  // Long enough to tell from scheduling delays, short enough to wait out; the other times in these
  // tests are multiples of it or measured against it.
  static constexpr std::chrono::milliseconds kIdle{300};
  void SetUp() override {
    Handle("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
    Handle("/slow", [](ResponseWriter& w, Request&) {
      // 4 * 300 ms, so the handler runs for 1200 ms against a limit of 300.
      std::this_thread::sleep_for(4 * kIdle);  // the request stays in progress past the limit
      w.Write("slow");
    });
    ServerOptions o;
    o.idle_timeout = kIdle;
    o.stats = &stats_;
    StartServer(o);
  }
  // ServerFixture is a base class, destroyed after the member stats_. Stopping the server here
  // ends its use of the counters while they still exist.
  void TearDown() override { StopServer(); }
  ClientOptions Client() const { return ClientFor(GetParam(), testcerts::Get().main); }
  // Waits (bounded) for the server to have closed every connection.
  bool AllClosed() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stats_.open_connections.load() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return stats_.open_connections.load() == 0;
  }
  ServerStats stats_;
};

TEST_P(IdleTimeoutTest, IdleConnectionIsClosedAndTheClientConnectsAgain) {
  testing::Session s(Client());
  Response r = s.Do("GET", Url("/fast"));
  auto answered = std::chrono::steady_clock::now();
  ASSERT_EQ(r.status, 200) << r.error;
  ASSERT_TRUE(AllClosed());
  // The close must not come early. The 50 ms of slack allow for the server starting its idle clock
  // before the client has noted the answer, so at least 250 ms must have passed.
  EXPECT_GE(std::chrono::steady_clock::now() - answered, kIdle - std::chrono::milliseconds(50));
  r = s.Do("GET", Url("/fast"));
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "fast");
  // The session's first connection plus the one it opened after finding that closed; the server's
  // own total below must agree.
  EXPECT_EQ(s.connects(), 2);
  EXPECT_EQ(stats_.connections_total.load(), 2u);
}

TEST_P(IdleTimeoutTest, RequestInProgressKeepsItsConnection) {
  testing::Session s(Client());
  Response r = s.Do("GET", Url("/slow"));
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "slow");
  // Had the idle limit cut the request off, a retry by the client would show as a second
  // connection.
  EXPECT_EQ(s.connects(), 1);
  EXPECT_EQ(stats_.connections_total.load(), 1u);
  // Idle from then on: it goes.
  EXPECT_TRUE(AllClosed());
}

// On HTTP/2 a stream in progress keeps the connection while others come and
// go beside it.
TEST_P(IdleTimeoutTest, SlowStreamKeepsTheConnectionForItsNeighbours) {
  // The slow request goes in first, so rs[0] is its reply. The fast ones complete during its 1200
  // ms and leave the connection with a single open stream for far longer than the 300 ms limit.
  std::vector<testing::RequestSpec> specs = {{"GET", Url("/slow"), ""}};
  for (int i = 0; i < 4; ++i) specs.push_back({"GET", Url("/fast"), ""});
  auto rs = testing::DoAll(Client(), specs);
  for (const auto& r : rs) EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(rs[0].body, "slow");
  // HTTP/1.1 serves one request at a time on a connection, so a client may open several there and
  // the count proves nothing.
  if (GetParam() == Proto::kHttp2) {
    EXPECT_EQ(stats_.connections_total.load(), 1u);
  }
}

INSTANTIATE_BOTH_PROTOCOLS(IdleTimeoutTest);

// A client that stops reading mid-response: once the socket's buffers are
// full the handler waits in Write. The connection is busy, not idle, so the
// idle timeout leaves it alone (no write deadline applies); the client's
// going away ends it: the handler's Write fails and the connection is freed.
TEST(StalledReader, HoldsItsHandlerUntilTheClientGoes) {
  constexpr std::chrono::milliseconds kIdle{300};
  ServerFixture f;
  ServerStats stats;
  // Atomic because the handler adds to it while the test's thread reads it.
  std::atomic<int64_t> written{0};
  sync::Event failed;
  f.Handle("/endless", [&](ResponseWriter& w, Request&) {
    const std::string piece(64 * 1024, 'e');
    for (;;) {
      // The loop has no other way out: the handler returns when Write fails.
      if (w.Write(piece).err) {
        failed.Set();
        return;
      }
      // Added after Write has returned, so the count stands still for as long as a Write is
      // blocked.
      written += static_cast<int64_t>(piece.size());
    }
  });
  ServerOptions o;
  o.idle_timeout = kIdle;
  o.stats = &stats;
  f.StartServer(o);
  RawTls conn(f.port(), testcerts::Get().main);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Write("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The handler stalls: nothing more is written for four idle limits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // No count can be -1, so the loop runs at least once. It then samples every 1200 ms and stops
  // when two samples agree.
  int64_t seen = -1;
  while (written.load() != seen && std::chrono::steady_clock::now() < deadline) {
    seen = written.load();
    std::this_thread::sleep_for(4 * kIdle);
  }
  // Tells a real stall from running into the 30-second deadline with data still flowing.
  ASSERT_EQ(written.load(), seen) << "the writes never stalled";
  // A count stuck at 0 would look like a stall too, but would mean that nothing was ever written.
  EXPECT_GT(seen, 0);
  // Checked after at least 1200 ms without progress, four times the idle limit: the handler is
  // still waiting and its connection still open.
  EXPECT_FALSE(failed.IsSet());
  EXPECT_EQ(stats.open_connections.load(), 1);
  conn.Close();
  EXPECT_TRUE(failed.WaitFor(std::chrono::seconds(10)));
  // Still bound by the deadline set before the stall was measured.
  while (stats.open_connections.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(stats.open_connections.load(), 0);
  f.StopServer();
}

// ---------------------------------------------------------------------------
// Listening

TEST(Listen, ErrorsReadAsGoPrintsThem) {
  ServerFixture f;
  f.StartServer();
  const auto& certs = testcerts::Get();
  // Asks for the port f is listening on. f has to stay up until the call below has failed, which
  // is why it is stopped at the end.
  Server taken(
      ":" + std::to_string(f.port()), [](ResponseWriter&, Request&) {}, TestTlsConfig(certs.main));
  EXPECT_EQ(taken.ListenAndServeTLS().message(),
            "listen tcp :" + std::to_string(f.port()) + ": bind: address already in use");
  Server bad(
      ":70000", [](ResponseWriter&, Request&) {}, TestTlsConfig(certs.main));
  // 70000 is above 65535, the highest port. The message differs in form from the one above: the
  // address is rejected as such, with no bind error in it.
  EXPECT_EQ(bad.ListenAndServeTLS().message(), "listen tcp: address 70000: invalid port");
  f.StopServer();
}

TEST(Listen, ServeAfterShutdownReportsClosed) {
  const auto& certs = testcerts::Get();
  // Port 0 lets the system choose a free one; Port() must then give the actual number, not 0.
  Server s(
      ":0", [](ResponseWriter&, Request&) {}, TestTlsConfig(certs.main));
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that listening
  // succeeded.
  ASSERT_FALSE(s.Listen());
  EXPECT_NE(s.Port(), 0);
  EXPECT_FALSE(s.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1)));
  // Comes after Shutdown on purpose: Serve has to return at once with the closed error. Were the
  // earlier Shutdown forgotten, this call would go on serving and the test would hang.
  platform::Error e = s.Serve();
  EXPECT_TRUE(Server::IsServerClosed(e));
  EXPECT_EQ(e.message(), "http: Server closed");
}

}  // namespace
}  // namespace platform::http::servertest
