// The HTTP side of a service's metrics: requests counted by route and status
// class with the bytes they carried, the metrics page itself, and the
// server's connection counters.
//
//   Handler h = Metered(CountResponseBytes(inner, raw_bytes), registry, "/device/{diskName}");
//   router.Handle("/metrics", MetricsHandler(registry));
#pragma once

#include <string>

#include "platform/http/http.h"
#include "platform/http/server.h"
#include "platform/metrics/metrics.h"

namespace platform::http {

// Counts each request of h in vantor_http_requests_total{route, code} (code:
// "2xx", "4xx", ...) and the bytes of its body and response in
// vantor_http_request_bytes_total{route} and
// vantor_http_response_bytes_total{route}. The counters are made once here;
// counting takes no lock. Routes given the same name share their counters.
Handler Metered(Handler h, metrics::Registry& registry, const std::string& route);

// Adds the bytes h writes as its response body to counter.
Handler CountResponseBytes(Handler h, metrics::Counter& counter);

// GET: the registry's text with its Content-Type.
Handler MetricsHandler(metrics::Registry& registry);

// vantor_http_open_connections, vantor_http_connections_total and
// vantor_tls_handshake_failures_total from stats, which must outlive the
// registry's scrapes.
void RegisterServerStats(metrics::Registry& registry, const ServerStats& stats);

}  // namespace platform::http
