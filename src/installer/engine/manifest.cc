/*
 * Records, stores, reads and checks the manifests that list each installed component's files.
 * RecordComponent walks a component's folder, lists its regular files with size and mode, marks
 * the ones under setup-owned folders, and hashes the rest on every core: a whole-file SHA-256,
 * plus one hash per piece for files larger than kManifestPieceSize. ManifestToJson and
 * ManifestFromJson convert manifests to and from JSON; the reader refuses anything it cannot
 * trust. WriteManifest and ReadManifest keep one JSON file per component in the Manifests folder
 * of the install folder. CheckComponents compares the disk against manifests: first a stat of
 * every judged file, then, at the kHashes depth, parallel hashing of the files that passed,
 * reported through a rate-limited progress gate.
 */
#include "installer/engine/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/hash.h"
#include "base/reg_helpers.h"
#include "base/text.h"
#include "installer/engine/product_locations.h"
#include "platform/file.h"
#include "platform/file_tree.h"
#include "platform/owned_files.h"

namespace installer {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The only format ManifestFromJson accepts; ManifestToJson writes it into every manifest.
constexpr int kFormat = 1;
// Size of each thread's read buffer: 1 << 20 = 1048576 bytes.
constexpr size_t kReadBlock = 1 << 20;

// Folders whose content a component's own programs write after its setup: listed in the
// manifest, never judged. A rule of kind -1 holds for every kind; the folder name matches
// at any depth of the component's folder.
struct SetupOwnedFolder {
  int type;
  const char* folder;
};
// Matched against each folder part of a file's path, never the file name itself: "a/logs/x.txt" is
// setup-owned for any kind, but a file named "logs" at the component's root is not.
constexpr SetupOwnedFolder kSetupOwnedFolders[] = {
    {-1, "logs"},          {-1, "log"},         {-1, "cache"},       {-1, "crash"},
    {-1, "tmp"},           {kComponentStore, "userdata"}, {kComponentStore, "config"},
    {kComponentBox, "vms"}, {kComponentImage, "snapshots"},
};

// Runs job(i) for every i < count on one thread per core (or fewer when there are fewer jobs).
void ForEachParallel(size_t count, const std::function<void(size_t)>& job) {
  // No jobs: no thread is started.
  if (count == 0) return;
  // hardware_concurrency may return 0; the max keeps at least one worker.
  size_t threads = std::max(1u, std::thread::hardware_concurrency());
  threads = std::min(threads, count);
  // Each worker takes the next index with fetch_add, so every index below count runs exactly once,
  // and a worker stops at the first index at or past count.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) job(i);
  };
  std::vector<std::jthread> pool;
  // The calling thread is one of the workers, so t starts at 1; with 8 cores and 3 jobs, two
  // threads are started.
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  // The jthreads join when the pool is destroyed, so this returns only after every job is done.
  work();
}

// Hands out progress calls one at a time, at most every 100 ms and once at the end.
class ProgressGate {
 public:
  // Only a reference to the callback is kept: it must outlive the gate.
  ProgressGate(const CheckProgress& progress, uint64_t total) : progress_(progress), total_(total) {}
  void Add(uint64_t bytes) {
    // Bytes are summed atomically even without a callback, so Finish reports the full count.
    const uint64_t done = done_.fetch_add(bytes) + bytes;
    if (!progress_) return;
    // A thread that finds another one reporting skips rather than waits; its bytes are already in
    // done_ and show in the next report.
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return;
    const auto now = std::chrono::steady_clock::now();
    // Reports only once 100 ms have passed since the last report, or when done has reached total.
    if (done < total_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    progress_(done, total_);
  }
  // Takes the lock and always reports, so the last call carries the sum of every Add that came
  // before it.
  void Finish() {
    if (!progress_) return;
    std::lock_guard lk(mu_);
    progress_(done_.load(), total_);
  }

 private:
  const CheckProgress& progress_;
  const uint64_t total_;
  std::atomic<uint64_t> done_{0};
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
};

// One or more plain names joined by single '/': nothing that climbs out or starts at the root.
bool IsPlainRelative(const std::string& p) {
  if (p.empty() || p.find('\0') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = p.find('/', start);
    const std::string_view part(p.data() + start, (end == std::string::npos ? p.size() : end) - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// The InstallPath value under the product's HKLM key, or the Program Files product folder when it
// is absent.
std::string InstallFolder() {
  const auto& loc = ProductLocations::Current();
  return base::reg::ReadString(base::reg::kHKLM, loc.ProductKey(), "InstallPath", loc.ProgramFilesProductDir().string());
}

// Leaves *out unchanged and returns false when the key is missing or of another type; numbers must
// be non-negative integers, so a "size" of -1 fails.
template <typename T>
bool Get(const json& j, const char* key, T* out) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->template get<int64_t>() >= 0)) return false;
  }
  *out = it->template get<T>();
  return true;
}

