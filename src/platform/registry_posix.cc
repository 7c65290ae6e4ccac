#include "platform/registry.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "platform/desktop_user.h"
#include "platform/sandbox.h"
#include "platform/shell_folders.h"
#include "platform/utf16.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string NormalizeKey(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '/') c = '\\';
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// Classes root is the machine's SOFTWARE\Classes.
std::pair<Hive, std::string> Resolve(Hive hive, std::string_view key) {
  std::string k = NormalizeKey(key);
  if (hive == Hive::kClassesRoot) return {Hive::kLocalMachine, k.empty() ? "SOFTWARE\\Classes" : "SOFTWARE\\Classes\\" + k};
  return {hive, k};
}

std::string ParentOf(const std::string& key) {
  auto pos = key.rfind('\\');
  return pos == std::string::npos ? std::string() : key.substr(0, pos);
}

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS keys(path TEXT PRIMARY KEY COLLATE NOCASE, parent TEXT COLLATE NOCASE);"
    "CREATE INDEX IF NOT EXISTS keys_parent ON keys(parent);"
    "CREATE TABLE IF NOT EXISTS reg_values(key TEXT COLLATE NOCASE, name TEXT COLLATE NOCASE,"
    " type INTEGER NOT NULL, data BLOB, PRIMARY KEY(key, name));";

// Every commit to a database in WAL mode rewrites the header at the start of its wal-index
// (the "-shm" memory beside it, shared by all processes that have the database open; SQLite's
// documented wal-index format: 48 bytes, iVersion 3007000 first, the change counter, the
// last valid WAL frame, salts and checksums). While the header is unchanged the database
// content is unchanged, which lets a value read earlier be served again without a read
// transaction.
constexpr uint32_t kWalIndexVersion = 3007000;
constexpr size_t kWalHeaderWords = 12;
using WalHeader = std::array<uint32_t, kWalHeaderWords>;

// Values read since the wal-index header last changed; bounded so that a long run of distinct
// reads without any write cannot grow it without limit.
constexpr size_t kMaxCachedValues = 4096;
std::atomic<uint64_t> g_served_from_memory{0};

// One connection per database file, shared by the threads of the process (SQLite runs in
// serialized mode), plus a process-local mutex so a statement sequence is not interleaved.
struct Db {
  std::string file;
  // The user whose home holds the file, when this process is root working for them: every
  // file SQLite opens, creates or removes for this connection is then their doing.
  std::optional<DesktopUser> owner;
  sqlite3* handle = nullptr;
  bool broken = false;
  std::recursive_mutex mu;
  sqlite3_stmt* get_value = nullptr;  // prepared once; used and reset under mu

  // The wal-index header as mapped from "-shm" (read-only); null when it cannot be mapped,
  // and every read then goes to the database.
  const uint32_t* wal_header = nullptr;
  std::mutex cache_mu;  // never held while waiting for the database
  WalHeader cache_header{};
  std::unordered_map<std::string, std::optional<RegValue>> cache;

  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() {
    std::optional<AsDesktopUser> as;
    if (owner) as.emplace(*owner);
    if (get_value) sqlite3_finalize(get_value);
    if (handle) sqlite3_close_v2(handle);
  }
};

// The connection's mutex, with the owner's file identity on this thread for as long as it is
// held. When that identity cannot be taken, ok() is false and the connection is not used.
class DbLock {
 public:
  explicit DbLock(Db* db) : lk_(db->mu) {
    if (db->owner) as_.emplace(*db->owner);
  }
  bool ok() const { return !as_ || as_->ok(); }
  Status status() const { return as_ ? as_->status() : Status::Ok(); }

 private:
  std::lock_guard<std::recursive_mutex> lk_;
  std::optional<AsDesktopUser> as_;
};

// A copy of the current header; false when it is not a valid header (caching is then skipped).
bool ReadWalHeader(const Db& db, WalHeader* out) {
  if (!db.wal_header) return false;
  // Acquire loads: the header is read before anything the caller reads from the database
  // afterwards.
  for (size_t i = 0; i < kWalHeaderWords; ++i) (*out)[i] = __atomic_load_n(&db.wal_header[i], __ATOMIC_ACQUIRE);
  const uint8_t is_init = reinterpret_cast<const uint8_t*>(out->data())[12];
  return (*out)[0] == kWalIndexVersion && is_init == 1;
}

