// Interrupted downloads and the index file: a process killed with SIGKILL, a stopped task,
// and saved indexes that must or must not be trusted.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include "base/hash.h"
#include "download_test_base.h"
#include "segdl/index_file.h"

// Passed to posix_spawn so the child runs with the test's environment.
extern char** environ;

namespace segdl_test {
namespace {

namespace fs = std::filesystem;
using segdl::Result;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1024 * 1024;

class ResumeTest : public DownloadTest {};

// Any parse failure gives nullopt rather than an error, so the polling loop below can simply try
// again.
std::optional<segdl::IndexData> ReadIndex(const fs::path& target) {
  std::string bytes = ReadFile(target.string() + ".efdindex");
  segdl::IndexParse parsed = segdl::ParseIndex(bytes);
  if (!parsed.ok) return std::nullopt;
  return parsed.data;
}

// Adds the capacity of every slice, which is the byte count the index records as on disk. For
// example, slices holding 1 MiB, 1 MiB, 0 and 0 give 2 MiB.
int64_t SavedBytes(const segdl::IndexData& index) {
  int64_t sum = 0;
  for (const auto& s : index.slices) sum += s.capacity;
  return sum;
}

TEST_F(ResumeTest, ResumesWhereAKilledProcessLeftOff) {
  const int64_t size = 8 * kMiB;
  const std::string url = Url("killed.bin", size);
  const fs::path target = out_ / "killed.bin";

  // A segdl-get process, slowed down on its side, flushing its index every 200 ms.
  std::vector<std::string> args = {(kvtest::BinDir() / "segdl-get").string(), url, target.string(), "--threads", "2",
                                   "--max-speed", "2000000", "--flush-interval", "200"};
  // posix_spawn wants mutable, null-terminated `char*` entries. They point into `args`, which must
  // outlive the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ), 0);

  int64_t saved_while_running = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Polls every 20 ms for up to 20 s, until a flushed index records at least 1 MiB.
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto index = ReadIndex(target)) {
      saved_while_running = SavedBytes(*index);
      if (saved_while_running >= kMiB) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // SIGKILL gives the child no chance to clean up or flush again. What remains is whatever its
  // last periodic flush wrote.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // A normal exit would mean the child finished the download, leaving nothing to resume.
  ASSERT_TRUE(WIFSIGNALED(status)) << "segdl-get ended on its own before it was killed";
  ASSERT_GE(saved_while_running, kMiB);
  // The target name must still be absent, which confirms the kill came before completion.
  ASSERT_FALSE(fs::exists(target));

  // The index is read again after the kill, because a flush may have landed after the last poll.
  std::optional<segdl::IndexData> index = ReadIndex(target);
  ASSERT_TRUE(index.has_value());
  const int64_t saved = SavedBytes(*index);
  // A fully saved file would leave nothing to fetch, and the byte count below would be
  // meaningless.
  ASSERT_LT(saved, size);

  segdl::Options o;
  o.thread_num = 2;
  o.split_idle_slices = false;  // every byte requested is then received: the count is exact
  // This is the server's byte counter before the resumed run. The difference below counts only
  // that run.
  const int64_t sent_before = SettledStats("killed.bin").bytes_sent;
  Outcome out = Download(o, url, target);
  ASSERT_EQ(out.result, Result::SUCCESSED) << out.lines->Dump();
  EXPECT_TRUE(out.lines->Contains("Load exist slice success."));
  // Only the missing bytes are requested. For example, 3 MiB saved out of 8 MiB means 5 MiB sent.
  EXPECT_EQ(Stats("killed.bin").bytes_sent - sent_before, size - saved);
  EXPECT_TRUE(ReadFile(target) == Content("killed.bin"));
  // The index file is removed once the download succeeds.
  EXPECT_FALSE(fs::exists(target.string() + ".efdindex"));
}

// Uses 512 KiB fixed slices on two connections, throttled, so the test can stop the download while
// later slices are in flight.
TEST_F(ResumeTest, StopEndsCanceledAndKeepsFinishedSlices) {
  const int64_t size = 4 * kMiB;
  const int64_t slice = 512 * 1024;
  const std::string url = Url("stopped.bin", size, "?kv_throttle=2000000");
  const fs::path target = out_ / "stopped.bin";
  segdl::Options o;
  o.thread_num = 2;
  o.slice_policy = segdl::SlicePolicy::kFixedSize;
  o.slice_policy_value = slice;
  o.split_idle_slices = false;
  auto lines = std::make_shared<Lines>();
  o.verbose_functor = lines->Sink();
  {
    segdl::Downloader d(o);
    auto future = d.start(url, target.string());
    // Slice 4 starts once two slices have finished.
    ASSERT_TRUE(lines->WaitFor("Slice<4> start downloading.", 20000)) << lines->Dump();
    // Stops while slices 3 and 4 are still running.
    d.stop();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    // A stop resolves the future as CANCELED rather than as a failure.
    EXPECT_EQ(future.get(), Result::CANCELED);
  }
  // The Downloader has been destroyed at the end of the block. Only the temp file and the index
  // are expected to remain.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::exists(target.string() + ".segdl"));
  std::optional<segdl::IndexData> index = ReadIndex(target);
  ASSERT_TRUE(index.has_value());
  int complete = 0;
  for (const auto& s : index->slices) {
    // Unfinished slices keep nothing under the default policy.
    EXPECT_TRUE(s.capacity == 0 || s.capacity == s.end - s.begin + 1) << "slice " << s.index << ": " << s.capacity;
    // Adds the bool as 0 or 1, counting each fully saved slice.
    complete += s.capacity == s.end - s.begin + 1;
  }
  // Slice 4 starts only after two slices have finished, so at least two must be complete.
  EXPECT_GE(complete, 2);

  const int64_t sent_before = SettledStats("stopped.bin").bytes_sent;
  // The old sink is dropped so the earlier `lines` object receives nothing from this run.
  o.verbose_functor = nullptr;
  o.running_hash_type = segdl::HashType::kMd5;  // the resumed slices are hashed from the disk
  Outcome out = Download(o, url, target);
  ASSERT_EQ(out.result, Result::SUCCESSED) << out.lines->Dump();
  EXPECT_TRUE(out.lines->Contains("Load exist slice success."));
  // Complete slices are not fetched again. For example, 2 complete slices send 4 MiB − 1 MiB = 3
  // MiB.
  EXPECT_EQ(Stats("stopped.bin").bytes_sent - sent_before, size - complete * slice);
  EXPECT_TRUE(ReadFile(target) == Content("stopped.bin"));
  // The digest must cover the whole file, including the slices read back from disk.
  EXPECT_EQ(out.digest, base::Md5Hex(Content("stopped.bin")));
}

// Writes the state of a download whose first two 1 MiB slices are on disk, lets `mutate`
// spoil it, downloads, and reports how many bytes the server sent for it.
class SavedIndexTest : public ResumeTest {
 protected:
  static constexpr int64_t kSize = 4 * kMiB;

