#include "platform/desktop_user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {
bool ParseId(const char* text, unsigned long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFEul) return false;
  *out = v;
  return true;
}
}  // namespace

uid_t DesktopUserId() {
  if (geteuid() == 0) {
    unsigned long v = 0;
    if (ParseId(std::getenv("SUDO_UID"), &v)) return static_cast<uid_t>(v);
    if (ParseId(std::getenv("PKEXEC_UID"), &v)) return static_cast<uid_t>(v);
  }
  return getuid();
}

gid_t DesktopGroupId() {
  if (geteuid() == 0) {
    unsigned long v = 0;
    if (ParseId(std::getenv("SUDO_UID"), &v) && ParseId(std::getenv("SUDO_GID"), &v)) return static_cast<gid_t>(v);
    uid_t uid = DesktopUserId();
    if (uid != getuid()) {
      passwd pw{};
      passwd* found = nullptr;
      char buf[4096];
      if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_gid;
      return static_cast<gid_t>(uid);
    }
  }
  return getgid();
}

}  // namespace platform
