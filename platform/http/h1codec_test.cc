// The HTTP/1.1 codec on byte strings: requests in, events out, and the
// bytes of responses' heads and chunks.
#include "platform/http/h1codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/conn_internal.h"

namespace platform::http::internal {
namespace {

using Event = H1Codec::Event;

// Renders what the codec makes of the bytes fed so far, one line per event
// (body bytes gathered until the body ends, so that any split of the input
// reads the same).
class Transcript {
 public:
  // Feeds bytes and records events until the codec needs more.
  void Feed(std::string_view bytes) {
    // After kClosed the bytes still go to the codec, but Drain() records nothing more, so a case
    // whose answer comes before its last byte reads the same when fed bytewise.
    c_.Feed(bytes);
    Drain();
  }
  // Ends the input and records the events up to kClosed.
  void End() {
    c_.InputEnded();
    Drain();
  }
  const std::string& text() const { return out_; }

 private:
  // Calls Next() until kNeedMore or kClosed. The terminal events kAnswer, kTruncated and kBadBody
  // do not stop the loop: the kClosed that must follow them is recorded as well, which is why the
  // wanted texts of bad requests end in "closed".
  void Drain() {
    // The bound keeps a codec that repeats an event for ever from hanging the test; the text it
    // leaves then fails the comparison.
    for (int guard = 0; guard < 100000 && !closed_; ++guard) {
      Event e = c_.Next();
      switch (e) {
        case Event::kNeedMore:
          return;
        case Event::kHead: {
          // The request and the head's accessors are good only until the next Next(), so all of
          // the head is rendered in this case, before the loop goes round.
          Request r = c_.TakeRequest();
          // len is -1 for a chunked body and 0 for none. Host is shown here only: the wanted texts
          // have no Host line among the headers below.
          out_ += "head " + r.method + " " + r.request_uri + " " + r.proto + " path=" + r.path +
                  " host=" + r.host + " len=" + std::to_string(r.content_length);
          if (c_.keep_alive()) out_ += " keep-alive";
          if (c_.expect_continue()) out_ += " continue";
          if (c_.has_body()) out_ += " body";
          out_ += "\n";
          // Each value gets a line of its own, so a repeated field shows both its values and their
          // order: "A: 1" and "A: 2" are two lines, not one joined value.
          for (const auto& [k, vs] : r.header.map()) {
            for (const auto& v : vs) out_ += "  " + k + ": " + v + "\n";
          }
          break;
        }
        case Event::kBody:
          // Copied at once, since body() is a view that the next call to the codec ends. No line
          // is written here: how many kBody events come depends on how the input was split.
          body_ += c_.body();
          break;
        case Event::kEnd:
          // kEnd can carry bytes itself. For a body of "hello" fed whole, the five bytes may come
          // with kEnd and no kBody before it, so leaving them out would lose them.
          body_ += c_.body();
          out_ += "end [" + body_ + "]\n";
          // The next request on the connection starts with an empty body; otherwise the pipelined
          // case would show "[abcde]" for its second request instead of "[de]".
          body_.clear();
          break;
        case Event::kAnswer:
          out_ += "answer " + std::string(c_.answer()) + "\n";
          break;
        case Event::kClosed:
          out_ += "closed\n";
          closed_ = true;
          break;
        case Event::kTruncated:
          // Shows the body bytes handed out before the input ended: with Content-Length 9 and only
          // "abc" fed, the line is "truncated [abc]".
          out_ += "truncated [" + body_ + "]\n";
          break;
        case Event::kBadBody:
          out_ += "bad body: " + c_.error() + " [" + body_ + "]\n";
          break;
      }
    }
  }