  // Builds the state for a 4 MiB file with four 1 MiB slices, the first two full. `mutate` runs
  // before either file is written, so a case can spoil the index, the temp bytes, or both.
  int64_t RunWithSavedIndex(const std::string& name, const segdl::Options& options,
                            const std::function<void(segdl::IndexData&, std::string&)>& mutate,
                            std::shared_ptr<Lines>* lines_out) {
    const std::string url = Url(name, kSize);
    const fs::path target = out_ / name;
    const std::string& content = Content(name);
    segdl::IndexData index;
    std::string digest_hex = base::Md5Hex(content);
    std::string raw;
    // Turns the hex digest into its raw bytes, two hex characters per byte. The raw bytes are then
    // Base64-encoded for `content_md5`.
    for (size_t i = 0; i < digest_hex.size(); i += 2) raw += static_cast<char>(std::stoi(digest_hex.substr(i, 2), nullptr, 16));
    index.content_md5 = Base64(raw);
    index.file_size = kSize;
    index.redirect_url = url;
    index.target_tmp_file_path = target.string() + ".segdl";
    // Stamped with the current time, so an unmodified index is well inside the expiry window.
    index.update_time = static_cast<int64_t>(std::time(nullptr));
    index.url = url;
    // Each entry is {index, begin, end, capacity}. For example, i = 1 gives {2, 1048576, 2097151,
    // kMiB}.
    for (int i = 0; i < 4; ++i) index.slices.push_back({i + 1, i * kMiB, (i + 1) * kMiB - 1, i < 2 ? kMiB : 0});
    // The real first 2 MiB, followed by zeros where the empty slices are.
    std::string tmp = content.substr(0, 2 * kMiB) + std::string(2 * kMiB, '\0');
    mutate(index, tmp);
    WriteFile(target.string() + ".segdl", tmp);
    WriteFile(target.string() + ".efdindex", segdl::SerializeIndex(index));

    // The caller's options are copied, then slicing is forced to 1 MiB so it matches the saved
    // slices.
    segdl::Options o = options;
    o.thread_num = 2;
    o.slice_policy = segdl::SlicePolicy::kFixedSize;
    o.slice_policy_value = kMiB;
    o.split_idle_slices = false;
    const int64_t before = Stats(name).bytes_sent;
    Outcome out = Download(o, url, target);
    EXPECT_EQ(out.result, Result::SUCCESSED) << out.lines->Dump();
    EXPECT_TRUE(ReadFile(target) == content);
    *lines_out = out.lines;
    // This is 2 MiB when the saved slices were reused, and 4 MiB when the download started afresh.
    return Stats(name).bytes_sent - before;
  }

