// The pictures the services hand out: the install window's carousel pictures,
// GET /pictures/carousel_<0..3>.png (664×355, the height of the window's display card), and
// the app icons that app-detail answers point at, GET /app-icons/<package>.png (104×104) and
// /app-icons/<package>-small.png (52×52). They are rendered from pictures/*.svg at build time
// and carried in the program, so they look unlike the skin's own pictures.
// Behaviour "pictures" (POST /admin/service/pictures): the common "status" and "fail_first",
// and "missing": a list of file names (e.g. "carousel_2.png") answered with 404.
// GET /admin/service/pictures lists the requests. Handlers are safe from any server thread.
#pragma once

#include "route_module.h"

void RegisterPictureRoutes(httplib::Server& server, const ServeOptions& options);
