// Checks that the test suite leaves no named objects behind. "before FILE" lists this
// project's objects in /dev/shm and lock files in the runtime folders into FILE; "after FILE"
// lists them again and fails (exit 1, one line per object) when a new one is left without a
// live holder. An object counts as held while some process holds a lock on a hold or lock file
// of the same sandbox, namespace and user: objects of tests still running elsewhere on the
// machine (another checkout's suite) are not this suite's leftovers.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> RuntimeFolders() {
  std::string uid = std::to_string(::getuid());
  std::vector<std::string> out = {"/run/kelvane", "/run/user/" + uid + "/kelvane", "/tmp/kelvane-" + uid};
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) out.push_back(std::string(x) + "/kelvane");
  return out;
}

// Full paths of this project's objects.
std::set<std::string> List() {
  std::set<std::string> out;
  auto scan = [&](const std::string& dir, bool shm) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (shm && n.rfind("kelvane", 0) != 0 && n.rfind("sem.kelvane", 0) != 0) continue;
      out.insert(dir + "/" + n);
    }
    ::closedir(d);
  };
  scan("/dev/shm", true);
  for (const std::string& f : RuntimeFolders()) scan(f, false);
  return out;
}

bool Locked(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// "kelvane-<tag>.G<uid>." of a /dev/shm object: the sandbox, namespace and user it belongs to.
std::string Owner(const std::string& path) {
  std::string n = path.substr(path.rfind('/') + 1);
  if (n.rfind("sem.", 0) == 0) n = n.substr(4);
  size_t first = n.find('.');
  size_t second = first == std::string::npos ? first : n.find('.', first + 1);
  return second == std::string::npos ? n : n.substr(0, second + 1);
}

std::vector<std::string> Leftovers(const std::set<std::string>& before) {
  std::set<std::string> now = List();
  std::set<std::string> live_owners;
  for (const std::string& p : now)
    if (p.rfind("/dev/shm/", 0) == 0 && p.find("__IPC_HOLD__") != std::string::npos && Locked(p))
      live_owners.insert(Owner(p));
  std::vector<std::string> out;
  for (const std::string& p : now) {
    if (before.count(p)) continue;
    bool shm = p.rfind("/dev/shm/", 0) == 0;
    if (shm ? live_owners.count(Owner(p)) != 0 : Locked(p)) continue;
    out.push_back(p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: leftovers_check before|after FILE\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "before") {
    std::ofstream out(argv[2], std::ios::trunc);
    for (const std::string& p : List()) out << p << "\n";
    return out ? 0 : 2;
  }
  std::set<std::string> before;
  std::ifstream in(argv[2]);
  for (std::string line; std::getline(in, line);) before.insert(line);
  // Processes the last tests started may still be ending.
  std::vector<std::string> left;
  for (int i = 0; i < 50; ++i) {
    left = Leftovers(before);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const std::string& p : left) std::printf("left behind: %s\n", p.c_str());
  if (!left.empty()) std::printf("%zu named objects left behind by the suite\n", left.size());
  return left.empty() ? 0 : 1;
}
