// The real installer repairing an installed demo product in a sandbox: a damaged file brings
// back only its component (fetched again or taken from the cache, then set up again), a
// normal start of a damaged product repairs it instead of handing over, a manifest that
// cannot be trusted makes the repair set up everything, and a repair killed at any of its
// steps is finished by the next run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/hash.h"
#include "base/reg_helpers.h"
#include "common/scoped_sandbox.h"
#include "e2e/installer_run.h"
#include "installer/engine/install_result.h"
#include "platform/process.h"
#include "platform/shared_objects.h"

namespace {
namespace fs = std::filesystem;
using installer::InstallResult;
using nlohmann::json;
using testing_support::ReadFile;
using testing_support::WriteFile;
using namespace std::chrono_literals;

const std::string kProductKey = "SOFTWARE\\Marovin\\Kelvane";

class Repair : public kvtest::InstallerRunTest {
 protected:
  void SetUp() override {
    InstallerRunTest::SetUp();
    Serve();
  }
  void TearDown() override {
    InstallerRunTest::TearDown();
    platform::RemoveSandboxObjects();
  }

  struct Run {
    int code = -1;
    std::string out;  // stdout and stderr
  };
  static std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    // No store hand-over: the stand-in store would write records of its own meanwhile.
    std::vector<std::string> all{"--mode", "2", "--engine-type", "1", "--disable-self-update", "1", "--pullup-type", "0",
                                 "--app-id", "com.example.demo"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  Run Installer(std::vector<std::string> extra = {}) {
    platform::StartOptions o;
    o.wait = true;
    o.timeout = 120s;
    Run run;
    o.output = [&run](std::string_view line) { run.out.append(line).append("\n"); };
    auto r = platform::StartProcess(kvtest::BinDir() / "KelvaneInstaller.exe", Args(std::move(extra)), o);
    EXPECT_TRUE(r.started);
    run.code = r.exit_code.value_or(-1);
    return run;
  }
  Run Verify(std::vector<std::string> args = {}) {
    platform::StartOptions o;
    o.wait = true;
    o.timeout = 60s;
    Run run;
    o.output = [&run](std::string_view line) { run.out.append(line).append("\n"); };
    auto r = platform::StartProcess(kvtest::BinDir() / "kelvane-verify", args, o);
    run.code = r.exit_code.value_or(-1);
    return run;
  }

  // Every entry below the product's folders: relative path → kind, mode and content digest.
  std::map<std::string, std::string> Product() {
    std::map<std::string, std::string> out;
    const fs::path opt = sb_.root() / "opt";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(opt, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::file_status st = it->symlink_status();
      const std::string mode = std::to_string(static_cast<unsigned>(st.permissions() & fs::perms::mask));
      const std::string rel = it->path().lexically_relative(opt).generic_string();
      if (fs::is_symlink(st)) out[rel] = "link " + fs::read_symlink(it->path(), ec).string();
      else if (fs::is_directory(st)) out[rel] = "folder " + mode;
      else out[rel] = "file " + mode + " " + base::Md5Hex(ReadFile(it->path()));
    }
    return out;
  }
  static std::string Difference(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got) {
    std::string out;
    for (const auto& [k, v] : want) {
      if (!got.count(k)) out += "  missing: " + k + "\n";
      else if (got.at(k) != v) out += "  changed: " + k + "\n";
    }
    for (const auto& [k, v] : got) {
      if (!want.count(k)) out += "  extra: " + k + "\n";
    }
    return out;
  }
  // Body bytes the stand-in served per archive.
  std::map<std::string, int64_t> Served() {
    httplib::Client client(services_->http_base());
    auto res = client.Get("/files-stats");
    std::map<std::string, int64_t> out;
    if (!res || res->status != 200) {
      ADD_FAILURE() << "no file statistics";
      return out;
    }
    const json doc = json::parse(res->body);
    for (const auto& [name, stats] : doc["files"].items()) out[name] = stats["bytes_sent"].get<int64_t>();
    return out;
  }
  // The components whose Setup.exe ran, in order.
  std::vector<std::string> SetupCalls() {
    std::vector<std::string> out;
    for (const auto& line : kvtest::JsonLines(TempDir() / "setup_calls.jsonl"))
      if (line.is_object()) out.push_back(line.value("component", ""));
    return out;
  }
  fs::path Archives() { return sb_.root() / "var/opt/KelvaneData/Component"; }
  void DropArchives() {
    for (const char* name : {"KelvaneStore.7z", "KelvaneBox.7z", "Image.7z"}) fs::remove(Archives() / name);
  }
  fs::path Manifests() { return sb_.root() / "opt/Marovin/Kelvane/Manifests"; }
  int StoredRows(const std::string& code, const std::string& text) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(sb_.root(), ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind("bc_", 0) != 0 || !name.ends_with("_0e.db")) continue;
      SQLite::Database d(it->path().string(), SQLite::OPEN_READONLY);
      SQLite::Statement q(d, "SELECT COUNT(*) FROM pylora_events WHERE event_code = ?1 AND instr(CAST(event_content AS TEXT), ?2) > 0");
      q.bind(1, code);
      q.bind(2, text);
      return q.executeStep() ? q.getColumn(0).getInt() : 0;
    }
    return 0;
  }
  // Installs the demo release and returns what the product's folders hold.
  std::map<std::string, std::string> FreshInstall() {
    const Run r = Installer();
    EXPECT_EQ(r.code, 0) << r.out << Log();
    EXPECT_TRUE(fs::is_regular_file(Manifests() / "Image.json"));
    EXPECT_EQ(Verify().code, 0);
    return Product();
  }
};

