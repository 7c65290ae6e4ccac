/*
 * Looks up the hooks registered as current, or aborts when none are registered, and forwards each
 * finished step to step_done when it is set.
 */
#include "installer/engine/install_hooks.h"

#include "base/current.h"

namespace installer {

InstallHooks& Hooks() { return base::Current<InstallHooks>::Require("InstallHooks"); }

void StepDone(std::string_view step) {
  // With no hooks registered, the step is dropped without aborting.
  if (InstallHooks* hooks = base::Current<InstallHooks>::Get()) StepDone(*hooks, step);
}

void StepDone(const InstallHooks& hooks, std::string_view step) {
  if (hooks.step_done) hooks.step_done(step);
}

}  // namespace installer
