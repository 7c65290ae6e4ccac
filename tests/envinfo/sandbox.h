// Test fixture: a fresh KELVANE_ROOT per test, so the registry store and every system
// location live in a temporary folder that is removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace envinfo_test {

inline std::filesystem::path Fixture(const std::string& name) { return std::filesystem::path(ENVINFO_FIXTURES) / name; }

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv_envinfo_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    setenv("KELVANE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KELVANE_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path root_;
};

}  // namespace envinfo_test
