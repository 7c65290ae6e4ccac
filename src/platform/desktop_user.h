// The desktop user: the person at the screen on whose behalf this process runs. When the
// process is elevated through sudo or pkexec that is the invoking user (SUDO_UID, PKEXEC_UID),
// otherwise the real user. Shared objects, markers and their folders belong to this user.
// Reads the environment on every call; safe from any thread.
#pragma once

#include <sys/types.h>

namespace platform {

// SUDO_UID or PKEXEC_UID when the effective user is root and they name a user, else the real
// user id.
uid_t DesktopUserId();
// SUDO_GID when elevated through sudo, else the desktop user's primary group, else the real
// group id.
gid_t DesktopGroupId();

}  // namespace platform
