// Hash of a download computed while it arrives: a helper thread follows the front of the
// bytes already written in order from offset 0 and reads them back from the page cache, so
// that the hash of the finished file costs little more than the last few slices.
//
// The task thread moves the front forward with Advance() and calls Restart() whenever bytes
// below the front may be written again (a slice discarded, the slices re-planned); the
// helper then starts over from offset 0, and whatever it read before is dropped.
// A resumed download hands over the state an earlier run saved (Saved(), kept in the index)
// and the helper goes on from there instead of reading the file's first part again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/hash.h"
#include "platform/file.h"

namespace segdl {

class RunningDigest {
 public:
  // Where an earlier run's hash of [0, offset) stopped.
  struct ResumePoint {
    int64_t offset = 0;
    base::Hasher hasher;
  };
  // The file is read through `files`, which must outlive the object. With `resume`, hashing
  // starts at its offset (until a Restart).
  RunningDigest(base::HashKind kind, std::string path, platform::Files& files = platform::DefaultFiles(),
                std::optional<ResumePoint> resume = std::nullopt);
  ~RunningDigest();
  RunningDigest(const RunningDigest&) = delete;
  RunningDigest& operator=(const RunningDigest&) = delete;

  base::HashKind kind() const { return kind_; }
  // The bytes [0, front) of the file are final (unless Restart() follows).
  void Advance(int64_t front);
  // Drops what was hashed so far; hashing starts over from offset 0.
  void Restart();
  // The bytes from `offset` on will be written again: the front moves back to it, and
  // hashing starts over only when it already read past it.
  void DiscardFrom(int64_t offset);
  // Waits until [0, size) is hashed and returns its lower-case hexadecimal hash; nullopt
  // when the file cannot be read. Call only when every byte of the file is written.
  std::optional<std::string> Finish(int64_t size);
  // Bytes hashed so far (for tests and diagnostics).
  int64_t hashed() const;
  // The hash state after the bytes hashed so far, for a later run to go on from; nullopt
  // before the first block or for a kind whose state cannot be saved. Any thread.
  struct SavedState {
    int64_t offset = 0;
    std::string state;
  };
  std::optional<SavedState> Saved() const;

 private:
  void Main();

  const base::HashKind kind_;
  const std::string path_;
  platform::Files& files_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // wakes the helper: new front, restart or quit
  std::condition_variable done_cv_;  // wakes Finish: progress or failure
  int64_t front_ = 0;
  int64_t hashed_ = 0;        // published by the helper
  int64_t reading_end_ = 0;   // end of what the helper has read or is reading
  uint64_t generation_ = 0;   // raised by Restart
  int64_t finish_size_ = -1;  // set by Finish
  std::optional<std::string> result_;
  std::optional<ResumePoint> resume_;  // taken by the helper at its start
  std::optional<SavedState> saved_;    // published by the helper
  bool failed_ = false;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace segdl