  H1Codec c_;
  std::string out_;
  // Kept across calls of Feed(), because a body may arrive over many of them; it becomes text only
  // at kEnd, kTruncated or kBadBody.
  std::string body_;
  bool closed_ = false;
};

// Feeds the input in one piece. Without end the transcript stops where the codec asks for more, so
// a case can check that a connection is left open after its last request.
std::string Whole(std::string_view in, bool end) {
  Transcript t;
  t.Feed(in);
  if (end) t.End();
  return t.text();
}

// The transcript of a plain 400, not the bare answer: the newline after "400 Bad Request" is the
// one Transcript adds, and "closed" is the event after it. Cases whose answer names a reason spell
// out their own text.
const char kAnswer400[] =
    "answer HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request\n"
    "closed\n";

// One input and its whole transcript. Both tests below run the same table, so want must not depend
// on how the input is cut into pieces.
struct RequestCase {
  const char* name;
  std::string in;
  bool end;  // the input ends after the bytes
  std::string want;
};

// Cases with end set to false also pin down that nothing follows the last event until more input
// comes. A new case is run at every split of its input, so inputs are best kept short.
std::vector<RequestCase> RequestCases() {
  return {
      {"Get", "GET /a%20b?x=1 HTTP/1.1\r\nHost: h:1\r\nUser-Agent: t\r\nx-low: v\r\n\r\n", true,
       "head GET /a%20b?x=1 HTTP/1.1 path=/a b host=h:1 len=0 keep-alive\n"
       "  User-Agent: t\n"
       "  X-Low: v\n"
       "closed\n"},
      {"RepeatedFieldsKeepTheirOrder", "GET / HTTP/1.1\r\nHost: h\r\nA: 1\r\nA: 2\r\n\r\n", false,
       "head GET / HTTP/1.1 path=/ host=h len=0 keep-alive\n"
       "  A: 1\n"
       "  A: 2\n"},
      {"ConnectionClose", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false,
       "head GET / HTTP/1.1 path=/ host=h len=0\n"
       "  Connection: close\n"},
      {"Http10NeedsNoHostAndClosesByDefault", "GET / HTTP/1.0\r\n\r\n", false,
       "head GET / HTTP/1.0 path=/ host= len=0\n"},
      {"Http10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false,
       "head GET / HTTP/1.0 path=/ host= len=0 keep-alive\n"
       "  Connection: keep-alive\n"},
      {"ContentLengthBody", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", false,
       "head POST /p HTTP/1.1 path=/p host=h len=5 keep-alive body\n"
       "  Content-Length: 5\n"
       "end [hello]\n"},
      {"ContentLengthZeroHasNoBody", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
       false,
       "head POST /p HTTP/1.1 path=/p host=h len=0 keep-alive\n"
       "  Content-Length: 0\n"},
      {"ChunkedWithExtensionAndTrailer",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
       false,
       "head POST /c HTTP/1.1 path=/c host=h len=-1 keep-alive body\n"
       "  Transfer-Encoding: chunked\n"
       "end [abcde]\n"},
      {"ChunkedEmpty", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       false,
       "head POST /c HTTP/1.1 path=/c host=h len=-1 keep-alive body\n"
       "  Transfer-Encoding: chunked\n"
       "end []\n"},
      {"ExpectContinue",
       "PUT /u HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nok", false,
       "head PUT /u HTTP/1.1 path=/u host=h len=2 keep-alive continue body\n"
       "  Content-Length: 2\n"
       "  Expect: 100-continue\n"
       "end [ok]\n"},
      {"ExpectContinueWithoutBodyIsNotAnswered",
       "PUT /u HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n", false,
       "head PUT /u HTTP/1.1 path=/u host=h len=0 keep-alive\n"
       "  Content-Length: 0\n"
       "  Expect: 100-continue\n"},
      {"ExpectContinueOnHttp10IsNotAnswered",
       "PUT /u HTTP/1.0\r\nContent-Length: 1\r\nExpect: 100-continue\r\n\r\nz", false,
       "head PUT /u HTTP/1.0 path=/u host= len=1 body\n"
       "  Content-Length: 1\n"
       "  Expect: 100-continue\n"
       "end [z]\n"},
      {"Pipelined",
       "POST /echo?1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
       "POST /echo?2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n"
       "GET /echo?3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       true,
       "head POST /echo?1 HTTP/1.1 path=/echo host=x len=3 keep-alive body\n"
       "  Content-Length: 3\n"
       "end [abc]\n"
       "head POST /echo?2 HTTP/1.1 path=/echo host=x len=-1 keep-alive body\n"
       "  Transfer-Encoding: chunked\n"
       "end [de]\n"
       "head GET /echo?3 HTTP/1.1 path=/echo host=x len=0\n"
       "  Connection: close\n"
       "closed\n"},
      // The end of the input.
      {"NothingThenEnd", "", true, "closed\n"},
      {"HeadCutShortGetsNoAnswer", "GET / HTTP/1.1\r\nHost: h\r\n", true, "closed\n"},
      {"BodyCutShort", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc", true,
       "head POST / HTTP/1.1 path=/ host=h len=9 keep-alive body\n"
       "  Content-Length: 9\n"
       "truncated [abc]\n"
       "closed\n"},
      {"ChunkedCutShort", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       true,
       "head POST / HTTP/1.1 path=/ host=h len=-1 keep-alive body\n"
       "  Transfer-Encoding: chunked\n"
       "truncated [ab]\n"
       "closed\n"},
      // Bad requests.
      {"NoHost", "GET / HTTP/1.1\r\n\r\n", false,
       "answer HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: missing required Host header\n"
       "closed\n"},
      {"BadEscape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", false, kAnswer400},
      {"Garbage", "NOT HTTP AT ALL\r\n\r\n", false, kAnswer400},
      {"JunkAfterTheVersion", "GET / HTTP/1.1 junk\r\nHost: h\r\n\r\n", false, kAnswer400},
      {"UnknownVersion", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", false, kAnswer400},
      {"BadContentLength", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", false,
       kAnswer400},
      {"ContentLengthPastInt64",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0000000010662555511105606996\r\n\r\n", false,
       kAnswer400},
      {"TwoContentLengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false,
       kAnswer400},
      {"BytesAfterAnAnswerAreNotParsed", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
       false,
       "answer HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: missing required Host header\n"
       "closed\n"},
      {"BadChunkSize",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nzz\r\n", false,
       "head POST / HTTP/1.1 path=/ host=h len=-1 keep-alive body\n"
       "  Transfer-Encoding: chunked\n"
       "bad body: bad chunk [ab]\n"
       "closed\n"},
  };
}

TEST(H1Codec, RequestsToEvents) {
  for (const auto& c : RequestCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Whole(c.in, c.end), c.want);
  }
}

// However the bytes arrive, the events are the same: one byte at a time, and
// in two pieces split at every byte.
TEST(H1Codec, AnySplitOfTheInputGivesTheSameEvents) {
  for (const auto& c : RequestCases()) {
    SCOPED_TRACE(c.name);
    Transcript bytewise;
    // The view points at the loop's own variable, which is enough because Feed() copies the byte
    // before it returns.
    for (char ch : c.in) bytewise.Feed(std::string_view(&ch, 1));
    if (c.end) bytewise.End();
    EXPECT_EQ(bytewise.text(), c.want);
    // Both ends are included: at 0 the first piece is empty and at the input's size the second is,
    // so feeding nothing must not produce an event or disturb the state. An input of n bytes is
    // run n + 1 times.
    for (size_t i = 0; i <= c.in.size(); ++i) {
      Transcript t;
      t.Feed(std::string_view(c.in).substr(0, i));
      t.Feed(std::string_view(c.in).substr(i));
      if (c.end) t.End();
      // Stops at the first split that differs, since the ones after it would mostly repeat the
      // same failure; this ends the whole test, later cases included.
      ASSERT_EQ(t.text(), c.want) << "split at " << i;
    }
  }
}

// The limit holds for the whole head, request line included.
TEST(H1Codec, HeadsAreLimitedToOneMiB) {
  struct Case {
    bool in_target;    // the bulk is in the target, else in a field
    size_t head_size;  // the whole head, up to its blank line
    bool served;
  } cases[] = {
      {false, kMaxHeaderBytes - 64, true}, {false, kMaxHeaderBytes + 64, false},
      {false, 4 * kMaxHeaderBytes, false}, {true, kMaxHeaderBytes - 64, true},
      {true, kMaxHeaderBytes + 64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.head_size << (c.in_target ? " target" : " field"));
    // The bytes around the bulk: 27 for the target form and 36 for the field form. A head of
    // kMaxHeaderBytes - 64 bytes thus carries kMaxHeaderBytes - 100 bytes of field value. The
    // slash of the target is counted here, not in the bulk.
    const size_t fixed =
        c.in_target ? std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n").size()
                    : std::string_view("GET / HTTP/1.1\r\nHost: h\r\nX-Big: \r\n\r\n").size();
    const std::string bulk(c.head_size - fixed, 'a');
    std::string in = c.in_target ? "GET /" + bulk + " HTTP/1.1\r\nHost: h\r\n\r\n"
                                 : "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + bulk + "\r\n\r\n";
    // Guards the sum above: if the text built here and the one measured for the fixed part drift
    // apart, the sizes near the limit would no longer test the limit.
    ASSERT_EQ(in.size(), c.head_size);
    // In pieces of the size a connection reads.
    H1Codec codec;
    Event e = Event::kNeedMore;
    // Feeding stops at the first event, so an oversized head need not be fed to its end before it
    // is refused.
    for (size_t off = 0; off < in.size() && e == Event::kNeedMore; off += 4096) {
      codec.Feed(std::string_view(in).substr(off, 4096));
      e = codec.Next();
    }
    if (c.served) {
      ASSERT_EQ(e, Event::kHead);
      Request r = codec.TakeRequest();
      // The path has the leading slash besides the bulk, hence the one taken off.
      EXPECT_EQ(c.in_target ? r.path.size() - 1 : r.header.Get("X-Big").size(), bulk.size());
    } else {
      ASSERT_EQ(e, Event::kAnswer);
      EXPECT_EQ(codec.answer(),
                "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
      // Before the rest of an oversized head has come.
      EXPECT_LT(codec.buffered(), kMaxHeaderBytes + 4096);
    }
  }
}

// A chunked body's size lines and trailer are bounded as a head is: one
// that never ends does not grow the buffer past the limit.
TEST(H1Codec, ChunkLinesAndTrailersAreLimitedToOneMiB) {
  // Each start leaves the codec inside a line that the endless 'a' bytes never finish: the size
  // line of a chunk with an extension, or a trailer field after a one-byte chunk and the last
  // chunk.
  struct Case {
    const char* name;
    std::string start;  // then 'a' forever
  } cases[] = {
      {"ChunkExtension", "5;"},
      {"Trailer", "1\r\nx\r\n0\r\nX-Trailer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H1Codec codec;
    codec.Feed("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + c.start);
    ASSERT_EQ(codec.Next(), Event::kHead);
    Event e = codec.Next();
    // kBody is let through because the trailer case has a body byte, "x", to hand out before its
    // trailer. The bound of four times the limit ends the loop even if the codec never refuses,
    // and the assertion after it then fails.
    for (size_t fed = 0; fed < 4 * kMaxHeaderBytes && (e == Event::kNeedMore || e == Event::kBody);
         fed += 4096) {
      codec.Feed(std::string(4096, 'a'));
      e = codec.Next();
    }
    ASSERT_EQ(e, Event::kBadBody);
    EXPECT_EQ(codec.error(), "header limit exceeded");
    // The allowance of 4096 is one piece: the limit can be noticed only after the piece that
    // crosses it has been fed.
    EXPECT_LE(codec.buffered(), kMaxHeaderBytes + 4096);
  }
}

// A body far larger than any buffer passes through in pieces; the input
// buffer does not grow with it.
TEST(H1Codec, LargeBodyStreamsThrough) {
  H1Codec codec;
  // 10 MiB, which is 160 reads of 64 KiB.
  const size_t total = 10 << 20;
  codec.Feed("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
  ASSERT_EQ(codec.Next(), Event::kHead);
  size_t got = 0;
  Event e = Event::kNeedMore;
  const size_t read_size = 64 * 1024;
  while (e != Event::kEnd) {
    e = codec.Next();
    if (e == Event::kNeedMore) {
      // At kNeedMore every byte fed has been handed out, so total - got is what the body still
      // lacks. The cap keeps the filler from running past the declared length, where it would be
      // parsed as the next request.
      size_t n = std::min(read_size, total - got);
      // Room is asked for a full read and only the bytes filled in are committed, as after a
      // socket read, which may return less than was asked for.
      std::fill_n(codec.InputSpace(read_size), n, 'b');
      codec.Commit(n);
      continue;
    }
    // Any other event ends the test here instead of looping on; it is printed as a number because
    // the enum has no text form.
    ASSERT_TRUE(e == Event::kBody || e == Event::kEnd) << static_cast<int>(e);
    got += codec.body().size();
    // Each event uses up all that was fed, so nothing of the body piles up in the input buffer.
    EXPECT_EQ(codec.buffered(), 0u);
  }
  EXPECT_EQ(got, total);
  // The next request on the same codec.
  codec.Feed("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(codec.Next(), Event::kHead);
  EXPECT_EQ(codec.TakeRequest().path, "/next");
}

// ---------------------------------------------------------------------------
// Responses

TEST(H1Codec, ResponseHeads) {
  struct Case {
    const char* name;
    int status;
    const char* header;      // the handler's: "Key: value|Key: value"
    int64_t content_length;  // -1: unknown
    std::string given;       // "http10", "close" (before the head), "head", "nobody"
    // Fields come in the order of the header map, then extra, then a Connection line where one is
    // added. In the last case the value " a\rb\n c " has CR and LF turned into spaces and its ends
    // trimmed, which gives "a b  c"; "Bad Name" is dropped, while X-E stays with an empty value.
    std::string want;
    std::string framing;  // "chunked", "close"
  } cases[] = {
      {"KnownLength", 200, "X-A: 1|X-A: 2", 2, "",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-A: 2\r\nContent-Length: 2\r\n\r\n", ""},
      {"UnknownLengthIsChunked", 200, "", -1, "",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "chunked"},
      {"HandlersTransferEncodingIsNotRepeated", 200, "Transfer-Encoding: chunked", -1, "",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "chunked"},
      {"ClosingConnectionSaysSo", 404, "", 0, "close",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "close"},
      {"HandlersCloseIsKeptAndHeeded", 200, "Connection: keep-alive, close", 0, "",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 0\r\n\r\n", "close"},
      {"Http10KeepsAliveWithKnownLength", 200, "", 0, "http10",
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n", ""},
      {"Http10UnknownLengthEndsWithTheClose", 200, "", -1, "http10", "HTTP/1.0 200 OK\r\n\r\n",
       "close"},
      {"Http10Closing", 200, "", 0, "http10 close", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
       "close"},
      {"HeadIsNeverChunked", 200, "", -1, "head", "HTTP/1.1 200 OK\r\n\r\n", ""},
      {"NoBodyStatusIsNeverChunked", 204, "", -1, "nobody", "HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"UnknownStatus", 599, "", 0, "", "HTTP/1.1 599 status code 599\r\nContent-Length: 0\r\n\r\n",
       ""},
      {"ShortUnknownStatus", 42, "", 0, "",
       "HTTP/1.1 042 status code 42\r\nContent-Length: 0\r\n\r\n", ""},
      {"BadNamesDroppedValuesCleaned", 200, "Bad Name: x|X-V:  a\rb\n c |X-E: ", 0, "",
       "HTTP/1.1 200 OK\r\nX-E: \r\nX-V: a b  c\r\nContent-Length: 0\r\n\r\n", ""},
  };
  // Looks for a whole word in a list separated by spaces. The padding lets the first and last
  // words match too: "http10 close" becomes " http10 close ", which holds " close ".
  auto has = [](const std::string& words, std::string_view w) {
    return (" " + words + " ").find(" " + std::string(w) + " ") != std::string::npos;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHead h;
    h.status = c.status;
    std::string_view lines = c.header;
    while (!lines.empty()) {
      // Without a further '|' find() gives npos, and the minimum makes the line run to the end.
      // For "X-A: 1|X-A: 2" the first line is 6 characters and 7 are removed; the second is 6, and
      // the minimum below keeps the removal at 6.
      size_t eol = std::min(lines.find('|'), lines.size());
      std::string_view line = lines.substr(0, eol);
      lines.remove_prefix(std::min(eol + 1, lines.size()));
      // Every header in the table must hold ": ". Only these two characters are skipped, so a
      // second space stays in the value and tests the trimming. A repeated name adds to the same
      // list of values.
      size_t colon = line.find(": ");
      // Straight into the map: it holds what a handler put there, invalid
      // names too.
      h.header.map()[std::string(line.substr(0, colon))].emplace_back(line.substr(colon + 2));
    }
    // The Content-Length line comes from extra, while the number in content_length decides the
    // framing; a case of unknown length sets only the number, to -1.
    if (c.content_length >= 0) {
      h.extra.emplace_back("Content-Length", std::to_string(c.content_length));
    }
    h.content_length = c.content_length;
    h.head_method = has(c.given, "head");
    h.body_allowed = !has(c.given, "nobody");
    // Text already in the string must survive, since the head is appended to it.
    std::string out = "prefix:";
    H1Framing f = AppendResponseHead(h, !has(c.given, "http10"), has(c.given, "close"), out);
    EXPECT_EQ(out, "prefix:" + c.want);
    EXPECT_EQ(f.chunked, has(c.framing, "chunked"));
    EXPECT_EQ(f.close, has(c.framing, "close"));
  }
}

TEST(H1Codec, ChunkFraming) {
  std::string out;
  // The size is written in lower-case hexadecimal without leading zeros: 6699 gives "1a2b". The
  // one byte that follows does not match it, as these functions write framing only and count
  // nothing.
  AppendChunkSize(0x1a2b, out);
  out.append("x").append(kChunkEnd);
  AppendChunkSize(1, out);
  out.append(kLastChunk);
  EXPECT_EQ(out, "1a2b\r\nx\r\n1\r\n0\r\n\r\n");
  EXPECT_EQ(kContinue, "HTTP/1.1 100 Continue\r\n\r\n");
}

// Elements are compared whole, after the blanks around them are taken off, and empty ones are
// passed over: ",,close," matches, while "closed" and "clo se" do not.
TEST(H1Codec, HasToken) {
  struct Case {
    const char* list;
    bool has_close;
  } cases[] = {
      {"close", true},       {"Close", true},    {"keep-alive, close", true},
      {" \tclose\t ", true}, {",,close,", true}, {"closed", false},
      {"keep-alive", false}, {"", false},        {"clo se", false},
  };
  for (const auto& c : cases) {
    // The quotes make blanks and an empty list visible in a failure.
    EXPECT_EQ(HasToken(c.list, "close"), c.has_close) << '"' << c.list << '"';
  }
}

}  // namespace
}  // namespace platform::http::internal
