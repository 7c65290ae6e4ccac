/*
 * Registers a SQLite file layer that wraps the default one and takes on the desktop user's file
 * identity around each step that opens, maps or removes a file. Open wraps the base layer's file
 * in a UserFile and keeps a copy of the desktop user for Close and the shared-memory calls; the
 * other file methods forward straight to the base file. Delete, Access and FullPathname look the
 * user up afresh on each call. The layer is registered once, on the first SqliteVfsFor call that
 * needs it, and stays registered for the life of the process.
 */
#include "platform/user_sqlite.h"

#include <sqlite3.h>

#include <memory>
#include <mutex>

#include "platform/desktop_user.h"

namespace platform {
namespace {

constexpr const char* kVfsName = "kelvane-desktop-user";

// SQLite's own unix layer, which does the work.
sqlite3_vfs* Base() { return sqlite3_vfs_find(nullptr); }

// Our file: SQLite's file of the base layer follows it in the same allocation.
struct UserFile {
  // This member must stay first. SQLite hands back the sqlite3_file it allocated, and the casts to
  // UserFile rely on base sitting at offset zero.
  sqlite3_file base;
  // Points just past this struct, into the base layer's szOsFile bytes that Registered reserved in
  // the same block.
  sqlite3_file* real;
  DesktopUser* user;  // who the files of this database are opened as; owned, freed at close
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<UserFile*>(f)->real; }

int Close(sqlite3_file* f) {
  auto* u = reinterpret_cast<UserFile*>(f);
  int rc = SQLITE_OK;
  {
    // The base close runs under the user's identity, like the other steps that act on files. The
    // real file is closed only when its open set methods.
    AsDesktopUser as(*u->user);
    if (u->real->pMethods) rc = u->real->pMethods->xClose(u->real);
  }
  // The user copy is freed only after the scope that switched identity has ended.
  delete u->user;
  u->user = nullptr;
  return rc;
}
// Reads, writes, locks and the rest forward to the base file with no identity switch, because the
// descriptor is already open.
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) { return Real(f)->pMethods->xRead(Real(f), buf, n, off); }
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  return Real(f)->pMethods->xWrite(Real(f), buf, n, off);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
// The shared-memory index is a file beside the database, opened at the first map and
// removed at the last unmap: both as the user.
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  auto* u = reinterpret_cast<UserFile*>(f);
  AsDesktopUser as(*u->user);
  // When the switch fails, the index is left untouched rather than being made as root.
  if (!as.ok()) return SQLITE_IOERR_SHMOPEN;
  return u->real->pMethods->xShmMap(u->real, region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) { return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags); }
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int delete_flag) {
  auto* u = reinterpret_cast<UserFile*>(f);
  AsDesktopUser as(*u->user);
  if (!as.ok()) return SQLITE_IOERR;
  return u->real->pMethods->xShmUnmap(u->real, delete_flag);
}
int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) { return Real(f)->pMethods->xFetch(Real(f), off, n, out); }
int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), off, p); }

