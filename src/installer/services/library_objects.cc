/*
 * Builds one run's library objects in member-declaration order. On destruction it uninitializes
 * the analytics SDK first, before the members are released.
 */
#include "installer/services/library_objects.h"

namespace installer {
namespace {
// The collector refers to the detector; this keeps them together.
struct CollectorOverDetector {
  // graphics is declared before collector, so it is initialized first and *graphics is valid when
  // the collector receives it.
  CollectorOverDetector(std::shared_ptr<envinfo::GraphicInfoDetector> g, std::shared_ptr<envinfo::DeviceIdentity> id)
      : graphics(std::move(g)), collector(nullptr, *graphics, std::move(id)) {}
  std::shared_ptr<envinfo::GraphicInfoDetector> graphics;
  envinfo::EnvCollector collector;
};
}  // namespace

LibraryObjects::LibraryObjects()
    : analytics(std::make_shared<pylora::PyloraClient>()),
      scans(std::make_shared<envinfo::BackgroundScans>(envinfo::BackgroundScans::SystemOptions())),
      screen(envinfo::ScreenWatch::System()),
      graphics(std::make_shared<envinfo::GraphicInfoDetector>(envinfo::GraphicInfoDetector::SystemOptions())),
      identity(envinfo::DeviceIdentity::BesideThisProgram()) {
  auto both = std::make_shared<CollectorOverDetector>(graphics, identity);
  // The aliasing constructor returns a pointer to the collector that owns the whole pair, so the
  // detector the collector refers to lives as long as any holder of env.
  env = std::shared_ptr<envinfo::EnvCollector>(both, &both->collector);
}

LibraryObjects::~LibraryObjects() {
  if (analytics) analytics->UninitSDK();
}

}  // namespace installer