// The header as SQLite itself maps it for this connection (region 0 of the wal-index, through
// the file's xShmMap). The wal-index file is never opened separately: closing any other
// descriptor of it would drop this process's POSIX locks on it, SQLite's included.
void MapWalHeader(Db* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db->handle, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
    return;
  volatile void* region = nullptr;
  constexpr int kRegionSize = 32768;  // SQLite's wal-index region size
  if (file->pMethods->xShmMap(file, 0, kRegionSize, 0, &region) != SQLITE_OK || !region) return;
  db->wal_header = static_cast<const uint32_t*>(const_cast<const void*>(region));
  WalHeader h;
  if (!ReadWalHeader(*db, &h)) db->wal_header = nullptr;  // not the layout we know
}

// Connections stay open for the life of the process and close when the program's statics end,
// after its owner has joined every thread that reads settings.
std::mutex g_dbs_mu;
std::map<std::string, std::unique_ptr<Db>> g_dbs;

// What a hive file's location depends on (see HiveFile, SystemDataDir and DesktopUser): the
// sandbox root; for the user's hive also who the desktop user is (the elevation variables and
// this process's ids) and the variables their folders are taken from. While it is unchanged
// the last lookup of the hive is reused.
std::string LocationFingerprint(Hive hive, const char* root) {
  std::string f = root ? root : "";
  if (hive != Hive::kCurrentUser) return f;
  for (const char* name : {"USER", "HOME", "XDG_DATA_HOME", "SUDO_UID", "SUDO_GID", "PKEXEC_UID"}) {
    const char* v = std::getenv(name);
    f.push_back('\0');
    if (v) f += v;
  }
  f.push_back('\0');
  f += std::to_string(::geteuid()) + "." + std::to_string(::getuid());
  return f;
}

struct LastOpened {
  std::string fingerprint;
  Db* db = nullptr;
};
// kLocalMachine, kCurrentUser; guarded by g_dbs_mu.
std::array<LastOpened, 2> g_last;

Db* OpenFile(const fs::path& file, Hive hive) {
  auto& slot = g_dbs[file.string()];
  if (slot) return slot.get();
  slot = std::make_unique<Db>();
  slot->file = file.string();
  if (hive == Hive::kCurrentUser) {
    DesktopUser user = CurrentDesktopUser();
    if (user.acting_for_other) slot->owner = std::move(user);
  }
  if (slot->owner) {
    if (Status s = MakeUserDirs(*slot->owner, file.parent_path()); !s.ok())
      ReportDiagnostic("registry store " + file.string() + ": " + s.message);
  } else {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
  }
  DbLock lk(slot.get());
  if (!lk.ok()) {
    ReportDiagnostic("registry store " + file.string() + " cannot be opened: " + lk.status().message);
    slot->broken = true;
    return slot.get();
  }
  int rc = sqlite3_open_v2(file.c_str(), &slot->handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(slot->handle, 10000);
    char* err = nullptr;
    rc = sqlite3_exec(slot->handle, kSchema, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      ReportDiagnostic("registry store " + file.string() + " is unusable: " + (err ? err : "unknown error") +
                       "; the hive is treated as empty");
      sqlite3_free(err);
    }
  } else {
    ReportDiagnostic("registry store " + file.string() + " cannot be opened: " +
                     (slot->handle ? sqlite3_errmsg(slot->handle) : "out of memory"));
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_prepare_v3(slot->handle, "SELECT type, data FROM reg_values WHERE key = ?1 AND name = ?2", -1,
                            SQLITE_PREPARE_PERSISTENT, &slot->get_value, nullptr);
  }
  if (rc != SQLITE_OK) slot->broken = true;
  if (!slot->broken) MapWalHeader(slot.get());
  return slot.get();
}

