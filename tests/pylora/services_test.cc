// The analytics sink inside the real kelvane-services: events sent to its TCP port are
// listed by `kelvane-services events`, and its answer can be changed while it runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "pylora/transport_mgr.h"
#include "pylora_fixture.h"
#include "support/services_process.h"

namespace {
using namespace pylora;

// A bare HTTP/1.0 POST to 127.0.0.1; true on a 200 answer.
bool Post(int port, const std::string& path, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  std::string req = "POST " + path + " HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // Only the status line is looked at: "200" within the first 12 bytes, as in "HTTP/1.0 200". An
  // answer of 12 bytes or fewer counts as failure.
  return n > 12 && std::string(buf, 12).find("200") != std::string::npos;
}

// Runs the services binary's events subcommand on the same state folder and parses each output
// line as one JSON object. A failed run gives an empty list, so wait_for simply keeps polling.
std::vector<nlohmann::json> ListedEvents(const std::filesystem::path& state_dir) {
  auto out = platform::RunAndCapture({(kvtest::BinDir() / "kelvane-services").string(), "events", "--state-dir",
                                      state_dir.string()});
  std::vector<nlohmann::json> events;
  if (!out) return events;
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) events.push_back(nlohmann::json::parse(line));
  return events;
}

TEST(ServicesAnalytics, EventsArriveAndAreListed) {
  testing_support::ScopedSandbox sandbox;
  // The services are told to listen here. Nothing was bound to this port a moment ago.
  int port = pylora_test::UnusedPort();
  // The services use this program's keys (the transport key is wrapped once per process).
  const std::filesystem::path state = sandbox.root() / "services-state";
  std::filesystem::create_directories(state);
  ASSERT_FALSE(pylora_test::ProcessKeys().analytics_public_pem.empty());
  // The keys folder is copied before start, so the services find this process's keys when they
  // launch.
  std::filesystem::copy(pylora_test::ProcessKeysStateDir() / "keys", state / "keys");
  kvtest::ServicesProcess services(
      {.extra_args = {"--analytics-port", std::to_string(port), "--state-dir", state.string()}});
  std::string error;
  ASSERT_TRUE(services.Start(&error)) << error;
  // The key settings the started services report are written to the registry, so Encode in this
  // process uses them.
  for (const auto& [name, value] : services.key_settings()) pylora_test::SetStringSetting(name, value);

  PyloraConfig config;
  config.app_key = "KVSERVICESTEST01";
  config.storage_dir = (sandbox.root() / "store").string();
  std::filesystem::create_directories(config.storage_dir);
  TransportOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  // A 50 ms cycle keeps the manager's turns short, so the listing polls below see each attempt
  // quickly.
  options.cycle = std::chrono::milliseconds(50);
  TransportMgr mgr;
  mgr.Start(config, options);
  auto send = [&](const std::string& code) {
    // The note value holds '=' so the listing can show how the record reaches the service; see the
    // %3D check below.
    auto r = PyloraRequest::Make(code, {{"event_code", code}, {"note", "a=b"}},
                                 std::make_shared<TcpUploader>(config.app_key));
    // Encode must succeed before Intake hands the request to the manager.
    ASSERT_TRUE(r->Encode());
    mgr.Intake(r);
  };
  std::vector<nlohmann::json> events;
  auto wait_for = [&](size_t n) {
    // Up to 200 polls of 50 ms each, about 10 s. Polling stops as soon as n events are listed.
    for (int i = 0; i < 200 && events.size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      events = ListedEvents(state);
    }
  };
  send("first_event");
  wait_for(1);
  ASSERT_EQ(events.size(), 1u) << services.Log();
  // The answer is switched through the admin endpoint on the services' HTTP port, not the
  // analytics port, while both keep running.
  ASSERT_TRUE(Post(services.http_port(), "/admin/service/analytics", R"({"behaviour":"fail"})"));
  send("second_event");
  // After the switch, second_event is refused on each of three attempts in a row. The sink lists
  // refused events too, so four entries are expected in all.
  wait_for(4);
  mgr.Stop();
  ASSERT_EQ(events.size(), 4u) << services.Log();  // one accepted, three refused attempts
  EXPECT_EQ(events[0]["event_code"], "first_event");
  EXPECT_EQ(events[0]["answer"], "ok");
  EXPECT_EQ(events[0]["app_key"], "KVSERVICESTEST01");
  // The '=' in the note value arrives percent-encoded as %3D.
  EXPECT_EQ(events[0]["record"]["note"], "a%3Db");
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(events[i]["event_code"], "second_event");
    EXPECT_EQ(events[i]["answer"], "fail");
  }
  // delivered counts only the accepted upload; each refused attempt adds one to failed_attempts
  // instead.
  EXPECT_EQ(mgr.stats().delivered, 1u);
  EXPECT_EQ(mgr.stats().failed_attempts, 3u);
}

}  // namespace
