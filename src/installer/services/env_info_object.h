// The "env_info" object that the update, policy and app-detail requests carry: the machine
// facts of the run's envinfo::EnvCollector together with the product's facts as the
// installer knows them (product locations, run configuration, volumes, the analytics device
// id). Safe from any thread; the first call also runs the graphics detection once.
#pragma once

#include <memory>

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

// The run's collector and detector from `objects` (Initialize), or none (Shutdown, nullptr).
// Without them each call below uses objects of its own for that call.
void UseLibraryObjects(const LibraryObjects* objects);

// Collects the facts now and returns them as the "env_info" JSON object.
nlohmann::json BuildEnvInfoJson();
// The diagnosis summary rows over the installer's product facts and the run's detector.
envinfo::SummaryRows BuildInstallerSystemSummary();

}  // namespace installer