Db* Open(Hive hive) {
  // Only kLocalMachine and kCurrentUser reach here (classes root is resolved to the machine).
  LastOpened& last = g_last[hive == Hive::kCurrentUser ? 1 : 0];
  const char* root = std::getenv("KELVANE_ROOT");
  std::string fingerprint = LocationFingerprint(hive, root);
  const bool relative_root = root && *root && root[0] != '/';  // depends on the working directory too
  std::lock_guard lk(g_dbs_mu);
  if (last.db && !relative_root && last.fingerprint == fingerprint) return last.db;
  Db* db = OpenFile(reg::HiveFile(hive), hive);
  last.fingerprint = std::move(fingerprint);
  last.db = relative_root ? nullptr : db;
  return db;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Key paths and value names compare without regard to ASCII case, as the tables' NOCASE does.
std::string CacheKey(const std::string& key, std::string_view name) {
  std::string k = AsciiLower(key);
  k.push_back('\0');
  k += AsciiLower(name);
  return k;
}

// "HKEY_LOCAL_MACHINE\SOFTWARE\Marovin" for messages (the resolved hive and key).
std::string Describe(Hive hive, const std::string& key) {
  std::string out(HiveLongName(hive));
  if (!key.empty()) out += "\\" + key;
  return out;
}

Status Unusable(const Db* db) {
  return Status::IoError("registry store " + db->file + " cannot be used (damaged or unreadable)");
}

Status DatabaseError(sqlite3* h, const std::string& what) {
  return Status::IoError(what + ": " + sqlite3_errmsg(h), sqlite3_extended_errcode(h));
}

Status Set(Status* out, Status s) {
  if (out) *out = s;
  return s;
}

// The value, or nullopt when it is absent; `*answered` is false when the database could not
// be read (busy past the time-out, an I/O error), and such a result is not kept.
std::optional<RegValue> ReadValue(Db* db, const std::string& key, std::string_view name, bool* answered) {
  DbLock lk(db);
  if (!lk.ok()) {
    *answered = false;
    return std::nullopt;
  }
  sqlite3_stmt* st = db->get_value;
  sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  std::optional<RegValue> out;
  const int rc = sqlite3_step(st);
  *answered = rc == SQLITE_ROW || rc == SQLITE_DONE;
  if (rc == SQLITE_ROW) {
    RegValue v;
    v.type = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
    auto p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 1));
    int n = sqlite3_column_bytes(st, 1);
    if (p) v.data.assign(p, p + n);
    out = std::move(v);
  }
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return out;
}

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) == SQLITE_OK; }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return ok_; }
  Stmt& Bind(int i, const std::string& s) {
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& BindBlob(int i, const std::vector<uint8_t>& b) {
    sqlite3_bind_blob(st_, i, b.empty() ? "" : static_cast<const void*>(b.data()), static_cast<int>(b.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return ok_ ? sqlite3_step(st_) : SQLITE_ERROR; }
  std::string Text(int col) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p ? std::string(p, sqlite3_column_bytes(st_, col)) : std::string();
  }
  int64_t Int(int col) { return sqlite3_column_int64(st_, col); }
  std::vector<uint8_t> Blob(int col) {
    auto p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, col));
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  bool ok_ = false;
};

