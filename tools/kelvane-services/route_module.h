// How a service module joins kelvane-services: a function that registers its routes on a
// server. The host calls every module once for the HTTP and once for the HTTPS server, so
// state a module keeps must be shared by both calls (function-local statics, say). Handlers
// run on the servers' worker threads, several at once.
#pragma once

#include <httplib.h>

#include "serve_options.h"

using RouteModule = void (*)(httplib::Server& server, const ServeOptions& options);

// True once the services are stopping; handlers that wait (stalls, throttles) end early.
bool ShuttingDown();
