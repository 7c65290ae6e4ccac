#include "installer/library_objects.h"

namespace installer {

LibraryObjects::LibraryObjects() : analytics(std::make_shared<pylora::PyloraClient>()) {}

LibraryObjects::~LibraryObjects() {
  if (analytics) analytics->UninitSDK();
}

}  // namespace installer