// Lowercase digits only, with the exact length: an uppercase hash fails.
bool IsHex(const std::string& s, size_t length) {
  return s.size() == length && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

// True when any folder part of `relative` matches a rule for kind -1 or for `type`.
bool IsSetupOwned(int type, const std::string& relative) {
  const fs::path p(relative);
  const fs::path folder = p.parent_path();
  for (const auto& part : folder) {
    for (const auto& rule : kSetupOwnedFolders)
      if ((rule.type == -1 || rule.type == type) && part == rule.folder) return true;
  }
  return false;
}

fs::path ManifestDir() { return fs::path(InstallFolder()) / "Manifests"; }

fs::path ManifestPath(const std::string& component) { return ManifestDir() / (component + ".json"); }

// Returns nullopt with `error` set (when not null) on any read failure; on success every
// non-setup-owned file has its hash.
std::optional<ComponentManifest> RecordComponent(const std::string& component, int type, const std::string& version,
                                                 const std::string& archive_md5, const fs::path& root, std::string* error) {
  ComponentManifest m;
  m.component = component;
  m.type = type;
  m.version = version;
  m.archive_md5 = base::ToLowerAscii(archive_md5);
  // Normalized so the stored root passes ManifestFromJson's check that the root equals its normal
  // form.
  m.root = root.lexically_normal();
  std::error_code ec;
  fs::recursive_directory_iterator it(m.root, ec), end;
  if (ec) {
    if (error) *error = fmt::format("cannot read {}: {}", m.root.string(), ec.message());
    return std::nullopt;
  }
  // An error while iterating ends the whole recording, not just the entry.
  for (; it != end; it.increment(ec)) {
    if (ec) {
      if (error) *error = fmt::format("cannot read {}: {}", m.root.string(), ec.message());
      return std::nullopt;
    }
    // symlink_status does not follow a link, and the iterator does not descend into linked folders
    // by default.
    const fs::file_status st = it->symlink_status(ec);
    // Only regular files are the component's content; a link or a device there is nothing a
    // setup of ours makes, and nothing the repair would know how to put back.
    if (ec || !fs::is_regular_file(st)) continue;
    ManifestFile f;
    f.path = it->path().lexically_relative(m.root).generic_string();
    f.size = it->file_size(ec);
    // A file whose size cannot be read is left out of the manifest.
    if (ec) continue;
    // Permission bits only (mask is 07777).
    f.mode = static_cast<uint32_t>(st.permissions() & fs::perms::mask);
    f.setup_owned = IsSetupOwned(type, f.path);
    m.files.push_back(std::move(f));
  }
  // Path order, whatever order the iterator gave.
  std::sort(m.files.begin(), m.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });

  // One job a file: each byte is read once, for the whole-file hash and its piece's hash.
  std::vector<size_t> judged;
  for (size_t i = 0; i < m.files.size(); ++i)
    if (!m.files[i].setup_owned) judged.push_back(i);
  std::mutex error_mu;
  std::string first_error;
  platform::FileStatus status;
  // Opened once; each file is then opened relative to it.
  const platform::UniqueFd folder = platform::OpenDirectory(m.root, &status);
  if (!folder.valid()) {
    if (error) *error = status.message;
    return std::nullopt;
  }
  ForEachParallel(judged.size(), [&](size_t j) {
    ManifestFile& f = m.files[judged[j]];
    // One buffer per thread, reused by every file that thread hashes.
    static thread_local std::vector<char> buffer(kReadBlock);
    base::Hasher whole(base::HashKind::kSha256);
    // A file of exactly one piece size or less gets no piece hashes; its whole hash covers it.
    const bool pieces = f.size > kManifestPieceSize;
    const platform::UniqueFd file = platform::OpenRegularAt(folder.get(), f.path);
    const auto stamp = file.valid() ? platform::StampOf(file.get()) : std::nullopt;
    // The size is the one the file has now (a setup may still have been writing it earlier).
    bool ok = stamp.has_value();
    // The loop below reads up to the size the open file has now.
    if (ok) f.size = static_cast<uint64_t>(stamp->size);
    // With piece size P and a file of 2.5P: pieces at 0, P and 2P of lengths P, P and 0.5P, three
    // hashes, which matches the count ManifestFromJson requires.
    for (uint64_t at = 0; ok && at < f.size; at += kManifestPieceSize) {
      base::Hasher piece(base::HashKind::kSha256);
      ok = platform::ReadRange(file.get(), at, std::min(kManifestPieceSize, f.size - at), buffer, [&](std::string_view b) {
        whole.Update(b.data(), b.size());
        if (pieces) piece.Update(b.data(), b.size());
        return true;
      });
      // Pieces are read in order on this thread, so the list is in file order.
      if (ok && pieces) f.pieces.push_back(piece.Hex());
    }
    // Only the first failure's message is kept; any failure makes the whole recording return
    // nullopt.
    if (!ok) {
      std::lock_guard lk(error_mu);
      if (first_error.empty()) first_error = "cannot read " + (m.root / f.path).string();
      return;
    }
    f.sha256 = whole.Hex();
  });
  if (!first_error.empty()) {
    if (error) *error = first_error;
    return std::nullopt;
  }
  return m;
}

