// The file server module: GET and HEAD of the files under --files at /files/<relative
// path>, with byte ranges, Content-MD5 and the kv_* fault parameters, and GET /files-stats
// with the requests and body bytes served per file (JSON). Serves large files by streaming
// them from disk in blocks.
#pragma once

#include "route_module.h"

void RegisterFileRoutes(httplib::Server& server, const ServeOptions& options);