// Runs fn inside an immediate transaction so writers of other processes queue on the lock;
// fn's status decides between commit and rollback. `what` names the key for messages.
template <class Fn>
Status WriteTxn(Db* db, const std::string& what, Fn&& fn) {
  if (db->broken) return Unusable(db);
  DbLock lk(db);
  if (!lk.ok()) return lk.status();
  if (sqlite3_exec(db->handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return DatabaseError(db->handle, what);
  Status s = fn(db->handle);
  if (s.ok()) {
    if (sqlite3_exec(db->handle, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return s;
    s = DatabaseError(db->handle, what);
  }
  sqlite3_exec(db->handle, "ROLLBACK", nullptr, nullptr, nullptr);
  return s;
}

// Whether `sql`, run with `key` as ?1, gives a row; nullopt when the database failed.
std::optional<bool> HasRow(sqlite3* h, const char* sql, const std::string& key) {
  Stmt st(h, sql);
  st.Bind(1, key);
  switch (st.Step()) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return std::nullopt;
  }
}

// Ok when the key exists (the hive root always does), kNotFound when it does not.
Status FindKey(sqlite3* h, const std::string& key, const std::string& what) {
  if (key.empty()) return Status::Ok();
  const std::optional<bool> found = HasRow(h, "SELECT 1 FROM keys WHERE path = ?1", key);
  if (!found) return DatabaseError(h, what);
  return *found ? Status::Ok() : Status::NotFound(what + ": no such key");
}

Status CreateIn(sqlite3* h, const std::string& key, const std::string& what) {
  for (std::string k = key; !k.empty(); k = ParentOf(k)) {
    Status found = FindKey(h, k, what);
    if (found.ok()) break;
    if (!found.not_found()) return found;
    Stmt st(h, "INSERT OR IGNORE INTO keys(path, parent) VALUES(?1, ?2)");
    st.Bind(1, k).Bind(2, ParentOf(k));
    if (st.Step() != SQLITE_DONE) return DatabaseError(h, what);
  }
  return Status::Ok();
}

// Ok when the key has no sub-keys, kRefused when it has.
Status CheckNoSubKeys(sqlite3* h, const std::string& key, const std::string& what) {
  const std::optional<bool> has = HasRow(h, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1", key);
  if (!has) return DatabaseError(h, what);
  return *has ? Status::Refused(what + ": the key has sub-keys") : Status::Ok();
}


// The key one call names: its hive once classes root is resolved, its normalised path, and
// the text that names both in messages (built only when asked for).
struct KeyRef {
  KeyRef(Hive named_hive, std::string_view key) { std::tie(hive, path) = Resolve(named_hive, key); }
  std::string what() const { return Describe(hive, path); }

  Hive hive;
  std::string path;
};

// Runs fn(connection) with the hive's connection locked; the hive's status when it cannot
// be used.
template <class Fn>
Status ReadLocked(const KeyRef& ref, Fn&& fn) {
  Db* db = Open(ref.hive);
  if (db->broken) return Unusable(db);
  DbLock lk(db);
  if (!lk.ok()) return lk.status();
  return fn(db->handle);
}

// Hands each row of `sql`, run with the key's path as ?1, to row(statement).
template <class Row>
Status QueryRows(const KeyRef& ref, const char* sql, Row&& row) {
  return ReadLocked(ref, [&](sqlite3* h) {
    Stmt st(h, sql);
    st.Bind(1, ref.path);
    int rc = SQLITE_ROW;
    while ((rc = st.Step()) == SQLITE_ROW) row(st);
    return rc == SQLITE_DONE ? Status::Ok() : DatabaseError(h, ref.what());
  });
}

// Runs fn(connection, what) in a write transaction on the key's hive (see WriteTxn).
template <class Fn>
Status WriteKey(const KeyRef& ref, Fn&& fn) {
  const std::string what = ref.what();
  return WriteTxn(Open(ref.hive), what, [&](sqlite3* h) { return fn(h, what); });
}

}  // namespace

RegValue RegValue::String(std::string_view utf8, uint32_t type) {
  RegValue v;
  v.type = type;
  std::u16string text = Utf8ToUtf16(utf8);
  text.push_back(u'\0');
  v.data.reserve(text.size() * 2);
  for (char16_t u : text) {
    v.data.push_back(static_cast<uint8_t>(u & 0xff));
    v.data.push_back(static_cast<uint8_t>(u >> 8));
  }
  return v;
}

RegValue RegValue::Dword(uint32_t x) {
  RegValue v;
  v.type = kRegDword;
  for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<uint8_t>(x >> (8 * i)));
  return v;
}

RegValue RegValue::Qword(uint64_t x) {
  RegValue v;
  v.type = kRegQword;
  for (int i = 0; i < 8; ++i) v.data.push_back(static_cast<uint8_t>(x >> (8 * i)));
  return v;
}

std::optional<std::string> RegValue::AsString() const {
  if (type != kRegSz && type != kRegExpandSz) return std::nullopt;
  std::u16string text;
  text.reserve(data.size() / 2);
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t u = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (u == 0) break;
    text.push_back(u);
  }
  return Utf16ToUtf8(text);
}

std::optional<uint64_t> RegValue::AsNumber() const {
  if (!((type == kRegDword && data.size() == 4) || (type == kRegQword && data.size() == 8))) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < data.size(); ++i) v |= static_cast<uint64_t>(data[i]) << (8 * i);
  return v;
}

std::optional<Hive> ParseHive(std::string_view name) {
  std::string n = Lower(name);
  if (n == "hklm" || n == "hkey_local_machine") return Hive::kLocalMachine;
  if (n == "hkcu" || n == "hkey_current_user") return Hive::kCurrentUser;
  if (n == "hkcr" || n == "hkey_classes_root") return Hive::kClassesRoot;
  return std::nullopt;
}