// Setup-owned entries carry no hash; "pieces" appears only when the file has them.
std::string ManifestToJson(const ComponentManifest& m) {
  json files = json::array();
  for (const auto& f : m.files) {
    json e = {{"path", f.path}, {"size", f.size}, {"mode", f.mode}};
    if (f.setup_owned) {
      e["setup_owned"] = true;
    } else {
      e["sha256"] = f.sha256;
      if (!f.pieces.empty()) e["pieces"] = f.pieces;
    }
    files.push_back(std::move(e));
  }
  json j = {{"format", kFormat},       {"component", m.component},     {"type", m.type},
            {"version", m.version},    {"archive_md5", m.archive_md5}, {"root", m.root.string()},
            {"piece_size", kManifestPieceSize}, {"files", std::move(files)}};
  // One-space indent and a closing newline.
  return j.dump(1) + "\n";
}

// Returns nullopt with `error` set (when not null) at the first bad value; nothing of a partly
// read manifest is returned.
std::optional<ComponentManifest> ManifestFromJson(const std::string& text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<ComponentManifest> {
    if (error) *error = why;
    return std::nullopt;
  };
  // With exceptions off, bad JSON gives a discarded value, which is not an object and fails as
  // "not JSON".
  const json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return fail("not JSON");
  uint64_t format = 0, piece_size = 0, type = 0;
  ComponentManifest m;
  std::string root;
  if (!Get(j, "format", &format) || format != kFormat) return fail("unknown format");
  if (!Get(j, "component", &m.component) || !Get(j, "type", &type) || !Get(j, "version", &m.version) ||
      !Get(j, "archive_md5", &m.archive_md5) || !Get(j, "root", &root) || !Get(j, "piece_size", &piece_size))
    return fail("a key is missing or of the wrong type");
  // Piece hashes only line up with CheckComponents' offsets when the piece size is the one this
  // build uses.
  if (piece_size != kManifestPieceSize) return fail("unknown piece size");
  // Capped at 1000 before the cast, so a huge number cannot overflow int.
  m.type = static_cast<int>(std::min<uint64_t>(type, 1000));
  m.root = root;
  // "/opt/x/../y" and a relative root are both refused.
  if (!m.root.is_absolute() || m.root.lexically_normal() != m.root) return fail("root is not an absolute folder: " + root);
  auto files = j.find("files");
  if (files == j.end() || !files->is_array()) return fail("no file list");
  for (const auto& e : *files) {
    if (!e.is_object()) return fail("a file entry is not an object");
    ManifestFile f;
    uint64_t mode = 0;
    if (!Get(e, "path", &f.path) || !Get(e, "size", &f.size) || !Get(e, "mode", &mode))
      return fail("a file entry lacks its path, size or mode");
    if (!IsPlainRelative(f.path)) return fail("a path leaves the component's folder: " + f.path);
    // Only permission bits are kept from whatever number was stored.
    f.mode = static_cast<uint32_t>(mode & 07777);
    // Optional: when missing or not a boolean, the field keeps its value.
    Get(e, "setup_owned", &f.setup_owned);
    if (!f.setup_owned) {
      if (!Get(e, "sha256", &f.sha256) || !IsHex(f.sha256, 64)) return fail("bad hash of " + f.path);
      if (auto p = e.find("pieces"); p != e.end()) {
        if (!p->is_array()) return fail("bad pieces of " + f.path);
        for (const auto& h : *p) {
          if (!h.is_string() || !IsHex(h.get<std::string>(), 64)) return fail("bad pieces of " + f.path);
          f.pieces.push_back(h.get<std::string>());
        }
        // The count must be ceil(size / piece size): a file of 2.5 pieces needs 3, an empty file
        // 0.
        if (f.pieces.size() != (f.size + kManifestPieceSize - 1) / kManifestPieceSize)
          return fail("wrong number of pieces of " + f.path);
      }
    }
    m.files.push_back(std::move(f));
  }
  return m;
}

