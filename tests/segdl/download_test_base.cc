/*
 * Implements the download fixture. SetUpTestSuite starts libcurl and a services process that
 * serves a temporary folder. Url writes a file's content into that folder on first use and keeps
 * it in a static map, so Content returns the same bytes. Stats asks the server's /files-stats JSON
 * for per-file counters. Download runs a segdl::Downloader with a Lines sink and collects its
 * result, callback result and digest. Url, HttpsUrl and Stats dereference the static pointers, so
 * they need SetUpTestSuite to have run first.
 */
#include "download_test_base.h"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>
#include <nlohmann/json.hpp>

namespace segdl_test {
namespace fs = std::filesystem;

// Set by SetUpTestSuite and deleted and reset to null by TearDownTestSuite.
kvtest::TempDir* DownloadTest::files_ = nullptr;
kvtest::ServicesProcess* DownloadTest::services_ = nullptr;

namespace {

// Shared by all tests of a suite and cleared at teardown, so the next suite writes its files into
// its own new folder.
std::map<std::string, std::string>& Contents() {
  static std::map<std::string, std::string> contents;
  return contents;
}

// libcurl write callback: returning the full byte count tells curl that everything was consumed.
size_t Collect(char* data, size_t size, size_t nmemb, void* out) {
  static_cast<std::string*>(out)->append(data, size * nmemb);
  return size * nmemb;
}

}  // namespace

// Fills 8 bytes per step, low byte first, from a mixed 64-bit counter that starts from the seed. A
// size of 10 takes two steps, and the second writes only 2 bytes.
std::string MakeContent(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; i += 8) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<char>(z >> (8 * b));
  }
  return out;
}

// Opens at the end so tellg gives the size. A missing file yields an empty string, the same as an
// empty file.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

segdl::VerboseFunctor Lines::Sink() {
  // Captures this, so the Lines must outlive any downloader using the sink. Outcome keeps it in a
  // shared_ptr for that reason.
  return [this](const std::string& line) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    }
    // Notified after the lock is released, so a woken WaitFor can take the mutex at once.
    cv_.notify_all();
  };
}

std::vector<std::string> Lines::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

bool Lines::Contains(const std::string& text) const { return Count(text) > 0; }

// Counts matching lines, not occurrences: a line holding the text twice counts once.
int Lines::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const std::string& l : lines_) n += l.find(text) != std::string::npos;
  return n;
}

bool Lines::WaitFor(const std::string& text, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate rescans every line under the lock on each wake, so a line that arrived before
  // the call returns true at once.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::string Lines::Dump() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  // Lines are joined with nothing added between them.
  for (const std::string& l : lines_) out += l;
  return out;
}

void DownloadTest::SetUpTestSuite() {
  curl_global_init(CURL_GLOBAL_ALL);
  files_ = new kvtest::TempDir("segdl-files-");
  services_ = new kvtest::ServicesProcess({.files_dir = files_->path()});
  std::string error;
  ASSERT_TRUE(services_->Start(&error)) << error;
}

// The services process is deleted before the folder it serves from.
void DownloadTest::TearDownTestSuite() {
  delete services_;
  services_ = nullptr;
  delete files_;
  files_ = nullptr;
  Contents().clear();
}

std::string DownloadTest::Url(const std::string& name, size_t size, const std::string& query) {
  auto& contents = Contents();
  if (!contents.count(name)) {
    // The seed is the name's std::hash, and size is used only the first time a name is seen.
    // Url("a", 10) followed by Url("a", 20) still serves 10 bytes.
    contents[name] = MakeContent(size, std::hash<std::string>()(name));
    WriteFile(files_->path() / name, contents[name]);
  }
  return services_->http_base() + "/files/" + name + query;
}

std::string DownloadTest::HttpsUrl(const std::string& name, size_t size, const std::string& query) {
  // Called only to create the file; its HTTP URL is discarded.
  Url(name, size);
  return services_->https_base() + "/files/" + name + query;
}

// Throws from at() if Url was never called for this name.
const std::string& DownloadTest::Content(const std::string& name) { return Contents().at(name); }

// Polls every 300 ms and returns once two readings in a row have the same bytes_sent. After 10 s
// it records a failure and returns the last reading.
FileStats DownloadTest::SettledStats(const std::string& name) {
  FileStats last = Stats(name);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    FileStats now = Stats(name);
    if (now.bytes_sent == last.bytes_sent) return now;
    last = now;
  }
  ADD_FAILURE() << "the server kept sending " << name << " for 10 s after the download ended";
  return last;
}

FileStats DownloadTest::Stats(const std::string& name) {
  std::string body;
  CURL* curl = curl_easy_init();
  const std::string url = services_->http_base() + "/files-stats";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty proxy keeps curl from using a proxy taken from the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  FileStats stats;
  if (rc != CURLE_OK) {
    ADD_FAILURE() << "stats request failed: " << curl_easy_strerror(rc);
    return stats;
  }
  // parse throws on a malformed body. A name the server has no entry for leaves all three counters
  // at 0.
  nlohmann::json doc = nlohmann::json::parse(body);
  if (doc["files"].contains(name)) {
    stats.get = doc["files"][name]["get"].get<int64_t>();
    stats.head = doc["files"][name]["head"].get<int64_t>();
    stats.bytes_sent = doc["files"][name]["bytes_sent"].get<int64_t>();
  }
  return stats;
}

Outcome DownloadTest::Download(segdl::Options options, const std::string& url, const fs::path& target) {
  Outcome outcome;
  outcome.lines = std::make_shared<Lines>();
  options.verbose_functor = outcome.lines->Sink();
  std::mutex mu;
  // The digest sink is installed only when a hash type is set, and it fails the test if a second
  // digest arrives.
  if (options.running_hash_type) {
    options.digest_functor = [&](const std::string& hex) {
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_FALSE(outcome.digest.has_value()) << "a second digest";
      outcome.digest = hex;
    };
  }
  segdl::Downloader downloader(options);
  auto future = downloader.start(url, target.string(), [&](segdl::Result r) {
    std::lock_guard<std::mutex> lock(mu);
    outcome.callback_result = r;
  });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "download did not end within 60 s:\n" << outcome.lines->Dump();
    // After stop, future.get below still blocks until the download has ended.
    downloader.stop();
  }
  outcome.result = future.get();
  // Holding mu while outcome is copied out makes a callback still inside its critical section
  // finish first.
  std::lock_guard<std::mutex> lock(mu);
  return outcome;
}

}  // namespace segdl_test
