// The log-collection service: POST /upload/callback_log?remote_path=P (and under /test), a
// multipart form whose part "file" is kept as <state>/uploads/<P with unsafe characters
// replaced>; GET /admin/uploads lists what was received (remote path, stored file, size,
// MD5, the other form fields). Behaviour parameters: the common ones only.
#pragma once

#include "route_module.h"

void RegisterUploadRoutes(httplib::Server& server, const ServeOptions& options);
