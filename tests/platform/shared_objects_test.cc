// Ownership and lifetime of named shared objects: objects another user made or opened to
// others are refused, a group's objects stay while any process holds them and go with the
// last, and a process that finds them left by killed holders starts afresh.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "common/scoped_sandbox.h"
#include "platform/named_mutex.h"
#include "platform/shared_memory.h"
#include "platform/shared_objects.h"
#include "platform/shared_semaphore.h"
#include "platform/shell_folders.h"

namespace {

using platform::ObjectGroup;
using platform::ObjectNamespace;
using platform::SharedMemory;
using platform::SharedSemaphore;
namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // nobody

// Runs `body` in a child process (as `uid` when given) and returns its exit code.
int InChild(const std::function<int()>& body, uid_t uid = static_cast<uid_t>(-1)) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != static_cast<uid_t>(-1) && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
      ::_exit(90);
    ::_exit(body());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool ShmExists(const std::string& posix_name) { return fs::exists("/dev/shm" + posix_name); }

// A child that joins `group`, writes a byte, reports through a pipe, and then waits to be killed.
pid_t HolderThatWaits(const std::string& group, const std::string& object) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    auto g = ObjectGroup::Join(ObjectNamespace::kLocal, group, {{SharedMemory::FileName(ObjectNamespace::kLocal, object)}, {}});
    auto shm = SharedMemory::Open(ObjectNamespace::kLocal, object, 64);
    char ok = g && shm ? '1' : '0';
    if (shm) shm->data()[0] = 7;
    (void)!::write(p[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(p[1]);
  char c = 0;
  bool ok = ::read(p[0], &c, 1) == 1 && c == '1';
  ::close(p[0]);
  return ok ? pid : -1;
}

TEST(SharedObjectOwnership, ObjectsOfAnotherUserOrOpenToOthersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's objects needs root";
  testing_support::ScopedSandbox sandbox;
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
  } cases[] = {{"another user's, 0600", kOtherUser, 0600},
               {"another user's, open to all", kOtherUser, 0666},
               {"ours, readable by others", 0, 0644},
               {"ours, writable by the group", 0, 0620}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("planted_") + std::to_string(&c - cases);
    for (bool semaphore : {false, true}) {
      std::string file = semaphore ? SharedSemaphore::FileName(ObjectNamespace::kGlobal, name)
                                   : SharedMemory::FileName(ObjectNamespace::kGlobal, name);
      // Planted first by the other user (or by us with a loose mode), with bytes of its own.
      int made = InChild(
          [&] {
            int fd = ::shm_open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, c.mode);
            if (fd < 0 || ::fchmod(fd, c.mode) != 0 || ::ftruncate(fd, 64) != 0) return 1;
            return 0;
          },
          c.owner == 0 ? static_cast<uid_t>(-1) : c.owner);
      ASSERT_EQ(made, 0);
      int err = 0;
      if (semaphore) {
        EXPECT_EQ(SharedSemaphore::Open(ObjectNamespace::kGlobal, name, 0, &err), nullptr);
      } else {
        EXPECT_EQ(SharedMemory::Open(ObjectNamespace::kGlobal, name, 64, &err), nullptr);
        EXPECT_EQ(SharedMemory::OpenExisting(ObjectNamespace::kGlobal, name, 64), nullptr);
      }
      EXPECT_EQ(err, EACCES);
      ::shm_unlink(file.c_str());
    }
  }
  // A group whose hold file another user planted is not joined.
  std::string hold = platform::PosixObjectName(ObjectNamespace::kGlobal, "__IPC_HOLD__planted");
  int made = InChild(
      [&] {
        return ::shm_open(hold.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600) >= 0 ? 0 : 1;
      },
      kOtherUser);
  ASSERT_EQ(made, 0);
  EXPECT_EQ(ObjectGroup::Join(ObjectNamespace::kGlobal, "planted", {}), nullptr);
  platform::RemoveSandboxObjects();
}