// A file of the image component, as the demo's Setup.exe installs it.
const char* kImageFile = "opt/Marovin/Kelvane/Image/system.img";

struct Damage {
  const char* name;
  std::function<void(const fs::path& file, const fs::path& sandbox)> apply;
};
const Damage kDamages[] = {
    {"truncated", [](const fs::path& f, const fs::path&) { fs::resize_file(f, fs::file_size(f) / 2); }},
    {"byte flipped",
     [](const fs::path& f, const fs::path&) {
       std::fstream s(f, std::ios::in | std::ios::out | std::ios::binary);
       s.seekg(12345);
       const char c = static_cast<char>(s.get());
       s.seekp(12345);
       s.put(static_cast<char>(c ^ 0x20));
     }},
    {"deleted", [](const fs::path& f, const fs::path&) { fs::remove(f); }},
    {"a link to a file outside",
     [](const fs::path& f, const fs::path& sandbox) {
       const fs::path outside = sandbox / "outside.img";
       fs::copy_file(f, outside, fs::copy_options::overwrite_existing);
       fs::remove(f);
       fs::create_symlink(outside, f);
     }},
};

TEST_F(Repair, ADamagedFileBringsBackOnlyItsComponent) {
  const auto fresh = FreshInstall();
  ASSERT_FALSE(HasFailure());
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    d.apply(sb_.root() / kImageFile, sb_.root());
    const Run found = Verify({"--json"});
    EXPECT_EQ(found.code, 1) << found.out;
    const json report = json::parse(found.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << found.out;
    for (const auto& c : report["components"]) {
      EXPECT_EQ(c["ok"].get<bool>(), c["component"] != "Image") << c.dump();
      if (c["component"] == "Image") {
        EXPECT_EQ(c["findings"][0]["path"], "system.img");
      }
    }
    // No archive in the cache: the repair has to fetch what it sets up again.
    DropArchives();
    const auto served = Served();
    const size_t setups = SetupCalls().size();

    const Run r = Installer({"--repair", "1"});
    EXPECT_EQ(InstallResult{r.code}, InstallResult::kRepaired) << r.out << Log();
    EXPECT_NE(r.out.find("Image: 1 of"), std::string::npos) << r.out;
    const auto after = Served();
    EXPECT_GT(after.at("Image.7z"), served.at("Image.7z"));
    EXPECT_EQ(after.at("KelvaneBox.7z"), served.at("KelvaneBox.7z"));
    EXPECT_EQ(after.at("KelvaneStore.7z"), served.at("KelvaneStore.7z"));
    const auto calls = SetupCalls();
    ASSERT_EQ(calls.size(), setups + 1);
    EXPECT_EQ(calls.back(), "Image");
    EXPECT_EQ(Difference(fresh, Product()), "");
    EXPECT_EQ(Verify().code, 0);
    EXPECT_EQ(base::reg::ReadString(base::reg::kHKLM, kProductKey, "InstallComplete"), "5.1.0.100");
  }
  // The events of a repair are those of an install, marked.
  EXPECT_GE(StoredRows("installer_install_complete", "\"repair\":\"1\""), 1);
  // Intact now: nothing to repair, nothing fetched or set up.
  const size_t setups = SetupCalls().size();
  const Run again = Installer({"--repair", "1"});
  EXPECT_EQ(InstallResult{again.code}, InstallResult::kNothingToRepair) << again.out << Log();
  EXPECT_EQ(SetupCalls().size(), setups);
}

TEST_F(Repair, ACachedArchiveThatStillMatchesIsUsedAgain) {
  const auto fresh = FreshInstall();
  ASSERT_FALSE(HasFailure());
  fs::remove(sb_.root() / "opt/KelvaneBox/runtime.bin");
  // The archives of the install are still in the cache: nothing is fetched.
  const auto served = Served();
  const Run r = Installer({"--repair", "1"});
  EXPECT_EQ(InstallResult{r.code}, InstallResult::kRepaired) << r.out << Log();
  EXPECT_EQ(Served(), served);
  EXPECT_EQ(SetupCalls().back(), "KelvaneBox");
  EXPECT_EQ(SetupCalls().size(), 4u);
  EXPECT_EQ(Difference(fresh, Product()), "");
}

