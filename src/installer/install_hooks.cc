#include "installer/install_hooks.h"

namespace installer {

InstallHooks& Hooks() {
  static InstallHooks hooks;
  return hooks;
}

}  // namespace installer
