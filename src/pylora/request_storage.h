// The event store: every event from intake until the service acknowledged it, in one SQLite
// table per application key, so that events survive failed uploads and the end of the
// process. Used by one thread at a time (the transport manager's); several processes may
// share the file. Every operation catches its own database errors and reports false.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/named_mutex.h"
#include "pylora/pylora_config.h"
#include "pylora/pylora_request.h"
#include "pylora/sdk_log.h"

namespace pylora {

class RequestStorage {
 public:
  using Clock = std::function<int64_t()>;  // seconds since 1970
  using UploaderFactory = std::function<std::shared_ptr<PyloraUploader>()>;

  // `now_seconds` defaults to the system clock; `make_uploader` gives loaded requests their
  // uploader (default: the TCP uploader of the configuration's key); `log` (may be null)
  // receives the store's diagnostics and must outlive the store.
  explicit RequestStorage(Clock now_seconds = {}, UploaderFactory make_uploader = {}, SdkLog* log = nullptr);

  // "<dir>/bc_<app_key>_0e.db"; an empty dir means "<appdata>/Marovin/pylora".
  static std::filesystem::path DatabasePath(const std::string& storage_dir, const std::string& app_key);

  // Opens the file, creates the table and resets the rows of ended processes.
  bool Init(const std::string& storage_dir, const PyloraConfig& config);
  bool CreateTableIfNotExist();
  // Resets every row to not running, unless another process of the same key holds the
  // marker (it may have those rows in memory). This store then holds the marker.
  bool UpdateRequestState(const std::string& app_key);
  // Gives up the marker (the manager that had the rows in memory has stopped).
  void ReleaseMarker() { marker_.Close(); }
  // Inserts the request and sets its store id.
  bool RecordRequest(PyloraRequest& request, bool running);
  bool DeleteRequest(int64_t id);
  bool UpdateRequest(const PyloraRequest& request);
  bool UpdateFailedRequest(const PyloraRequest& request);
  // Up to 10 rows due for another attempt, highest priority and oldest first, marked running.
  std::vector<RequestPtr> LoadPendingRequests();

  // Groups the operations up to Commit into one transaction, so that a batch of events costs
  // one synchronous write instead of one each. Nested calls are not supported.
  bool Begin();
  bool Commit();

  bool is_open() const { return db_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }

 private:
  int64_t Now() const;
  std::string ContentJson(const PyloraRequest& request) const;

  Clock now_;
  SdkLog* log_ = nullptr;
  UploaderFactory make_uploader_;
  std::unique_ptr<SQLite::Database> db_;
  std::filesystem::path path_;
  platform::NamedMutex marker_;
  bool in_transaction_ = false;
};

}  // namespace pylora
