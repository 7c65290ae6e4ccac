// A packing plugin that never finishes in time: it marks that packing began (in the file
// named by KV_SLOW_PACK_MARK), writes a few bytes of archive and then sleeps for a minute,
// so a test can end the process while a collection is packing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "installer/unpack_plugin/kelvane_pack.h"

extern "C" __attribute__((visibility("default"))) int kelvane_pack_7z(int archive_fd, const char*, char*, size_t) {
  if (const char* mark = std::getenv("KV_SLOW_PACK_MARK")) {
    int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  if (::write(archive_fd, "7z partial", 10) != 10) return KELVANE_PACK_WRITE_FAILED;
  ::sleep(60);
  return KELVANE_PACK_OK;
}
