// The replicator's HTTP handlers: the JSON disk queries and the raw read.
// Each reads the process-wide registry; none changes a volume.
#pragma once

#include "platform/http/http.h"

namespace replicator::controllers {

// GET /api/v1/dev[/]?brief=: every registered volume as a JSON array.
void DiskListHandler(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /api/v1/dev/{diskName}[/]?brief=: one volume.
void DiskInfoHandler(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /api/v1/dev/{diskName}/chunks[/]?skipZeros=: the volume's chunk list.
void DiskChunksHandler(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /api/v1/dev/{diskName}/chunks/changes[/]: chunks changed since the state file.
void DiskChangesHandler(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET|HEAD /device/{diskName}[/]: the device's bytes, with byte ranges.
void RawDiskHandler(platform::http::ResponseWriter& w, platform::http::Request& r);

// The first value of a boolean query parameter: true only for "1", "t",
// "T", "TRUE", "true" and "True".
bool QueryBool(const platform::http::Request& r, const char* name);

}  // namespace replicator::controllers
