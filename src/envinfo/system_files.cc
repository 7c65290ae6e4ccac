/*
 * Reads the machine's information files relative to a root, so the same callers work on the live
 * system and on a test tree. Every path passes through Resolve. Failures come back as nullopt,
 * empty strings or empty lists, through error codes and stream state.
 */
#include "envinfo/system_files.h"

#include <algorithm>
#include <fstream>

#include "base/text.h"

namespace envinfo {
namespace fs = std::filesystem;

const SystemFiles& SystemFiles::Real() {
  static const SystemFiles real("/");
  return real;
}

fs::path SystemFiles::Resolve(std::string_view absolute) const {
  fs::path p(absolute);
  if (is_real()) return p;
  // Under root "/tmp/t", "/proc/meminfo" resolves to "/tmp/t/proc/meminfo".
  return root_ / p.relative_path();
}

std::optional<std::string> SystemFiles::Read(std::string_view absolute, size_t limit) const {
  std::ifstream in(Resolve(absolute), std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[8192];
  // Reads 8 KiB chunks until the limit is reached or the file ends; the last chunk can overshoot
  // and is cut below. Reaching end-of-file does not set bad(), so only real read errors return
  // nullopt.
  while (out.size() < limit && in.read(buf, sizeof buf).gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::optional<std::string> SystemFiles::ReadLine(std::string_view absolute) const {
  auto text = Read(absolute, 64 << 10);
  if (!text) return std::nullopt;
  auto nl = text->find('\n');
  return std::string(base::Trim(std::string_view(*text).substr(0, nl), base::kLineBlanks));
}

bool SystemFiles::Exists(std::string_view absolute) const {
  std::error_code ec;
  return fs::exists(Resolve(absolute), ec);
}

std::vector<std::string> SystemFiles::List(std::string_view absolute) const {
  std::vector<std::string> names;
  std::error_code ec;
  // A listing error ends the loop, and the names gathered so far are kept.
  for (fs::directory_iterator it(Resolve(absolute), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string SystemFiles::LinkName(std::string_view absolute) const {
  std::error_code ec;
  fs::path target = fs::read_symlink(Resolve(absolute), ec);
  if (ec) return {};
  return target.lexically_normal().filename().string();
}

std::string SystemFiles::CanonicalPath(std::string_view absolute) const {
  std::error_code ec;
  fs::path p = fs::canonical(Resolve(absolute), ec);
  if (ec) return {};
  if (is_real()) return p.string();
  // With root "/tmp/t", a link resolving to "/tmp/t/sys/devices/x" gives "/sys/devices/x". A
  // target outside the root gives an empty string.
  fs::path root = fs::weakly_canonical(root_, ec);
  fs::path rel = p.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return {};
  return (fs::path("/") / rel).string();
}

}  // namespace envinfo
