/*
 * Serves files from options.files_dir under /files/, with faults chosen per request by kv_
 * parameters, and reports per-file counters at /files-stats. ServeFile parses the faults, resolves
 * the path and updates counters in the process-wide FileServerState. It then answers early for
 * redirects and forced statuses, or sets the headers and hands a Body to httplib's content
 * provider, which streams the file in blocks. FileServerState's mutex guards the counters, the MD5
 * cache and the bucket map. Each Bucket has its own mutex because one connection's pacing is
 * shared by the requests it carries.
 */
#include "file_routes.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/text.h"
#include "fault_plan.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The largest chunk read and written per provider call, and the size of each Body's read buffer.
constexpr size_t kBlock = 256 * 1024;

struct FileCounters {
  int64_t get = 0;
  int64_t head = 0;
  // Counts body bytes actually written, including those of answers that were cut short.
  int64_t bytes_sent = 0;
};

// Pace of one client connection under kv_throttle: a token bucket that holds at most two
// blocks, so a connection never exceeds the rate by more than that, however many requests it
// carries one after the other.
struct Bucket {
  std::mutex mu;
  // Bytes that may be sent now, refilled at the throttle rate.
  double tokens = 0;
  Clock::time_point last{};
  // On the first take the bucket is given exactly the requested amount, so the first chunk goes
  // out without waiting.
  bool fresh = true;
};

// Shared by the HTTP and HTTPS servers.
struct FileServerState {
  std::mutex mu;
  std::map<std::string, FileCounters> counters;          // by relative path
  std::map<std::string, int64_t> get_count_by_target;    // for kv_first
  struct Md5Entry {
    int64_t size;
    int64_t mtime_ns;
    std::string hex;
  };
  std::map<std::string, Md5Entry> md5;  // by absolute path
  std::map<std::string, std::shared_ptr<Bucket>> buckets;  // by client address and port

  // The whole map is dropped once it holds more than 4096 connections, which bounds its size. A
  // running Body keeps its bucket alive through its shared_ptr, but later requests on that
  // connection start with a fresh bucket.
  std::shared_ptr<Bucket> BucketFor(const std::string& connection) {
    std::lock_guard<std::mutex> lock(mu);
    if (buckets.size() > 4096) buckets.clear();
    auto& b = buckets[connection];
    if (!b) b = std::make_shared<Bucket>();
    return b;
  }

  // One instance for the whole process, built on the first call.
  static FileServerState& Get() {
    static FileServerState state;
    return state;
  }
  void AddBytes(const std::string& rel, int64_t n) {
    std::lock_guard<std::mutex> lock(mu);
    counters[rel].bytes_sent += n;
  }
};

// Rejects an empty root or name, an absolute name and any ".." component. It then canonicalises
// root and target, following links, and requires the target to lie under the root and to be a
// regular file. "a/../b" is refused even though it would stay inside.
std::optional<fs::path> ResolveFile(const fs::path& root, const std::string& rel) {
  if (root.empty() || rel.empty()) return std::nullopt;
  fs::path relative(rel);
  if (relative.is_absolute()) return std::nullopt;
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path full = fs::canonical(base / relative, ec);
  if (ec) return std::nullopt;
  // The comparison works on path components, so a root of /srv/files does not admit /srv/files2/x,
  // because "files2" differs from "files".
  auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  if (b != base.end()) return std::nullopt;  // a link that leads out of the served folder
  if (!fs::is_regular_file(full, ec)) return std::nullopt;
  return full;
}

// The cache is keyed by absolute path and stays valid while the size and the nanosecond
// modification time match the given stat. On a miss the file is hashed outside the lock, so two
// requests may hash the same file at once; the later store replaces the earlier one.
std::optional<std::string> Md5Hex(const fs::path& file, const struct stat& st) {
  FileServerState& state = FileServerState::Get();
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    auto it = state.md5.find(file.string());
    if (it != state.md5.end() && it->second.size == st.st_size && it->second.mtime_ns == mtime) return it->second.hex;
  }
  std::optional<std::string> hex = base::Md5FileHex(file);
  if (!hex) return std::nullopt;
  std::lock_guard<std::mutex> lock(state.mu);
  state.md5[file.string()] = {static_cast<int64_t>(st.st_size), mtime, *hex};
  return hex;
}

