// Runs the HTTP and HTTPS servers of `kelvane-services serve` with the given route modules
// until SIGTERM, SIGINT or SIGHUP. Call from the main thread before any other thread exists
// (it blocks those signals for every thread it starts).
#pragma once

#include <span>

#include "route_module.h"
#include "serve_options.h"

// Returns the process exit code.
int RunServe(const ServeOptions& options, std::span<const RouteModule> modules);
