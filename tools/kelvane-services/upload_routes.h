// The log-collection service: POST /upload/callback_log?remote_path=P (and under /test), a
// multipart form whose part "file" is kept as <state>/uploads/<P with unsafe characters
// replaced> (".1", ".2", ... added when that name is taken); GET /admin/uploads lists what
// this run received (remote path, stored file, size, MD5, the other form fields), and
// <state>/uploads/index.jsonl keeps the same records across runs for
// `kelvane-services uploads`. Behaviour parameters: the common ones only.
#pragma once

#include <filesystem>
#include <ostream>

#include "route_module.h"

void RegisterUploadRoutes(httplib::Server& server, const ServeOptions& options);

// The state folder `serve` uses when --state-dir is not given.
std::filesystem::path DefaultStateDir();
// Writes the records of every upload kept in `state_dir`, one JSON object a line, oldest
// first. False when the state folder cannot be read.
bool ListUploads(const std::filesystem::path& state_dir, std::ostream& out);