platform::Status WriteManifest(const ComponentManifest& manifest) {
  const fs::path dir = ManifestDir();
  // The folder is made private under the install folder's parent, with mode 0755.
  if (platform::Status s = platform::EnsurePrivateDir(dir.parent_path().parent_path(), dir, 0755); !s.ok()) return s;
  // Written atomically, with the file and its folder synced, mode 0644.
  return platform::DefaultFiles().WriteFileAtomically(ManifestPath(manifest.component), ManifestToJson(manifest),
                                                      platform::Durability::kSyncFileAndDir, 0644);
}

// A manifest that is already gone counts as removed.
platform::Status RemoveManifest(const std::string& component) {
  platform::Status s = platform::DefaultFiles().Remove(ManifestPath(component));
  return s.not_found() ? platform::Status::Ok() : s;
}

namespace {
ManifestRead ManifestReadFailure(ManifestRead::State state, std::string message) {
  ManifestRead r;
  r.state = state;
  r.message = std::move(message);
  return r;
}
}  // namespace

ManifestRead ReadManifest(const std::string& component) {
  const fs::path dir = ManifestDir();
  const std::string name = component + ".json";
  std::error_code ec;
  // kMissing only when nothing is at the path; the link itself is looked at, so a dangling link is
  // not missing and is refused by the open below.
  if (!fs::exists(fs::symlink_status(dir / name, ec)))
    return ManifestReadFailure(ManifestRead::State::kMissing, (dir / name).string() + ": no manifest");
  platform::FileStatus status;
  platform::UniqueFd folder = platform::OpenPrivateDir(dir.parent_path().parent_path(), dir, &status);
  platform::UniqueFd file;
  // The file is opened relative to the folder checked by OpenPrivateDir, and only if that folder
  // opened.
  if (folder.valid()) file = platform::OpenOwnFileAt(folder.get(), name, &status);
  if (!file.valid()) return ManifestReadFailure(ManifestRead::State::kRefused,
                                                  fmt::format("manifest refused: in {}: {}", dir.string(), status.message));
  auto text = platform::ReadAll(file.get());
  if (!text) return ManifestReadFailure(ManifestRead::State::kRefused, "manifest refused: cannot read " + (dir / name).string());
  std::string why;
  auto m = ManifestFromJson(*text, &why);
  if (!m) return ManifestReadFailure(ManifestRead::State::kRefused, fmt::format("manifest refused: {}: {}", (dir / name).string(), why));
  // A manifest stored under another component's name is refused.
  if (m->component != component)
    return ManifestReadFailure(ManifestRead::State::kRefused,
                               fmt::format("manifest refused: {} names the component {}", (dir / name).string(), m->component));
  ManifestRead r;
  r.state = ManifestRead::State::kOk;
  r.manifest = std::move(m);
  return r;
}

