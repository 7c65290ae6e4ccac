// Readers of the update and policy answers, and the stored form of the update answer.
#include <gtest/gtest.h>

#include <functional>

#include "net/service_answers.h"

namespace {

using nlohmann::json;
using Status = net::UpdateAnswer::Status;

// The baseline every case edits: one answer that reads cleanly, with two components whose fields
// all differ so that a mix-up between them shows.
json GoodAnswer() {
  return json::parse(R"({"code":0,"data":{"version":"3.1.0.7","exp_id":"exp-42","components":[
    {"size":1234,"type":1,"name":"Kelvane","url":"https://h/k.7z","md5":"0CC175B9C0F1B6A831C399E269772661","version":"3.1.0.7"},
    {"size":99,"type":3,"name":"Image","url":"https://h/i.7z","md5":"abc","version":"1.0"}]}})");
}

TEST(UpdateAnswer, ReadsEveryFieldInOrder) {
  net::UpdateAnswer a = net::ReadUpdateAnswer(GoodAnswer().dump());
  ASSERT_EQ(a.status, Status::kOk) << a.error;
  EXPECT_EQ(a.info.version, "3.1.0.7");
  EXPECT_EQ(a.info.exp_id, "exp-42");
  // Component order must be kept: index 0 is the type-1 entry and index 1 the type-3 one.
  ASSERT_EQ(a.info.components.size(), 2u);
  const data::Component& c = a.info.components[0];
  EXPECT_EQ(c.size, 1234u);
  EXPECT_EQ(c.type, 1);
  EXPECT_EQ(c.name, "Kelvane");
  EXPECT_EQ(c.url, "https://h/k.7z");
  EXPECT_EQ(c.md5, "0CC175B9C0F1B6A831C399E269772661");
  EXPECT_EQ(c.version, "3.1.0.7");
  EXPECT_EQ(a.info.components[1].name, "Image");
}

TEST(UpdateAnswer, FaultsAreRejected) {
  struct Case {
    const char* what;
    // Each case edits one field of a fresh copy of GoodAnswer, so only that one fault is present
    // when the answer is read.
    std::function<void(json&)> change;
    Status want;
  } cases[] = {
      {"code 3", [](json& j) { j["code"] = 3; }, Status::kCodeNotZero},
      {"code as text", [](json& j) { j["code"] = "0"; }, Status::kCodeNotZero},
      {"no code", [](json& j) { j.erase("code"); }, Status::kParseError},
      {"empty components", [](json& j) { j["data"]["components"] = json::array(); }, Status::kNoComponents},
      {"component without md5", [](json& j) { j["data"]["components"][1].erase("md5"); }, Status::kParseError},
      {"size as text", [](json& j) { j["data"]["components"][0]["size"] = "1234"; }, Status::kParseError},
      {"negative size", [](json& j) { j["data"]["components"][0]["size"] = -1; }, Status::kParseError},
      {"type as float", [](json& j) { j["data"]["components"][0]["type"] = 1.5; }, Status::kParseError},
      {"no version", [](json& j) { j["data"].erase("version"); }, Status::kParseError},
      {"components not an array", [](json& j) { j["data"]["components"] = json::object(); }, Status::kParseError},
      {"exp_id not text", [](json& j) { j["data"]["exp_id"] = 5; }, Status::kParseError},
  };
  for (const auto& c : cases) {
    // A new copy per case keeps one case's edit from leaking into the next.
    json j = GoodAnswer();
    c.change(j);
    net::UpdateAnswer a = net::ReadUpdateAnswer(j.dump());
    EXPECT_EQ(a.status, c.want) << c.what;
    // Only parse errors must carry a message; a non-zero code and an empty component list are told
    // by status alone. A code of "0" as text counts as kCodeNotZero, so only the number 0 is
    // accepted.
    if (c.want == Status::kParseError) {
      EXPECT_FALSE(a.error.empty()) << c.what;
    }
  }
  EXPECT_EQ(net::ReadUpdateAnswer("not json").status, Status::kParseError);
  // Valid JSON that is not an object is a parse error, not a missing-code case of its own.
  EXPECT_EQ(net::ReadUpdateAnswer("[0]").status, Status::kParseError);
}

