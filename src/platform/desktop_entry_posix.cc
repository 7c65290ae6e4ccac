/*
 * Turns a DesktopEntry into the text of a .desktop file, and registers a URL scheme handler.
 * Registering writes the handler's entry first, then rewrites mimeapps.list so that one line in
 * [Default Applications] names it. Both writes go through WriteAtomically. When this process acts
 * for another user and the file lies in that user's home, it writes as that user; otherwise it
 * creates the folders and replaces the file itself.
 */
#include "platform/desktop_entry.h"

#include <sstream>

#include "platform/desktop_user.h"
#include "platform/owned_files.h"
#include "platform/sandbox.h"
#include "platform/shell_folders.h"

namespace platform {
namespace fs = std::filesystem;

namespace {
// Quoting of Exec arguments: reserved characters need double quotes, and inside them
// ", `, $ and \ are escaped; a literal % is doubled (field codes are kept as they are).
std::string QuoteExecArg(const std::string& a) {
  // Field codes are returned unquoted and undoubled so the launcher still substitutes them.
  if (a == "%u" || a == "%U" || a == "%f" || a == "%F") return a;
  std::string body;
  // An empty argument becomes a pair of double quotes, so it still counts as an argument.
  bool needs_quotes = a.empty();
  for (char c : a) {
    if (std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) needs_quotes = true;
    if (c == '"' || c == '`' || c == '$' || c == '\\') body.push_back('\\');
    // For example, 50% becomes 50%%, a b becomes "a b", and a"b becomes "a\"b".
    if (c == '%') body.push_back('%');
    body.push_back(c);
  }
  return needs_quotes ? "\"" + body + "\"" : body;
}

// Values of string keys escape \n, \t, \r and backslash.
std::string EscapeValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A file in the desktop user's home is written as that user; elsewhere (the system's
// applications folder of an elevated run, a sandbox of our own) as this process.
bool WriteAtomically(const fs::path& file, const std::string& text, fs::perms perms) {
  const DesktopUser user = CurrentDesktopUser();
  if (user.acting_for_other && user.Holds(file)) {
    Status s = WriteUserFile(user, file, text, static_cast<mode_t>(perms));
    if (!s.ok()) ReportDiagnostic("cannot write " + file.string() + ": " + s.message);
    return s.ok();
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  return ReplaceFile(file, text, static_cast<mode_t>(perms));
}
}  // namespace

std::string FormatDesktopEntry(const DesktopEntry& e) {
  std::ostringstream o;
  o << "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  o << "Name=" << EscapeValue(e.name) << "\n";
  if (!e.comment.empty()) o << "Comment=" << EscapeValue(e.comment) << "\n";
  std::string exec;
  for (auto& a : e.exec) exec += (exec.empty() ? "" : " ") + QuoteExecArg(a);
  // The quoted command line is escaped once more, so the backslash added before a quote is
  // doubled. For example, a"b ends up in the file as "a\\"b".
  o << "Exec=" << EscapeValue(exec) << "\n";
  if (!e.icon.empty()) o << "Icon=" << EscapeValue(e.icon) << "\n";
  if (!e.mime_types.empty()) {
    o << "MimeType=";
    // MIME types are written unescaped, each followed by a semicolon, the last one included.
    for (auto& m : e.mime_types) o << m << ";";
    o << "\n";
  }
  if (e.no_display) o << "NoDisplay=true\n";
  o << "Terminal=false\n";
  return o.str();
}

bool WriteDesktopEntry(const fs::path& file, const DesktopEntry& entry) {
  // These permissions amount to 0755: owner rwx, group and others r-x.
  return WriteAtomically(file, FormatDesktopEntry(entry),
                         fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

fs::path SchemeHandlerFile(const std::string& scheme) { return StartMenuProgramsDir() / (scheme + "-url-handler.desktop"); }

fs::path MimeAppsList() { return CurrentDesktopUser().MimeAppsList(); }

bool RegisterSchemeHandler(const std::string& scheme, const DesktopEntry& entry) {
  fs::path file = SchemeHandlerFile(scheme);
  if (!WriteDesktopEntry(file, entry)) return false;
  // Set the default in [Default Applications], keeping every other line of the file.
  const std::string key = "x-scheme-handler/" + scheme;
  const std::string line = key + "=" + file.filename().string();
  const fs::path list = MimeAppsList();
  std::string current;
  // A missing list reads as empty. Any other read failure returns false before writing, though the
  // desktop file written above stays.
  if (Status s = ReadUserFile(CurrentDesktopUser(), list, &current); !s.ok() && !s.not_found()) {
    ReportDiagnostic("cannot read " + list.string() + ": " + s.message);
    return false;
  }
  std::vector<std::string> lines;
  std::istringstream in(current);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  bool in_defaults = false, written = false;
  std::vector<std::string> out;
  for (auto& l : lines) {
    if (!l.empty() && l[0] == '[') {
      // A new header right after [Default Applications] without the key gets the line added at the
      // end of that section, before the header.
      if (in_defaults && !written) out.push_back(line), written = true;
      in_defaults = l == "[Default Applications]";
    } else if (in_defaults && l.rfind(key + "=", 0) == 0) {
      if (!written) out.push_back(line), written = true;
      continue;
    }
    out.push_back(l);
  }
  // This case is a defaults section that is last in the file.
  if (in_defaults && !written) out.push_back(line), written = true;
  // With no defaults section at all, one is appended; an empty or absent file becomes just these
  // two lines.
  if (!written) {
    out.push_back("[Default Applications]");
    out.push_back(line);
  }
  std::string text;
  // Every line gets a newline, so a file that lacked a final one gains it.
  for (auto& l : out) text += l + "\n";
  return WriteAtomically(list, text, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                    fs::perms::others_read);
}

}  // namespace platform
