/*
 * Builds and installs the polkit action file for the installer. PolkitActionXml fills the policy
 * template with the action id and the installer's path, escaped for XML. PolkitActionFile maps the
 * standard actions folder into the sandbox root when one is set. InstallPolkitAction ties the two
 * together: it refuses an installer path that root does not solely control when outside a sandbox,
 * and it skips the write when the file already holds the same text.
 */
#include "installer/engine/polkit_action.h"

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/fresh_files.h"
#include "platform/program_lookup.h"
#include "platform/sandbox.h"

namespace installer {
namespace fs = std::filesystem;

namespace {
// Escapes the four characters that could end element text early; apostrophes pass unchanged, which
// holds because the path is placed only as element text. For example, a&b<c becomes a&amp;b&lt;c.
std::string XmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}
}  // namespace

std::string PolkitActionXml(const fs::path& installer) {
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <vendor>Marovin</vendor>
  <icon_name>system-software-install</icon_name>
  <action id="{}">
    <description>Install MarovinZebmart (Kelvane)</description>
    <description xml:lang="zh_CN">安装 MarovinZebmart</description>
    <message>The MarovinZebmart installer needs administrator rights to install Kelvane for every user of this computer</message>
    <message xml:lang="zh_CN">MarovinZebmart安装器需要管理员权限，才能为这台电脑的所有用户安装</message>
    <icon_name>system-software-install</icon_name>
    <defaults>
      <allow_any>auth_admin</allow_any>
      <allow_inactive>auth_admin</allow_inactive>
      <allow_active>auth_admin</allow_active>
    </defaults>
    <annotate key="org.freedesktop.policykit.exec.path">{}</annotate>
    <annotate key="org.freedesktop.policykit.exec.allow_gui">true</annotate>
  </action>
</policyconfig>
)",
      kPolkitActionId, XmlText(installer.string()));
}

fs::path PolkitActionFile() {
  return platform::MapSystemPath(fs::path("/usr/share/polkit-1/actions") / (std::string(kPolkitActionId) + ".policy"));
}

bool InstallPolkitAction(const fs::path& installer, std::string* why, platform::Files& files) {
  // The control check applies only outside a sandbox, where the file lands in the real system
  // folder.
  if (platform::SandboxRoot().empty() && !platform::IsRootControlled(installer)) {
    if (why) *why = installer.string() + " is not under root's sole control";
    return false;
  }
  const std::string text = PolkitActionXml(installer);
  const fs::path file = PolkitActionFile();
  std::string old;
  // An unchanged file is not rewritten. A failed read falls through to writing, just like a
  // differing text.
  if (files.ReadWholeFile(file, &old).ok() && old == text) return true;
  files.CreateDir(file.parent_path());
  platform::RemoveStaleFreshFiles(files, file);
  // Mode 0644 leaves the policy readable by polkit. CreateDir's result is ignored, so a missing
  // folder surfaces here as the write's error.
  const platform::FileStatus st = files.WriteFileAtomically(file, text, platform::Durability::kSyncFile, 0644);
  if (!st.ok()) {
    if (why) *why = "cannot write " + file.string() + ": " + st.message;
    return false;
  }
  return true;
}

}  // namespace installer