TEST(SharedObjectOwnership, ALockFileOfAnotherUserIsRefusedAndAMarkerMadeWhenElevatedIsTheDesktopUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's files needs root";
  testing_support::ScopedSandbox sandbox;
  ::chmod(sandbox.root().c_str(), 0755);  // the other user reaches the runtime folder
  platform::NamedMutex mine;
  ASSERT_EQ(mine.Create("Global\\probe"), platform::NamedMutex::Outcome::kCreated);
  mine.Close();
  // Only root adds names to the global folder; each desktop user has a folder of their own in it.
  fs::path global = platform::RuntimeDir(true);
  struct stat st {};
  ASSERT_EQ(::stat(global.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  fs::path dir = global / std::to_string(::getuid());
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(InChild([&] { return ::open((global / "held.0.lock").c_str(), O_RDWR | O_CREAT | O_EXCL, 0666) >= 0; },
                    kOtherUser),
            0);

  // Another user's file under our name (say, left from before): refused, also when asked whether it is held.
  std::string file = (dir / ("held." + std::to_string(::getuid()) + ".lock")).string();
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchown(fd, kOtherUser, kOtherUser), 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);  // as if its maker held it
  platform::NamedMutex m;
  EXPECT_EQ(m.Create("Global\\held"), platform::NamedMutex::Outcome::kError);
  EXPECT_FALSE(platform::NamedMutex::Exists("Global\\held"));
  ::close(fd);
  ::unlink(file.c_str());

  // Elevated through sudo: the marker and the objects belong to the invoking user.
  ::setenv("SUDO_UID", std::to_string(kOtherUser).c_str(), 1);
  ::setenv("SUDO_GID", std::to_string(kOtherUser).c_str(), 1);
  platform::NamedMutex marker;
  ASSERT_EQ(marker.Create("Global\\kelvane_ipc_inited_Installer"), platform::NamedMutex::Outcome::kCreated);
  fs::path user_dir = global / std::to_string(kOtherUser);
  ASSERT_EQ(::stat(user_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUser);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((user_dir / ("kelvane_ipc_inited_Installer." + std::to_string(kOtherUser) + ".lock")).c_str(), &st),
            0);
  EXPECT_EQ(st.st_uid, kOtherUser);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto shm = SharedMemory::Open(ObjectNamespace::kGlobal, "given", 64);
  ASSERT_TRUE(shm);
  ASSERT_EQ(::stat(("/dev/shm" + SharedMemory::FileName(ObjectNamespace::kGlobal, "given")).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUser);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The desktop user sees the marker as held.
  EXPECT_EQ(InChild([] { return platform::NamedMutex::Exists("Global\\kelvane_ipc_inited_Installer") ? 0 : 1; },
                    kOtherUser),
            0);
  marker.Close();
  ::unsetenv("SUDO_UID");
  ::unsetenv("SUDO_GID");
  platform::RemoveSandboxObjects();
}

// A global runtime folder left open to all (as it once was made) in which a third user planted
// the desktop user's folder, lock files and markers: root's objects and the desktop user's
// markers still work, and the folder is closed to that user from then on.
TEST(SharedObjectOwnership, NamesPlantedInTheGlobalFolderStopNobody) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's files needs root";
  testing_support::ScopedSandbox sandbox;
  ::chmod(sandbox.root().c_str(), 0755);
  constexpr uid_t kPlanter = 54321;
  const std::string desktop = std::to_string(kOtherUser);
  fs::path global = platform::RuntimeDir(true);
  fs::create_directories(global);
  ASSERT_EQ(::chmod(global.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(global.parent_path().c_str(), 0755), 0);
  ASSERT_EQ(InChild(
                [&] {
                  const std::string names[] = {"KelvaneInstaller.exe." + desktop + ".lock",
                                               "kelvane_ipc_inited_Installer." + desktop + ".lock",
                                               "kelvane_ipc_inited_PczebSdk." + desktop + ".lock"};
                  for (const std::string& n : names)
                    if (::open((global / n).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666) < 0) return 1;
                  if (::mkdir((global / desktop).c_str(), 0777) != 0) return 2;
                  if (::open((global / desktop / ("kelvane_ipc_inited_Installer." + desktop + ".lock")).c_str(),
                             O_RDWR | O_CREAT | O_EXCL, 0666) < 0)
                    return 3;
                  return ::mkfifo((global / desktop / ("kelvane_ipc_inited_PczebSdk." + desktop + ".lock")).c_str(),
                                  0666);
                },
                kPlanter),
            0);

  ::setenv("SUDO_UID", desktop.c_str(), 1);
  ::setenv("SUDO_GID", desktop.c_str(), 1);
  platform::NamedMutex marker;
  EXPECT_EQ(marker.Create("Global\\kelvane_ipc_inited_Installer"), platform::NamedMutex::Outcome::kCreated);
  // The desktop user's own processes see it and can put up their markers beside it.
  EXPECT_EQ(InChild(
                [] {
                  if (!platform::NamedMutex::Exists("Global\\kelvane_ipc_inited_Installer")) return 1;
                  platform::NamedMutex sdk;
                  if (sdk.Create("Global\\kelvane_ipc_inited_PczebSdk") != platform::NamedMutex::Outcome::kCreated)
                    return 2;
                  return 0;
                },
                kOtherUser),
            0);
  // The planter can no longer add a name.
  EXPECT_NE(InChild([&] { return ::mkdir((global / "x").c_str(), 0700) == 0 ? 0 : 1; }, kPlanter), 0);
  struct stat st {};
  ASSERT_EQ(::stat(global.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat((global / desktop).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUser);
  marker.Close();
  ::unsetenv("SUDO_UID");
  ::unsetenv("SUDO_GID");
  platform::RemoveSandboxObjects();
}

TEST(SharedObjectGroup, TheFirstToLeaveKeepsTheObjectsAndTheLastRemovesThem) {
  testing_support::ScopedSandbox sandbox;
  const std::string object = "shared_pair";
  const std::string file = SharedMemory::FileName(ObjectNamespace::kLocal, object);
  pid_t other = HolderThatWaits("pair", object);
  ASSERT_GT(other, 0);
  {
    auto g = ObjectGroup::Join(ObjectNamespace::kLocal, "pair", {{file}, {}});
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->reclaimed());
    auto shm = SharedMemory::Open(ObjectNamespace::kLocal, object, 64);
    ASSERT_TRUE(shm);
    EXPECT_EQ(shm->data()[0], 7);  // the other process's byte
  }
  EXPECT_TRUE(ShmExists(file)) << "the first to leave removed an object still in use";
  // The other one leaves normally (it ends; the kernel drops its hold) ... then a last
  // process joins and leaves: it removes everything.
  ::kill(other, SIGTERM);
  ::waitpid(other, nullptr, 0);
  EXPECT_EQ(InChild([&] {
              auto g = ObjectGroup::Join(ObjectNamespace::kLocal, "pair", {{file}, {}});
              return g ? 0 : 1;
            }),
            0);
  EXPECT_FALSE(ShmExists(file));
  EXPECT_FALSE(ShmExists(platform::PosixObjectName(ObjectNamespace::kLocal, "__IPC_HOLD__pair")));
}

TEST(SharedObjectGroup, ObjectsLeftByAKilledHolderAreReclaimedByTheNextJoiner) {
  testing_support::ScopedSandbox sandbox;
  const std::string object = "left_behind";
  const std::string file = SharedMemory::FileName(ObjectNamespace::kLocal, object);
  pid_t holder = HolderThatWaits("killed", object);
  ASSERT_GT(holder, 0);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(ShmExists(file));  // a killed holder removes nothing

  auto g = ObjectGroup::Join(ObjectNamespace::kLocal, "killed", {{file}, {}});
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->reclaimed());
  auto shm = SharedMemory::Open(ObjectNamespace::kLocal, object, 64);
  ASSERT_TRUE(shm);
  EXPECT_TRUE(shm->created());
  EXPECT_EQ(shm->data()[0], 0);  // fresh, not the dead holder's bytes
  shm.reset();
  g.reset();
  EXPECT_FALSE(ShmExists(file));
}

TEST(SharedObjectGroup, LivenessMarksOfADeadHolderDisappear) {
  testing_support::ScopedSandbox sandbox;
  auto g = ObjectGroup::Join(ObjectNamespace::kLocal, "marks", {});
  ASSERT_TRUE(g);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto mine = ObjectGroup::Join(ObjectNamespace::kLocal, "marks", {});
    char ok = mine && mine->Mark(3) ? '1' : '0';
    (void)!::write(p[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(p[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  EXPECT_TRUE(g->MarkedByOther(3));
  EXPECT_FALSE(g->Mark(3));
  EXPECT_FALSE(g->MarkedByOther(4));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(g->MarkedByOther(3));
  EXPECT_TRUE(g->Mark(3));
  ::close(p[0]);
  ::close(p[1]);
}

TEST(SharedObjectGroup, ASemaphoreWakesAWaiterInAnotherProcess) {
  testing_support::ScopedSandbox sandbox;
  auto sem = SharedSemaphore::Open(ObjectNamespace::kLocal, "wake_me", 0);
  ASSERT_TRUE(sem);
  EXPECT_EQ(sem->Wait(0), SharedSemaphore::WaitResult::kTimeout);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto other = SharedSemaphore::Open(ObjectNamespace::kLocal, "wake_me", 0);
    ::usleep(50 * 1000);
    ::_exit(other && other->Post() ? 0 : 1);
  }
  EXPECT_EQ(sem->Wait(10000), SharedSemaphore::WaitResult::kSignaled);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  sem.reset();
  SharedSemaphore::Remove(ObjectNamespace::kLocal, "wake_me");
}

TEST(NamedMutexLifetime, TheHolderRemovesItsFileAndAKilledHoldersFileIsReclaimed) {
  testing_support::ScopedSandbox sandbox;
  fs::path file = platform::RuntimeDir(false) / ("life." + std::to_string(platform::DesktopUserId()) + ".lock");
  {
    platform::NamedMutex m;
    ASSERT_EQ(m.Create("life"), platform::NamedMutex::Outcome::kCreated);
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file)) << "a closed mutex left its lock file";

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    platform::NamedMutex held;
    char ok = held.Create("life") == platform::NamedMutex::Outcome::kCreated ? '1' : '0';
    (void)!::write(p[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(p[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  EXPECT_TRUE(platform::NamedMutex::Exists("life"));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(platform::NamedMutex::Exists("life"));
  testing_support::WriteFile(file, "left by the dead");  // tells its file from a fresh one
  platform::NamedMutex next;
  ASSERT_EQ(next.Create("life"), platform::NamedMutex::Outcome::kCreated);
  EXPECT_EQ(fs::file_size(file), 0u) << "the dead holder's file was reused, not made afresh";
  next.Close();
  EXPECT_FALSE(fs::exists(file));
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
