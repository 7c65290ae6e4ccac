// The disk failing under a download: a full disk half-way, a torn write, no room for the
// temporary file, a failed rename of the finished file, index writes that fail. Each ends
// with its result, leaves an index that tells only the truth about the bytes on disk, and a
// later run with the disk healthy again resumes from it and finishes with the right file.
#include <gtest/gtest.h>

#include <chrono>

#include "base/hash.h"
#include "download_test_base.h"
#include "segdl/index_file.h"
#include "support/faulty_files.h"

namespace segdl_test {
namespace {

namespace fs = std::filesystem;
using kvtest::Fault;
using kvtest::FaultyFiles;
using kvtest::FileOp;
using segdl::Result;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1024 * 1024;

class DiskFaultTest : public DownloadTest {
 protected:
  // Slices of 1 MiB, two at a time, small caches so that the file sees many writes, and no
  // split slices: every byte a resumed run asks for is then counted exactly.
  static segdl::Options SmallWrites(platform::Files* files) {
    segdl::Options o;
    o.thread_num = 2;
    o.slice_policy = segdl::SlicePolicy::kFixedSize;
    o.slice_policy_value = kMiB;
    o.disk_cache_size = 64 * 1024;
    o.split_idle_slices = false;
    o.running_hash_type = segdl::HashType::kMd5;
    o.files = files;
    return o;
  }

  // Fails unless every slice's saved bytes are the file's own bytes at that place, and
  // returns how many bytes the index says are on disk (0 without an index).
  static int64_t CheckIndexTellsTheTruth(const fs::path& target, const std::string& content) {
    const fs::path index_path = target.string() + ".efdindex";
    if (!fs::exists(index_path)) return 0;
    segdl::IndexParse parsed = segdl::ParseIndex(ReadFile(index_path));
    EXPECT_TRUE(parsed.ok) << parsed.error;
    const std::string tmp = ReadFile(target.string() + ".segdl");
    EXPECT_EQ(tmp.size(), content.size());
    int64_t saved = 0;
    for (const auto& s : parsed.data.slices) {
      EXPECT_LE(s.capacity, s.end - s.begin + 1) << "slice " << s.index;
      EXPECT_TRUE(tmp.compare(s.begin, s.capacity, content, s.begin, s.capacity) == 0)
          << "slice " << s.index << " claims bytes that are not on disk";
      saved += s.capacity;
    }
    return saved;
  }

