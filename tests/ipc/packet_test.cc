// Packets, their drop rules, fragment reassembly and the statistics' stored form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <regex>

#include "base/reg_helpers.h"
#include "common/scoped_sandbox.h"
#include "ipc/ipc_packet.h"
#include "ipc/messages.h"
#include "ipc/messenger.h"
#include "ipc/reassembler.h"
#include "ipc/traffic_stats.h"

namespace {

using nlohmann::json;

// Tests packets and their helpers without processes or channels. It covers IpcPacket serialization
// and Parse, the Filtered drop rules, and the JSON forms of the message records. It also covers
// the Reassembler that rebuilds messages from 64-byte slots, and TrafficStats merging into stored
// counters. The wire form is checked as one compact, key-sorted, NUL-terminated JSON text that
// round-trips through Parse. Feed pads each slot to 64 bytes as the queue carries it. A slot's
// remain is the bytes left after that slot, so in the last slot it is bytes used minus 64.
TEST(IpcPacket, WireFormIsCompactSortedUtf8AndEndsInNul) {
  auto p = ipc::IpcPacket::Create(10008, 10001, 10003, json{{"content", "kelvane://client/windowActive?x=中"}}, true);
  std::string wire = p->Serialize();
  ASSERT_FALSE(wire.empty());
  EXPECT_EQ(wire.back(), '\0');
  // Drops the trailing NUL so that the checks below see only the JSON text.
  std::string text = wire.substr(0, wire.size() - 1);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  // No spaces means a compact dump, since the content string has none of its own.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_NE(text.find("中"), std::string::npos) << "non-ASCII must stay UTF-8";
  // Keys in ascending byte order, optional ones present as set at construction.
  EXPECT_EQ(text.rfind("{\"data\":{\"content\":", 0), 0u) << text;
  const char* order[] = {"\"data\"", "\"from\"", "\"from_process_id\"", "\"handle_self_ipc\"", "\"msg_id\"",
                         "\"send_time_us\"", "\"to\"", "\"to_process_id\"", "\"uac\"", "\"unique_id\""};
  size_t last = 0;
  for (const char* k : order) {
    size_t at = text.find(k);
    ASSERT_NE(at, std::string::npos) << k;
    // last == 0 ? 0 : last is the same as last. For the first key this requires at > 0, which
    // holds because position 0 is the opening brace.
    EXPECT_GT(at, last == 0 ? 0 : last) << k;
    last = at;
  }
  // An unset response_channel is left out of the wire form, not written as null.
  EXPECT_EQ(text.find("response_channel"), std::string::npos);
  // unique_id is uppercase hex in 8-4-4-4-12 groups.
  EXPECT_TRUE(std::regex_match(*p->unique_id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));

  std::string error;
  auto back = ipc::IpcPacket::Parse(wire, &error);
  ASSERT_TRUE(back) << error;
  // Compares the JSON forms, so every field, unique_id and send time included, survives the round
  // trip.
  EXPECT_EQ(back->ToJson(), p->ToJson());
}

TEST(IpcPacket, MalformedTextIsRejected) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"not JSON", "hello"},
      {"truncated", R"({"from":1,"to":2,"msg_id":3,"data":)"},
      {"not an object", "[1,2,3]"},
      {"no data", R"({"from":1,"to":2,"msg_id":3})"},
      {"no msg_id", R"({"from":1,"to":2,"data":null})"},
      {"from as text", R"({"from":"1","to":2,"msg_id":3,"data":null})"},
      {"to beyond 32 bits", R"({"from":1,"to":4294967296,"msg_id":3,"data":null})"},
      {"uac as number", R"({"from":1,"to":2,"msg_id":3,"data":null,"uac":1})"},
      {"negative pid", R"({"from":1,"to":2,"msg_id":3,"data":null,"to_process_id":-1})"},
  };
  for (const Case& c : cases) {
    std::string error;
    // Parse must fail and also fill in the error text, for each case.
    EXPECT_FALSE(ipc::IpcPacket::Parse(c.text, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // Text after the first NUL is not part of the packet.
  EXPECT_TRUE(ipc::IpcPacket::Parse(std::string(R"({"from":1,"to":2,"msg_id":3,"data":[]})") + '\0' + "junk", nullptr));
}

TEST(IpcPacket, DropRulesApplyInOrder) {
  const int32_t own = 10008;
  const uint64_t pid = 4242;
  struct Case {
    const char* what;
    int32_t to;
    std::optional<uint64_t> to_pid, from_pid;
    std::optional<bool> self;
    const char* reason;  // nullptr: kept
  };
  // Rules in order: the type must match, then the target pid must be present and be either 0 or
  // this pid, then a packet from this pid is dropped unless handle_self_ipc is true. "no target
  // pid" shows that absent is not the same as 0.
  const Case cases[] = {
      {"other type", 10001, 0, 1, std::nullopt, "Target client not matched."},
      {"no target pid", own, std::nullopt, 1, std::nullopt, "Target pid not matched."},
      {"other pid", own, 7, 1, std::nullopt, "Target pid not matched."},
      {"own pid as target", own, pid, 1, std::nullopt, nullptr},
      {"any pid", own, 0, 1, std::nullopt, nullptr},
      {"from self", own, 0, pid, std::nullopt, "Skip self ipc message."},
      {"from self, not asked", own, 0, pid, false, "Skip self ipc message."},
      {"from self, asked", own, 0, pid, true, nullptr},
  };
  for (const Case& c : cases) {
    ipc::IpcPacket p;
    p.to = c.to;
    p.to_process_id = c.to_pid;
    p.from_process_id = c.from_pid;
    p.handle_self_ipc = c.self;
    std::string reason;
    // Filtered returns true when it drops a packet. The reason is checked only for dropped cases.
    EXPECT_EQ(ipc::Filtered(p, own, pid, &reason), c.reason != nullptr) << c.what;
    if (c.reason) {
      EXPECT_EQ(reason, c.reason) << c.what;
    }
  }
}

TEST(IpcMessages, RecordsNeedTheirRequiredKeys) {
  json app = {{"app_id", "com.a"},        {"state", "downloading"}, {"progress", "0.5"},
              {"completed_size", "1"},    {"total_size", "2"},      {"download_speed", "3"},
              {"is_installing_engine", false}};
  ASSERT_TRUE(ipc::AppState::FromJson(app));
  // The round trip reproduces the input exactly, with no keys added or lost.
  EXPECT_EQ(ipc::AppState::FromJson(app)->ToJson(), app);
  // Each of these keys is required, so removing any one of them makes FromJson fail.
  for (const char* key : {"app_id", "progress", "is_installing_engine"}) {
    json broken = app;
    broken.erase(key);
    EXPECT_FALSE(ipc::AppState::FromJson(broken)) << key;
  }
  json wrong_type = app;
  // app_type is not required, but when present with a string value the record is still refused.
  wrong_type["app_type"] = "x";
  EXPECT_FALSE(ipc::AppState::FromJson(wrong_type));

  // code 2 maps to kStop; source is taken as an optional extra.
  auto stop = ipc::InstallControl::FromJson(json{{"code", 2}, {"app_id", "com.a"}, {"source", "sdk"}});
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, ipc::InstallControl::kStop);
  // A numeric code given as text is refused, as is an app_id given as a number.
  EXPECT_FALSE(ipc::InstallControl::FromJson(json{{"code", "2"}}));
  EXPECT_FALSE(ipc::InstallControl::FromJson(json{{"code", 1}, {"app_id", 5}}));

  ipc::InstallStateReport r;
  r.pkgname = "com.a";
  r.status = "INIT";
  r.game_type = 0;
  r.installing_market = true;
  r.notify_source = 2;
  r.progress_info = ipc::InstallStateReport::ProgressInfo{12.5, 1, 8, 0};
  json j = r.ToJson();
  // ToJson writes every key, including the ones this test never set, such as actualPkgname and
  // percent.
  for (const char* key : {"pkgname", "actualPkgname", "percent", "status", "completedLength", "totalLength",
                          "downloadSpeed", "engineProgress", "gameType", "installing_market", "notify_source",
                          "progress_info"})
    EXPECT_TRUE(j.contains(key)) << key;
  // "source" belongs to InstallControl and is not part of a state report.
  EXPECT_FALSE(j.contains("source"));
  auto back = ipc::InstallStateReport::FromJson(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ToJson(), j);
}

// Slots as the queue carries them: (message id, remain, first bytes).
struct Slot {
  // Message id; slots of different messages can interleave in the queue.
  uint32_t id;
  // Bytes left after this slot. It is zero or negative in the last slot: bytes used minus 64.
  int32_t remain;
  std::string bytes;
};
std::vector<std::string> Feed(ipc::Reassembler& r, const std::vector<Slot>& slots,
                              std::vector<ipc::Reassembler::Outcome>* outcomes = nullptr) {
  std::vector<std::string> done;
  for (const Slot& s : slots) {
    // Zero-filled, so a short slot carries zeros past its bytes, as a real 64-byte slot would.
    uint8_t data[64] = {};
    std::memcpy(data, s.bytes.data(), std::min<size_t>(64, s.bytes.size()));
    std::string m;
    // m is filled only when Add returns kComplete.
    auto o = r.Add(s.id, s.remain, data, &m);
    if (outcomes) outcomes->push_back(o);
    if (o == ipc::Reassembler::Outcome::kComplete) done.push_back(m);
  }
  return done;
}

TEST(Reassembler, InterleavedFragmentsComeOutWholeAndBadSlotsAreRefused) {
  using O = ipc::Reassembler::Outcome;
  const std::string a = std::string(64, 'a') + "A1";      // 66 bytes: remain 2, then -62
  const std::string b = std::string(64, 'b') + std::string(64, 'B');  // 128: remain 64, then 0
  ipc::Reassembler r;
  // Trace: message 1 needs two slots (remain 2, then 2−64 = −62). Message 2 needs two full slots
  // (64, then 0). Message 3 is a single slot of 5 bytes (5−64 = −59), so it completes first.
  auto done = Feed(r, {{1, 2, a.substr(0, 64)},
                       {2, 64, b.substr(0, 64)},
                       {3, -59, "short"},
                       {1, -62, a.substr(64)},
                       {2, 0, b.substr(64)}});
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0], "short");
  EXPECT_EQ(done[1], a);
  EXPECT_EQ(done[2], b);
  // Nothing is pending once every started message has completed.
  EXPECT_EQ(r.pending(), 0u);

  std::vector<O> outcomes;
  // −64 is a single slot of 0 bytes. −65 would be −1 bytes. Message 10 starts with 100 + 64 = 164
  // bytes, so 100 should be left at its second slot, not 64 + 64 = 128. The second slot is
  // therefore refused and the message is discarded. The third slot then starts a new 100-byte
  // message.
  done = Feed(r,
              {{9, -64, ""},                       // size 0
               {9, -65, ""},                       // negative size
               {9, 0x7FFFFFFF, "x"},               // over the size limit
               {10, 100, std::string(64, 'x')},    // 164-byte message begins
               {10, 64, std::string(64, 'y')},     // claims 128 left, but 100 are: dropped
               {10, 36, std::string(64, 'z')}},    // no message 10 any more: begins anew
              &outcomes);
  EXPECT_TRUE(done.empty());
  EXPECT_EQ(outcomes, (std::vector<O>{O::kBadSize, O::kBadSize, O::kBadSize, O::kIncomplete, O::kInconsistent,
                                      O::kIncomplete}));
}

