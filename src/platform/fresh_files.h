// Clean-up for the fresh files that Files::WriteFileAtomically and Files::MoveFile write
// beside their target ("<name>.<random>.tmp") and remove again when a step fails. When the
// disk refuses that removal too, the fresh file stays; the next writer of the same target
// removes it here. Safe from any thread; meant for a caller that is the only writer of its
// target (another writer's fresh file in flight would be removed as well).
#pragma once

#include <filesystem>

#include "platform/file.h"

namespace platform {

// Removes, through `files`, every regular file beside `target` whose name is a fresh file's
// name for it. Ok when none is left; the first failure otherwise (the others are still tried).
FileStatus RemoveStaleFreshFiles(Files& files, const std::filesystem::path& target);

}  // namespace platform
