/*
 * Owns the analytics client and background scans of a run; destruction shuts the analytics SDK
 * down before these references are released.
 */
#include "installer/library_objects.h"

namespace installer {

LibraryObjects::LibraryObjects()
    : analytics(std::make_shared<pylora::PyloraClient>()),
      scans(std::make_shared<envinfo::BackgroundScans>(envinfo::BackgroundScans::SystemOptions())) {}

LibraryObjects::~LibraryObjects() {
  if (analytics) analytics->UninitSDK();
}

}  // namespace installer
