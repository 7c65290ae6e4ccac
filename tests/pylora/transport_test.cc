/*
 * Exercises TransportMgr and PyloraClient end to end against the fixture's sink, reading the
 * request store through its SQLite file to see which events are still pending. Events enter
 * through Intake or Report, are uploaded on a short cycle, and leave the store only once
 * delivered. A failed attempt is retried at once, up to three in a row; after that the row rests
 * with running=0 until a later load picks it up. Further tests use a stalled service, where Stop
 * and destruction must end within the drain wait, and a wrapped network that fails connect or send
 * a set number of times.
 */
#include "pylora/transport_mgr.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "pylora/pylora_client.h"
#include "pylora_fixture.h"

namespace pylora_test {

// Port 0 asks the system for a free loopback port, and getsockname reads back the chosen one.
// Closing the socket leaves nothing listening there, so connects to it are refused.
int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace pylora_test

namespace {
using namespace pylora;
using analytics_sink::Behaviour;
using Clock = std::chrono::steady_clock;
constexpr const char* kAppKey = "KVTRANSPORT00001";

struct StoreRow {
  int64_t report_count;
  int64_t running;
};

class TransportTest : public pylora_test::SinkFixture {
 protected:
  PyloraConfig Config() {
    PyloraConfig c;
    c.app_key = kAppKey;
    c.storage_dir = (sandbox_.root() / "store").string();
    std::filesystem::create_directories(c.storage_dir);
    c.use_storage = 1;
    // uninit_wait_ms bounds how long stopping waits for uploads in flight. The Stop timing test
    // expects roughly these 1000 ms.
    c.uninit_wait_ms = 1000;
    return c;
  }
  // By default a resting row is not reloaded for 60 s, which is longer than any test runs. Tests
  // that need a reload pass a shorter interval.
  TransportOptions Options(int port, std::chrono::milliseconds load_interval = std::chrono::seconds(60)) {
    TransportOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.cycle = std::chrono::milliseconds(50);
    o.load_interval = load_interval;
    return o;
  }
  RequestPtr Event(int index) {
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // The record starts with report_count "0". Each attempt sends the number of earlier failures,
    // which ReportCountsSeen reads back from the sink.
    StringMap record = {{"event_code", "transport_event"},
                        {"event_time", std::to_string(now)},
                        {"index", std::to_string(index)},
                        {"report_count", "0"}};
    auto r = PyloraRequest::Make("transport_event", record, std::make_shared<TcpUploader>(kAppKey));
    EXPECT_TRUE(r->Encode());
    // event_time_ms is set after Encode. The record already carries the same time as a string.
    r->event_time_ms = now;
    return r;
  }
  // The rows of the store; none while the manager has not created its file and table yet.
  std::vector<StoreRow> Rows() {
    std::vector<StoreRow> rows;
    auto path = RequestStorage::DatabasePath(Config().storage_dir, kAppKey);
    if (!std::filesystem::exists(path)) return rows;
    try {
      SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
      // The manager writes this file at the same time. The busy timeout and the catch below turn a
      // locked moment into an empty result, and WaitForRows simply polls again.
      db.setBusyTimeout(2000);
      SQLite::Statement q(db, "SELECT report_count, running FROM pylora_events ORDER BY id");
      while (q.executeStep()) rows.push_back(StoreRow{q.getColumn(0).getInt64(), q.getColumn(1).getInt64()});
    } catch (const SQLite::Exception&) {
      rows.clear();
    }
    return rows;
  }
  // Polls the store until `pred` holds or 5 s pass.
  bool WaitForRows(const std::function<bool(const std::vector<StoreRow>&)>& pred) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      if (pred(Rows())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::vector<std::string> ReportCountsSeen() {
    std::vector<std::string> out;
    // Each stored event's own report_count, in arrival order, shows which attempt of an event
    // reached the sink.
    for (const auto& e : Events()) out.push_back(e.record.at("report_count"));
    return out;
  }
};

TEST_F(TransportTest, DeliveredEventsLeaveTheStore) {
  TransportMgr mgr;
  mgr.Start(Config(), Options(sink_->port()));
  for (int i = 0; i < 5; ++i) mgr.Intake(Event(i));
  ASSERT_TRUE(sink_->WaitForEvents(5, std::chrono::seconds(10)));
  mgr.Stop();
  EXPECT_EQ(mgr.stats().delivered, 5u);
  // Delivered rows are deleted, so after five successes the store is empty.
  EXPECT_TRUE(Rows().empty());
  std::set<std::string> indexes;
  for (const auto& e : Events()) {
    EXPECT_EQ(e.app_key, kAppKey);
    EXPECT_EQ(e.event_code, "transport_event");
    EXPECT_EQ(e.answer, "ok");
    indexes.insert(e.record.at("index"));
  }
  EXPECT_EQ(indexes.size(), 5u);
}

TEST_F(TransportTest, ResultMinusOneIsRetriedThenRestsUntilTheNextLoad) {
  sink_->SetBehaviour(Behaviour::kReject);
  TransportMgr mgr;
  // The 2.5 s load interval leaves time for the three failures to finish and the row to come to
  // rest. The next load then brings it back.
  mgr.Start(Config(), Options(sink_->port(), std::chrono::milliseconds(2500)));
  mgr.Intake(Event(0));
  // The sink stores refused events too, so three stored events mean three attempts.
  ASSERT_TRUE(sink_->WaitForEvents(3, std::chrono::seconds(5)));
  // Three attempts in a row, then the row rests with three failures.
  ASSERT_TRUE(WaitForRows([](const auto& rows) { return rows.size() == 1 && rows[0].running == 0; }));
  EXPECT_EQ(Rows()[0].report_count, 3);
  // The three attempts carried report_count 0, 1 and 2, the number of failures before each.
  EXPECT_EQ(ReportCountsSeen(), (std::vector<std::string>{"0", "1", "2"}));
  // The next load brings it back; this time the service takes it.
  sink_->SetBehaviour(Behaviour::kAccept);
  ASSERT_TRUE(sink_->WaitForEvents(4, std::chrono::seconds(8)));
  ASSERT_TRUE(WaitForRows([](const auto& rows) { return rows.empty(); }));
  mgr.Stop();
  // The reloaded row goes out with its stored count of 3 and this time is accepted.
  EXPECT_EQ(ReportCountsSeen(), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(mgr.stats().failed_attempts, 3u);
  EXPECT_EQ(mgr.stats().delivered, 1u);
  // loaded counts rows brought back from the store. The first attempt came from Intake, not from a
  // load.
  EXPECT_EQ(mgr.stats().loaded, 1u);
}

TEST_F(TransportTest, ClosingWithoutAnAnswerCountsAsDelivered) {
  sink_->SetBehaviour(Behaviour::kSilent);
  TransportMgr mgr;
  mgr.Start(Config(), Options(sink_->port()));
  mgr.Intake(Event(0));
  ASSERT_TRUE(sink_->WaitForEvents(1, std::chrono::seconds(5)));
  // An empty reply counts as delivered: the row is deleted and no failure is counted.
  ASSERT_TRUE(WaitForRows([](const auto& rows) { return rows.empty(); }));
  mgr.Stop();
  EXPECT_EQ(mgr.stats().delivered, 1u);
  EXPECT_EQ(mgr.stats().failed_attempts, 0u);
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(TransportTest, UnreachableServiceThreeAttemptsThenTheStore) {
  TransportMgr mgr;
  // Nothing listens on this port, so every connect fails. Each failure counts like a refusal, and
  // the row rests after three.
  mgr.Start(Config(), Options(pylora_test::UnusedPort()));
  mgr.Intake(Event(0));
  ASSERT_TRUE(WaitForRows([](const auto& rows) { return rows.size() == 1 && rows[0].running == 0; }));
  EXPECT_EQ(Rows()[0].report_count, 3);
  mgr.Stop();
  EXPECT_EQ(mgr.stats().failed_attempts, 3u);
  EXPECT_EQ(mgr.stats().delivered, 0u);
}

TEST_F(TransportTest, StopEndsWithinTheWaitAndTheNextRunDelivers) {
  sink_->SetBehaviour(Behaviour::kStall);  // accepts and never answers
  {
    TransportMgr mgr;
    mgr.Start(Config(), Options(sink_->port()));
    for (int i = 0; i < 3; ++i) mgr.Intake(Event(i));
    // Two events stored by the stalling sink mean uploads are in flight and hanging when Stop is
    // called.
    ASSERT_TRUE(sink_->WaitForEvents(2, std::chrono::seconds(5)));
    auto t0 = Clock::now();
    mgr.Stop();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    // Stop waits up to uninit_wait_ms (1000 ms) for the hanging uploads and then stops waiting, so
    // it ends between about 900 and 1400 ms.
    EXPECT_LT(took.count(), 1400) << "Stop took " << took.count() << " ms";
    EXPECT_GE(took.count(), 900);  // it did wait for the uploads
    // None of the three got an answer, so all stay in the store.
    EXPECT_EQ(Rows().size(), 3u);
    mgr.Intake(Event(3));  // after the stop: straight into the store, at rest
  }
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 4u);
  // The event taken in after Stop rests with running 0, so a later load can pick it up.
  EXPECT_EQ(rows[3].running, 0);

  // The next run resets what the ended one held in memory and sends everything.
  sink_->SetBehaviour(Behaviour::kAccept);
  uint64_t before = sink_->events();
  TransportMgr next;
  // No other manager holds the key now, so the new store resets the rows the ended run left marked
  // running. The 200 ms load interval then brings all four back quickly.
  next.Start(Config(), Options(sink_->port(), std::chrono::milliseconds(200)));
  ASSERT_TRUE(sink_->WaitForEvents(before + 4, std::chrono::seconds(10)));
  ASSERT_TRUE(WaitForRows([](const auto& r) { return r.empty(); }));
  next.Stop();
}

TEST_F(TransportTest, ClientDrainEndsWithinTheWaitWhenTheServiceIsUnreachable) {
  // The client reads its port from this setting, so every connect it makes is refused.
  pylora_test::SetNumberSetting(base::settings::kAnalyticsPort, pylora_test::UnusedPort());
  PyloraConfig config = Config();
  PyloraClient client;
  client.InitSDK(config);
  for (int i = 0; i < 5; ++i) client.Report("drain_event", {{"i", std::to_string(i)}});
  auto t0 = Clock::now();
  // UninitSDK waits for the drain, but each refused connect returns at once. Five events with
  // three failures each still end well under 1000 ms.
  client.UninitSDK();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  EXPECT_LT(took.count(), 1000);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 5u);
  // Every event used all three attempts and was left at rest in the store.
  for (const auto& r : rows) EXPECT_EQ(r.report_count, 3);
}

}  // namespace

namespace {
using namespace pylora;
using Clock = std::chrono::steady_clock;

// The system's network with one kind of call failing the first `failures` times.
enum class Fault { kConnect, kSend };

class FaultyNet : public platform::TcpNetWrapper {
 public:
  // failures is how many calls of the chosen kind fail before the system network handles them.
  FaultyNet(Fault fault, int failures)
      : TcpNetWrapper(platform::SystemTcpNet()), fault_(fault), failures_left_(failures) {}

