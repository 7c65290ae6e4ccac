/* The extraction plugin's packing entry point: every regular file directly inside a folder
   into a new 7z archive (LZMA2) written to an open descriptor. Links, folders and other
   entries are left out; files that cannot be opened are skipped. The descriptor stays open
   and belongs to the caller. Returns 0 on success or one of the codes below, with a message.
   Safe to call from any thread; each call owns its archive objects. */
#ifndef KELVANE_PACK_H_
#define KELVANE_PACK_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  KELVANE_PACK_OK = 0,
  KELVANE_PACK_OPEN_FAILED = 1,   /* the folder cannot be opened */
  KELVANE_PACK_READ_FAILED = 2,   /* a file's bytes cannot be read */
  KELVANE_PACK_WRITE_FAILED = 4,  /* the archive cannot be written */
  KELVANE_PACK_BAD_ARGUMENT = 5,
};

typedef int (*KelvanePackFn)(int archive_fd, const char* directory, char* message, size_t message_size);
#ifndef KELVANE_UNPACK_EXPORT
#define KELVANE_UNPACK_EXPORT
#endif
KELVANE_UNPACK_EXPORT int kelvane_pack_7z(int archive_fd, const char* directory, char* message, size_t message_size);

#ifdef __cplusplus
}
static constexpr const char* kKelvanePackSymbol = "kelvane_pack_7z";
#endif

#endif
