/*
 * Tests ProductLocations for the product name Kelvane: the registry key and sandboxed folder of
 * each component kind, the read helpers' defaults for values of the wrong shape or type, which
 * hive wins when both hold a value, and when the product counts as installed. Each test gets its
 * own sandbox and object, and folder paths are expected under the sandbox root. IsProductInstalled
 * caches its answer, so a test clears the cache before asking again.
 */
#include "installer/engine/product_locations.h"

#include <gtest/gtest.h>

#include "base/reg_helpers.h"
#include "common/scoped_sandbox.h"
#include "platform/shell_folders.h"

namespace {
using base::reg::kHKCU;
using base::reg::kHKLM;
using installer::ProductLocations;
using platform::RegValue;
namespace preg = platform::reg;

class Locations : public ::testing::Test {
 protected:
  void SetUp() override {
    loc_.SetProductName("Kelvane");
  }
  // Declared before loc_, so the sandbox exists before the ProductLocations is built and is
  // destroyed after it.
  testing_support::ScopedSandbox sb_;
  ProductLocations loc_;  // fresh for each test
};

TEST_F(Locations, KeysAndFolders) {
  EXPECT_EQ(loc_.ProductKey(), "SOFTWARE\\Marovin\\Kelvane");
  EXPECT_EQ(loc_.KeyPath(0), "SOFTWARE\\Marovin\\Kelvane");
  // Kinds differ in where their key lives: kind 2 has its own key under SOFTWARE, kind 7 one below
  // the product key.
  EXPECT_EQ(loc_.KeyPath(2), "SOFTWARE\\KelvaneBox");
  EXPECT_EQ(loc_.KeyPath(7), "SOFTWARE\\Marovin\\Kelvane\\Nimbrel");
  EXPECT_EQ(loc_.SettingsKeyPath(), "SOFTWARE\\Marovin\\Kelvane\\Settings\\KelvaneStore");
  EXPECT_EQ(loc_.InstallPath(), sb_.root() / "opt/Marovin/Kelvane");
  EXPECT_EQ(loc_.DataPath(), sb_.root() / "var/opt/KelvaneData");
  EXPECT_EQ(loc_.KindInstallDir(2), sb_.root() / "opt/KelvaneBox");
  EXPECT_EQ(loc_.KindInstallDir(7), sb_.root() / "opt/Marovin/Kelvane/Quellix");
  EXPECT_EQ(loc_.KindVersionDir(1), sb_.root() / "opt/Marovin/Kelvane/Application/1.0.0.0");
  // Kind 3 has no version subfolder, and kind 8 gets an empty path.
  EXPECT_EQ(loc_.KindVersionDir(3), loc_.KindInstallDir(3));
  EXPECT_TRUE(loc_.KindVersionDir(8).empty());
  EXPECT_EQ(loc_.TempProductDir(2), sb_.root() / "tmp/Marovin/Kelvane/install-resources");
  EXPECT_TRUE(std::filesystem::is_directory(loc_.TempProductDir(1)));
  EXPECT_EQ(loc_.RoamingDir(0), platform::RoamingAppDataDir() / "Marovin");
  EXPECT_EQ(loc_.RoamingDir(1), platform::RoamingAppDataDir() / "Marovin/Kelvane");
  EXPECT_EQ(loc_.RoamingDir(4), platform::RoamingAppDataDir() / "Marovin/Kelvane/db");
  // Runs last, since from here on the kind folders follow the HKLM InstallPath value: kind 1 moves
  // to custom/Application.
  ASSERT_TRUE(base::reg::WriteString(kHKLM, loc_.ProductKey(), "InstallPath", (sb_.root() / "custom").string()).ok());
  EXPECT_EQ(loc_.KindInstallDir(1), sb_.root() / "custom/Application");
}

TEST_F(Locations, ReadHelpersFallBackOnOddValues) {
  ASSERT_TRUE(preg::CreateKey(kHKLM, loc_.ProductKey()).ok());
  RegValue no_zero{platform::kRegSz, {'9', 0, '.', 0, '9', 0}};
  // This string value's data is refused, so ProductVersion gives its default.
  ASSERT_TRUE(preg::SetValue(kHKLM, loc_.ProductKey(), "Version", no_zero).ok());
  EXPECT_EQ(loc_.ProductVersion(), "1.0.0.0");
  // A DWORD is not the type ChannelId reads, so the default 2000 comes back; the same number
  // written by WriteNumber reads as 5.
  ASSERT_TRUE(preg::SetValue(kHKLM, loc_.ProductKey(), "ChannelId", RegValue::Dword(5)).ok());
  EXPECT_EQ(loc_.ChannelId(), 2000u);
  ASSERT_TRUE(base::reg::WriteNumber(kHKLM, loc_.ProductKey(), "ChannelId", 5).ok());
  EXPECT_EQ(loc_.ChannelId(), 5u);
  // Three bytes of string data are refused and the caller's default is returned.
  RegValue odd{platform::kRegSz, {'a', 0, 'b'}};
  ASSERT_TRUE(preg::SetValue(kHKLM, loc_.ProductKey(), "Odd", odd).ok());
  EXPECT_EQ(base::reg::ReadString(kHKLM, loc_.ProductKey(), "Odd", "dflt"), "dflt");
  EXPECT_TRUE(base::reg::WriteString(kHKLM, loc_.ProductKey(), "", "").ok());  // nothing to write counts as done
}

TEST_F(Locations, UserValuesFallBackToMachineValues) {
  ASSERT_TRUE(base::reg::WriteString(kHKCU, loc_.KeyPath(1), "Version", "1.0.0.0").ok());
  // With both hives set, the HKLM value is returned, here for the version and below for
  // ClientType.
  ASSERT_TRUE(base::reg::WriteString(kHKLM, loc_.KeyPath(1), "Version", "3.2.1.0").ok());
  EXPECT_EQ(loc_.KindVersion(1), "3.2.1.0");
  ASSERT_TRUE(base::reg::WriteNumber(kHKCU, loc_.ProductKey(), "ClientType", -1).ok());
  ASSERT_TRUE(base::reg::WriteNumber(kHKLM, loc_.ProductKey(), "ClientType", 3).ok());
  EXPECT_EQ(loc_.ClientType(), 3);
  EXPECT_FALSE(loc_.IsApiDebugMode());
  ASSERT_TRUE(base::reg::WriteNumber(kHKLM, loc_.ProductKey(), "api_debug_mode", 1).ok());
  EXPECT_TRUE(loc_.IsApiDebugMode());
  // SetClientType writes to HKCU.
  EXPECT_TRUE(loc_.SetClientType(4).ok());
  EXPECT_EQ(base::reg::ReadNumber(kHKCU, loc_.ProductKey(), "ClientType", 0), 4);
}

TEST_F(Locations, InstalledNeedsAVersionBothProgramsAndTheCompletionMarkAndIsCached) {
  EXPECT_FALSE(loc_.IsProductInstalled());
  // The first call cached false, so the cache is cleared before each later check that must see new
  // state.
  loc_.ResetInstalledCacheForTest();
  // Counting as installed needs kind 1's Version in HKLM, both programs in its version folder, the
  // product Version and a completion mark that matches it.
  ASSERT_TRUE(base::reg::WriteString(kHKLM, loc_.KeyPath(1), "Version", "5.0.0.1").ok());
  auto dir = loc_.KindVersionDir(1);
  testing_support::WriteFile(dir / "KelvaneStore.exe", "x");
  EXPECT_FALSE(loc_.IsProductInstalled());  // Kelvane.exe missing
  testing_support::WriteFile(dir / "Kelvane.exe", "x");
  EXPECT_FALSE(loc_.IsProductInstalled());  // still the cached answer
  loc_.ResetInstalledCacheForTest();
  // The store's setup ran, but the install stage never wrote the product's own version.
  EXPECT_FALSE(loc_.IsProductInstalled());
  ASSERT_TRUE(base::reg::WriteString(kHKLM, loc_.ProductKey(), "Version", "5.0.0.100").ok());
  loc_.ResetInstalledCacheForTest();
  // Version written, but the run that wrote it never reached its last step.
  EXPECT_FALSE(loc_.IsInstallComplete());
  EXPECT_FALSE(loc_.IsProductInstalled());
  // The mark stores the product Version it completes, so a later Version no longer matches it.
  ASSERT_TRUE(loc_.MarkInstallComplete().ok());
  EXPECT_EQ(base::reg::ReadString(kHKLM, loc_.ProductKey(), "InstallComplete"), "5.0.0.100");
  EXPECT_TRUE(loc_.IsInstallComplete());
  loc_.ResetInstalledCacheForTest();
  EXPECT_TRUE(loc_.IsProductInstalled());
  // A mark of another version (an update that stopped after writing its Version) counts for nothing.
  ASSERT_TRUE(base::reg::WriteString(kHKLM, loc_.ProductKey(), "Version", "5.0.0.200").ok());
  EXPECT_FALSE(loc_.IsInstallComplete());
  ASSERT_TRUE(loc_.MarkInstallComplete().ok());
  EXPECT_TRUE(loc_.IsInstallComplete());
  ASSERT_TRUE(loc_.ClearInstallComplete().ok());
  ASSERT_TRUE(loc_.ClearInstallComplete().ok());  // nothing to withdraw is fine too
  EXPECT_FALSE(loc_.IsInstallComplete());
}

}  // namespace
