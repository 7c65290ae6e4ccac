/*
 * Finds programs in fixed system folders or along PATH, with ownership checks when elevated
 * outside a sandbox. It also tells whether a file is under root's control by checking every folder
 * above it.
 */
#include "platform/program_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/sandbox.h"

namespace platform {
namespace fs = std::filesystem;

std::optional<fs::path> FindProgram(const std::string& name) {
  // A name containing a slash is a path, not something to look up; it and the empty name are
  // refused.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  // A sandboxed run (tests, the demo) takes PATH as given, also as root.
  const bool elevated = IsElevated() && SandboxRoot().empty();
  std::vector<std::string> dirs;
  if (elevated) {
    dirs = {"/usr/bin", "/bin"};
  } else {
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(ss, d, ':');)
      if (!d.empty() && d[0] == '/') dirs.push_back(d);
  }
  for (const auto& d : dirs) {
    fs::path p = fs::path(d) / name;
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(p.c_str(), X_OK) != 0) continue;
    // When elevated, a file is accepted only if root owns it and group and others cannot write it;
    // otherwise the next folder is tried.
    if (elevated && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))) continue;
    return p;
  }
  return std::nullopt;
}

bool IsRootControlled(const fs::path& path) {
  if (!path.is_absolute()) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return false;
  // stat follows links among the folders. Each one up to "/" must be a root-owned folder that
  // group and others cannot write; the loop ends at the root path.
  for (fs::path dir = path.parent_path();; dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
      return false;
    if (dir == dir.root_path()) return true;
  }
}

bool IsUsersRegularFile(const fs::path& path, uid_t uid) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid;
}

}  // namespace platform
