// The lower libraries' long-lived objects of one installer run, in one place. Initialize
// creates the run's instance and Shutdown destroys it; each object's destructor stops and
// joins the threads it started. Members are built on the boot thread and then used from any
// thread as each member's header allows.
#pragma once

#include <memory>

#include "envinfo/background_scans.h"
#include "envinfo/device_identity.h"
#include "envinfo/env_info.h"
#include "envinfo/graphic_info_detector.h"
#include "envinfo/screen_facts.h"
#include "pylora/pylora_client.h"

namespace installer {

struct LibraryObjects {
  LibraryObjects();
  ~LibraryObjects();
  LibraryObjects(const LibraryObjects&) = delete;
  LibraryObjects& operator=(const LibraryObjects&) = delete;

  // Shared: a report running on another thread holds the client until it returns, so the
  // client is never destroyed under it.
  std::shared_ptr<pylora::PyloraClient> analytics;
  // The OpenGL check and the security-product scan; shared with the event getters for the
  // same reason.
  std::shared_ptr<envinfo::BackgroundScans> scans;
  // The screen facts of the event getters, refreshed on a thread of its own.
  std::shared_ptr<envinfo::ScreenWatch> screen;
  // The graphics facts (with the delayed adapter report's thread) and the "env_info"
  // collector over them; the collector keeps the detector alive.
  std::shared_ptr<envinfo::GraphicInfoDetector> graphics;
  std::shared_ptr<envinfo::EnvCollector> env;
  // The maker's identity library, loaded on first query and unloaded with the last holder
  // (the collector, the "q36" getter and the virtualization record share it).
  std::shared_ptr<envinfo::DeviceIdentity> identity;
};

}  // namespace installer
