// Connects the install engine's and the front ends' hooks to the program's services: state
// reports over IPC, events to analytics, the update service and fallback download, the OEM
// table, the store pull-up. Called once by boot before a front end starts.
#pragma once

namespace installer {
void ConnectHooks();
}  // namespace installer
