#include "vantor-replicator/routers/routers.h"

#include "platform/http/commonlog.h"
#include "platform/http/gzip.h"
#include "platform/http/router.h"
#include "vantor-replicator/controllers/controllers.h"

namespace replicator::routers {

namespace http = platform::http;
namespace c = controllers;

http::Handler GetRouter() {
  http::Router router;
  auto logged = [](http::Handler h) { return http::CommonLog(std::move(h)); };
  auto logged_gzip = [](http::Handler h) { return http::CommonLog(http::Gzip(std::move(h))); };

  http::Router& api = router.PathPrefix("/api/v1").Subrouter();
  struct JsonRoute {
    const char* tpl;
    http::Handler handler;
  };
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
    api.Handle(route.tpl, logged(route.handler)).Methods({"GET"});
  }

  http::Router& device = router.PathPrefix("/device").Subrouter();
  device.Handle("/{diskName}", logged_gzip(c::RawDiskHandler)).Methods({"GET", "HEAD"});
  device.Handle("/{diskName}/", logged_gzip(c::RawDiskHandler)).Methods({"GET", "HEAD"});

  return router;
}

}  // namespace replicator::routers
