// The content services: the recall service, POST /pczebopen/pczeb_recall (its feedback
// chat-group answer for "RecallBbsFeedbackCfg"), and the app-detail service, POST
// /pc_zeb_client/pczeb_get_app_detail, which describes any requested package (name, icon,
// developer) unless the behaviour lists it under "unknown_packages". Both also under /test.
// Behaviour parameters: recall "kivo_number", "kivo_group_link", "content" (the raw
// "content" text), "empty_queue"; app_detail "unknown_packages"; plus the common ones.
#pragma once

#include "route_module.h"

void RegisterContentRoutes(httplib::Server& server, const ServeOptions& options);
