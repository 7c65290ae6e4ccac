// The registry store keeps values it has read until the hive changes. These tests show that a
// repeated read of an unchanged hive is served from memory, and that a change made by another
// process or another thread is seen by the very next read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/scoped_sandbox.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace {
using platform::Hive;
using platform::RegValue;
namespace reg = platform::reg;
using testing_support::ScopedSandbox;

constexpr const char* kKey = "SOFTWARE\\Marovin\\Kelvane";

// Run only as a separate process by WritesOfAnotherProcessAreSeen: applies the operation
// named in KV_REG_OP ("set <name> <number>", "string <name> <text>", "delete <name>",
// "tree") to kKey of HKLM through the store, with that process's own connection.
TEST(RegistryCacheHelper, DISABLED_WriteFromAnotherProcess) {
  const char* op = std::getenv("KV_REG_OP");
  ASSERT_NE(op, nullptr);
  std::string verb, name, arg;
  std::istringstream in(op);
  in >> verb >> name >> arg;
  if (verb == "set") {
    ASSERT_TRUE(reg::CreateKey(Hive::kLocalMachine, kKey).ok());
    ASSERT_TRUE(reg::SetValue(Hive::kLocalMachine, kKey, name, RegValue::Qword(std::stoull(arg))).ok());
  } else if (verb == "string") {
    ASSERT_TRUE(reg::CreateKey(Hive::kLocalMachine, kKey).ok());
    ASSERT_TRUE(reg::SetValue(Hive::kLocalMachine, kKey, name, RegValue::String(arg)).ok());
  } else if (verb == "delete") {
    ASSERT_TRUE(reg::DeleteValue(Hive::kLocalMachine, kKey, name).ok());
  } else if (verb == "tree") {
    ASSERT_TRUE(reg::DeleteTree(Hive::kLocalMachine, "SOFTWARE\\Marovin").ok());
  } else {
    FAIL() << "unknown operation " << op;
  }
}

void WriteFromAnotherProcess(const std::string& op) {
  setenv("KV_REG_OP", op.c_str(), 1);
  platform::StartOptions opts;
  opts.wait = true;
  opts.quiet = true;
  opts.timeout = std::chrono::seconds(30);
  auto res = platform::StartProcess(platform::CurrentExePath(),
                                    {"--gtest_also_run_disabled_tests",
                                     "--gtest_filter=RegistryCacheHelper.DISABLED_WriteFromAnotherProcess"},
                                    opts);
  unsetenv("KV_REG_OP");
  ASSERT_TRUE(res.started);
  ASSERT_EQ(res.exit_code, 0) << op;
}

std::optional<uint64_t> Number(const char* name) {
  auto v = reg::GetValue(Hive::kLocalMachine, kKey, name);
  return v ? v->AsNumber() : std::nullopt;
}

TEST(RegistryCache, ReadsOfAnUnchangedHiveComeFromMemory) {
  ScopedSandbox sb;
  ASSERT_TRUE(reg::CreateKey(Hive::kLocalMachine, kKey).ok());
  ASSERT_TRUE(reg::SetValue(Hive::kLocalMachine, kKey, "ChannelId", RegValue::Qword(7)).ok());
  EXPECT_EQ(Number("ChannelId"), 7u);
  uint64_t before = reg::ValuesServedFromMemory();
  EXPECT_EQ(Number("channelid"), 7u);  // names compare without case, in memory too
  EXPECT_FALSE(Number("Missing"));
  EXPECT_FALSE(Number("Missing"));  // an absent value is remembered as absent
  EXPECT_EQ(reg::ValuesServedFromMemory() - before, 2u);
  // A write of this process changes the hive: the next read goes to the database.
  ASSERT_TRUE(reg::SetValue(Hive::kLocalMachine, kKey, "ChannelId", RegValue::Qword(8)).ok());
  before = reg::ValuesServedFromMemory();
  EXPECT_EQ(Number("ChannelId"), 8u);
  EXPECT_EQ(reg::ValuesServedFromMemory(), before);
}