TEST_F(Repair, ANormalStartOfADamagedProductRepairsItInsteadOfHandingOver) {
  const auto fresh = FreshInstall();
  ASSERT_FALSE(HasFailure());
  // Intact: the start hands over at once, nothing is set up.
  Run r = Installer();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(SetupCalls().size(), 3u);
  EXPECT_NE(Log().find("quick check of the installed product:"), std::string::npos);

  fs::remove(sb_.root() / "opt/Marovin/Kelvane/Application/Uninstall.exe");
  r = Installer();
  EXPECT_EQ(r.code, 0) << r.out << Log();
  EXPECT_NE(r.out.find("the installed product is damaged (KelvaneStore); repairing it"), std::string::npos) << r.out;
  EXPECT_EQ(SetupCalls().size(), 4u);
  EXPECT_EQ(SetupCalls().back(), "KelvaneStore");
  EXPECT_EQ(Difference(fresh, Product()), "");
  // A changed byte is not what the quick check looks for: the start hands over.
  std::fstream(sb_.root() / kImageFile, std::ios::in | std::ios::out | std::ios::binary).put('X');
  r = Installer();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(SetupCalls().size(), 4u);
}

TEST_F(Repair, AManifestThatCannotBeTrustedMakesTheRepairSetUpEverything) {
  const auto fresh = FreshInstall();
  ASSERT_FALSE(HasFailure());
  const fs::path manifest = Manifests() / "KelvaneBox.json";
  const std::string good = ReadFile(manifest);
  struct Plant {
    const char* name;
    std::function<void()> apply;
    const char* said;
  };
  std::vector<Plant> plants = {
      {"bad JSON", [&] { WriteFile(manifest, "{\"format\": 1, "); }, "not JSON"},
      {"a link",
       [&] {
         WriteFile(sb_.root() / "planted.json", good);
         fs::remove(manifest);
         fs::create_symlink(sb_.root() / "planted.json", manifest);
       },
       "is a link"},
      // A product installed before manifests were kept: every component from its cached archive.
      {"no manifest at all", [&] { fs::remove_all(Manifests()); }, "the product has no manifest"},
  };
  if (geteuid() == 0)
    plants.push_back({"another user's", [&] { ASSERT_EQ(chown(manifest.c_str(), 65534, 65534), 0); }, "belongs to another user"});
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.name);
    p.apply();
    const size_t setups = SetupCalls().size();
    const auto served = Served();
    const Run r = Installer({"--repair", "1"});
    EXPECT_EQ(InstallResult{r.code}, InstallResult::kRepaired) << r.out << Log();
    EXPECT_NE((r.out + Log()).find(p.said), std::string::npos) << r.out;
    EXPECT_EQ(SetupCalls().size(), setups + 3);
    EXPECT_EQ(Served(), served);  // the cached archives still match
    EXPECT_EQ(Difference(fresh, Product()), "");
    EXPECT_EQ(Verify().code, 0);
  }
  EXPECT_EQ(ReadFile(sb_.root() / "planted.json"), good);  // what the link named is untouched
}

// A repair killed at a step (HoldAtStep stops it there), then a normal start: the product ends
// complete and equal to a fresh install.
TEST_F(Repair, ARepairKilledAtAnyStepIsFinishedByTheNextRun) {
  const auto fresh = FreshInstall();
  ASSERT_FALSE(HasFailure());
  for (const char* step : {"pre-registry", "setup Image", "version-written", "install-counted"}) {
    SCOPED_TRACE(step);
    fs::resize_file(sb_.root() / kImageFile, 100);
    DropArchives();
    Setting("HoldAtStep", step);
    platform::StartOptions o;
    o.quiet = true;
    const pid_t pid = platform::StartProcess(kvtest::BinDir() / "KelvaneInstaller.exe", Args({"--repair", "1"}), o).pid;
    ASSERT_GT(pid, 0);
    bool stopped = false;
    for (auto end = std::chrono::steady_clock::now() + 90s; !stopped && std::chrono::steady_clock::now() < end;) {
      int status = 0;
      const pid_t w = waitpid(pid, &status, WUNTRACED | WNOHANG);
      if (w == pid && WIFSTOPPED(status)) stopped = true;
      else if (w == pid) break;
      else std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    Reap(pid);
    Setting("HoldAtStep", "");
    ASSERT_TRUE(stopped) << Log();
    platform::RemoveSandboxObjects();
    // Past its first step the repair withdrew the completion mark: nothing counts the product
    // as installed until a run has finished it.
    EXPECT_FALSE(base::reg::ValueExists(base::reg::kHKLM, kProductKey, "InstallComplete"));

    const Run r = Installer();
    EXPECT_EQ(r.code, 0) << r.out << Log();
    EXPECT_EQ(base::reg::ReadString(base::reg::kHKLM, kProductKey, "InstallComplete"), "5.1.0.100");
    EXPECT_EQ(Difference(fresh, Product()), "");
    EXPECT_EQ(Verify().code, 0);
  }
}

}  // namespace