  // Names beside the target, made for it, that are neither the target nor its two files.
  std::vector<std::string> Strays(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(out_.path())) {
      const std::string n = e.path().filename().string();
      if (n.rfind(name, 0) == 0 && n != name && n != name + ".segdl" && n != name + ".efdindex") out.push_back(n);
    }
    return out;
  }
};

TEST_F(DiskFaultTest, AFailedWriteEndsWithItsResultAndALaterRunResumes) {
  struct Case {
    const char* name;
    Fault fault;
    Result result;
    bool keeps_complete_slices;  // slices finished before the fault stay in the index
  };
  const std::vector<Case> cases = {
      // 64 KiB of cache over two slices: writes of 16 to 32 KiB, at most 65 per slice, so
      // by the 140th write one slice at least is complete and at most 4.4 MiB are written.
      {"full.bin", {FileOp::kWrite, ".segdl", 140, ENOSPC, /*sticky=*/true}, Result::SLICE_DOWNLOAD_FAILED, true},
      {"torn.bin", {FileOp::kWrite, ".segdl", 140, ENOSPC, true, /*short_write=*/true}, Result::SLICE_DOWNLOAD_FAILED,
       true},
      {"noroom.bin", {FileOp::kReserve, ".segdl", 1, ENOSPC}, Result::CREATE_TARGET_FILE_FAILED, false},
      {"rename.bin", {FileOp::kRename, ".segdl", 1, EROFS}, Result::RENAME_TMP_FILE_FAILED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t size = 6 * kMiB;
    const std::string url = Url(c.name, size);
    const std::string& content = Content(c.name);
    const fs::path target = out_ / c.name;
    FaultyFiles files;
    files.Add(c.fault);

    Outcome broken = Download(SmallWrites(&files), url, target);
    EXPECT_EQ(broken.result, c.result) << broken.lines->Dump();
    EXPECT_GE(files.Failures(), 1);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(Strays(c.name).empty()) << Strays(c.name)[0];
    const int64_t saved = CheckIndexTellsTheTruth(target, content);
    if (c.keeps_complete_slices) {
      EXPECT_GE(saved, kMiB);
    }
    if (c.result == Result::SLICE_DOWNLOAD_FAILED) {
      EXPECT_LT(saved, size);
    }
    if (c.result == Result::RENAME_TMP_FILE_FAILED) {
      EXPECT_EQ(saved, size);
    }
    if (c.result == Result::CREATE_TARGET_FILE_FAILED) {
      EXPECT_FALSE(fs::exists(target.string() + ".segdl"));
    }

    files.Clear();  // room again
    const int64_t sent_before = Stats(c.name).bytes_sent;
    Outcome healed = Download(SmallWrites(&files), url, target);
    ASSERT_EQ(healed.result, Result::SUCCESSED) << healed.lines->Dump();
    EXPECT_EQ(healed.lines->Contains("Load exist slice success."), saved > 0);
    EXPECT_EQ(Stats(c.name).bytes_sent - sent_before, size - saved);
    EXPECT_TRUE(ReadFile(target) == content);
    EXPECT_EQ(healed.digest, base::Md5Hex(content));
    EXPECT_FALSE(fs::exists(target.string() + ".efdindex"));
    EXPECT_FALSE(fs::exists(target.string() + ".segdl"));
    EXPECT_TRUE(Strays(c.name).empty());
  }
}

// Index writes that fail (torn, then the disk stays full) never replace the last good index:
// a stopped run keeps the one it started from, and that one still resumes correctly.
TEST_F(DiskFaultTest, AFailedIndexWriteKeepsTheLastGoodIndex) {
  const int64_t size = 4 * kMiB;
  const std::string name = "index.bin";
  const std::string url = Url(name, size, "?kv_throttle=2000000");
  const fs::path target = out_ / name;
  const fs::path index_path = target.string() + ".efdindex";
  FaultyFiles files;
  segdl::Options o = SmallWrites(&files);
  o.slice_policy_value = 512 * 1024;
  o.index_update_interval = 100;

  auto run_until = [&](const std::string& line) {
    auto lines = std::make_shared<Lines>();
    segdl::Options with_lines = o;
    with_lines.verbose_functor = lines->Sink();
    segdl::Downloader d(with_lines);
    auto future = d.start(url, target.string());
    EXPECT_TRUE(lines->WaitFor(line, 20000)) << lines->Dump();
    d.stop();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), Result::CANCELED);
    return lines;
  };

  run_until("Slice<4> start downloading.");
  const std::string good_index = ReadFile(index_path);
  const int64_t saved = CheckIndexTellsTheTruth(target, Content(name));
  ASSERT_GE(saved, kMiB);

  files.Add({FileOp::kWrite, ".efdindex", 1, ENOSPC, /*sticky=*/true, /*short_write=*/true});
  auto lines = run_until("Slice<6> start downloading.");
  EXPECT_TRUE(lines->Contains("Flush index file failed.")) << lines->Dump();
  EXPECT_GE(files.Failures(), 2);  // the periodic updates and the one at the stop
  EXPECT_TRUE(ReadFile(index_path) == good_index);
  EXPECT_TRUE(Strays(name).empty()) << Strays(name)[0];

  files.Clear();
  o.index_update_interval = 10000;
  const int64_t sent_before = Stats(name).bytes_sent;
  Outcome out = Download(o, url, target);  // the saved index belongs to this URL
  ASSERT_EQ(out.result, Result::SUCCESSED) << out.lines->Dump();
  EXPECT_TRUE(out.lines->Contains("Load exist slice success."));
  EXPECT_EQ(Stats(name).bytes_sent - sent_before, size - saved);
  EXPECT_TRUE(ReadFile(target) == Content(name));
  EXPECT_EQ(out.digest, base::Md5Hex(Content(name)));
}

}  // namespace
}  // namespace segdl_test
