/*
 * Tests of NamedMutex: Create reports kCreated or kAlreadyExists, held() tells whether this object
 * owns the name, and Exists checks without taking it. A name is freed by Close or by its holder's
 * death, and each ScopedSandbox has its own set of names.
 */
#include "platform/named_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/scoped_sandbox.h"

namespace {
using platform::NamedMutex;
using testing_support::ScopedSandbox;

TEST(NamedMutex, OneHolderAtATimePerName) {
  ScopedSandbox sb;
  NamedMutex a, b;
  EXPECT_EQ(a.Create("Global\\KelvaneInstaller.exe"), NamedMutex::Outcome::kCreated);
  EXPECT_TRUE(NamedMutex::Exists("Global\\KelvaneInstaller.exe"));
  EXPECT_EQ(b.Create("Global\\KelvaneInstaller.exe"), NamedMutex::Outcome::kAlreadyExists);
  EXPECT_FALSE(b.held());
  // The local namespace is a different name.
  EXPECT_EQ(b.Create("KelvaneInstaller.exe"), NamedMutex::Outcome::kCreated);
  a.Close();
  EXPECT_FALSE(NamedMutex::Exists("Global\\KelvaneInstaller.exe"));
  EXPECT_EQ(a.Create("Global\\KelvaneInstaller.exe"), NamedMutex::Outcome::kCreated);
}

TEST(NamedMutex, GoesAwayWhenItsHolderDies) {
  ScopedSandbox sb;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  // The child reports over the pipe, then pauses until it is killed with SIGKILL. No destructor or
  // Close runs, so only the process's death can free the name.
  if (pid == 0) {
    NamedMutex m;
    char c = m.Create("Global\\Held") == NamedMutex::Outcome::kCreated ? '1' : '0';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  EXPECT_TRUE(NamedMutex::Exists("Global\\Held"));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  NamedMutex m;
  EXPECT_EQ(m.Create("Global\\Held"), NamedMutex::Outcome::kCreated);
}

TEST(NamedMutex, SandboxesDoNotSeeEachOther) {
  // a still holds its name after sandbox one ends, yet b creates the same name inside sandbox two.
  NamedMutex a, b;
  {
    ScopedSandbox one;
    ASSERT_EQ(a.Create("Global\\Same"), NamedMutex::Outcome::kCreated);
  }
  ScopedSandbox two;
  EXPECT_EQ(b.Create("Global\\Same"), NamedMutex::Outcome::kCreated);
}

}  // namespace