// Every kept text field has a length bound: at the bound the answer is read, one byte past it
// the whole answer is refused with a message naming the field and its length.
TEST(UpdateAnswer, OverlongFieldsAreRefused) {
  struct Case {
    const char* what;
    // field returns a reference into the tree, so one accessor both plants the value at the bound
    // and the value one byte past it.
    std::function<json&(json&)> field;
    size_t limit;
    const char* key;
  } cases[] = {
      {"release version", [](json& j) -> json& { return j["data"]["version"]; }, net::kMaxAnswerVersionLength, "version"},
      {"experiment id", [](json& j) -> json& { return j["data"]["exp_id"]; }, net::kMaxAnswerVersionLength, "exp_id"},
      {"component name", [](json& j) -> json& { return j["data"]["components"][1]["name"]; }, net::kMaxAnswerNameLength, "name"},
      {"component url", [](json& j) -> json& { return j["data"]["components"][0]["url"]; }, net::kMaxAnswerUrlLength, "url"},
      {"component md5", [](json& j) -> json& { return j["data"]["components"][0]["md5"]; }, net::kMaxAnswerNameLength, "md5"},
      {"component version", [](json& j) -> json& { return j["data"]["components"][1]["version"]; }, net::kMaxAnswerVersionLength,
       "version"},
  };
  for (const auto& c : cases) {
    json j = GoodAnswer();
    // With kMaxAnswerNameLength as the limit, a name of exactly that many '7's must be read, and
    // one more '7' must refuse the whole answer.
    c.field(j) = std::string(c.limit, '7');
    EXPECT_EQ(net::ReadUpdateAnswer(j.dump()).status, Status::kOk) << c.what;
    c.field(j) = std::string(c.limit + 1, '7');
    net::UpdateAnswer a = net::ReadUpdateAnswer(j.dump());
    EXPECT_EQ(a.status, Status::kParseError) << c.what;
    // A refused answer keeps nothing, not even the version or components read before the overlong
    // field.
    EXPECT_TRUE(a.info.version.empty() && a.info.components.empty()) << c.what;
    // For a url of limit+1 bytes the message must contain key "url" is <limit+1> bytes long; it is
    // a substring match, so other text may surround it.
    const std::string want = std::string("key \"") + c.key + "\" is " + std::to_string(c.limit + 1) + " bytes long";
    EXPECT_NE(a.error.find(want), std::string::npos) << c.what << ": " << a.error;
  }
  // The stored form goes through the same reader.
  json stored = GoodAnswer()["data"];
  // Far past every bound; ClientUpdateInfoFromJson refuses by throwing a json exception, not by a
  // status.
  stored["version"] = std::string(4'000'000, '9');
  EXPECT_THROW(net::ClientUpdateInfoFromJson(stored), nlohmann::json::exception);
}

TEST(UpdateAnswer, MissingExpIdStaysAbsentInTheStoredForm) {
  json j = GoodAnswer();
  // Without exp_id the answer is still kOk; the field is only checked for being text when it is
  // present.
  j["data"].erase("exp_id");
  net::UpdateAnswer a = net::ReadUpdateAnswer(j.dump());
  ASSERT_EQ(a.status, Status::kOk);
  EXPECT_FALSE(a.info.exp_id.has_value());
  json stored = net::ClientUpdateInfoToJson(a.info);
  EXPECT_FALSE(stored.contains("exp_id"));
  // The stored form reads back to the same record; keys come out in ascending order.
  EXPECT_EQ(stored, j["data"]);
  // Sorted keys put components before exp_id and version, and md5 first among a component's keys,
  // so the dump must open with {"components":[{"md5".
  EXPECT_EQ(stored.dump().find("{\"components\":[{\"md5\""), 0u) << stored.dump();
}

TEST(PolicyAnswer, ReadsTheAnswerAndRejectsFaults) {
  auto a = net::ReadPolicyAnswer(
      R"({"msg":"SUCCESS","data":{"need_update":1,"policy_id":7,"supply_id":3,"download_url":"https://h/new.exe"}})");
  ASSERT_EQ(a.status, net::PolicyAnswer::Status::kOk) << a.error;
  EXPECT_EQ(a.need_update, 1);
  EXPECT_EQ(a.download_url, "https://h/new.exe");
  // No size key leaves the optional empty, not zero.
  EXPECT_FALSE(a.size.has_value());

  // The newer installer's size, when the answer names one, must be a byte count.
  const std::string with_size = R"({"msg":"SUCCESS","data":{"need_update":1,"policy_id":7,"supply_id":3,)"
                                R"("download_url":"https://h/new.exe","size":)";
  a = net::ReadPolicyAnswer(with_size + "123456}}");
  ASSERT_EQ(a.status, net::PolicyAnswer::Status::kOk) << a.error;
  EXPECT_EQ(a.size, 123456u);
  // A negative number, a quoted number and a fraction are each refused as a byte count.
  for (const char* bad : {"-1", "\"5\"", "1.5"})
    EXPECT_EQ(net::ReadPolicyAnswer(with_size + bad + "}}").status, net::PolicyAnswer::Status::kParseError) << bad;

  // msg is matched case-sensitively: a lower-case success is kNotSuccess.
  EXPECT_EQ(net::ReadPolicyAnswer(R"({"msg":"success","data":{}})").status, net::PolicyAnswer::Status::kNotSuccess);
  EXPECT_EQ(net::ReadPolicyAnswer(R"({"msg":"SUCCESS","data":{"need_update":1,"policy_id":7,"supply_id":3}})").status,
            net::PolicyAnswer::Status::kParseError);
  // need_update given as the text "1" is enough to fail the answer.
  EXPECT_EQ(net::ReadPolicyAnswer(
                R"({"msg":"SUCCESS","data":{"need_update":"1","policy_id":7,"supply_id":3,"download_url":""}})")
                .status,
            net::PolicyAnswer::Status::kParseError);
  EXPECT_EQ(net::ReadPolicyAnswer("{}").status, net::PolicyAnswer::Status::kParseError);
  json long_url = json::parse(R"({"msg":"SUCCESS","data":{"need_update":1,"policy_id":7,"supply_id":3}})");
  long_url["data"]["download_url"] = "https://h/" + std::string(net::kMaxAnswerUrlLength, 'x');
  auto refused = net::ReadPolicyAnswer(long_url.dump());
  EXPECT_EQ(refused.status, net::PolicyAnswer::Status::kParseError);
  EXPECT_TRUE(refused.download_url.empty());
  EXPECT_NE(refused.error.find("key \"download_url\" is 4106 bytes long"), std::string::npos) << refused.error;
}

}  // namespace
