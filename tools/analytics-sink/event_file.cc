/*
 * Keeps received events in one SQLite table, `analytics_events`. `Open` prepares the database file
 * and makes sure the table exists, then hands the connection to an `EventFile`. `Add` writes one
 * row through that connection while holding the mutex. `ReadEvents` opens its own read-only
 * connection and returns the rows in insertion order.
 */
#include "event_file.h"

#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>

namespace analytics_sink {
namespace fs = std::filesystem;

namespace {
// Because of IF NOT EXISTS, reopening an existing file keeps its rows, and `id` grows with each
// insert, so ordering by id gives arrival order.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS analytics_events(id INTEGER PRIMARY KEY AUTOINCREMENT, received_ms INTEGER NOT NULL, "
    "app_key TEXT, event_code TEXT, event_time INTEGER, record TEXT, answer TEXT)";
}

std::unique_ptr<EventFile> EventFile::Open(const fs::path& file, std::string* error) {
  try {
    std::error_code ec;
    // Errors from creating the folder go into `ec` and are ignored; if the folder is still
    // missing, the Database constructor throws and the catch reports it.
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    auto db = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Write-ahead logging lets the separate read-only connection in `ReadEvents` read while this
    // connection writes.
    db->exec("PRAGMA journal_mode=WAL");
    // A test stand-in: no sync on every event (the write-ahead log keeps the file sound).
    db->exec("PRAGMA synchronous=NORMAL");
    // A connection that finds the database locked retries for up to 2000 ms before the statement
    // throws.
    db->setBusyTimeout(2000);
    db->exec(kCreate);
    return std::unique_ptr<EventFile>(new EventFile(std::move(db)));
  } catch (const std::exception& e) {
    // `error` may be null, in which case the failure is reported only by the null result.
    if (error) *error = e.what();
    return nullptr;
  }
}

bool EventFile::Add(const StoredEvent& event) {
  // The `map<string,string>` becomes a JSON object of strings, for example {"a":"1"}; this
  // conversion happens before the lock is taken.
  nlohmann::json record = event.record;
  // Every insert shares `db_`, so preparing and running the statement both happen under `mu_`.
  std::lock_guard lock(mu_);
  try {
    SQLite::Statement insert(*db_,
                             "INSERT INTO analytics_events (received_ms, app_key, event_code, event_time, record, "
                             "answer) VALUES (?, ?, ?, ?, ?, ?)");
    insert.bind(1, static_cast<int64_t>(event.received_ms));
    insert.bind(2, event.app_key);
    insert.bind(3, event.event_code);
    insert.bind(4, static_cast<int64_t>(event.event_time_ms));
    // The replace handler swaps invalid UTF-8 for U+FFFD instead of throwing, so a bad byte in a
    // record value does not lose the event.
    insert.bind(5, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    insert.bind(6, event.answer);
    insert.exec();
    return true;
  } catch (const std::exception&) {
    // Any SQLite error turns into false, and the event is not stored.
    return false;
  }
}

std::optional<std::vector<StoredEvent>> ReadEvents(const fs::path& file) {
  std::vector<StoredEvent> out;
  std::error_code ec;
  // A missing file, or one whose existence cannot be checked, gives an empty list rather than
  // nullopt.
  if (!fs::exists(file, ec)) return out;
  try {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    // A file that exists but has no table yet counts as holding no events.
    if (!db.tableExists("analytics_events")) return out;
    SQLite::Statement q(db, "SELECT id, received_ms, app_key, event_code, event_time, record, answer FROM "
                            "analytics_events ORDER BY id");
    while (q.executeStep()) {
      StoredEvent e;
      e.id = q.getColumn(0).getInt64();
      e.received_ms = q.getColumn(1).getInt64();
      e.app_key = q.getColumn(2).getString();
      e.event_code = q.getColumn(3).getString();
      e.event_time_ms = q.getColumn(4).getInt64();
      // With exceptions off, text that fails to parse becomes a discarded value; that value is not
      // an object, so `record` stays empty.
      auto j = nlohmann::json::parse(q.getColumn(5).getString(), nullptr, false);
      if (j.is_object())
        for (auto it = j.begin(); it != j.end(); ++it)
          if (it->is_string()) e.record[it.key()] = it->get<std::string>();
      e.answer = q.getColumn(6).getString();
      out.push_back(std::move(e));
    }
  } catch (const std::exception&) {
    // Any failure to open, query or read a column discards the whole result.
    return std::nullopt;
  }
  return out;
}

}  // namespace analytics_sink
