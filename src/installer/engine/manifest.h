// The manifest of an installed component: what its setup left in the component's folder
// (each regular file's relative path, size, SHA-256 and mode; files of a large size also
// the SHA-256 of each of their pieces, so that a check can hash one file on every core),
// with the archive's MD5 and the component's version. One JSON file per component in the
// product's manifest folder, owned by the installer's user and closed to writes by others;
// written through a fresh file renamed into place, read only after the folder and the file
// passed their owner, mode and link checks.
//
// Files that a component's own setup or program creates or changes later (logs, caches,
// user data) are listed as setup-owned and never judged; IsSetupOwned is the one rule for
// which those are.
//
// Every function is safe from any thread; the checks hash on a pool of their own threads
// (one per core) and call `progress` from those threads, one call at a time. Nothing throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace installer {

// Files larger than this carry the SHA-256 of each piece of this size (the last one shorter).
inline constexpr uint64_t kManifestPieceSize = 16ull << 20;

struct ManifestFile {
  std::string path;  // relative to the component's folder, '/'-separated
  uint64_t size = 0;
  uint32_t mode = 0;              // permission bits
  std::string sha256;             // of the whole file ("" for a setup-owned file)
  std::vector<std::string> pieces;  // of each kManifestPieceSize piece, for large files
  bool setup_owned = false;       // listed, never judged
};

struct ComponentManifest {
  std::string component;
  int type = 0;
  std::string version;
  std::string archive_md5;
  std::filesystem::path root;  // the component's folder, absolute
  std::vector<ManifestFile> files;
};

// True when `relative` (a path inside the folder of a component of kind `type`) lies in a
// folder that the component's own programs write after its setup.
bool IsSetupOwned(int type, const std::string& relative);

// The product's manifest folder (beside its install folder's components) and the file of one
// component in it.
std::filesystem::path ManifestDir();
std::filesystem::path ManifestPath(const std::string& component);

// Walks `root` and hashes what is there now (files in parallel); nullopt with `error` when
// the folder cannot be read.
std::optional<ComponentManifest> RecordComponent(const std::string& component, int type, const std::string& version,
                                                 const std::string& archive_md5, const std::filesystem::path& root,
                                                 std::string* error = nullptr);

std::string ManifestToJson(const ComponentManifest& manifest);
// nullopt with `error` when the text is not a manifest (bad JSON, a missing key, a path
// that leaves the component's folder, a root that is not absolute).
std::optional<ComponentManifest> ManifestFromJson(const std::string& text, std::string* error = nullptr);

// Writes the manifest folder (made 0755 when missing; refused when another user owns it or
// may write to it) and the component's file in it.
platform::Status WriteManifest(const ComponentManifest& manifest);
// Removes the component's manifest, before its files are set up again; ok when none.
platform::Status RemoveManifest(const std::string& component);

struct ManifestRead {
  enum class State { kOk, kMissing, kRefused };
  State state = State::kMissing;
  std::optional<ComponentManifest> manifest;
  std::string message;  // why it was refused
};
// Reads one component's manifest after checking the folder and the file (ours, closed to
// others, not a link, one link) and the text.
ManifestRead ReadManifest(const std::string& component);
// The components that have a manifest file (any state), sorted by name.
std::vector<std::string> ListManifests();

enum class FileProblem { kMissing, kNotRegular, kWrongSize, kWrongMode, kWrongHash, kUnreadable };
const char* FileProblemName(FileProblem p);
struct FileFinding {
  std::string path;
  FileProblem problem;
};
struct ComponentCheck {
  std::string component;
  uint64_t files = 0;  // judged files
  uint64_t bytes = 0;  // their recorded size
  std::vector<FileFinding> findings;  // sorted by path
  bool ok() const { return findings.empty(); }
};

enum class CheckDepth {
  kSizes,   // type, size and mode of each file: a few system calls a file
  kHashes,  // and every byte, hashed on every core
};
// (bytes hashed so far, bytes to hash in all)
using CheckProgress = std::function<void(uint64_t done, uint64_t total)>;
// Checks the components' files against their manifests, all in one pool of threads; one
// result per manifest, in their order.
std::vector<ComponentCheck> CheckComponents(const std::vector<ComponentManifest>& manifests, CheckDepth depth,
                                            const CheckProgress& progress = {});

}  // namespace installer
