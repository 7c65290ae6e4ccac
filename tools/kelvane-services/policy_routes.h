// The downloader-policy service: POST /pc_zeb/pczeb_get_downloader_policy (and under
// /test) says whether a newer installer should run; the newer installer (--installer, or
// the "installer" behaviour parameter) is served at GET /installer/<name> with its detached
// signature at GET /installer/<name>.sig: Base64 of an Ed25519 signature over the file,
// made with --signing-key (default: the key the stand-in made in its state folder).
// Behaviour parameters (POST /admin/service/policy): "need_update", "msg", "installer",
// "signature" ("good", "none": 404, "bad": altered bytes, "other_key": signed with a
// fresh key), "drop_data_keys", "url_query" (appended to the download URL, e.g.
// "?token=abc"; the installer and its signature are served whatever the query), plus the
// common ones.
#pragma once

#include "route_module.h"

void RegisterPolicyRoutes(httplib::Server& server, const ServeOptions& options);
