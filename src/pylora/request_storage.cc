/*
 * Keeps events in the pylora_events SQLite table, one file per application key, until they are
 * acknowledged. Init opens the file, registers POWER and creates the table, then resets rows left
 * marked running, unless another process of the same key holds the named marker. Rows move between
 * running = 1 (loaded into memory by LoadPendingRequests) and running = 0 (stored or failed, and
 * eligible again), while report_count and last_upload_failed_time decide when a row is due.
 * Records are stored as compact JSON objects of their text fields and decoded back into requests
 * with a fresh uploader.
 */
#include "pylora/request_storage.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/desktop_user.h"
#include "platform/shell_folders.h"
#include "platform/user_sqlite.h"
#include "pylora/sdk_log.h"

namespace pylora {
namespace fs = std::filesystem;

namespace {
// Computes SQL POWER(x, y) as a double for the retry condition in LoadPendingRequests. Any other
// argument count gives NULL.
void PowerFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_double(ctx, std::pow(sqlite3_value_double(argv[0]), sqlite3_value_double(argv[1])));
}
}  // namespace

RequestStorage::RequestStorage(Clock now_seconds, UploaderFactory make_uploader, SdkLog* log)
    : now_(std::move(now_seconds)), log_(log), make_uploader_(std::move(make_uploader)) {}

