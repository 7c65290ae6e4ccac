/* The extraction plugin's interface: unpack a 7z archive into a folder.
   Returns 0 on success or one of the error codes below, with a message. Entries that would
   land outside the folder (absolute paths, "..") are refused, and so is every link (symbolic
   or hard) and special file: archives of components hold only folders and regular files.
   Modes are kept without the set-user-id, set-group-id and sticky bits and without write
   for group and others. */
#ifndef KELVANE_UNPACK_H_
#define KELVANE_UNPACK_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  KELVANE_UNPACK_OK = 0,
  KELVANE_UNPACK_OPEN_FAILED = 1,      /* archive missing or not a 7z archive */
  KELVANE_UNPACK_BAD_ENTRY = 2,        /* damaged header or data */
  KELVANE_UNPACK_UNSAFE_PATH = 3,      /* an entry would leave the target folder */
  KELVANE_UNPACK_WRITE_FAILED = 4,     /* the target cannot be written */
  KELVANE_UNPACK_BAD_ARGUMENT = 5,
  KELVANE_UNPACK_LINK_REFUSED = 6,     /* a symbolic or hard link or a special file */
};

typedef int (*KelvaneUnpackFn)(const char* archive, const char* directory, char* message, size_t message_size);
#ifndef KELVANE_UNPACK_EXPORT
#define KELVANE_UNPACK_EXPORT
#endif
KELVANE_UNPACK_EXPORT int kelvane_unpack_7z(const char* archive, const char* directory, char* message, size_t message_size);

#ifdef __cplusplus
}
static constexpr const char* kKelvaneUnpackSymbol = "kelvane_unpack_7z";
#endif

#endif