  // Standard Base64 with '=' padding. Each group of 3 bytes becomes 4 characters. A 16-byte MD5
  // gives 5 full groups, then one leftover byte as 2 characters plus "==", for 24 characters in
  // all.
  static std::string Base64(const std::string& raw) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // `i + 2 < size` stops before a partial group, so the tail is handled below.
    for (; i + 2 < raw.size(); i += 3) {
      uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
    }
    if (raw.size() - i == 1) {
      uint32_t v = uint8_t(raw[i]) << 16;
      out += k[(v >> 18) & 63];
      out += k[(v >> 12) & 63];
      out += "==";
    } else if (raw.size() - i == 2) {
      uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8);
      out += k[(v >> 18) & 63];
      out += k[(v >> 12) & 63];
      out += k[(v >> 6) & 63];
      out += '=';
    }
    return out;
  }
};

TEST_F(SavedIndexTest, OnlyAMatchingIndexIsResumed) {
  using Mutate = std::function<void(segdl::IndexData&, std::string&)>;
  struct Case {
    const char* name;
    Mutate mutate;
    bool md5_check;
    bool resumed;
    const char* line;  // expected diagnostic, or empty
  };
  const Case cases[] = {
      {"valid.bin", [](segdl::IndexData&, std::string&) {}, false, true, "Load exist slice success."},
      {"expired.bin", [](segdl::IndexData& d, std::string&) { d.update_time -= 3600; }, false, false, ""},
      {"size-changed.bin", [](segdl::IndexData& d, std::string&) { d.file_size += 1; }, false, false,
       "File size has changed, tmp file expired: 4194305 -> 4194304."},
      {"other-url.bin", [](segdl::IndexData& d, std::string&) { d.url += "?x=1"; }, false, false, ""},
      {"moved.bin", [](segdl::IndexData& d, std::string&) { d.redirect_url += "?x=1"; }, false, false, ""},
      {"md5-changed.bin", [](segdl::IndexData& d, std::string&) { d.content_md5 = "AAAAAAAAAAAAAAAAAAAAAA=="; }, false,
       true, "Load exist slice success."},
      {"md5-checked.bin", [](segdl::IndexData& d, std::string&) { d.content_md5 = "AAAAAAAAAAAAAAAAAAAAAA=="; }, true,
       false, "Content md5 has changed, tmp file expired"},
      {"short-tmp.bin", [](segdl::IndexData&, std::string& tmp) { tmp.resize(tmp.size() - 1); }, false, false, ""},
      {"foreign-tmp.bin",
       [this](segdl::IndexData& d, std::string& tmp) {
         // Another file of the right size that the index names: it must be left alone.
         d.target_tmp_file_path = (out_ / "bystander.dat").string();
         WriteFile(d.target_tmp_file_path, tmp);
       },
       false, false, ""},
      {"overlap.bin", [](segdl::IndexData& d, std::string&) { d.slices[1].begin -= 10; }, false, false,
       "Load exist slice exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    segdl::Options o;
    // 600 s of validity: the fresh index is inside it, while the "expired" case, set back 3600 s,
    // falls outside it.
    o.tmp_file_expired_time = 600;
    o.content_md5_check = c.md5_check;
    std::shared_ptr<Lines> lines;
    int64_t sent = RunWithSavedIndex(c.name, o, c.mutate, &lines);
    // A reused index saves the first 2 MiB. Every other case fetches all 4 MiB.
    EXPECT_EQ(sent, c.resumed ? 2 * kMiB : kSize) << lines->Dump();
    // An empty `line` means the case checks no diagnostic.
    if (*c.line) {
      EXPECT_TRUE(lines->Contains(c.line)) << lines->Dump();
    }
  }
  // The index in "foreign-tmp.bin" named this file, yet it must keep its full size.
  EXPECT_EQ(fs::file_size(out_ / "bystander.dat"), static_cast<uintmax_t>(kSize));
}

TEST_F(SavedIndexTest, BrokenIndexFilesStartAfresh) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> spoil;
    const char* line;
  };
  const Case cases[] = {
      {"magic.bin", [](const std::string& b) { return "SEGDL:EASY-FILE-DOWNLOAD(1.0)" + b.substr(29); }, ""},
      {"json.bin", [](const std::string& b) { return b.substr(0, b.size() - 2); }, "Load exist slice exception: "},
      {"types.bin",
       [](const std::string& b) {
         std::string s = b;
         // The 12-character key is replaced, so `file_size` becomes a string and the original
         // number moves under key "x". The JSON stays well formed, but the type is wrong.
         s.replace(s.find("\"file_size\":"), 12, "\"file_size\":\"4\",\"x\":");
         return s;
       },
       "Load exist slice exception: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = Url(c.name, kSize);
    const fs::path target = out_ / c.name;
    segdl::IndexData d;
    d.file_size = kSize;
    d.redirect_url = d.url = url;
    d.target_tmp_file_path = target.string() + ".segdl";
    d.update_time = static_cast<int64_t>(std::time(nullptr));
    for (int i = 0; i < 4; ++i) d.slices.push_back({i + 1, i * kMiB, (i + 1) * kMiB - 1, kMiB});
    WriteFile(d.target_tmp_file_path, std::string(kSize, 'x'));  // if trusted, the result would be all 'x'
    WriteFile(target.string() + ".efdindex", c.spoil(segdl::SerializeIndex(d)));
    segdl::Options o;
    o.thread_num = 2;
    Outcome out = Download(o, url, target);
    ASSERT_EQ(out.result, Result::SUCCESSED) << out.lines->Dump();
    // Every slice claims to be full, so any trust in the index would leave the file all 'x'.
    EXPECT_FALSE(out.lines->Contains("Load exist slice success."));
    if (*c.line) {
      EXPECT_TRUE(out.lines->Contains(c.line)) << out.lines->Dump();
    }
    EXPECT_TRUE(ReadFile(target) == Content(c.name));
  }
}

}  // namespace
}  // namespace segdl_test
