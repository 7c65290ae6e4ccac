/*
 * Hands out the InstallHooks object through base::Current's Require.
 */
#include "installer/install_hooks.h"

#include "base/current.h"

namespace installer {

InstallHooks& Hooks() { return base::Current<InstallHooks>::Require("InstallHooks"); }

}  // namespace installer
