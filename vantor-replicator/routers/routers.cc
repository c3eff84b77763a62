/*
 * Builds the replicator's whole route table and returns it as one handler. Each endpoint is
 * wrapped before it is registered: request metering sits inside the access log, and the raw disk
 * routes add byte counting and gzip further in. The request metrics, the raw byte counter and the
 * /metrics page share one registry, so what the wrappers count is what that page serves.
 */
#include "vantor-replicator/routers/routers.h"

#include "platform/http/commonlog.h"
#include "platform/http/gzip.h"
#include "platform/http/metered.h"
#include "platform/http/router.h"
#include "vantor-replicator/controllers/controllers.h"

namespace replicator::routers {

namespace http = platform::http;
namespace c = controllers;

http::Handler GetRouter() {
  http::Router router;
  platform::metrics::Registry& metrics = platform::metrics::Default();
  // Counted by route; a template with a trailing slash counts as the one without.
  auto metered = [&](http::Handler h, std::string route) {
    // "/api/v1/dev/" is counted as "/api/v1/dev". The size test keeps a bare "/" from becoming an
    // empty route name.
    if (route.size() > 1 && route.back() == '/') route.pop_back();
    return http::Metered(std::move(h), metrics, route);
  };
  auto logged = [&](http::Handler h, const std::string& route) {
    return http::CommonLog(metered(std::move(h), route));
  };
  // The raw bytes read from the disks, before any compression.
  platform::metrics::Counter& raw_read = metrics.NewCounter(
      "vantor_replicator_raw_read_bytes_total", "Bytes of disks served by the raw read routes.");
  auto logged_gzip = [&](http::Handler h, const std::string& route) {
    // The order matters: the byte counter wraps the handler directly, inside Gzip, so it sees the
    // disk's bytes. Outside Gzip it would count compressed output.
    return http::CommonLog(
        metered(http::Gzip(http::CountResponseBytes(std::move(h), raw_read)), route));
  };

  http::Router& api = router.PathPrefix("/api/v1").Subrouter();
  struct JsonRoute {
    const char* tpl;
    http::Handler handler;
  };
  // Each path is listed with and without its trailing slash, both leading to the same handler.
  const JsonRoute json_routes[] = {
      {"/dev", c::DiskListHandler},
      {"/dev/", c::DiskListHandler},
      {"/dev/{diskName}", c::DiskInfoHandler},
      {"/dev/{diskName}/", c::DiskInfoHandler},
      {"/dev/{diskName}/chunks", c::DiskChunksHandler},
      {"/dev/{diskName}/chunks/", c::DiskChunksHandler},
      {"/dev/{diskName}/chunks/changes", c::DiskChangesHandler},
      {"/dev/{diskName}/chunks/changes/", c::DiskChangesHandler},
  };
  for (const auto& route : json_routes) {
    // The subrouter takes paths relative to its prefix, while the metric needs the full one, so
    // the prefix is added back for the label.
    api.Handle(route.tpl, logged(route.handler, std::string("/api/v1") + route.tpl))
        .Methods({"GET"});
  }

  http::Router& device = router.PathPrefix("/device").Subrouter();
  device.Handle("/{diskName}", logged_gzip(c::RawDiskHandler, "/device/{diskName}"))
      .Methods({"GET", "HEAD"});
  device.Handle("/{diskName}/", logged_gzip(c::RawDiskHandler, "/device/{diskName}"))
      .Methods({"GET", "HEAD"});

  // The service's metrics, behind the same mutual TLS.
  router.Handle("/metrics", logged(http::MetricsHandler(metrics), "/metrics")).Methods({"GET"});

  return router;
}

}  // namespace replicator::routers
