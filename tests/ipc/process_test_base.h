// Shared set-up of the IPC tests that start real processes: a sandbox of their own, files
// inside it, the IPC objects removed afterwards, and the JSON-lines files peers write.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/scoped_sandbox.h"
#include "platform/sandbox.h"
#include "platform/shared_objects.h"

namespace testing_support {

// One JSON object per non-empty line.
inline std::vector<nlohmann::json> ReadJsonLines(const std::filesystem::path& p) {
  std::vector<nlohmann::json> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Names of this sandbox's objects in /dev/shm.
inline std::vector<std::string> SandboxObjects() {
  std::vector<std::string> out;
  std::string tag = platform::SandboxTag();
  DIR* d = ::opendir("/dev/shm");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (!tag.empty() && n.find(tag) != std::string::npos) out.push_back(n);
  }
  if (d) ::closedir(d);
  return out;
}

class ProcessTest : public ::testing::Test {
 protected:
  // Peers still running at the end are killed, and a killed holder leaves its objects for
  // the next run to reclaim: this run removes them itself.
  void TearDown() override { platform::RemoveSandboxObjects(); }
  std::filesystem::path File(const std::string& name) const { return sandbox_.root() / name; }

  ScopedSandbox sandbox_;
};

}  // namespace testing_support
