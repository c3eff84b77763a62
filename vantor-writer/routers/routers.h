// The writer's router: six routes under "/api/v1", each wrapped in the
// request log (outermost) and the gzip response compressor.
#pragma once

#include "platform/http/http.h"
#include "platform/http/router.h"
#include "vantor-writer/controllers/controllers.h"

namespace writer::routers {

// POST /api/v1/dev/{diskName}[/]          RawDiskHandler
// GET  /api/v1/dev/{diskName}/release[/]  RawDiskRelease
// GET  /api/v1/dev/{diskName}/acquire[/]  RawDiskAqcuire
// GET  /api/v1/dev/{diskName}/info[/]       DiskInfo
// GET  /api/v1/dev/{diskName}/checksums[/]  DiskChecksums
// GET  /metrics                           the process's metrics (platform::metrics::Default())
// A disk name that handlers.AllowedDisks refuses is answered 403 "disk not
// allowed" (still logged), whatever the route. The handlers must outlive the router. log_fd is
// where request log lines go (standard output).
platform::http::Router GetRouter(const controllers::DiskHandlers& handlers, int log_fd = 1);

}  // namespace writer::routers