TEST(RegistryCache, WritesOfAnotherProcessAreSeen) {
  ScopedSandbox sb;
  ASSERT_TRUE(reg::CreateKey(Hive::kLocalMachine, kKey).ok());
  ASSERT_TRUE(reg::SetValue(Hive::kLocalMachine, kKey, "Version", RegValue::String("1.0.0.0")).ok());
  struct Case {
    std::string op;
    const char* name;
    std::optional<uint64_t> number;  // expected afterwards
  } cases[] = {
      {"set HyperVState 1", "HyperVState", 1},  // a value that was absent (and read as absent)
      {"set HyperVState 0", "HyperVState", 0},  // changed
      {"delete HyperVState", "HyperVState", std::nullopt},
      {"set VtState 5", "VtState", 5},
      {"tree", "VtState", std::nullopt},  // the whole key goes
  };
  for (const auto& c : cases) {
    // Read twice first, so the value (or its absence) is held in memory.
    Number(c.name);
    Number(c.name);
    WriteFromAnotherProcess(c.op);
    EXPECT_EQ(Number(c.name), c.number) << c.op;
  }
  WriteFromAnotherProcess("string Version 2.5.0.1");
  auto v = reg::GetValue(Hive::kLocalMachine, kKey, "Version");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AsString(), "2.5.0.1");
}

// A writer that does not go through this store at all (its own SQLite connection and SQL)
// is seen just the same: what is watched is the database's own record of commits.
TEST(RegistryCache, AWriterOutsideTheStoreIsSeen) {
  ScopedSandbox sb;
  ASSERT_TRUE(reg::CreateKey(Hive::kLocalMachine, kKey).ok());
  ASSERT_TRUE(reg::SetValue(Hive::kLocalMachine, kKey, "ClientType", RegValue::Qword(1)).ok());
  EXPECT_EQ(Number("ClientType"), 1u);
  EXPECT_EQ(Number("ClientType"), 1u);
  pid_t pid = fork();
  if (pid == 0) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(reg::HiveFile(Hive::kLocalMachine).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(db, 10000);
      rc = sqlite3_exec(db,
                        "UPDATE reg_values SET data = X'0300000000000000' "
                        "WHERE key = 'SOFTWARE\\Marovin\\Kelvane' AND name = 'ClientType'",
                        nullptr, nullptr, nullptr);
    }
    const bool changed = rc == SQLITE_OK && sqlite3_changes(db) == 1;
    sqlite3_close(db);
    _exit(changed ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(Number("ClientType"), 3u);
}

// SQLite marks a wal-index as in use by a shared lock on its byte 128 for as long as a
// connection has it open; a process that opens the database and finds no such lock rebuilds
// the wal-index under the feet of the connections still using it. Watching the header for
// changes must leave that lock alone (closing any descriptor of the file would drop it).
TEST(RegistryCache, TheConnectionKeepsItsWalIndexLock) {
  ScopedSandbox sb;
  ASSERT_TRUE(reg::CreateKey(Hive::kLocalMachine, kKey).ok());
  Number("ChannelId");
  Number("ChannelId");
  const std::string shm = reg::HiveFile(Hive::kLocalMachine).string() + "-shm";
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(shm.c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 128;
    fl.l_len = 1;
    const bool held = fd >= 0 && fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type == F_RDLCK && fl.l_pid == parent;
    _exit(held ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "no shared lock of this process on " << shm;
}

// Readers on several threads while one thread writes: a read never sees a value older than
// one it saw before, and once the writer is done every reader sees the last value.
TEST(RegistryCache, ThreadsReadingWhileOneWrites) {
  ScopedSandbox sb;
  ASSERT_TRUE(reg::CreateKey(Hive::kLocalMachine, kKey).ok());
  ASSERT_TRUE(reg::SetValue(Hive::kLocalMachine, kKey, "Counter", RegValue::Qword(0)).ok());
  constexpr uint64_t kLast = 200;
  std::atomic<bool> done{false};
  std::atomic<int> backwards{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      uint64_t seen = 0;
      while (!done.load()) {
        uint64_t v = Number("Counter").value_or(0);
        if (v < seen) ++backwards;
        seen = v;
      }
      if (Number("Counter") != kLast) ++backwards;
    });
  }
  for (uint64_t i = 1; i <= kLast; ++i) ASSERT_TRUE(reg::SetValue(Hive::kLocalMachine, kKey, "Counter", RegValue::Qword(i)).ok());
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(backwards.load(), 0);
}

}  // namespace
