// Finds the desktop's helper programs (xdg-open, xclip, wl-copy, journalctl, gdbus), and
// tells whether a file is under root's sole control. An elevated
// process outside a sandbox root takes them only from the system's folders (/usr/bin, /bin)
// as root-owned files that nobody else may change; otherwise the folders of PATH are
// searched in order.
// Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

std::optional<std::filesystem::path> FindProgram(const std::string& name);

// True when the regular file at `path` (an absolute path; no link at its end) and every
// folder above it belong to root and no one else may change them, so that what root trusts
// there stays what it checked.
bool IsRootControlled(const std::filesystem::path& path);
// True when `path` is a regular file (not a link) that belongs to user `uid`.
bool IsUsersRegularFile(const std::filesystem::path& path, uid_t uid);

}  // namespace platform
