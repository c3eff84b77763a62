/*
 * Wraps handlers so that responses and bytes are counted as a request passes through, and puts the
 * registry's text and the server's connection numbers on a metrics page. The wrappers live on the
 * stack of one call: they forward to the real writer or body and add what was really transferred,
 * and the status class is counted once the handler has returned. Counters are obtained when a
 * handler is built and then used by pointer or reference, so they and the registry must outlive
 * the handlers.
 */
#include "platform/http/metered.h"

#include <array>
#include <memory>

namespace platform::http {

namespace {

// Counts what passes through and remembers the status sent.
class CountingWriter final : public ResponseWriter {
 public:
  CountingWriter(ResponseWriter& w, metrics::Counter& bytes) : w_(w), bytes_(bytes) {}
  Header& header() override { return w_.header(); }
  void WriteHeader(int status) override {
    // The first status wins: WriteHeader(404) followed by WriteHeader(500) is counted as 4xx,
    // though both calls are passed on.
    if (status_ == 0) status_ = status;
    w_.WriteHeader(status);
  }
  WriteResult Write(std::string_view data) override {
    // Set before the write, so a response whose first write fails still has a status.
    if (status_ == 0) status_ = 200;
    WriteResult res = w_.Write(data);
    // Adds the count the inner writer reports, not data.size(), so a short write counts only its
    // part.
    bytes_.Inc(res.n);
    return res;
  }
  void Flush() override { w_.Flush(); }
  // What the client was answered: 200 when the handler sent nothing.
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  ResponseWriter& w_;
  metrics::Counter& bytes_;
  int status_ = 0;
};

// Borrows inner and uses it without a null check; Metered installs this wrapper only when the
// request has a body.
class CountingBody final : public Body {
 public:
  CountingBody(Body* inner, metrics::Counter& bytes) : inner_(inner), bytes_(bytes) {}
  ReadResult Read(char* buf, size_t len) override {
    ReadResult r = inner_->Read(buf, len);
    bytes_.Inc(r.n);
    return r;
  }
  void SetReadTimeout(std::chrono::milliseconds d) override { inner_->SetReadTimeout(d); }

 private:
  Body* inner_;
  metrics::Counter& bytes_;
};

}  // namespace

Handler Metered(Handler h, metrics::Registry& registry, const std::string& route) {
  struct Counters {
    std::array<metrics::Counter*, 5> by_class{};  // 1xx .. 5xx
    metrics::Counter* in = nullptr;
    metrics::Counter* out = nullptr;
  };
  auto c = std::make_shared<Counters>();
  // Slot i holds class i + 1: slot 3 is "4xx".
  for (int i = 0; i < 5; ++i) {
    c->by_class[static_cast<size_t>(i)] = &registry.NewCounter(
        "vantor_http_requests_total", "HTTP requests answered, by route and status class.",
        {{"route", route}, {"code", std::to_string(i + 1) + "xx"}});
  }
  c->in = &registry.NewCounter("vantor_http_request_bytes_total",
                               "Bytes of request bodies read, by route.", {{"route", route}});
  c->out = &registry.NewCounter("vantor_http_response_bytes_total",
                                "Bytes of response bodies sent, by route.", {{"route", route}});
  return [h = std::move(h), c](ResponseWriter& w, Request& r) {
    CountingWriter cw(w, *c->out);
    CountingBody body(r.body, *c->in);
    // body dies when this call returns, so the request gets its own pointer back before the caller
    // sees it again.
    Body* const original = r.body;
    if (original != nullptr) r.body = &body;
    h(cw, r);
    r.body = original;
    // 404 / 100 is 4, slot 3. A status outside 100 to 599 is counted in no class.
    const int cls = cw.status() / 100;
    if (cls >= 1 && cls <= 5) c->by_class[static_cast<size_t>(cls - 1)]->Inc();
  };
}

Handler CountResponseBytes(Handler h, metrics::Counter& counter) {
  return [h = std::move(h), &counter](ResponseWriter& w, Request& r) {
    CountingWriter cw(w, counter);
    h(cw, r);
  };
}

Handler MetricsHandler(metrics::Registry& registry) {
  return [&registry](ResponseWriter& w, Request&) {
    // Rendered in full first, because the length has to be in the headers before WriteHeader.
    const std::string text = registry.Render();
    w.header().Set("Content-Type", metrics::kContentType);
    w.header().Set("Content-Length", std::to_string(text.size()));
    w.WriteHeader(200);
    w.Write(text);
  };
}

void RegisterServerStats(metrics::Registry& registry, const ServerStats& stats) {
  registry.NewCollector("vantor_http_open_connections", "Connections open now.",
                        metrics::Type::kGauge, [&stats](metrics::Emitter& e) {
                          e.Add({}, static_cast<double>(stats.open_connections.load()));
                        });
  registry.NewCollector("vantor_http_connections_total", "Connections accepted.",
                        metrics::Type::kCounter, [&stats](metrics::Emitter& e) {
                          e.Add({}, static_cast<double>(stats.connections_total.load()));
                        });
  registry.NewCollector("vantor_tls_handshake_failures_total",
                        "TLS handshakes that failed (refused certificates included).",
                        metrics::Type::kCounter, [&stats](metrics::Emitter& e) {
                          e.Add({}, static_cast<double>(stats.tls_handshake_failures.load()));
                        });
}

}  // namespace platform::http
