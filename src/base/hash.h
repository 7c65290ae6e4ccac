// Hashes of buffers and files: MD5, SHA-1, SHA-256 (OpenSSL) and CRC32 (zlib), as lower-case
// hexadecimal unless asked otherwise. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {

enum class HashKind { kMd5, kSha1, kSha256, kCrc32 };

// Incremental hash: Update with the bytes in order, then Hex once.
class Hasher {
 public:
  explicit Hasher(HashKind kind);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  void Update(const void* data, size_t size);
  std::string Hex(bool upper = false);

  // The state after the bytes hashed so far as text (lower-case hexadecimal), so that a
  // hash can go on in another process; nullopt for the kinds whose state cannot be taken out
  // (SHA-1, SHA-256).
  std::optional<std::string> SaveState() const;
  // A hasher that goes on from a saved state of `kind` after exactly `bytes` bytes; nullopt
  // when the text is no such state.
  static std::optional<Hasher> RestoreState(HashKind kind, std::string_view state, int64_t bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string HashHex(HashKind kind, std::string_view data, bool upper = false);
// nullopt when the file cannot be read. Reads in 1 MiB blocks.
std::optional<std::string> HashFileHex(HashKind kind, const std::filesystem::path& file, bool upper = false);

inline std::string Md5Hex(std::string_view data, bool upper = false) { return HashHex(HashKind::kMd5, data, upper); }
inline std::optional<std::string> Md5FileHex(const std::filesystem::path& f, bool upper = false) {
  return HashFileHex(HashKind::kMd5, f, upper);
}

}  // namespace base