// Stems without a dot: "store.json" gives "store", "store.old.json" is skipped. Iteration stops
// quietly at the first error; the names found so far are returned sorted.
std::vector<std::string> ListManifests() {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(ManifestDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (p.extension() == ".json" && p.stem().string().find('.') == std::string::npos) out.push_back(p.stem().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// "?" for a value outside the enum.
const char* FileProblemName(FileProblem p) {
  switch (p) {
    case FileProblem::kMissing: return "missing";
    case FileProblem::kNotRegular: return "not a regular file";
    case FileProblem::kWrongSize: return "wrong size";
    case FileProblem::kWrongMode: return "wrong mode";
    case FileProblem::kWrongHash: return "wrong content";
    case FileProblem::kUnreadable: return "unreadable";
  }
  return "?";
}

// The findings list only problems; setup-owned files are neither counted nor judged.
std::vector<ComponentCheck> CheckComponents(const std::vector<ComponentManifest>& manifests, CheckDepth depth,
                                            const CheckProgress& progress) {
  std::vector<ComponentCheck> out(manifests.size());
  // One job per file, or per piece of a file that has them: a large file is hashed on every core.
  struct Job {
    size_t manifest, file;
    int64_t piece;  // -1: the whole file
  };
  std::vector<Job> jobs;
  uint64_t total = 0;
  // Each file is looked at relative to its component's folder: one short system call a file,
  // on every core.
  std::vector<platform::UniqueFd> folders(manifests.size());
  std::vector<std::vector<platform::EntryStat>> stats(manifests.size());
  std::vector<std::pair<size_t, size_t>> batches;  // manifest, first file
  // Stats run in batches of 512 files of one manifest: 1300 files give batches at 0, 512 and 1024.
  constexpr size_t kBatch = 512;
  for (size_t m = 0; m < manifests.size(); ++m) {
    // When a folder does not open, its batches are skipped and its files keep default-constructed
    // stats.
    folders[m] = platform::OpenDirectory(manifests[m].root);
    stats[m].resize(manifests[m].files.size());
    for (size_t i = 0; i < manifests[m].files.size(); i += kBatch) batches.emplace_back(m, i);
  }
  ForEachParallel(batches.size(), [&](size_t b) {
    const auto [m, first] = batches[b];
    if (!folders[m].valid()) return;
    const size_t last = std::min(first + kBatch, manifests[m].files.size());
    for (size_t i = first; i < last; ++i)
      if (!manifests[m].files[i].setup_owned) stats[m][i] = platform::StatAt(folders[m].get(), manifests[m].files[i].path);
  });
  // Classification runs on this thread: the first problem found in the order error, missing, kind,
  // size, mode wins.
  for (size_t m = 0; m < manifests.size(); ++m) {
    out[m].component = manifests[m].component;
    for (size_t i = 0; i < manifests[m].files.size(); ++i) {
      const ManifestFile& f = manifests[m].files[i];
      if (f.setup_owned) continue;
      ++out[m].files;
      out[m].bytes += f.size;
      const platform::EntryStat& st = stats[m][i];
      using Kind = platform::EntryStat::Kind;
      FileProblem problem;
      if (st.error != 0) problem = FileProblem::kUnreadable;
      else if (st.kind == Kind::kMissing) problem = FileProblem::kMissing;
      else if (st.kind != Kind::kRegular) problem = FileProblem::kNotRegular;
      else if (static_cast<uint64_t>(st.size) != f.size) problem = FileProblem::kWrongSize;
      else if (st.mode != f.mode) problem = FileProblem::kWrongMode;
      else {
        // Only files that passed every cheap check are hashed, and only at kHashes; total counts
        // the bytes to hash, for the progress gate.
        if (depth == CheckDepth::kHashes) {
          if (f.pieces.empty()) {
            jobs.push_back({m, i, -1});
          } else {
            for (size_t p = 0; p < f.pieces.size(); ++p) jobs.push_back({m, i, static_cast<int64_t>(p)});
          }
          total += f.size;
        }
        // No finding yet: a wrong hash, if any, is found by the jobs below.
        continue;
      }
      out[m].findings.push_back({f.path, problem});
    }
  }
  ProgressGate gate(progress, total);
  std::mutex findings_mu;
  // A file with several pieces is reported once, however many of its pieces differ.
  std::vector<std::vector<std::atomic<bool>>> reported(manifests.size());
  for (size_t m = 0; m < manifests.size(); ++m) reported[m] = std::vector<std::atomic<bool>>(manifests[m].files.size());
  ForEachParallel(jobs.size(), [&](size_t j) {
    const Job& job = jobs[j];
    const ManifestFile& f = manifests[job.manifest].files[job.file];
    // Piece 2 of a file of 2.5P: offset 2P, length 0.5P.
    const uint64_t offset = job.piece < 0 ? 0 : static_cast<uint64_t>(job.piece) * kManifestPieceSize;
    const uint64_t length = job.piece < 0 ? f.size : std::min(kManifestPieceSize, f.size - offset);
    const std::string& want = job.piece < 0 ? f.sha256 : f.pieces[static_cast<size_t>(job.piece)];
    static thread_local std::vector<char> buffer(kReadBlock);
    base::Hasher hasher(base::HashKind::kSha256);
    FileProblem problem = FileProblem::kWrongHash;
    bool same = false;
    // Opened without following a link: one swapped in since the look above is refused.
    const platform::UniqueFd file = platform::OpenRegularAt(folders[job.manifest].get(), f.path);
    const auto stamp = file.valid() ? platform::StampOf(file.get()) : std::nullopt;
    if (!stamp) {
      problem = FileProblem::kUnreadable;
    } else if (stamp->size != static_cast<int64_t>(f.size)) {
      problem = FileProblem::kWrongSize;
    } else if (!platform::ReadRange(file.get(), offset, length, buffer, [&](std::string_view b) {
                 hasher.Update(b.data(), b.size());
                 // Progress counts bytes as they are read, whether the piece turns out to match or
                 // not.
                 gate.Add(b.size());
                 return true;
               })) {
      problem = FileProblem::kUnreadable;
    } else {
      same = hasher.Hex() == want;
    }
    // A matching job records nothing; of a file's differing jobs, the first one to exchange the
    // flag records it.
    if (same || reported[job.manifest][job.file].exchange(true)) return;
    std::lock_guard lk(findings_mu);
    out[job.manifest].findings.push_back({f.path, problem});
  });
  gate.Finish();
  // Jobs append findings in any order; sorting keeps each component's list in path order.
  for (auto& c : out)
    std::sort(c.findings.begin(), c.findings.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

}  // namespace installer
