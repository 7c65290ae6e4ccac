/*
 * Tests the SDK log file writer. Lines written while it is off are dropped. Enabled lines carry a
 * timestamp, thread id, level and a short source location, and start and end markers bracket each
 * run. Growth past the size limit rolls the file into a single .bak backup, and writes after
 * Shutdown are ignored.
 */
#include "pylora/sdk_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/scoped_sandbox.h"

namespace {
namespace fs = std::filesystem;

TEST(SdkLog, WritesFormattedLinesAndRollsOverToOneBackup) {
  testing_support::ScopedSandbox sandbox;
  fs::path file = sandbox.root() / "pylora_report.log";
  {
    // The second argument is how large the file may grow before it is rolled. A small 4096 bytes
    // lets the second block below cross it several times.
    pylora::SdkLog log(file, 4096);
    log.Write(pylora::SdkLog::kInfo, "/src/x/storage.cc", "Load", 12, "nothing yet");  // off: dropped
    log.SetEnabled(true);
    log.Write(pylora::SdkLog::kWarn, "/src/x/storage.cc", "Load", 12, "first line");
    log.Shutdown();
  }
  std::string text = testing_support::ReadFile(file);
  // Only the base name of the source path survives: "/src/x/storage.cc" becomes storage.cc,
  // followed by the function name, "@:" and the line number.
  std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{3} \[tid=\d+\]\[Warn\]\[storage\.cc:Load@:12\] first line)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  EXPECT_NE(text.find(" Start...\n"), std::string::npos);
  EXPECT_NE(text.find(" End...\n"), std::string::npos);
  EXPECT_EQ(text.find("nothing yet"), std::string::npos);

  {
    pylora::SdkLog log(file, 4096);
    log.SetEnabled(true);
    // Each line is a 100-byte message plus its prefix, so 200 lines make well over 20 KB and cross
    // the 4096-byte limit several times. Only one .bak is checked for, so each roll replaces the
    // previous backup.
    for (int i = 0; i < 200; ++i) log.Write(pylora::SdkLog::kInfo, "f.cc", "F", i, std::string(100, 'a' + i % 26));
    log.Shutdown();
    log.Write(pylora::SdkLog::kInfo, "f.cc", "F", 0, "after shutdown");
  }
  fs::path backup = file;
  backup += ".bak";
  ASSERT_TRUE(fs::exists(backup));
  // A roll happens after a write has pushed the file past the limit, so either file may exceed
  // 4096 by up to about one line. That is the 200-byte slack.
  EXPECT_LE(fs::file_size(file), 4096u + 200u);
  EXPECT_GT(fs::file_size(backup), 4096u);
  EXPECT_LE(fs::file_size(backup), 4096u + 200u);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(sandbox.root()))
    if (e.path().filename().string().rfind("pylora_report.log", 0) == 0) ++files;
  // Only the live file and one backup carry the log's name: no numbered backups pile up.
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(testing_support::ReadFile(file).find("after shutdown"), std::string::npos);
  EXPECT_EQ(pylora::SdkLog::kRollBytes, 8u * 1024 * 1024);
}

TEST(SdkLog, TurningItOffIsFinal) {
  testing_support::ScopedSandbox sandbox;
  pylora::SdkLog log(sandbox.root() / "l.log");
  log.SetEnabled(false);
  log.SetEnabled(true);
  EXPECT_FALSE(log.enabled());
}

}  // namespace
