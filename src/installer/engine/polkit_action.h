// The polkit action of the installer, so that pkexec's prompt names the installer, says why
// it asks and keeps the display for its windows (allow_gui). The action is tied to one path
// of the installer; it is written only for a copy that root alone controls, since the prompt
// vouches for whatever sits at that path. Called from one thread at a time.
#pragma once

#include <filesystem>
#include <string>

#include "platform/file.h"

namespace installer {

inline constexpr const char* kPolkitActionId = "com.marovin.kelvane.installer";

// The action file's text for the installer at `installer`.
std::string PolkitActionXml(const std::filesystem::path& installer);
// Where the action file lives (/usr/share/polkit-1/actions, inside a sandbox root when set).
std::filesystem::path PolkitActionFile();
// Writes the action for `installer` unless it is already there as written. False (and the
// reason in `why`) when the installer is not under root's sole control outside a sandbox, or
// the file cannot be written.
bool InstallPolkitAction(const std::filesystem::path& installer, std::string* why,
                         platform::Files& files = platform::DefaultFiles());

}  // namespace installer