  std::unique_ptr<platform::TcpStream> Connect(const std::string& host, int port,
                                               const platform::ConnectOptions& options,
                                               platform::NetStatus* status) override {
    // Every connect is counted, failed or not, so the test can check how many attempts were made.
    ++connects_;
    if (fault_ == Fault::kConnect && TakeFailure()) {
      *status = platform::NetStatus::Error("connect: Network is unreachable");
      return nullptr;
    }
    auto stream = TcpNetWrapper::Connect(host, port, options, status);
    // Only for the send fault is the stream wrapped; a connect fault returns the real stream as it
    // is.
    if (!stream || fault_ != Fault::kSend) return stream;
    return std::make_unique<FailingSend>(std::move(stream), this);
  }
  int connects() const { return connects_.load(); }

 private:
  class FailingSend : public platform::TcpStreamWrapper {
   public:
    FailingSend(std::unique_ptr<platform::TcpStream> s, FaultyNet* net) : TcpStreamWrapper(std::move(s)), net_(net) {}
    platform::NetStatus SendAll(std::string_view data, std::chrono::milliseconds timeout) override {
      // A send failure fails the whole attempt: the connection was made, but no data leaves.
      if (net_->TakeFailure()) return platform::NetStatus::Error("send: No space left on device");
      return TcpStreamWrapper::SendAll(data, timeout);
    }

