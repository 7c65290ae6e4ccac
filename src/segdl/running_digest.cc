/*
 * The constructor starts a helper thread that hashes the file from offset 0 up to the front set by
 * Advance, reading 1 MiB blocks with the lock released. Restart and DiscardFrom raise generation_
 * or lower front_, and the helper resets or drops a block read in flight when it sees the change.
 * Finish sets the size, moves the front to it, and waits on done_cv_ for a result or a failure.
 * The destructor sets quit_ and joins the helper.
 */
#include "segdl/running_digest.h"

#include <algorithm>
#include <vector>

namespace segdl {
namespace {

// Each read covers at most this much, which also bounds how far reading_end_ runs ahead of
// hashed_.
constexpr int64_t kReadBlock = 1 << 20;

}  // namespace

RunningDigest::RunningDigest(base::HashKind kind, std::string path, platform::Files& files,
                             std::optional<ResumePoint> resume)
    : kind_(kind), path_(std::move(path)), files_(files), resume_(std::move(resume)) {
  // Started in the body, after every member Main touches is initialized.
  thread_ = std::thread([this] { Main(); });
}

RunningDigest::~RunningDigest() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void RunningDigest::Advance(int64_t front) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Advance only moves the front forward; moving it back is left to DiscardFrom and Restart.
    if (front <= front_) return;
    front_ = front;
  }
  cv_.notify_one();
}

void RunningDigest::DiscardFrom(int64_t offset) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // If the helper has not read past offset, lowering the front is enough: with reading_end_ at 4
    // MiB, DiscardFrom(8 MiB) keeps hashing, while DiscardFrom(2 MiB) restarts. A finished or
    // failed digest always restarts.
    if (offset >= reading_end_ && !result_ && !failed_) {
      front_ = std::min(front_, offset);
      return;
    }
  }
  Restart();
}

void RunningDigest::Restart() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;
    front_ = 0;
    hashed_ = 0;
    reading_end_ = 0;
    finish_size_ = -1;
    result_.reset();
    // Dropping the resume point makes the restart begin at 0 instead of the earlier run's offset.
    resume_.reset();
    saved_.reset();
    failed_ = false;
  }
  cv_.notify_one();
}

int64_t RunningDigest::hashed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hashed_;
}

std::optional<RunningDigest::SavedState> RunningDigest::Saved() const {
  std::lock_guard<std::mutex> lock(mu_);
  return saved_;
}

std::optional<std::string> RunningDigest::Finish(int64_t size) {
  std::unique_lock<std::mutex> lock(mu_);
  finish_size_ = size;
  front_ = size;
  cv_.notify_one();
  // Finish returns only once the helper has reached a verdict.
  done_cv_.wait(lock, [&] { return failed_ || result_.has_value(); });
  if (failed_) return std::nullopt;
  return result_;
}

// The helper owns the hash state; the lock only guards the numbers it shares with the task
// thread, so reading and hashing never hold up a write of the download.
void RunningDigest::Main() {
  std::vector<char> buf(static_cast<size_t>(kReadBlock));
  std::unique_ptr<platform::RandomFile> file;
  // Differs from generation_'s initial 0, so the first wake-up takes the start-over branch and
  // applies the resume point.
  uint64_t generation = ~0ull;
  std::optional<base::Hasher> hasher;
  int64_t pos = 0;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] {
      if (quit_ || generation != generation_) return true;
      if (failed_ || result_) return false;
      // Wakes when there are unhashed bytes below the front or when Finish is waiting on a
      // verdict.
      return pos < front_ || (finish_size_ >= 0 && pos >= finish_size_);
    });
    if (quit_) break;
    if (generation != generation_) {
      // Start over; the file may have been created anew, so it is opened again too.
      generation = generation_;
      hasher.emplace(kind_);
      pos = 0;
      if (resume_) {
        hasher.emplace(std::move(resume_->hasher));
        pos = resume_->offset;
        resume_.reset();
      }
      hashed_ = pos;
      reading_end_ = pos;
      file.reset();
      continue;
    }
    if (finish_size_ >= 0 && pos >= finish_size_) {
      // More bytes hashed than the file has: the front was moved past its end.
      if (pos == finish_size_) {
        result_ = hasher->Hex();
      } else {
        failed_ = true;
      }
      done_cv_.notify_all();
      continue;
    }
    // The predicate guarantees pos < front_, so want is at least 1: with pos 0 and front 3 MiB,
    // reads are 1 MiB each.
    const int64_t want = std::min(kReadBlock, front_ - pos);
    reading_end_ = pos + want;
    // Reading and hashing happen unlocked, so Advance and DiscardFrom from the task thread never
    // wait on disk I/O.
    lock.unlock();
    // A failed Open leaves file null, so got stays -1 and the digest fails below.
    if (!file) files_.Open(path_, platform::OpenMode::kRead, &file);
    int64_t got = -1;
    if (size_t n = 0; file && file->Read(pos, buf.data(), static_cast<size_t>(want), &n).ok()) {
      got = static_cast<int64_t>(n);
    }
    std::optional<std::string> state;
    if (got > 0) {
      hasher->Update(buf.data(), static_cast<size_t>(got));
      state = hasher->SaveState();
    }
    lock.lock();
    if (generation != generation_) continue;  // restarted meanwhile: these bytes may be stale
    // A short read of zero bytes below the front counts as failure, which wakes Finish with
    // nullopt.
    if (got <= 0) {
      failed_ = true;
      done_cv_.notify_all();
      continue;
    }
    pos += got;
    hashed_ = pos;
    // saved_ tracks the newest block end, so Saved always reports the state after every byte
    // hashed so far.
    if (state) saved_ = SavedState{pos, std::move(*state)};
  }
}

}  // namespace segdl
