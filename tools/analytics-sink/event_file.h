// The sink's SQLite file of received events: one row per event with the time it arrived, the
// application key, the event code, the event time, the record (JSON) and the answer given.
// Thread-safe: one connection behind a mutex; readers open their own connection.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace analytics_sink {

struct StoredEvent {
  int64_t id = 0;
  int64_t received_ms = 0;
  std::string app_key;
  std::string event_code;
  int64_t event_time_ms = 0;
  std::map<std::string, std::string> record;
  std::string answer;  // "ok", "fail", "silent" or "stall"
};

class EventFile {
 public:
  // Opens or creates the file (and its folder). nullptr and `error` on failure.
  static std::unique_ptr<EventFile> Open(const std::filesystem::path& file, std::string* error);
  bool Add(const StoredEvent& event);

 private:
  explicit EventFile(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)) {}
  std::mutex mu_;
  std::unique_ptr<SQLite::Database> db_;
};

// Every event in the file in arrival order; empty when the file does not exist.
// nullopt when it exists but cannot be read.
std::optional<std::vector<StoredEvent>> ReadEvents(const std::filesystem::path& file);

}  // namespace analytics_sink
