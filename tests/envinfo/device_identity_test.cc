// The identity library driven through dlopen, with a stand-in library built for the tests.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "envinfo/device_identity.h"
#include "sandbox.h"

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

class DeviceIdentityFileTest : public envinfo_test::SandboxTest {};

// The library is loaded only from a file no other user could have replaced.
TEST_F(DeviceIdentityFileTest, LoadsOnlyALibraryNobodyElseCanWrite) {
  unsetenv("FAKE_VORID_ACCEPT_FLAG");
  struct Case {
    mode_t mode;
    bool loaded;
  };
  for (const Case& c : {Case{0755, true}, Case{0775, false}, Case{0757, false}}) {
    SCOPED_TRACE(c.mode);
    const std::filesystem::path dir = root_ / std::to_string(c.mode);
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(kFakeDir / "vorid.dll", dir / "vorid.dll");
    ASSERT_EQ(chmod((dir / "vorid.dll").c_str(), c.mode), 0);
    DeviceIdentity id(dir, "/nonexistent");
    EXPECT_EQ(id.Query("dev", "KEY").empty(), !c.loaded);
  }
}

TEST_F(DeviceIdentityFileTest, LinkToTheLibraryIsNotFollowed) {
  unsetenv("FAKE_VORID_ACCEPT_FLAG");
  std::filesystem::create_symlink(kFakeDir / "vorid.dll", root_ / "vorid.dll");
  DeviceIdentity id(root_, "/nonexistent");
  EXPECT_EQ(id.Query("dev", "KEY"), "");
}

}  // namespace
}  // namespace envinfo
