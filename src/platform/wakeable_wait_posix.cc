#include "platform/wakeable_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace platform {

WakeableWait::WakeableWait() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeableWait::~WakeableWait() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void WakeableWait::Wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  // A counter that is already raised (EAGAIN only at its limit) wakes the waiter just as well.
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

WakeableWait::Outcome WakeableWait::Wait(int watched, std::chrono::milliseconds timeout) {
  if (wake_fd_ < 0) {
    // No eventfd: a plain sleep in short steps stands in (the caller looks again after it).
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(4)));
    return Outcome::kTimedOut;
  }
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {watched, POLLIN, 0}};
  const nfds_t n = watched >= 0 ? 2 : 1;
  const auto ms = std::max<int64_t>(0, std::min<int64_t>(timeout.count(), INT32_MAX));
  int r;
  do {
    r = ::poll(fds, n, static_cast<int>(ms));
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return Outcome::kTimedOut;
  if (fds[0].revents & POLLIN) {
    uint64_t count = 0;
    while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    return Outcome::kWoken;
  }
  return Outcome::kReadable;
}

}  // namespace platform
