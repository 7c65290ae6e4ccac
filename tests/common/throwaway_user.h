// A local user account made for one test program and removed when it ends: a person for an
// elevated run to work for. Needs root (useradd, userdel); available() is false otherwise,
// and tests then skip. The account has no home of its own on the machine and cannot log in.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace testing_support {

class ThrowawayUser {
 public:
  ThrowawayUser() {
    if (::geteuid() != 0) return;
    name_ = "kvtu" + std::to_string(::getpid());
    const std::string cmd = "useradd --no-create-home --home-dir /nonexistent/" + name_ +
                            " --shell /usr/sbin/nologin --user-group " + name_ + " >/dev/null 2>&1";
    if (!Retry(cmd)) return;
    if (passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
      made_ = true;
    }
  }
  ~ThrowawayUser() {
    if (made_) Retry("userdel " + name_ + " >/dev/null 2>&1");
  }
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  bool available() const { return made_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  // Test programs run side by side, and useradd gives up at once when another one holds
  // the lock of the account files.
  static bool Retry(const std::string& cmd) {
    for (int i = 0; i < 50; ++i) {
      if (std::system(cmd.c_str()) == 0) return true;
      ::usleep(100 * 1000);
    }
    return false;
  }

  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

}  // namespace testing_support
