// The replicator's request router.
#pragma once

#include "platform/http/http.h"

namespace replicator::routers {

// The router serving the API under "/api/v1" and the raw reads under
// "/device". Every route logs each request on standard output; the raw read
// routes also compress with gzip when the client accepts it. GET /metrics
// serves the process's metrics (platform::metrics::Default()); every route
// counts its requests there.
platform::http::Handler GetRouter();

}  // namespace replicator::routers
