// The folders that Windows calls shell folders, in their FHS and XDG form, resolved inside
// the sandbox when KELVANE_ROOT is set. The per-user ones are the desktop user's
// (desktop_user.h), also in an elevated run. Each call reads the environment afresh; nothing
// is created. Thread-safe.
#pragma once

#include <filesystem>

namespace platform {

std::filesystem::path ProgramFilesDir();      // /opt
std::filesystem::path RoamingAppDataDir();    // the desktop user's $XDG_DATA_HOME, ~/.local/share
std::filesystem::path TempDir();              // $TMPDIR or /tmp; /var/tmp when elevated; <root>/tmp in a sandbox
std::filesystem::path DesktopDir();           // XDG desktop folder, ~/Desktop by default
std::filesystem::path StartMenuProgramsDir(); // /usr/share/applications elevated, else <data home>/applications
std::filesystem::path SystemDataDir();        // /var/lib: machine-wide state of the product
// Runtime folder of named objects: /run/kelvane (global) or the desktop user's
// $XDG_RUNTIME_DIR/kelvane (local; /run/user/<uid>/kelvane when elevated).
std::filesystem::path RuntimeDir(bool global);

}  // namespace platform
