/*
 * Tests the SQLite store of pending events, one database file per storage folder and app key. The
 * fixture opens a RequestStorage whose clock returns the fixed now_ and adds rows through
 * RecordRequest. It reads or edits those rows through a second connection on the same file. That
 * way the retry schedule, the batch size and load order, the running flag, the update path of a
 * row, the per-key holder marker and the removal of unreadable rows are all checked against the
 * file itself.
 */
#include "pylora/request_storage.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "common/scoped_sandbox.h"
#include "pylora_fixture.h"

namespace {
using pylora::PyloraRequest;
using pylora::RequestStorage;

struct Row {
  int64_t report_count;
  int64_t running;
  int64_t last_failed;
};

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.app_key = "KVSTORETEST00001";
    config_.storage_dir = (sandbox_.root() / "db").string();
    std::filesystem::create_directories(config_.storage_dir);
    // Loaded rows are encoded again, which needs the analytics keys.
    for (const auto& [name, value] : pylora_test::ProcessKeys().Settings()) pylora_test::SetStringSetting(name, value);
  }
  std::unique_ptr<RequestStorage> Open() {
    // The store takes its time from this lambda. now_ alone therefore decides which failed rows
    // are due, and what is written to last_upload_failed_time.
    auto s = std::make_unique<RequestStorage>([this] { return now_; });
    EXPECT_TRUE(s->Init(config_.storage_dir, config_));
    return s;
  }
  int64_t Add(RequestStorage& s, const std::string& code, int priority = 0, bool running = false) {
    PyloraRequest r;
    r.event_code = code;
    // The value holds multibyte UTF-8 bytes, so a later load can show they come back unchanged.
    r.record = {{"event_code", code}, {"k", "v\xE4\xBD\xA0"}};
    r.priority = priority;
    r.event_time_ms = 1000;
    // RecordRequest fills store_id on the passed request. running=true marks the row as held in
    // memory, which keeps it out of LoadPendingRequests.
    EXPECT_TRUE(s.RecordRequest(r, running));
    return r.store_id;
  }
  // Direct access to the file, as a second connection.
  void Exec(const std::string& sql) {
    // A separate connection sees only committed state, as another process would.
    SQLite::Database db(RequestStorage::DatabasePath(config_.storage_dir, config_.app_key).string(),
                        SQLite::OPEN_READWRITE);
    db.exec(sql);
  }
  Row Get(int64_t id) {
    SQLite::Database db(RequestStorage::DatabasePath(config_.storage_dir, config_.app_key).string(),
                        SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT report_count, running, last_upload_failed_time FROM pylora_events WHERE id=?");
    q.bind(1, id);
    // A missing row reads as -1 in every column; the tests use that to detect a deleted row.
    if (!q.executeStep()) return Row{-1, -1, -1};
    return Row{q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getInt64()};
  }
  std::vector<int64_t> LoadIds(RequestStorage& s) {
    std::vector<int64_t> ids;
    for (const auto& r : s.LoadPendingRequests()) ids.push_back(r->store_id);
    return ids;
  }

  testing_support::ScopedSandbox sandbox_;
  pylora::PyloraConfig config_;
  // The value is in seconds: the retry cases subtract plain seconds from it.
  int64_t now_ = 1'700'000'000;
};

TEST_F(StorageTest, FileNameAndTable) {
  auto s = Open();
  EXPECT_EQ(s->path().filename(), "bc_KVSTORETEST00001_0e.db");
  SQLite::Database db(s->path().string(), SQLite::OPEN_READONLY);
  EXPECT_TRUE(db.tableExists("pylora_events"));
  SQLite::Statement mode(db, "PRAGMA journal_mode");
  ASSERT_TRUE(mode.executeStep());
  // WAL is stored in the file itself, so a fresh read-only connection reports it. It also lets the
  // test's readers run while the store writes.
  EXPECT_EQ(mode.getColumn(0).getString(), "wal");
}

TEST_F(StorageTest, RetryScheduleFollowsTheSquareOfTheFailures) {
  auto s = Open();
  struct Case {
    int report_count;
    int64_t seconds_since_failure;
    bool eligible;
  } cases[] = {
      {0, 0, true},  {3, 0, true},     {9, 0, true},     // fewer than 10 failures: at once
      {10, 64, false}, {10, 65, true},                   // (10 - 2)^2 = 64
      {12, 100, false}, {12, 101, true},                 // (12 - 2)^2 = 100
      {20, 324, false}, {20, 325, true},
  };
  // LoadPendingRequests marks what it returns as running, so a row cannot be reused across cases.
  // The table is emptied after each one and every case starts with a single fresh row.
  for (const auto& c : cases) {
    int64_t id = Add(*s, "e");
    Exec("UPDATE pylora_events SET report_count=" + std::to_string(c.report_count) +
         ", last_upload_failed_time=" + std::to_string(now_ - c.seconds_since_failure) + " WHERE id=" + std::to_string(id));
    auto ids = LoadIds(*s);
    EXPECT_EQ(ids == std::vector<int64_t>{id}, c.eligible) << c.report_count << " after " << c.seconds_since_failure;
    Exec("DELETE FROM pylora_events");
  }
}

