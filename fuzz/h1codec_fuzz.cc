// HTTP/1.1 request framing, fed to the codec as bytes: the first byte picks
// how the rest is split into reads. The events follow the codec's grammar
// (a body only after a head that has one, a Content-Length body exactly that
// long, nothing after the end but kClosed), and when the bytes hold no
// error, any split of them gives the same events as a single read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/h1codec.h"

namespace {

using platform::http::internal::H1Codec;
using Event = H1Codec::Event;

struct Run {
  std::string events;
  bool error = false;  // an answer or a broken body
};

void Check(bool ok) {
  if (!ok) abort();
}

Run Parse(std::string_view in, uint8_t seed) {
  H1Codec c;
  Run run;
  bool in_body = false;
  int64_t want = -1, got = 0;
  bool over = false;
  std::string body;
  auto drain = [&] {
    for (int guard = 0; !over; ++guard) {
      Check(guard < 1000000);
      Event e = c.Next();
      if (e == Event::kNeedMore) return;
      switch (e) {
        case Event::kHead: {
          Check(!in_body);
          platform::http::Request r = c.TakeRequest();
          Check(r.proto == "HTTP/1.1" || r.proto == "HTTP/1.0");
          Check(r.content_length >= -1);
          Check(c.has_body() == (r.content_length != 0));
          in_body = c.has_body();
          want = r.content_length;
          got = 0;
          run.events += "head " + r.method + " " + r.request_uri + " " + r.host + "\n";
          for (const auto& [k, vs] : r.header.map()) {
            for (const auto& v : vs) run.events += k + ": " + v + "\n";
          }
          break;
        }
        case Event::kBody:
        case Event::kEnd:
          Check(in_body);
          got += static_cast<int64_t>(c.body().size());
          Check(want < 0 || got <= want);
          body += c.body();
          if (e == Event::kEnd) {
            Check(want < 0 || got == want);
            run.events += "end " + body + "\n";
            body.clear();
            in_body = false;
          }
          break;
        case Event::kAnswer:
          Check(!in_body);
          Check(c.answer().rfind("HTTP/1.1 4", 0) == 0);
          run.error = true;
          run.events += "answer\n";
          break;
        case Event::kTruncated:
          Check(in_body);
          run.events += "truncated\n";
          in_body = false;
          break;
        case Event::kBadBody:
          Check(in_body && !c.error().empty());
          run.error = true;
          run.events += "bad body\n";
          in_body = false;
          break;
        case Event::kClosed:
          Check(!in_body);
          over = true;
          run.events += "closed\n";
          break;
        case Event::kNeedMore:
          break;
      }
    }
  };
  uint32_t state = seed;
  size_t off = 0;
  while (off < in.size() && !over) {
    size_t n = in.size() - off;
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      n = std::min<size_t>(n, 1 + (state >> 16) % 64);
    }
    c.Feed(in.substr(off, n));
    off += n;
    drain();
  }
  if (!over) {
    c.InputEnded();
    drain();
  }
  Check(over);
  Check(c.Next() == Event::kClosed);
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  Run whole = Parse(in, 0);
  Run split = Parse(in, data[0] == 0 ? 1 : data[0]);
  if (!whole.error && !split.error) Check(whole.events == split.events);
  return 0;
}