// The injected clock is used when there is one, so tests can control retry timing.
int64_t RequestStorage::Now() const {
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

fs::path RequestStorage::DatabasePath(const std::string& storage_dir, const std::string& app_key) {
  fs::path dir;
  if (storage_dir.empty()) {
    dir = platform::RoamingAppDataDir() / "Marovin" / "pylora";
    // When the folder cannot be created, the result is the bare file name, relative to the current
    // directory.
    if (!platform::MakeUserDirs(platform::CurrentDesktopUser(), dir).ok()) dir.clear();
  } else {
    dir = fs::path(storage_dir);
  }
  // For example, key ABC with dir /data gives /data/bc_ABC_0e.db.
  return dir / ("bc_" + app_key + "_" + "0e" + ".db");
}

bool RequestStorage::Init(const std::string& storage_dir, const PyloraConfig& config) {
  path_ = DatabasePath(storage_dir, config.app_key);
  // Without an injected factory, loaded requests get an uploader of the configuration's type and
  // key. The lambda captures copies of both, so later changes to config do not reach it.
  if (!make_uploader_) {
    std::string key = config.app_key;
    int type = config.uploader_type;
    make_uploader_ = [key, type] { return MakeUploader(type, key); };
  }
  try {
    db_ = std::make_unique<SQLite::Database>(path_.c_str(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 0,
                                             platform::SqliteVfsFor(path_));
    // Other processes of the same key may hold the file for a moment.
    db_->setBusyTimeout(500);
  } catch (const std::exception& e) {
    PYLORA_ERROR(log_, "db init error:{}, path: {}", e.what(), path_.string());
    db_.reset();
    return false;
  }
  // A failure in either step closes the file again, so is_open() is true only when the table and
  // the row state are in place.
  if (!CreateTableIfNotExist() || !UpdateRequestState(config.app_key)) {
    db_.reset();
    return false;
  }
  return true;
}

bool RequestStorage::CreateTableIfNotExist() {
  if (!db_) return false;
  try {
    std::string create = std::string("CREATE TABLE IF NOT EXISTS ") + "pylora_events" +
                         "(id INTEGER PRIMARY KEY AUTOINCREMENT, event_code TEXT, priority INTEGER, "
                         "report_count INTEGER, event_time BIGINT, event_content BLOB, "
                         "last_upload_failed_time INTEGER, running INTEGER)";
    // POWER is registered before the probe below evaluates it, so a missing function makes Init
    // fail rather than every later load.
    db_->createFunction("POWER", 2, true, nullptr, &PowerFunction);
    db_->exec(create);
    {
      SQLite::Statement probe(*db_, "SELECT POWER(2, 2)");
      probe.executeStep();
    }
    // WAL lets other processes read while this one writes. synchronous=FULL syncs every commit,
    // which is what Begin and Commit batch.
    db_->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
    return true;
  } catch (const std::exception& e) {
    PYLORA_ERROR(log_, "db query error:{}", e.what());
    return false;
  }
}

bool RequestStorage::UpdateRequestState(const std::string& app_key) {
  if (!db_) return false;
  // Creating the marker both checks for it and claims it, so only the process that creates it
  // resets the rows.
  if (marker_.Create("TPyloraClient_" + app_key) == platform::NamedMutex::Outcome::kAlreadyExists) return true;
  try {
    // Without this reset, rows that an ended process left marked running would never be selected
    // again.
    db_->exec("UPDATE pylora_events SET running = 0");
    PYLORA_INFO(log_, "update db state........");
    return true;
  } catch (const std::exception& e) {
    PYLORA_ERROR(log_, "db query error:{}", e.what());
    return false;
  }
}

std::string RequestStorage::ContentJson(const PyloraRequest& request) const {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : request.record) j[k] = v;
  // Output is compact, and invalid UTF-8 in a value is replaced instead of raising an error.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool RequestStorage::RecordRequest(PyloraRequest& request, bool running) {
  if (!db_) return false;
  try {
    SQLite::Statement insert(*db_,
                             "INSERT INTO pylora_events (event_code, priority, report_count, event_time, "
                             "event_content, last_upload_failed_time, running) VALUES (?, ?, ?, ?, ?, ?, ?)");
    std::string content = ContentJson(request);
    insert.bind(1, request.event_code);
    insert.bind(2, request.priority);
    insert.bind(3, request.report_count);
    insert.bind(4, static_cast<int64_t>(request.event_time_ms));
    insert.bind(5, content.data(), static_cast<int>(content.size()));
    insert.bind(6, 0);
    // Running 1 tells LoadPendingRequests that this request is already in memory and must be
    // skipped.
    insert.bind(7, running ? 1 : 0);
    insert.exec();
    SQLite::Statement last(*db_, "SELECT last_insert_rowid()");
    // The new row id becomes store_id, which the update and delete calls use as their key.
    if (last.executeStep()) request.store_id = last.getColumn(0).getInt64();
    return true;
  } catch (const std::exception& e) {
    PYLORA_ERROR(log_, "db query error:{}", e.what());
    return false;
  }
}

bool RequestStorage::DeleteRequest(int64_t id) {
  if (!db_) return false;
  try {
    // Returns true only when exactly one row was deleted, so an unknown id gives false.
    return db_->exec("DELETE FROM pylora_events WHERE id=" + std::to_string(id)) == 1;
  } catch (const std::exception& e) {
    PYLORA_ERROR(log_, "db query error:{}", e.what());
    return false;
  }
}

bool RequestStorage::UpdateRequest(const PyloraRequest& request) {
  if (!db_) return false;
  try {
    SQLite::Statement update(*db_,
                             "UPDATE pylora_events SET event_content = ?, report_count = ?, "
                             "last_upload_failed_time = ? WHERE id=" +
                                 std::to_string(request.store_id));
    std::string content = ContentJson(request);
    update.bind(1, content.data(), static_cast<int>(content.size()));
    update.bind(2, request.report_count);
    // The failure time is in the store's clock seconds, the same unit LoadPendingRequests compares
    // against.
    update.bind(3, static_cast<int64_t>(Now()));
    update.exec();
    return true;
  } catch (const std::exception& e) {
    PYLORA_ERROR(log_, "db query error:{}", e.what());
    return false;
  }
}

bool RequestStorage::UpdateFailedRequest(const PyloraRequest& request) {
  if (!db_) return false;
  try {
    SQLite::Statement update(*db_,
                             "UPDATE pylora_events SET event_content = ?, report_count = ?, "
                             "last_upload_failed_time = ?, running = ? WHERE id=" +
                                 std::to_string(request.store_id));
    std::string content = ContentJson(request);
    update.bind(1, content.data(), static_cast<int>(content.size()));
    update.bind(2, request.report_count);
    update.bind(3, static_cast<int64_t>(Now()));
    // Unlike UpdateRequest, this also clears running, which makes the row eligible for
    // LoadPendingRequests again.
    update.bind(4, 0);
    update.exec();
    return true;
  } catch (const std::exception& e) {
    PYLORA_ERROR(log_, "db query error:{}", e.what());
    return false;
  }
}

bool RequestStorage::Begin() {
  // A second Begin before Commit is refused.
  if (!db_ || in_transaction_) return false;
  try {
    db_->exec("BEGIN");
    in_transaction_ = true;
    return true;
  } catch (const std::exception& e) {
    PYLORA_ERROR(log_, "db query error:{}", e.what());
    return false;
  }
}

bool RequestStorage::Commit() {
  if (!db_ || !in_transaction_) return false;
  // The flag is cleared before the attempt, so a failed commit does not block every later Begin.
  // Any error from the rollback itself is ignored.
  in_transaction_ = false;
  try {
    db_->exec("COMMIT");
    return true;
  } catch (const std::exception& e) {
    PYLORA_ERROR(log_, "db query error:{}", e.what());
    try {
      db_->exec("ROLLBACK");
    } catch (const std::exception&) {
    }
    return false;
  }
}

std::vector<RequestPtr> RequestStorage::LoadPendingRequests() {
  std::vector<RequestPtr> out;
  if (!db_) return out;
  try {
    std::string now = std::to_string(Now());
    // Rows with fewer than 10 attempts are always due; after that, a row waits more than
    // (report_count − 2)² seconds after its last failure. Example: report_count 12 gives (12 − 3 +
    // 1)² = 100 seconds.
    std::string retry = "( " + now + " - last_upload_failed_time ) > POWER( ( report_count - 3 + 1 ) , 2 )";
    SQLite::Statement select(*db_, "SELECT * FROM pylora_events WHERE running = 0 AND ( report_count < 10 OR " + retry +
                                       " ) ORDER BY priority DESC, id ASC, report_count DESC LIMIT 10");
    std::vector<int64_t> unreadable;
    while (select.executeStep()) {
      int64_t id = select.getColumn("id").getInt64();
      auto content = select.getColumn("event_content");
      std::string text(static_cast<const char*>(content.getBlob()), static_cast<size_t>(content.getBytes()));
      nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
      if (!j.is_object()) {
        // Such a row can never be sent; left in place it would be selected first forever.
        PYLORA_ERROR(log_, "LoadPendingRequests json parse error");
        unreadable.push_back(id);
        continue;
      }
      StringMap record;
      for (auto it = j.begin(); it != j.end(); ++it)
        record[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
      auto request = PyloraRequest::Make(select.getColumn("event_code").getString(), std::move(record), make_uploader_());
      // A failed encode is not an error here; the request just keeps an empty content.
      request->Encode();
      request->store_id = id;
      request->priority = select.getColumn("priority").getInt();
      request->report_count = select.getColumn("report_count").getInt();
      request->event_time_ms = select.getColumn("event_time").getInt64();
      out.push_back(std::move(request));
    }
    // The read statement is reset before the rows it returned are written to.
    select.reset();
    // Marking the rows running keeps a later load, from this process or another, from handing them
    // out twice.
    for (const auto& r : out) db_->exec("UPDATE pylora_events SET running=1 WHERE id=" + std::to_string(r->store_id));
    for (int64_t id : unreadable) DeleteRequest(id);
  } catch (const std::exception& e) {
    PYLORA_ERROR(log_, "LoadPendingRequests db error:{}", e.what());
  }
  return out;
}

}  // namespace pylora
