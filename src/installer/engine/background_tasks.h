// The run's background tasks (the process object's runner), for code that starts a task
// deep inside a stage or an event builder. Aborts when no process object exists.
#pragma once

#include "base/current.h"
#include "base/task_runner.h"

namespace installer {

inline base::TaskRunner& BackgroundTasks() { return base::Current<base::TaskRunner>::Require("task runner"); }

}  // namespace installer
