// The installer's polkit action: what pkexec reads from it, and when it is written at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <pugixml.hpp>

#include "common/scoped_sandbox.h"
#include "installer/engine/polkit_action.h"
#include "platform/program_lookup.h"

namespace {
namespace fs = std::filesystem;

std::string Annotation(const pugi::xml_node& action, const char* key) {
  return action.find_child_by_attribute("annotate", "key", key).text().as_string();
}

TEST(PolkitAction, NamesTheInstallerAndKeepsItsDisplay) {
  const fs::path installer = "/opt/a&b/KelvaneInstaller.exe";
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(installer::PolkitActionXml(installer).c_str()));
  pugi::xml_node action = doc.child("policyconfig").find_child_by_attribute("action", "id", installer::kPolkitActionId);
  ASSERT_TRUE(action);
  EXPECT_EQ(Annotation(action, "org.freedesktop.policykit.exec.path"), installer.string());
  EXPECT_EQ(Annotation(action, "org.freedesktop.policykit.exec.allow_gui"), "true");
  EXPECT_FALSE(std::string(action.child("message").text().as_string()).empty());
  EXPECT_FALSE(std::string(action.child("icon_name").text().as_string()).empty());
  // Every caller must prove to be an administrator; no answer is remembered.
  for (const char* who : {"allow_any", "allow_inactive", "allow_active"})
    EXPECT_STREQ(action.child("defaults").child(who).text().as_string(), "auth_admin") << who;
}

TEST(PolkitAction, WrittenIntoTheSandboxOnceAndReplacedForAnotherPath) {
  testing_support::ScopedSandbox sb;
  std::string why;
  ASSERT_TRUE(installer::InstallPolkitAction("/opt/one/KelvaneInstaller.exe", &why)) << why;
  const fs::path file = installer::PolkitActionFile();
  EXPECT_EQ(file, sb.root() / "usr/share/polkit-1/actions/com.marovin.kelvane.installer.policy");
  EXPECT_EQ(testing_support::ReadFile(file), installer::PolkitActionXml("/opt/one/KelvaneInstaller.exe"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(installer::InstallPolkitAction("/opt/two/KelvaneInstaller.exe", &why)) << why;
  EXPECT_EQ(testing_support::ReadFile(file), installer::PolkitActionXml("/opt/two/KelvaneInstaller.exe"));
}

// The prompt vouches for what sits at the path: only a file that root alone controls counts.
TEST(PolkitAction, OnlyARootControlledInstallerCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "the files below must belong to root";
  EXPECT_TRUE(platform::IsRootControlled("/usr/bin/env"));
  testing_support::ScopedSandbox sb;  // a folder in /tmp, whose sticky folder anyone may write
  const fs::path exe = sb.root() / "KelvaneInstaller.exe";
  testing_support::WriteFile(exe, "x");
  EXPECT_FALSE(platform::IsRootControlled(exe));
  EXPECT_FALSE(platform::IsRootControlled("relative/KelvaneInstaller.exe"));
  fs::create_symlink("/usr/bin/env", sb.root() / "link");
  EXPECT_FALSE(platform::IsRootControlled(sb.root() / "link"));
}

}  // namespace