   private:
    FaultyNet* net_;
  };
  // fetch_sub returns the value before the decrement. With failures=2, the first two calls see 2
  // and 1 and fail; from the third call on the value is 0 or less and the call goes through.
  bool TakeFailure() { return failures_left_.fetch_sub(1) > 0; }

  Fault fault_;
  // These counters are atomic because the test reads connects() while the client uses the network.
  std::atomic<int> failures_left_;
  std::atomic<int> connects_{0};
};

// A failed connect or send is a failed attempt: the event is tried again at once, and after
// the third failure it rests in the store until a later load (here: the next run) sends it.
TEST_F(TransportTest, FailedConnectOrSendKeepsTheEventForRetry) {
  struct Case {
    Fault fault;
    int failures;
  } cases[] = {{Fault::kConnect, 1}, {Fault::kSend, 2}, {Fault::kConnect, 3}, {Fault::kSend, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.fault == Fault::kConnect ? "connect" : "send") << " fails "
                                    << c.failures << " times");
    const uint64_t before = sink_->events();
    auto net = std::make_shared<FaultyNet>(c.fault, c.failures);
    ClientOptions options;
    options.sdk_log_file = sandbox_.root() / "pylora_report.log";
    options.net = net;
    options.transport = Options(sink_->port());
    {
      PyloraClient client(options);
      client.InitSDK(Config());
      client.Report("fault_event", {{"fault", std::to_string(c.failures)}});
      // Here a later attempt delivers, and its report_count equals the number of failures before
      // it.
      if (c.failures < 3) {
        ASSERT_TRUE(sink_->WaitForEvents(before + 1, std::chrono::seconds(10)));
        ASSERT_TRUE(WaitForRows([](const auto& rows) { return rows.empty(); }));
        EXPECT_EQ(Events().back().record.at("report_count"), std::to_string(c.failures));
      } else {
        ASSERT_TRUE(WaitForRows([](const auto& rows) { return rows.size() == 1 && rows[0].running == 0; }));
        EXPECT_EQ(Rows()[0].report_count, 3);
        EXPECT_EQ(sink_->events(), before);
      }
      // One connect is made per attempt. One connect failure gives 1 + 1 = 2, two send failures
      // give 2 + 1 = 3, and three failures of either kind give 3, since the row then rests and no
      // fourth attempt follows.
      EXPECT_EQ(net->connects(), std::min(c.failures, 3) + (c.failures < 3 ? 1 : 0));
    }
    if (c.failures < 3) continue;
    // A later run (a new client over the same store) loads the event and delivers it.
    ClientOptions next_options = options;
    // The copy keeps the log file but drops the faulty network.
    next_options.net = nullptr;
    // A 200 ms load interval brings the resting row back soon after the next client starts.
    next_options.transport = Options(sink_->port(), std::chrono::milliseconds(200));
    PyloraClient next(next_options);
    next.InitSDK(Config());
    ASSERT_TRUE(sink_->WaitForEvents(before + 1, std::chrono::seconds(10)));
    ASSERT_TRUE(WaitForRows([](const auto& rows) { return rows.empty(); }));
    EXPECT_EQ(Events().back().event_code, "fault_event");
    // The event is delivered with report_count 3, the count stored after its three failures.
    EXPECT_EQ(Events().back().record.at("report_count"), "3");
  }
}

}  // namespace

namespace {
// The client owns its threads: reports from several threads while the service stalls, then
// the client is destroyed without UninitSDK. The destructor stops and joins within the
// drain wait, and every event is in the store for the next run.
TEST_F(TransportTest, DestroyingTheClientWhileUploadsHangJoinsAndKeepsEveryEvent) {
  // The sink accepts each connection and never answers, so every upload hangs.
  sink_->SetBehaviour(analytics_sink::Behaviour::kStall);
  pylora::ClientOptions options;
  options.sdk_log_file = sandbox_.root() / "pylora_report.log";
  options.transport = Options(sink_->port());
  auto client = std::make_unique<pylora::PyloraClient>(options);
  client->InitSDK(Config());
  std::vector<std::thread> reporters;
  for (int t = 0; t < 4; ++t) {
    reporters.emplace_back([&client, t] {
      // Four threads of 25 reports each make 100 events, the row count expected at the end.
      for (int i = 0; i < 25; ++i) client->Report("lifetime_event", {{"t", std::to_string(t)}, {"i", std::to_string(i)}});
    });
  }
  for (auto& r : reporters) r.join();
  ASSERT_TRUE(sink_->WaitForEvents(1, std::chrono::seconds(5)));  // uploads are hanging now
  auto t0 = Clock::now();
  // Destruction without UninitSDK must stop and join the client's threads. The 1000 ms drain wait
  // bounds it, and 1500 ms is checked.
  client.reset();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  EXPECT_LT(took.count(), 1500) << "destruction took " << took.count() << " ms";
  // Every event, whether hanging or still queued, is kept in the store for the next run.
  EXPECT_EQ(Rows().size(), 100u);
}
}  // namespace
