// The "env_info" object that the update, policy and app-detail requests carry: the machine
// facts of the run's envinfo::EnvCollector together with the product's facts as the
// installer knows them (product locations, run configuration, volumes, the analytics device
// id). Safe from any thread; the first call also runs the graphics detection once.
#pragma once

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "envinfo/product_facts.h"
#include "envinfo/system_summary.h"
#include "installer/services/library_objects.h"

namespace installer {

// The product facts the machine-facts library asks for, answered from ProductLocations.
std::shared_ptr<envinfo::ProductFacts> MakeInstallerProductFacts();

// Registers MakeInstallerProductFacts() with envinfo unless some other facts object is
// registered already. Called by BuildEnvInfoJson; boot may call it earlier.
void EnsureInstallerProductFacts();

// The run's collector and detector for the calls below, shared with each call while it
// runs. The process object owns it and registers it as the current one (base::Current).
// Safe from any thread.
class EnvInfoSource {
 public:
  // The collector and detector of `objects` (Initialize), or none (Shutdown, nullptr).
  void Use(const LibraryObjects* objects);
  std::shared_ptr<envinfo::EnvCollector> env() const;
  std::shared_ptr<envinfo::GraphicInfoDetector> graphics() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<envinfo::EnvCollector> env_;
  std::shared_ptr<envinfo::GraphicInfoDetector> graphics_;
};

// The current EnvInfoSource's Use; nothing without one. Without a collector and detector
// each call below uses objects of its own for that call.
void UseLibraryObjects(const LibraryObjects* objects);

// Collects the facts now and returns them as the "env_info" JSON object.
nlohmann::json BuildEnvInfoJson();
// The diagnosis summary rows over the installer's product facts and the run's detector.
envinfo::SummaryRows BuildInstallerSystemSummary();

}  // namespace installer
