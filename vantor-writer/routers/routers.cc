/*
 * Builds the table that takes a request from its path to a DiskHandlers method. A disk request
 * passes the log, then the per-route metrics, then gzip, then the check of its disk name, and only
 * then reaches the method. The /metrics route goes through the log and the metrics but has neither
 * gzip nor the name check.
 */
#include "vantor-writer/routers/routers.h"

#include "platform/http/commonlog.h"
#include "platform/http/gzip.h"
#include "platform/http/metered.h"

namespace writer::routers {

using controllers::DiskHandlers;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

platform::http::Router GetRouter(const DiskHandlers& handlers, int log_fd) {
  platform::http::Router root;
  platform::http::Router& api = root.PathPrefix("/api/v1").Subrouter();
  using Method = void (DiskHandlers::*)(ResponseWriter&, Request&) const;
  platform::metrics::Registry& metrics = platform::metrics::Default();
  // Counted by route; a template with a trailing slash counts as the one without.
  auto metered = [&](Handler h, std::string route) {
    // The size test keeps a bare "/" from becoming an empty route. "/api/v1/dev/{diskName}/info/"
    // is counted under "/api/v1/dev/{diskName}/info".
    if (route.size() > 1 && route.back() == '/') route.pop_back();
    return platform::http::Metered(std::move(h), metrics, route);
  };
  auto wrap = [&](Method m, const std::string& route) -> Handler {
    // The wrapper outlives this call, so it holds a copied pointer and no reference to a local.
    // AllowedDisks is therefore read at each request.
    const DiskHandlers* h = &handlers;
    Handler inner = [h, m](ResponseWriter& w, Request& r) {
      auto disk = r.vars.find("diskName");
      if (disk != r.vars.end() && !h->AllowedDisks.Allows(disk->second)) {
        w.WriteHeader(403);
        w.Write("disk not allowed");
        return;
      }
      (h->*m)(w, r);
    };
    // The name check sits innermost, so a 403 is counted and logged like any other answer.
    return platform::http::CommonLog(metered(platform::http::Gzip(std::move(inner)), route),
                                     log_fd);
  };
  struct {
    const char* method;
    const char* path;
    Method handler;
  } routes[] = {
      {"POST", "/dev/{diskName}", &DiskHandlers::RawDiskHandler},
      {"POST", "/dev/{diskName}/", &DiskHandlers::RawDiskHandler},
      {"GET", "/dev/{diskName}/release", &DiskHandlers::RawDiskRelease},
      {"GET", "/dev/{diskName}/release/", &DiskHandlers::RawDiskRelease},
      {"GET", "/dev/{diskName}/acquire", &DiskHandlers::RawDiskAqcuire},
      {"GET", "/dev/{diskName}/acquire/", &DiskHandlers::RawDiskAqcuire},
      {"POST", "/dev/{diskName}/flush", &DiskHandlers::RawDiskFlush},
      {"POST", "/dev/{diskName}/flush/", &DiskHandlers::RawDiskFlush},
      {"GET", "/dev/{diskName}/info", &DiskHandlers::DiskInfo},
      {"GET", "/dev/{diskName}/info/", &DiskHandlers::DiskInfo},
      {"GET", "/dev/{diskName}/checksums", &DiskHandlers::DiskChecksums},
      {"GET", "/dev/{diskName}/checksums/", &DiskHandlers::DiskChecksums},
  };
  for (const auto& r : routes) {
    api.Handle(r.path, wrap(r.handler, std::string("/api/v1") + r.path)).Methods({r.method});
  }
  // Registered on root, not on api, so the path carries no "/api/v1" prefix.
  root.Handle("/metrics", platform::http::CommonLog(
                              metered(platform::http::MetricsHandler(metrics), "/metrics"), log_fd))
      .Methods({"GET"});
  return root;
}

}  // namespace writer::routers
