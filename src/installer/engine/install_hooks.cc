#include "installer/engine/install_hooks.h"

#include "base/current.h"

namespace installer {

InstallHooks& Hooks() { return base::Current<InstallHooks>::Require("InstallHooks"); }

void StepDone(std::string_view step) {
  InstallHooks* hooks = base::Current<InstallHooks>::Get();
  if (hooks && hooks->step_done) hooks->step_done(step);
}

}  // namespace installer
