// The identity library driven through dlopen, with a stand-in library built for the tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "envinfo/device_identity.h"

namespace envinfo {
namespace {

const std::filesystem::path kFakeDir = FAKE_VORID_DIR;

TEST(DeviceIdentity, ParameterTextEscapes) {
  EXPECT_EQ(EncodeIdentityParams({}), "{}");
  EXPECT_EQ(EncodeIdentityParams({{"GUID", "abc"}}), "{\"GUID\":\"abc\"}");
  EXPECT_EQ(EncodeIdentityParams({{"b", "q\"\\\n\t\x01"}, {"a", "1"}}),
            "{\"a\":\"1\",\"b\":\"q\\\"\\\\\\n\\t\\u0001\"}");
}

TEST(DeviceIdentity, MissingLibraryGivesEmptyText) {
  DeviceIdentity id("/nonexistent/a", "");
  EXPECT_EQ(id.Query("dev", "APPKEY"), "");
  EXPECT_EQ(id.Query("dev", "APPKEY"), "");
}

TEST(DeviceIdentity, FirstAttemptBesideTheModule) {
  unsetenv("FAKE_VORID_ACCEPT_FLAG");
  DeviceIdentity id(kFakeDir, "/nonexistent");
  std::string text = id.Query("6F1C-device", "KVINSTALLER2A7C5");
  EXPECT_EQ(text, "ID:KVINSTALLER2A7C5|0|{\"GUID\":\"6F1C-device\"}|1");
  EXPECT_EQ(id.Query("other", "other"), text);  // cached
}

TEST(DeviceIdentity, SecondAttemptWithoutParameters) {
  // The library refuses flag 1, so the first attempt fails and the second (flag 0) counts.
  setenv("FAKE_VORID_ACCEPT_FLAG", "0", 1);
  DeviceIdentity id(kFakeDir, kFakeDir);
  std::string text = id.Query("6F1C-device", "KEY");
  unsetenv("FAKE_VORID_ACCEPT_FLAG");
  EXPECT_EQ(text, "ID:KEY|0||0");
}

}  // namespace
}  // namespace envinfo