std::string_view HiveLongName(Hive hive) {
  switch (hive) {
    case Hive::kLocalMachine: return "HKEY_LOCAL_MACHINE";
    case Hive::kCurrentUser: return "HKEY_CURRENT_USER";
    case Hive::kClassesRoot: return "HKEY_CLASSES_ROOT";
  }
  return "";
}

std::string_view RegTypeName(uint32_t type) {
  switch (type) {
    case kRegNone: return "REG_NONE";
    case kRegSz: return "REG_SZ";
    case kRegExpandSz: return "REG_EXPAND_SZ";
    case kRegBinary: return "REG_BINARY";
    case kRegDword: return "REG_DWORD";
    case kRegQword: return "REG_QWORD";
  }
  return "REG_UNKNOWN";
}

std::optional<uint32_t> ParseRegType(std::string_view name) {
  for (uint32_t t : {kRegNone, kRegSz, kRegExpandSz, kRegBinary, kRegDword, kRegQword})
    if (Lower(RegTypeName(t)) == Lower(name)) return t;
  return std::nullopt;
}

namespace reg {

fs::path HiveFile(Hive hive) {
  if (hive == Hive::kCurrentUser) return RoamingAppDataDir() / "kelvane" / "registry" / "HKCU.db";
  return SystemDataDir() / "kelvane" / "registry" / "HKLM.db";
}

bool KeyExists(Hive hive, std::string_view key, Status* status) {
  const KeyRef ref(hive, key);
  return Set(status, ReadLocked(ref, [&](sqlite3* h) { return FindKey(h, ref.path, ref.what()); })).ok();
}

Status CreateKey(Hive hive, std::string_view key) {
  const KeyRef ref(hive, key);
  return WriteKey(ref, [&](sqlite3* h, const std::string& what) { return CreateIn(h, ref.path, what); });
}

std::optional<RegValue> GetValue(Hive hive, std::string_view key, std::string_view name, Status* status) {
  const KeyRef ref(hive, key);
  Db* db = Open(ref.hive);
  if (db->broken) {
    Set(status, Unusable(db));
    return std::nullopt;
  }
  // The message is built only for a caller that asks for the status.
  auto answer = [&](const std::optional<RegValue>& v) {
    if (status) *status = v ? Status::Ok() : Status::NotFound(ref.what() + ": no value \"" + std::string(name) + "\"");
    return v;
  };
  WalHeader seen;
  const bool cacheable = ReadWalHeader(*db, &seen);
  std::string cache_key;
  if (cacheable) {
    cache_key = CacheKey(ref.path, name);
    std::lock_guard lk(db->cache_mu);
    if (db->cache_header != seen) {
      db->cache.clear();
      db->cache_header = seen;
    } else if (auto it = db->cache.find(cache_key); it != db->cache.end()) {
      g_served_from_memory.fetch_add(1, std::memory_order_relaxed);
      return answer(it->second);
    }
  }
  bool answered = false;
  std::optional<RegValue> v = ReadValue(db, ref.path, name, &answered);
  if (!answered) {
    Set(status, Status::IoError(ref.what() + ": registry store " + db->file + " could not be read"));
    return std::nullopt;
  }
  if (cacheable && answered) {
    // Kept only when no commit was published since the header was read before the read:
    // otherwise the header has moved on and the next reader starts afresh anyway.
    std::lock_guard lk(db->cache_mu);
    if (db->cache_header == seen) {
      if (db->cache.size() >= kMaxCachedValues) db->cache.clear();
      db->cache.insert_or_assign(std::move(cache_key), v);
    }
  }
  return answer(v);
}

uint64_t ValuesServedFromMemory() { return g_served_from_memory.load(std::memory_order_relaxed); }

Status SetValue(Hive hive, std::string_view key, std::string_view name, const RegValue& value) {
  const KeyRef ref(hive, key);
  return WriteKey(ref, [&](sqlite3* db, const std::string& what) {
    if (Status found = FindKey(db, ref.path, what); !found.ok()) return found;
    Stmt st(db, "INSERT OR REPLACE INTO reg_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4)");
    st.Bind(1, ref.path).Bind(2, std::string(name)).Bind(3, static_cast<int64_t>(value.type)).BindBlob(4, value.data);
    return st.Step() == SQLITE_DONE ? Status::Ok() : DatabaseError(db, what);
  });
}

Status DeleteValue(Hive hive, std::string_view key, std::string_view name) {
  const KeyRef ref(hive, key);
  return WriteKey(ref, [&](sqlite3* db, const std::string& what) {
    Stmt st(db, "DELETE FROM reg_values WHERE key = ?1 AND name = ?2");
    st.Bind(1, ref.path).Bind(2, std::string(name));
    if (st.Step() != SQLITE_DONE) return DatabaseError(db, what);
    return sqlite3_changes(db) > 0 ? Status::Ok() : Status::NotFound(what + ": no value \"" + std::string(name) + "\"");
  });
}

Status DeleteKey(Hive hive, std::string_view key) {
  const KeyRef ref(hive, key);
  if (ref.path.empty()) return Status::Refused(ref.what() + ": the hive root cannot be deleted");
  return WriteKey(ref, [&](sqlite3* db, const std::string& what) {
    if (Status found = FindKey(db, ref.path, what); !found.ok()) return found;
    if (Status leaf = CheckNoSubKeys(db, ref.path, what); !leaf.ok()) return leaf;
    Stmt a(db, "DELETE FROM reg_values WHERE key = ?1");
    a.Bind(1, ref.path);
    Stmt b(db, "DELETE FROM keys WHERE path = ?1");
    b.Bind(1, ref.path);
    return a.Step() == SQLITE_DONE && b.Step() == SQLITE_DONE ? Status::Ok() : DatabaseError(db, what);
  });
}

Status DeleteTree(Hive hive, std::string_view key) {
  const KeyRef ref(hive, key);
  if (ref.path.empty()) return Status::Refused(ref.what() + ": the hive root cannot be deleted");
  return WriteKey(ref, [&](sqlite3* db, const std::string& what) {
    if (Status found = FindKey(db, ref.path, what); !found.ok()) return found;
    const std::string prefix = Lower(ref.path) + "\\";
    Stmt a(db, "DELETE FROM reg_values WHERE key = ?1 OR lower(substr(key, 1, ?3)) = ?2");
    a.Bind(1, ref.path).Bind(2, prefix).Bind(3, static_cast<int64_t>(prefix.size()));
    Stmt b(db, "DELETE FROM keys WHERE path = ?1 OR lower(substr(path, 1, ?3)) = ?2");
    b.Bind(1, ref.path).Bind(2, prefix).Bind(3, static_cast<int64_t>(prefix.size()));
    return a.Step() == SQLITE_DONE && b.Step() == SQLITE_DONE ? Status::Ok() : DatabaseError(db, what);
  });
}

std::vector<std::string> SubKeys(Hive hive, std::string_view key, Status* status) {
  std::vector<std::string> out;
  Status s = QueryRows(KeyRef(hive, key), "SELECT path FROM keys WHERE parent = ?1 ORDER BY path COLLATE NOCASE",
                       [&](Stmt& st) {
                         std::string p = st.Text(0);
                         auto pos = p.rfind('\\');
                         out.push_back(pos == std::string::npos ? p : p.substr(pos + 1));
                       });
  if (!Set(status, s).ok()) out.clear();
  return out;
}

std::vector<std::pair<std::string, RegValue>> Values(Hive hive, std::string_view key, Status* status) {
  std::vector<std::pair<std::string, RegValue>> out;
  Status s = QueryRows(KeyRef(hive, key),
                       "SELECT name, type, data FROM reg_values WHERE key = ?1 ORDER BY name COLLATE NOCASE",
                       [&](Stmt& st) {
                         RegValue v;
                         v.type = static_cast<uint32_t>(st.Int(1));
                         v.data = st.Blob(2);
                         out.emplace_back(st.Text(0), std::move(v));
                       });
  if (!Set(status, s).ok()) out.clear();
  return out;
}

std::string CanonicalKey(Hive hive, std::string_view key) {
  const KeyRef ref(hive, key);
  std::string out = ref.path;
  ReadLocked(ref, [&](sqlite3* h) {
    Stmt st(h, "SELECT path FROM keys WHERE path = ?1");
    st.Bind(1, ref.path);
    if (st.Step() == SQLITE_ROW) out = st.Text(0);
    return Status::Ok();
  });
  if (hive == Hive::kClassesRoot) out = out.size() > 17 ? out.substr(17) : std::string();
  return out;
}

}  // namespace reg
}  // namespace platform
