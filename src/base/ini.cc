/*
 * Keeps an INI file as its list of lines, each with its original text plus the section, key and
 * value parsed from it, so untouched lines are written back unchanged. FindSection returns the
 * first matching header, and FindKey scans from that header up to the next one; Get, Set, Remove
 * and Keys all go through these two. Serialize joins the line texts with the line end found at
 * parse time, and Save rewrites the file in place through platform::Files.
 */
#include "base/ini.h"


#include <cerrno>

#include <fstream>
#include <sstream>

#include "base/text.h"
#include "platform/desktop_user.h"
#include "platform/file.h"

namespace base {
namespace fs = std::filesystem;

namespace {
constexpr size_t npos = static_cast<size_t>(-1);

std::string Unquote(std::string_view v) {
  // Only a matching pair is removed: "a" becomes a, but "a' stays as it is.
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''))) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}
}  // namespace

IniFile IniFile::Parse(std::string_view text) {
  IniFile ini;
  // A UTF-8 byte order mark is dropped so it does not stick to the first line, and Serialize does
  // not write it back.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t first_nl = text.find('\n');
  // The line end comes from the first line only; text with no line end keeps the default "\r\n".
  if (first_nl != std::string_view::npos) ini.eol_ = (first_nl > 0 && text[first_nl - 1] == '\r') ? "\r\n" : "\n";
  std::string current;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    Line line;
    line.text = std::string(raw);
    std::string_view t = Trim(raw);
    // A line starting with '[' but lacking ']' is kept as plain text, neither a header nor a key.
    if (!t.empty() && t.front() == '[') {
      size_t close = t.find(']');
      if (close != std::string_view::npos) {
        line.is_section = true;
        // The name runs up to the first ']', trimmed; anything after ']' is ignored.
        line.section = std::string(Trim(t.substr(1, close - 1)));
        current = line.section;
      }
    } else if (!t.empty() && t.front() != ';') {
      size_t eq = t.find('=');
      if (eq != std::string_view::npos) {
        line.is_key = true;
        line.section = current;
        // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c".
        line.key = std::string(Trim(t.substr(0, eq)));
        line.value = Unquote(Trim(t.substr(eq + 1)));
      }
    }
    ini.lines_.push_back(std::move(line));
  }
  return ini;
}

std::optional<IniFile> IniFile::Load(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return Parse(ss.str());
}

size_t IniFile::FindSection(std::string_view section) const {
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].is_section && EqualsIgnoreCase(lines_[i].section, section)) return i;
  return npos;
}

size_t IniFile::FindKey(size_t header, std::string_view key) const {
  // The scan ends at the next header, and the first matching key wins.
  for (size_t i = header + 1; i < lines_.size() && !lines_[i].is_section; ++i)
    if (lines_[i].is_key && EqualsIgnoreCase(lines_[i].key, key)) return i;
  return npos;
}

std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
  size_t h = FindSection(section);
  if (h == npos) return std::nullopt;
  size_t k = FindKey(h, key);
  if (k == npos) return std::nullopt;
  return lines_[k].value;
}

void IniFile::Set(std::string_view section, std::string_view key, std::string_view value) {
  Line line;
  line.is_key = true;
  line.key = std::string(key);
  line.value = std::string(value);
  // The line is rebuilt from key and value, so the old line's spacing and quotes are not kept.
  line.text = line.key + "=" + line.value;
  size_t h = FindSection(section);
  if (h == npos) {
    Line header;
    header.is_section = true;
    header.section = std::string(section);
    header.text = "[" + header.section + "]";
    // Keep a trailing empty line (from a final line end) out of the way.
    lines_.push_back(std::move(header));
    line.section = std::string(section);
    lines_.push_back(std::move(line));
    return;
  }
  line.section = lines_[h].section;
  size_t k = FindKey(h, key);
  if (k != npos) {
    // Keeps the key's existing spelling, since names compare without regard to case; only the
    // value changes.
    line.key = lines_[k].key;
    line.text = line.key + "=" + line.value;
    lines_[k] = std::move(line);
    return;
  }
  // After the section's last non-empty line.
  size_t at = h + 1;
  // The key goes after the section's last non-blank line, so a blank line before the next header
  // stays below it: "[s]","a=1","","[t]" inserts at index 2.
  for (size_t i = h + 1; i < lines_.size() && !lines_[i].is_section; ++i)
    if (!Trim(lines_[i].text).empty()) at = i + 1;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

bool IniFile::Remove(std::string_view section, std::string_view key) {
  size_t h = FindSection(section);
  if (h == npos) return false;
  size_t k = FindKey(h, key);
  if (k == npos) return false;
  // Only the first matching line goes; a later duplicate in the same block then becomes the one
  // Get finds.
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(k));
  return true;
}

std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> out;
  for (const auto& l : lines_)
    if (l.is_section) out.push_back(l.section);
  return out;
}

std::vector<std::string> IniFile::Keys(std::string_view section) const {
  std::vector<std::string> out;
  size_t h = FindSection(section);
  if (h == npos) return out;
  for (size_t i = h + 1; i < lines_.size() && !lines_[i].is_section; ++i)
    if (lines_[i].is_key) out.push_back(lines_[i].key);
  return out;
}

std::string IniFile::Serialize() const {
  std::string out;
  // A file that ended with a line end parses to a last empty line; do not double it.
  size_t n = lines_.size();
  while (n > 0 && lines_[n - 1].text.empty() && !lines_[n - 1].is_section && !lines_[n - 1].is_key) --n;
  for (size_t i = 0; i < n; ++i) {
    out += lines_[i].text;
    // Every written line, the last one included, ends with eol_.
    out += eol_;
  }
  return out;
}

bool IniFile::Save(const fs::path& file, platform::Files& files) const {
  std::unique_ptr<platform::RandomFile> out;
  // The file is opened or created; writing from offset 0 and then truncating to the new length
  // removes old bytes when the new text is shorter.
  if (!files.Adopt(file, platform::OpenOrCreateInUserPlaces(file, 0644), &out).ok()) return false;
  const std::string text = Serialize();
  // The chain stops at the first failing step.
  return out->Write(0, text).ok() && out->Truncate(static_cast<int64_t>(text.size())).ok() && out->Close().ok();
}

std::string ReadProfileString(const fs::path& file, std::string_view section, std::string_view key,
                              std::string_view fallback) {
  auto ini = IniFile::Load(file);
  if (!ini) return std::string(fallback);
  auto v = ini->Get(section, key);
  return v ? *v : std::string(fallback);
}

bool WriteProfileString(const fs::path& file, std::string_view section, std::string_view key,
                        std::string_view value, platform::Files& files) {
  // A missing or unreadable file starts from an empty IniFile, whose line end is the default
  // "\r\n".
  IniFile ini = IniFile::Load(file).value_or(IniFile{});
  ini.Set(section, key, value);
  return ini.Save(file, files);
}

}  // namespace base
