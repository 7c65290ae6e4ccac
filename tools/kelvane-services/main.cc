// kelvane-services: the local stand-in for the maker's services.
//   kelvane-services serve [options]   HTTP and HTTPS endpoints (see README.md)
//   kelvane-services events [--state-dir DIR]   every analytics event received, one JSON a line
//   kelvane-services uploads [--state-dir DIR]  every diagnosis package kept, one JSON a line
//   kelvane-services keys [--state-dir DIR] [SETTING]   the public halves of the stand-in's keys
#include <cstdio>
#include <string>
#include <vector>

#include <iostream>

#include <nlohmann/json.hpp>

#include "analytics_sink.h"
#include "platform/sandbox.h"
#include "content_routes.h"
#include "file_routes.h"
#include "picture_routes.h"
#include "policy_routes.h"
#include "service_control.h"
#include "update_routes.h"
#include "upload_routes.h"
#include "service_host.h"

namespace {

// Every HTTP(S) module of `serve`; a new module is one include and one entry here.
constexpr RouteModule kModules[] = {
    RegisterFileRoutes,
    RegisterServiceControl, RegisterUpdateRoutes, RegisterPolicyRoutes, RegisterContentRoutes, RegisterUploadRoutes,
    RegisterPictureRoutes,
};

int Usage(FILE* out) {
  std::fprintf(out,
               "usage: kelvane-services serve [options]\n"
               "       kelvane-services events [--state-dir DIR]\n"
               "       kelvane-services uploads [--state-dir DIR]\n"
               "       kelvane-services keys [--state-dir DIR] [SETTING]\n\nserve options:\n%s",
               ServeOptionsHelp().c_str());
  return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(stderr);
  const std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "serve") {
    std::string error;
    bool help = false;
    std::optional<ServeOptions> options = ParseServeOptions(args, &error, &help);
    if (help) return Usage(stdout);
    if (!options) {
      std::fprintf(stderr, "kelvane-services: %s\n", error.c_str());
      return 2;
    }
    return RunServe(*options, kModules);
  }
  if (command == "events") {
    std::filesystem::path db = analytics_sink::DefaultEventsDb();
    if (args.size() == 2 && args[0] == "--state-dir") db = std::filesystem::path(args[1]) / "analytics-events.db";
    else if (!args.empty()) return Usage(stderr);
    if (!analytics_sink::ListEvents(db, std::cout)) {
      std::fprintf(stderr, "kelvane-services: cannot read %s\n", db.c_str());
      return 1;
    }
    return 0;
  }
  if (command == "uploads") {
    std::filesystem::path state = DefaultStateDir();
    if (args.size() == 2 && args[0] == "--state-dir") state = args[1];
    else if (!args.empty()) return Usage(stderr);
    if (!ListUploads(state, std::cout)) {
      std::fprintf(stderr, "kelvane-services: cannot read %s\n", state.c_str());
      return 1;
    }
    return 0;
  }
  if (command == "keys") {
    // The installer settings that trust this stand-in: all as one JSON object, or the raw
    // value of one setting. The keys are made on first use, as `serve` does.
    std::filesystem::path state_dir = platform::MapSystemPath("/var/lib/kelvane-services");
    if (args.size() >= 2 && args[0] == "--state-dir") {
      state_dir = args[1];
      args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() > 1) return Usage(stderr);
    std::string error;
    auto keys = analytics_sink::EnsureStandInKeys(state_dir, &error);
    if (!keys) {
      std::fprintf(stderr, "kelvane-services: %s\n", error.c_str());
      return 1;
    }
    nlohmann::json all = nlohmann::json::object();
    for (const auto& [name, value] : keys->Settings()) {
      if (!args.empty() && args[0] == name) {
        std::cout << value;
        if (value.empty() || value.back() != '\n') std::cout << '\n';
        return 0;
      }
      all[name] = value;
    }
    if (!args.empty()) {
      std::fprintf(stderr, "kelvane-services: no key setting %s\n", args[0].c_str());
      return 2;
    }
    std::cout << all.dump(2) << '\n';
    return 0;
  }
  if (command == "--help" || command == "-h" || command == "help") return Usage(stdout);
  std::fprintf(stderr, "kelvane-services: unknown command %s\n", command.c_str());
  return Usage(stderr);
}
