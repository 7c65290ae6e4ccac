/*
 * Builds and splits command lines under the quoting rules of a Windows program's runtime, pulls a
 * path and key=value pairs out of pseudo-protocol URLs with regular expressions, and registers a
 * URL scheme both in the registry and as a desktop scheme handler. The functions share no state.
 */
#include "installer/engine/command_line.h"

#include <fmt/format.h>

#include <regex>

#include "base/logger.h"
#include "base/reg_helpers.h"
#include "base/text.h"
#include "platform/desktop_entry.h"

namespace installer {

std::string BuildCommandLine(const ArgumentMap& args) {
  std::string out;
  for (auto& [name, value] : args) {
    out += fmt::format("--{} ", name);
    // An empty value still yields an argument: the "" splits back into one empty string.
    if (value.empty()) {
      out += "\"\" ";
      continue;
    }
    std::string v;
    for (char c : value) {
      if (c == '\\')
        v += "\\\\";
      else if (c == '"')
        v += "\\\"";
      else
        v.push_back(c);
    }
    out += fmt::format("\"{}\" ", v);
  }
  return out;
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') ++slashes, ++i;
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2) {
            arg.push_back('"');
            ++i;
          }
        } else {
          // Without a following quote every backslash is kept as written, so a trailing backslash
          // of a folder path survives.
          arg.append(slashes, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {  // "" inside quotes is one quote
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
      } else {
        arg.push_back(line[i++]);
      }
    }
    // An argument that was only a pair of quotes is still pushed, as an empty string.
    out.push_back(arg);
  }
  return out;
}

PseudoProtocol ParsePseudoProtocol(const std::string& url) {
  static const std::regex kPath("(.+)\\?");
  // Pairs are found anywhere in the URL, before the '?' too, and a pair with an empty name or
  // value is not matched.
  static const std::regex kPair("([^?&]+)=([^?&]+)");
  PseudoProtocol p;
  std::smatch m;
  if (std::regex_search(url, m, kPath)) p.path = m[1].str();
  for (auto it = std::sregex_iterator(url.begin(), url.end(), kPair); it != std::sregex_iterator(); ++it)
    p.params[(*it)[1].str()] = (*it)[2].str();
  return p;
}

bool RegisterUrlProtocol(const std::string& scheme, const std::string& description, const std::string& executable) {
  using base::reg::kHKCR;
  auto write = [&](const std::string& key, const std::string& name, const std::string& data) {
    // An empty name with empty data only creates the key instead of writing an empty default
    // value.
    if (name.empty() && data.empty()) return platform::reg::CreateKey(kHKCR, key).ok();
    return base::reg::WriteString(kHKCR, key, name, data).ok();
  };
  bool ok = true;
  ok &= write(scheme, "", description);
  ok &= write(scheme, "URL Protocol", executable);
  ok &= write(scheme + "\\DefaultIcon", "", executable + ",1");
  ok &= platform::reg::CreateKey(kHKCR, scheme + "\\shell").ok();
  ok &= platform::reg::CreateKey(kHKCR, scheme + "\\shell\\open").ok();
  // The open command quotes the executable and passes the URL as "%1".
  ok &= write(scheme + "\\shell\\open\\command", "", fmt::format("\"{}\" \"%1\"", executable));

  // The desktop's own registration, so that xdg-open of a kelvane: URL reaches the launcher.
  platform::DesktopEntry entry;
  entry.name = description;
  entry.exec = {executable, "%u"};
  entry.no_display = true;
  entry.mime_types = {"x-scheme-handler/" + base::ToLowerAscii(scheme)};
  // A failed desktop registration is only logged; the returned value reflects the registry writes
  // alone.
  if (!platform::RegisterSchemeHandler(base::ToLowerAscii(scheme), entry))
    KLOG("register desktop scheme handler failed: {}", scheme);
  return ok;
}

}  // namespace installer
