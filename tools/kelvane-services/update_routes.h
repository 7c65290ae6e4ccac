// The update service: POST /v3/pczeb_client_update (and under /test). The answer lists
// the components of the release in --release (its release.json; each archive's size and
// MD5 computed when release.json leaves them out) or is the file --update-answer. Archives
// of a release outside --files are served at GET /release/<file>. Behaviour parameters
// (POST /admin/service/update): "code", "empty_components", "drop_data_keys",
// "drop_component_keys", plus the common ones.
#pragma once

#include "route_module.h"

void RegisterUpdateRoutes(httplib::Server& server, const ServeOptions& options);