// Version 3 declares ShmMap through Unfetch, so the base file's methods must be version 3 too,
// which Open checks.
const sqlite3_io_methods kMethods = {
    3,         Close,     Read,       Write,       Truncate,  Sync,         FileSize,   Lock,    Unlock,
    CheckReservedLock,    FileControl, SectorSize, DeviceCharacteristics,  ShmMap,     ShmLock, ShmBarrier,
    ShmUnmap,  Fetch,     Unfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* u = reinterpret_cast<UserFile*>(f);
  // Cleared first, so that on any early return SQLite sees no methods and never calls Close on a
  // half-made file.
  u->base.pMethods = nullptr;
  // The base layer's file lies right after UserFile, in the space that szOsFile reserves in
  // Registered.
  u->real = reinterpret_cast<sqlite3_file*>(u + 1);
  u->real->pMethods = nullptr;
  // Each file keeps its own copy of the user, so Close and the shared-memory calls act as the same
  // person as the open did.
  auto user = std::make_unique<DesktopUser>(CurrentDesktopUser());
  int rc;
  {
    AsDesktopUser as(*user);
    // If the identity cannot be taken, the file is not opened at all, so it is never opened as
    // root.
    if (!as.ok()) return SQLITE_CANTOPEN;
    rc = Base()->xOpen(Base(), name, u->real, flags, out_flags);
  }
  // SQLite closes a file whose methods are set, even after a failed open.
  if (u->real->pMethods) {
    // A base layer older than version 3 lacks the shared-memory and fetch methods that kMethods
    // forwards, so its file is closed and the open is refused.
    if (u->real->pMethods->iVersion < 3) {
      u->real->pMethods->xClose(u->real);
      return SQLITE_CANTOPEN;
    }
    // Ownership of the user passes to the file and is freed in Close. When the open set no
    // methods, the unique_ptr frees the user on return instead.
    u->user = user.release();
    u->base.pMethods = &kMethods;
  }
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  // Calls by name take the desktop user on each call, since there is no open file to hold it.
  AsDesktopUser as(CurrentDesktopUser());
  if (!as.ok()) return SQLITE_IOERR_DELETE;
  return Base()->xDelete(Base(), name, sync_dir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  AsDesktopUser as(CurrentDesktopUser());
  if (!as.ok()) return SQLITE_IOERR_ACCESS;
  return Base()->xAccess(Base(), name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  AsDesktopUser as(CurrentDesktopUser());
  if (!as.ok()) return SQLITE_CANTOPEN;
  return Base()->xFullPathname(Base(), name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char*) { return nullptr; }  // no extensions are loaded from a user's place
void DlError(sqlite3_vfs*, int n, char* out) {
  if (n > 0) sqlite3_snprintf(n, out, "loading extensions is not supported");
}
void (*DlSym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void DlClose(sqlite3_vfs*, void*) {}
// Randomness, sleep and time need no identity and go straight to the base layer.
int Randomness(sqlite3_vfs*, int n, char* out) { return Base()->xRandomness(Base(), n, out); }
int Sleep(sqlite3_vfs*, int us) { return Base()->xSleep(Base(), us); }
int CurrentTime(sqlite3_vfs*, double* out) { return Base()->xCurrentTime(Base(), out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return Base()->xGetLastError(Base(), n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return Base()->xCurrentTimeInt64(Base(), out); }

const char* Registered() {
  static std::once_flag once;
  // The vfs struct must stay alive while it is registered, so it is static. call_once makes
  // concurrent first calls register it only once.
  static sqlite3_vfs vfs{};
  static bool ok = false;
  std::call_once(once, [] {
    sqlite3_vfs* base = Base();
    // The struct is version 2, which adds xCurrentTimeInt64, so the base layer must offer at least
    // that. Otherwise ok stays false and callers get nullptr.
    if (!base || base->iVersion < 2) return;
    vfs.iVersion = 2;
    // Room for UserFile plus the base layer's own file, which Open places right after it.
    vfs.szOsFile = static_cast<int>(sizeof(UserFile)) + base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    vfs.zName = kVfsName;
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = DlOpen;
    vfs.xDlError = DlError;
    vfs.xDlSym = DlSym;
    vfs.xDlClose = DlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    // The 0 keeps the default layer as the default, so only opens that name this layer use it.
    ok = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  });
  return ok ? kVfsName : nullptr;
}

}  // namespace

const char* SqliteVfsFor(const std::filesystem::path& database) {
  const DesktopUser user = CurrentDesktopUser();
  // A process that is the desktop user itself needs no switch.
  if (!user.acting_for_other) return nullptr;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(database, ec);
  // When the absolute path cannot be formed, the layer is still used, so a doubtful path is never
  // opened as root.
  if (!ec && !user.Holds(absolute)) return nullptr;
  // Without the layer the database must not be opened as root at all: a name SQLite does
  // not know makes the open fail.
  const char* name = Registered();
  return name ? name : "kelvane-desktop-user-unavailable";
}

}  // namespace platform