TEST(Reassembler, StaleUnfinishedMessagesArePruned) {
  ipc::Reassembler r;
  uint8_t data[64] = {};
  std::string m;
  // Ids 0 through kMaxPending each start a 164-byte message, giving kMaxPending + 1 unfinished
  // entries.
  for (uint32_t id = 0; id <= ipc::Reassembler::kMaxPending; ++id) r.Add(id, 100, data, &m);
  EXPECT_EQ(r.pending(), ipc::Reassembler::kMaxPending + 1);
  // A new message far from all of them: the stale ones go first.
  r.Add(100000, 100, data, &m);
  // Adding a far-off id prunes every stale entry, leaving only the new message.
  EXPECT_EQ(r.pending(), 1u);
}

TEST(TrafficStats, PersistMergesWithStoredValuesUnderTheProductKey) {
  testing_support::ScopedSandbox sandbox;
  using base::reg::kHKCU;
  using base::reg::kProductKey;
  // The stored value mixes a valid pair with one whose key is not a full key. The expected result
  // drops the latter.
  ASSERT_TRUE(base::reg::WriteString(
      kHKCU, kProductKey, "ipc_send_analysis",
      R"([[{"from":10008,"msg_id":80001,"to":20001},{"success":3,"total":4}],[{"bad":1},{"total":9}]])").ok());
  ASSERT_TRUE(base::reg::WriteString(kHKCU, kProductKey, "ipc_recv_analysis",
                                     R"([[{"from":10001,"msg_id":50002,"to":10008},{"avg_cost":100.0,"total":1}]])").ok());
  ipc::TrafficStats stats;
  // The stored 3 successes of 4, plus one success and one failure here, give success 4 and total
  // 6. The second key is new, so it gets 1 and 1.
  stats.CountSend({10008, 20001, 80001}, true);
  stats.CountSend({10008, 20001, 80001}, false);
  stats.CountSend({10008, 10001, 10003}, true);
  // Stored average 100 over 1 receive, plus one cost of 400, gives (100 + 400) / 2 = 250 over 2.
  stats.CountReceive({10001, 10008, 50002}, 400);
  ASSERT_TRUE(stats.Persist());

  json sends = json::parse(base::reg::ReadString(kHKCU, kProductKey, "ipc_send_analysis"));
  json recvs = json::parse(base::reg::ReadString(kHKCU, kProductKey, "ipc_recv_analysis"));
  // json equality compares arrays in order, so Persist's ordering of keys is checked as well.
  EXPECT_EQ(sends, json::parse(R"([
    [{"from":10008,"msg_id":10003,"to":10001},{"success":1,"total":1}],
    [{"from":10008,"msg_id":80001,"to":20001},{"success":4,"total":6}]])"));
  EXPECT_EQ(recvs, json::parse(R"([[{"from":10001,"msg_id":50002,"to":10008},{"avg_cost":250.0,"total":2}]])"));
}

}  // namespace