TEST_F(StorageTest, LoadsTenByPriorityThenAgeAndMarksThemRunning) {
  auto s = Open();
  std::vector<int64_t> low, high;
  // All rows share event_time_ms 1000, so within a priority the order falls back to the order of
  // insertion.
  for (int i = 0; i < 8; ++i) low.push_back(Add(*s, "low", 0));
  for (int i = 0; i < 4; ++i) high.push_back(Add(*s, "high", 1));
  Add(*s, "busy", 5, /*running=*/true);  // held by a transport manager: not loaded
  auto loaded = s->LoadPendingRequests();
  // At most ten rows per load: the four priority-1 rows, then the first six priority-0 rows. The
  // running row is skipped despite its priority of 5.
  ASSERT_EQ(loaded.size(), 10u);
  std::vector<int64_t> expect = high;
  expect.insert(expect.end(), low.begin(), low.begin() + 6);
  for (size_t i = 0; i < loaded.size(); ++i) {
    EXPECT_EQ(loaded[i]->store_id, expect[i]);
    EXPECT_EQ(Get(loaded[i]->store_id).running, 1);
    // content is rebuilt on load, which is why SetUp writes the analytics key settings.
    EXPECT_FALSE(loaded[i]->content.empty());  // encoded again on loading
  }
  EXPECT_EQ(loaded[0]->record.at("k"), "v\xE4\xBD\xA0");
  EXPECT_EQ(loaded[0]->event_time_ms, 1000);
  EXPECT_EQ(loaded[0]->priority, 1);
  // The two remaining rows come next.
  EXPECT_EQ(LoadIds(*s), (std::vector<int64_t>{low[6], low[7]}));
}

TEST_F(StorageTest, LifeOfARow) {
  auto s = Open();
  PyloraRequest r;
  r.event_code = "e";
  // report_count lives twice: as a column of the row and as a field inside the stored record.
  r.record = {{"report_count", "0"}};
  ASSERT_TRUE(s->RecordRequest(r, true));
  ASSERT_GT(r.store_id, 0);
  for (int attempt = 1; attempt <= 2; ++attempt) {  // two failures, retried from memory
    r.report_count = attempt;
    r.record["report_count"] = std::to_string(attempt);
    // UpdateRequest writes the new count and the record, keeps running at 1 and stamps
    // last_upload_failed_time with now_. The row therefore stays with the retries done from
    // memory.
    ASSERT_TRUE(s->UpdateRequest(r));
    EXPECT_EQ(Get(r.store_id).report_count, attempt);
    EXPECT_EQ(Get(r.store_id).running, 1);
    EXPECT_EQ(Get(r.store_id).last_failed, now_);
  }
  r.report_count = 3;  // the third failure puts it to rest
  // UpdateFailedRequest stores the count 3 and clears running, but not the record. The record's
  // report_count is still "2" from the last UpdateRequest, as the checks below show.
  ASSERT_TRUE(s->UpdateFailedRequest(r));
  EXPECT_EQ(Get(r.store_id).running, 0);
  // Three failures is fewer than ten, so the resting row is due at once.
  auto loaded = s->LoadPendingRequests();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->record.at("report_count"), "2");
  EXPECT_EQ(loaded[0]->report_count, 3);
  EXPECT_TRUE(s->DeleteRequest(r.store_id));  // success
  // The row is already gone, so a second delete returns false.
  EXPECT_FALSE(s->DeleteRequest(r.store_id));
  EXPECT_EQ(Get(r.store_id).report_count, -1);
}

TEST_F(StorageTest, RunningRowsAreResetOnlyWhenNoOtherProcessHoldsTheKey) {
  auto first = Open();
  // An open store holds a marker for its key. While any holder exists, rows marked running are
  // left as they are.
  int64_t id = Add(*first, "in memory of the first", 0, true);
  {
    auto second = Open();  // the first still holds the marker
    EXPECT_EQ(Get(id).running, 1);
    // The row is still marked running, so the second store loads nothing.
    EXPECT_TRUE(second->LoadPendingRequests().empty());
  }
  // Once the only holder is gone, the next Init treats running rows as abandoned and resets them
  // to 0.
  first.reset();  // the first ends
  auto third = Open();
  EXPECT_EQ(Get(id).running, 0);
  EXPECT_EQ(LoadIds(*third), std::vector<int64_t>{id});
}

TEST_F(StorageTest, UnreadableRowDoesNotBlockTheOthers) {
  auto s = Open();
  int64_t bad = Add(*s, "bad");
  int64_t good = Add(*s, "good");
  // Only the bad row's content is replaced. On load it cannot be parsed and is deleted, while the
  // good row still loads.
  Exec("UPDATE pylora_events SET event_content='not json' WHERE id=" + std::to_string(bad));
  EXPECT_EQ(LoadIds(*s), std::vector<int64_t>{good});
  EXPECT_EQ(Get(bad).report_count, -1);  // removed: it could never be sent
}

TEST(StorageOpen, UnopenableFileIsReported) {
  testing_support::ScopedSandbox sandbox;
  pylora::PyloraConfig config;
  config.app_key = "KVSTORETEST00002";
  // A file where the folder should be.
  testing_support::WriteFile(sandbox.root() / "file", "x");
  RequestStorage s;
  // Init fails because the path is a file, and the store stays closed. Later calls then return
  // false or nothing.
  EXPECT_FALSE(s.Init((sandbox.root() / "file").string(), config));
  EXPECT_FALSE(s.is_open());
  PyloraRequest r;
  EXPECT_FALSE(s.RecordRequest(r, true));
  EXPECT_TRUE(s.LoadPendingRequests().empty());
}

}  // namespace
