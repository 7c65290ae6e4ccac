/*
 * Drives the analytics sink directly over TCP, using request frames built with this process's
 * transport keys. Each sink behaviour must map to the expected verdict of wire::CheckResponse.
 * ListEvents must print one JSON line per stored event, with the answer it was given. Frames that
 * cannot be decoded get no answer and are only counted, and listing a missing database prints
 * nothing.
 */
#include "analytics_sink.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "pylora/uploader.h"
#include "pylora/wire_format.h"
#include "pylora_fixture.h"

namespace {
using namespace pylora;

class SinkTest : public pylora_test::SinkFixture {
 protected:
  // Sends one frame through the real uploader with default timeouts. ok means the exchange ran,
  // not that the sink accepted the event.
  SendResult Send(const std::string& frame) {
    TcpUploader up("KVSINKTEST000001");
    return up.Send("127.0.0.1", sink_->port(), frame, SendTimeouts{});
  }
};

TEST_F(SinkTest, AnswersAsToldAndListsEveryEvent) {
  TransportKeys keys = ProcessTransportKeys();
  struct Case {
    analytics_sink::Behaviour behaviour;
    wire::Verdict verdict;
  } cases[] = {
      {analytics_sink::Behaviour::kAccept, wire::Verdict::kSuccess},
      {analytics_sink::Behaviour::kReject, wire::Verdict::kFailure},
      {analytics_sink::Behaviour::kSilent, wire::Verdict::kEmptyAsSuccess},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The behaviour is switched before each frame, so the three stored events carry the answers
    // ok, fail and silent in that order.
    sink_->SetBehaviour(c.behaviour);
    auto frame = wire::BuildRequestFrame("KVSINKTEST000001", "sink_event",
                                         {{"n", std::to_string(i++)}, {"event_time", "42"}}, keys);
    ASSERT_TRUE(frame);
    SendResult r = Send(*frame);
    ASSERT_TRUE(r.ok) << r.error;
    // A silent sink closes without a reply, and CheckResponse reads that empty reply as
    // kEmptyAsSuccess rather than as failure.
    EXPECT_EQ(wire::CheckResponse(r.response, keys.process_key), c.verdict);
  }
  std::ostringstream out;
  ASSERT_TRUE(analytics_sink::ListEvents(sink_->db_path(), out));
  std::istringstream lines(out.str());
  std::string line;
  std::vector<nlohmann::json> listed;
  while (std::getline(lines, line)) listed.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["event_code"], "sink_event");
  EXPECT_EQ(listed[0]["app_key"], "KVSINKTEST000001");
  // event_time was sent as the string "42" but is listed as a JSON number.
  EXPECT_EQ(listed[0]["event_time"], 42);
  EXPECT_EQ(listed[0]["record"]["n"], "0");
  EXPECT_EQ(listed[1]["answer"], "fail");
  EXPECT_EQ(listed[2]["answer"], "silent");
}

TEST_F(SinkTest, DamagedFramesAreDroppedWithoutAnAnswer) {
  // Frame wraps arbitrary bytes. The sink's framing is satisfied, but its decoding of the content
  // fails.
  std::string garbage = *wire::Frame("not a request package at all");
  SendResult r = Send(garbage);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.response.empty());
  // A frame encrypted for another key pair cannot be unwrapped.
  TransportKeys foreign = MakeTransportKeys("", "0000000000000000", std::string(172, 'A'));
  auto frame = wire::BuildRequestFrame("K", "e", {}, foreign);
  ASSERT_TRUE(frame);
  r = Send(*frame);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.response.empty());
  EXPECT_EQ(sink_->bad_frames(), 2u);
  EXPECT_EQ(sink_->events(), 0u);
  EXPECT_TRUE(Events().empty());
}

TEST(SinkList, MissingFileListsNothing) {
  testing_support::ScopedSandbox sandbox;
  std::ostringstream out;
  EXPECT_TRUE(analytics_sink::ListEvents(sandbox.root() / "none.db", out));
  EXPECT_TRUE(out.str().empty());
  // The default database path resolves inside the sandbox root, so these tests never touch the
  // system's own folder.
  EXPECT_EQ(analytics_sink::DefaultEventsDb(), sandbox.root() / "var/lib/kelvane-services/analytics-events.db");
}

}  // namespace