std::string HexToBase64(const std::string& hex) {
  std::vector<uint8_t> raw;
  // Each pair of hex digits becomes one byte, so 32 digits give 16 bytes.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  // EVP_EncodeBlock writes 4 characters for every 3 bytes, plus a terminating NUL. For 16 bytes
  // that is 24 characters with room for 25, and the resize drops the NUL.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw.data(), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Comparison ignores case, so kv_accept_ranges=None also refuses ranges.
bool IsNone(const std::string& v) {
  std::string lower = v;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "none";
}

struct ByteRange {
  int64_t first;
  int64_t last;
};
enum class RangeKind { kNone, kSingle, kUnsatisfiable };

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range; anything else (several ranges, bad
// syntax) is answered with the whole file, which a server may always do.
RangeKind ParseRange(const std::string& header, int64_t size, ByteRange* out) {
  if (header.rfind("bytes=", 0) != 0) return RangeKind::kNone;
  std::string ranges = header.substr(6);
  if (ranges.find(',') != std::string::npos) return RangeKind::kNone;
  size_t dash = ranges.find('-');
  if (dash == std::string::npos) return RangeKind::kNone;
  auto number = [](const std::string& s, int64_t* v) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    return ec == std::errc() && p == s.data() + s.size() && *v >= 0;
  };
  std::string a = ranges.substr(0, dash), b = ranges.substr(dash + 1);
  int64_t first = 0, last = 0;
  if (a.empty()) {
    // A bare "bytes=-" is treated as no range at all. A suffix that is zero or not a number is
    // unsatisfiable.
    if (!number(b, &last) || last == 0) return b.empty() ? RangeKind::kNone : RangeKind::kUnsatisfiable;
    // A suffix longer than the file starts at 0, so "-5000" on 1000 bytes gives 0..999.
    first = std::max<int64_t>(0, size - last);
    last = size - 1;
  } else {
    if (!number(a, &first)) return RangeKind::kNone;
    if (b.empty()) {
      last = size - 1;
    } else if (!number(b, &last) || last < first) {
      return RangeKind::kNone;
    }
    // An end past the file is clipped to the last byte.
    last = std::min(last, size - 1);
  }
  if (first >= size || size == 0) return RangeKind::kUnsatisfiable;
  *out = {first, last};
  return RangeKind::kSingle;
}

// The body of one answer: `length` bytes of the file from `first`, paced and cut as the
// faults ask. When `declared` exceeds what is sent, the connection is closed at the end so
// that the client sees a short body rather than waiting.
struct Body {
  int fd = -1;
  std::string rel;
  int64_t first = 0;
  int64_t length = 0;
  // The length stated in Content-Length or Content-Range. It can differ from `length` only in full
  // answers under kv_size_delta.
  int64_t declared = 0;
  int64_t sent = 0;
  int64_t throttle = 0;
  int64_t stall_after = -1;
  int64_t stall_ms = 0;
  int64_t drop_after = -1;
  std::shared_ptr<Bucket> bucket;
  // Allocated to kBlock bytes on the first read.
  std::vector<char> buffer;
  ~Body() {
    if (fd >= 0) ::close(fd);
  }

  // Waits until the connection's bucket holds `n` bytes and takes them; false on shutdown.
  bool TakeTokens(double n, double capacity) {
    const double rate = static_cast<double>(throttle);
    for (;;) {
      double missing = 0;
      {
        std::lock_guard<std::mutex> lock(bucket->mu);
        const auto now = Clock::now();
        if (bucket->fresh) {
          bucket->tokens = n;
          bucket->fresh = false;
        } else {
          bucket->tokens += rate * std::chrono::duration<double>(now - bucket->last).count();
        }
        // Room for a second block absorbs late wake-ups without letting the rate drift.
        bucket->tokens = std::min(bucket->tokens, 2 * capacity);
        bucket->last = now;
        if (bucket->tokens >= n) {
          bucket->tokens -= n;
          return true;
        }
        missing = n - bucket->tokens;
      }
      auto wait = std::chrono::duration<double>(missing / rate);
      std::this_thread::sleep_for(std::min<std::chrono::duration<double>>(wait, std::chrono::milliseconds(50)));
      if (ShuttingDown()) return false;
    }
  }

  // httplib calls this repeatedly: returning false aborts the connection, and sink.done() ends the
  // body normally. The checks run in a fixed order: shutdown, drop, stall, end of body, then one
  // chunk.
  bool Next(httplib::DataSink& sink) {
    if (ShuttingDown()) return false;
    if (drop_after >= 0 && sent >= drop_after) return false;
    if (stall_after >= 0 && sent >= stall_after) {
      const auto until = Clock::now() + std::chrono::milliseconds(stall_ms);
      // A stall holds the connection open without sending until stall_ms passes, shutdown begins
      // or the sink stops being writable. It then drops the connection.
      while (!ShuttingDown() && Clock::now() < until && sink.is_writable()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
    }
    if (sent >= length) {
      // When more was stated than the file supplies, ending with false closes the connection, so
      // the client sees a short body.
      if (declared > length) return false;
      sink.done();
      return true;
    }
    int64_t chunk = std::min<int64_t>(static_cast<int64_t>(kBlock), length - sent);
    // Chunks are cut so that drop and stall fire at exactly their byte counts. With drop_after
    // 1000, exactly 1000 bytes go out and the next call drops the connection.
    if (drop_after >= 0) chunk = std::min(chunk, drop_after - sent);
    if (stall_after >= 0) chunk = std::min(chunk, stall_after - sent);
    if (throttle > 0) {
      // The chunk is a twentieth of the rate, kept between 1024 bytes and kBlock. A throttle of
      // 100000 gives 5000-byte chunks, about one every 50 ms, and a throttle of 10000 gives 1024.
      const int64_t block = std::max<int64_t>(1024, std::min<int64_t>(static_cast<int64_t>(kBlock), throttle / 20));
      chunk = std::min(chunk, block);
      if (!TakeTokens(static_cast<double>(chunk), static_cast<double>(block))) return false;
    }
    if (buffer.empty()) buffer.resize(kBlock);
    // pread reads at an absolute offset, so the descriptor's position never matters. A short read
    // only advances `sent` by n, while an error or end of file aborts.
    ssize_t n = ::pread(fd, buffer.data(), static_cast<size_t>(chunk), static_cast<off_t>(first + sent));
    if (n <= 0) return false;
    if (!sink.write(buffer.data(), static_cast<size_t>(n))) return false;
    sent += n;
    FileServerState::Get().AddBytes(rel, n);
    return true;
  }
};

void PlainAnswer(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain");
}

// Percent-encodes every byte except letters, digits and "/-_.~", so a space becomes %20.
std::string EncodePath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Rebuilds the request target with kv_redirect counted down, keeping the other parameters.
// kv_redirect=2 leads to a target with kv_redirect=1, and then to one without the parameter.
std::string TargetWithRedirect(const httplib::Request& req, int remaining) {
  std::string query;
  for (const auto& [name, value] : req.params) {
    if (name == "kv_redirect" && remaining == 0) continue;
    std::string v = name == "kv_redirect" ? std::to_string(remaining) : value;
    query += (query.empty() ? "?" : "&") + httplib::detail::encode_query_param(name) + "=" +
             httplib::detail::encode_query_param(v);
  }
  return EncodePath(req.path) + query;
}

void ServeFile(const ServeOptions& options, const httplib::Request& req, httplib::Response& res) {
  const bool head = req.method == "HEAD";
  // Capture group 1 of the route pattern is the path below /files/.
  const std::string rel = req.matches.size() > 1 ? req.matches[1].str() : std::string();
  std::string error;
  std::optional<FaultPlan> faults = ParseFaults(req.params, &error);
  // Bad fault parameters get a 400 before any file lookup.
  if (!faults) return PlainAnswer(res, 400, error);
  std::optional<fs::path> file = ResolveFile(options.files_dir, rel);
  if (!file) return PlainAnswer(res, 404, "no such file: " + rel);

  FileServerState& state = FileServerState::Get();
  bool get_faults = true;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    FileCounters& c = state.counters[rel];
    if (head) {
      ++c.head;
    } else {
      ++c.get;
      // GETs are counted per full target, query included, so the same file with different
      // parameters is counted separately. n is the count before this request, so kv_first=2
      // applies GET faults to the first two GETs only. Counting happens before the early answers,
      // so redirects and forced statuses are counted too.
      int64_t n = state.get_count_by_target[req.target]++;
      get_faults = faults->first < 0 || n < faults->first;
    }
  }
  // The early answers take precedence in this order: kv_location, kv_redirect, kv_status,
  // kv_head_status, kv_get_status. Only kv_get_status depends on kv_first.
  if (!faults->location.empty()) {
    res.status = 302;
    res.set_header("Location", faults->location);
    res.set_content("redirected to " + faults->location + "\n", "text/plain");
    return;
  }
  if (faults->redirect > 0) {
    res.status = 302;
    res.set_header("Location", TargetWithRedirect(req, faults->redirect - 1));
    return;
  }
  if (faults->status) return PlainAnswer(res, faults->status, "fault: status " + std::to_string(faults->status));
  if (head && faults->head_status) {
    return PlainAnswer(res, faults->head_status, "fault: status " + std::to_string(faults->head_status));
  }
  if (!head && get_faults && faults->get_status) {
    return PlainAnswer(res, faults->get_status, "fault: status " + std::to_string(faults->get_status));
  }

  struct stat st;
  int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return PlainAnswer(res, 404, "cannot open: " + rel);
  }
  auto body = std::make_shared<Body>();
  body->fd = fd;
  body->rel = rel;
  const int64_t size = static_cast<int64_t>(st.st_size);
  // The size delta always applies to HEAD, but applies to GET only while kv_first allows.
  const int64_t delta = head || get_faults ? faults->size_delta : 0;
  const std::string accept_ranges = faults->accept_ranges.value_or("bytes");
  // Accept-Ranges none refuses ranges for every request, while kv_ignore_range affects only GETs
  // within kv_first.
  const bool ranges_refused = IsNone(accept_ranges) || (!head && get_faults && faults->ignore_range);
  res.set_header("Accept-Ranges", accept_ranges);

  std::string md5_header;
  if (faults->md5 != "none") {
    if (std::optional<std::string> hex = Md5Hex(*file, st)) {
      // "bad" changes the first hex digit, giving a well-formed but wrong digest.
      if (faults->md5 == "bad") (*hex)[0] = (*hex)[0] == '0' ? '1' : '0';
      md5_header = faults->md5 == "hex" ? *hex : HexToBase64(*hex);
    }
  }

  // A zero-length answer takes precedence over everything below it: no body, no Content-MD5, and
  // it applies regardless of kv_first.
  if (faults->zero_length) {
    res.status = 200;
    res.set_header("Content-Length", "0");
    return;
  }
  if (head) {
    res.status = 200;
    if (!md5_header.empty()) res.set_header("Content-MD5", md5_header);
    // HEAD combines both deltas and never goes below 0, so 1000 + 10 − 50 states 960.
    res.set_header("Content-Length", std::to_string(std::max<int64_t>(0, size + delta + faults->head_size_delta)));
    return;
  }
  // An empty file is answered with an empty 200 before range handling, where every range would be
  // unsatisfiable.
  if (size == 0) {
    res.status = 200;
    if (!md5_header.empty()) res.set_header("Content-MD5", md5_header);
    res.set_content("", "application/octet-stream");
    return;
  }

  ByteRange range{0, size - 1};
  RangeKind kind = ranges_refused ? RangeKind::kNone : ParseRange(req.get_header_value("Range"), size, &range);
  if (kind == RangeKind::kUnsatisfiable) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    res.set_content("", "text/plain");
    return;
  }
  if (kind == RangeKind::kSingle) {
    // Extra bytes widen the range end but never past the last byte, so bytes=0-99 with 10 extra
    // sends 0..109.
    if (get_faults && faults->extra_bytes > 0) range.last = std::min(size - 1, range.last + faults->extra_bytes);
    res.status = 206;
    body->first = range.first;
    body->length = range.last - range.first + 1;
    body->declared = body->length;
    // Only the total in Content-Range carries the size delta. Content-Length matches the bytes
    // really sent, and a 206 gets no Content-MD5.
    res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                        std::to_string(size + delta));
    res.set_header("Content-Length", std::to_string(body->length));
  } else {
    res.status = 200;
    if (!md5_header.empty()) res.set_header("Content-MD5", md5_header);
    body->first = 0;
    // A full answer states size plus delta, floored at 0, and sends the smaller of that and the
    // file size. For a 1000-byte file, a delta of −100 states and sends 900. A delta of +100
    // states 1100, sends 1000 and then closes the connection.
    body->declared = std::max<int64_t>(0, size + delta);
    body->length = std::min(size, body->declared);
    res.set_header("Content-Length", std::to_string(body->declared));
  }
  if (get_faults) {
    body->throttle = faults->throttle;
    if (body->throttle > 0) {
      // The key includes the local port, so the same client address and port on the HTTP and the
      // HTTPS server get separate buckets.
      body->bucket = state.BucketFor(req.remote_addr + "|" + std::to_string(req.remote_port) + "|" +
                                     std::to_string(req.local_port));
    }
    body->stall_after = faults->stall_after;
    body->stall_ms = faults->stall_ms;
    body->drop_after = faults->drop_after;
  }
  // Declares the close that Body performs when the stated and sent lengths differ.
  if (body->declared != body->length) res.set_header("Connection", "close");
  // The lambda holds the Body's shared_ptr, so the Body lives as long as the provider, and its
  // destructor closes the descriptor.
  res.set_content_provider("application/octet-stream",
                           [body](size_t, httplib::DataSink& sink) { return body->Next(sink); });
}

// Copies the counters under the lock. The top-level bytes_sent is the sum over all files.
void ServeStats(const httplib::Request&, httplib::Response& res) {
  FileServerState& state = FileServerState::Get();
  nlohmann::json files = nlohmann::json::object();
  int64_t total = 0;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    for (const auto& [rel, c] : state.counters) {
      files[rel] = {{"get", c.get}, {"head", c.head}, {"bytes_sent", c.bytes_sent}};
      total += c.bytes_sent;
    }
  }
  nlohmann::json doc = {{"files", files}, {"bytes_sent", total}};
  res.set_content(doc.dump(), "application/json");
}

}  // namespace

void RegisterFileRoutes(httplib::Server& server, const ServeOptions& options) {
  // options is copied into the handler, so the routes do not depend on the caller's object staying
  // alive.
  auto handler = [options](const httplib::Request& req, httplib::Response& res) { ServeFile(options, req, res); };
  server.Get(R"(/files/(.+))", handler);
  server.Get("/files-stats", ServeStats);
}
