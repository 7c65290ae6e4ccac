// The "env_info" object that the update, policy and app-detail requests carry: the machine
// facts of envinfo::CollectEnvInfo together with the product's facts as the installer
// knows them (product locations, run configuration, volumes, the analytics device id).
// Safe from any thread; the first call also runs the graphics detection once.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "envinfo/product_facts.h"

namespace installer {

// The product facts the machine-facts library asks for, answered from ProductLocations.
std::shared_ptr<envinfo::ProductFacts> MakeInstallerProductFacts();

// Registers MakeInstallerProductFacts() with envinfo unless some other facts object is
// registered already. Called by BuildEnvInfoJson; boot may call it earlier.
void EnsureInstallerProductFacts();

// Collects the facts now and returns them as the "env_info" JSON object.
nlohmann::json BuildEnvInfoJson();

}  // namespace installer
