// The stand-ins that the window runs meet: the pictures the services hand out (carousel and
// app icon) and the app states the stand-in store plays, received by the installer's own IPC
// handlers as the windows get them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <pugixml.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/current.h"
#include "installer/run/global_config.h"
#include "installer/services/installer_ipc.h"
#include "ipc/messages.h"
#include "ipc/messenger.h"
#include "ipc/peer_process.h"
#include "ipc/process_test_base.h"
#include "ipc/process_types.h"
#include "platform/shell_folders.h"
#include "support/services_process.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::PeerProcess;
using namespace std::chrono_literals;

struct PngSize {
  uint32_t width = 0, height = 0;
};
// Width and height from a PNG's header chunk; zeros when the bytes are not a PNG.
PngSize PngSizeOf(const std::string& bytes) {
  // The 8-byte PNG signature; a valid file follows it with the IHDR chunk's length (bytes 8–11),
  // its type (12–15), then width (16–19) and height (20–23).
  static const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
  // The 24-byte minimum keeps every read of be32 below inside the string; anything shorter,
  // unsigned or not starting with IHDR gives {0, 0}.
  if (bytes.size() < 24 || bytes.compare(0, 8, kSignature) != 0 || bytes.compare(12, 4, "IHDR") != 0) return {};
  // Each char goes through uint8_t first so that a byte above 0x7f is not sign-extended where char
  // is signed. For example, bytes 00 00 02 98 give 0x298 = 664.
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
           uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
  };
  return {be32(16), be32(20)};
}

// The height of the main window's picture area, as its layout gives it.
uint32_t DisplayCardHeight() {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_file(KELVANE_SKIN_DIR "/kelvan_install_ui.xml"));
  // A missing node or attribute makes as_uint return 0, which the carousel test rejects before
  // comparing any picture against it.
  return doc.select_node("//*[@name='display_card']").node().attribute("height").as_uint();
}

// Each test starts its own services process and talks to it over loopback on the port that process
// reports.
class ServicePictures : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(services_.Start(&error)) << error;
  }
  httplib::Result Get(const std::string& path) { return client_().Get(path); }
  // A fresh client per request, so no connection state carries over between calls.
  httplib::Client client_() { return httplib::Client("127.0.0.1", services_.http_port()); }

  kvtest::ServicesProcess services_;
};

// The served pictures must be as tall as the layout's display card, 664 wide, unlike the packaged
// skin pictures, and pairwise distinct.
TEST_F(ServicePictures, FourCarouselPicturesFitTheDisplayCardAndDifferFromTheSkins) {
  const uint32_t height = DisplayCardHeight();
  ASSERT_GT(height, 0u);
  std::vector<std::string> served;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto r = Get("/pictures/carousel_" + std::to_string(i) + ".png");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
    const PngSize size = PngSizeOf(r->body);
    EXPECT_EQ(size.width, 664u);
    EXPECT_EQ(size.height, height);
    std::ifstream packaged(fs::path(KELVANE_SKIN_STAGE_DIR) / ("img/carousel_" + std::to_string(i) + ".png"), std::ios::binary);
    const std::string skin((std::istreambuf_iterator<char>(packaged)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(skin.empty()) << "the skin package's picture is built";
    EXPECT_NE(r->body, skin);
    // Compares against every picture served so far, so all four are checked to be different from
    // one another.
    for (const std::string& earlier : served) EXPECT_NE(r->body, earlier);
    served.push_back(r->body);
  }
  // Index 4 is unknown, which pins the set at exactly four pictures.
  EXPECT_EQ(Get("/pictures/carousel_4.png")->status, 404);
}

TEST_F(ServicePictures, TheAppDetailAnswersIconsAreServed) {
  auto detail = client_().Post("/pc_zeb_client/pczeb_get_app_detail", R"({"pkg_name":"com.example.demo"})",
                               "application/json");
  ASSERT_TRUE(detail);
  // Indexing a missing key yields null, and the get<std::string> below then throws, failing the
  // test.
  const json app = json::parse(detail->body)["data"]["apps"]["com.example.demo"];
  struct Case {
    const char* key;
    uint32_t side;
  } cases[] = {{"icon", 104}, {"downloader_icon", 52}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string url = app[c.key].get<std::string>();
    const std::string base = services_.http_base();
    // rfind with position 0 is a starts-with test; the URL's remaining path is then fetched from
    // the same server.
    ASSERT_EQ(url.rfind(base, 0), 0u) << url;
    auto r = Get(url.substr(base.size()));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << url;
    const PngSize size = PngSizeOf(r->body);
    EXPECT_EQ(size.width, c.side);
    EXPECT_EQ(size.height, c.side);
  }
}

TEST_F(ServicePictures, ABehaviourTakesChosenPicturesAwayOrFailsThemAll) {
  auto set = [&](const std::string& behaviour) {
    auto r = client_().Post("/admin/service/pictures", behaviour, "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  };
  // "fail_first" counts the service's requests from its start.
  set(R"({"status":503,"fail_first":1})");
  // With fail_first 1 only the first picture request gets 503; the identical second request gets
  // 200.
  EXPECT_EQ(Get("/pictures/carousel_0.png")->status, 503);
  EXPECT_EQ(Get("/pictures/carousel_0.png")->status, 200);
  set(R"({"missing":["carousel_2.png"]})");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Get("/pictures/carousel_" + std::to_string(i) + ".png")->status, i == 2 ? 404 : 200) << i;
  auto log = Get("/admin/service/pictures");
  // Six is the two carousel_0 requests plus the four of the loop; the admin POSTs and this GET are
  // outside the count.
  EXPECT_EQ(json::parse(log->body)["count"], 6) << "every request is recorded, whatever the answer";
}

// The installer's IPC receiver with a front end that keeps the app states it is handed.
class StorePlay : public testing_support::ProcessTest {
 protected:
  // Only OnAppState records anything; the other notifications are ignored.
  class Front : public installer::IInstallNotify {
   public:
    void OnInstallState(const installer::InstallStateRecord&) override {}
    void HandleInstallState(const installer::InstallStateRecord&) override {}
    void HandleAppState(const installer::AppStateRecord&) override {}
    void OnUserInstallCtrl(const installer::InstallControlRecord&) override {}
    void OnAppState(const installer::AppStateRecord& r) override {
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(r);
      // Notifying under the lock wakes any WaitFor, which re-checks the count.
      cv.notify_all();
    }
    // The records once `n` arrived (fewer after the time-out).
    std::vector<installer::AppStateRecord> WaitFor(size_t n, std::chrono::milliseconds limit = 20s) {
      std::unique_lock<std::mutex> lock(mu);
      // The predicate guards against spurious wake-ups; after the limit the records received so
      // far are returned, possibly fewer than n.
      cv.wait_for(lock, limit, [&] { return got.size() >= n; });
      return got;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<installer::AppStateRecord> got;
  };

  void SetUp() override {
    // Handlers are registered before the IPC is initialised, so records delivered once the
    // messenger runs reach front_.
    installer::RegisterInstallerHandlers(front_);
    installer::InitInstallerIpc();
    ASSERT_TRUE(messenger_.initialized());
  }
  void TearDown() override {
    // The messenger's threads stop before the process test tears down, so no handler runs during
    // teardown.
    messenger_.Shutdown();
    ProcessTest::TearDown();
  }
  static std::vector<std::string> States(const std::vector<installer::AppStateRecord>& records) {
    std::vector<std::string> out;
    // Renders each record as state or state:progress, e.g. app_downloading with progress 0.5 gives
    // "app_downloading:0.5".
    for (const auto& r : records) out.push_back(r.state + (r.progress.empty() ? "" : ":" + r.progress));
    return out;
  }

  installer::GlobalConfig config_;
  // Each Scope is declared after its object, so it is destroyed before that object.
  base::Current<installer::GlobalConfig>::Scope config_scope_{config_};
  installer::InstallerIpc ipc_;  // before the messenger, whose threads call its handlers
  base::Current<installer::InstallerIpc>::Scope ipc_scope_{ipc_};
  ipc::Messenger messenger_;
  base::Current<ipc::Messenger>::Scope messenger_scope_{messenger_};
  std::shared_ptr<Front> front_ = std::make_shared<Front>();
};

TEST_F(StorePlay, TheInstallSequenceArrivesInOrderWithItsPauses) {
  const auto start = std::chrono::steady_clock::now();
  PeerProcess store({"--play", "install", "--app-id", "com.example.demo", "--app-type", "2", "--state-pause-ms", "200",
                     "--run-ms", "1", "--urls-file", File("urls.jsonl").string()},
                    "KelvaneStore.exe");
  auto got = front_->WaitFor(5);
  EXPECT_EQ(store.Wait(10s), 0) << "a bounded run finishes its play first";
  // Five states, each followed by a 200 ms pause, take at least 1 s from the start.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5 * 200ms);
  EXPECT_EQ(States(got), (std::vector<std::string>{"app_downloading:0.5", "app_download_complete:1", "app_install_start:1",
                                                   "app_installing:1", "app_install_complete:1"}));
  for (const auto& r : got) {
    EXPECT_EQ(r.app_id, "com.example.demo");
    EXPECT_EQ(r.app_type, 2);
    EXPECT_FALSE(r.is_installing_engine);
    EXPECT_EQ(r.total_size, "104857600");
  }
  ASSERT_FALSE(got.empty());
  // Half of the total size: 52428800 of 104857600, matching the 0.5 progress of the first state.
  EXPECT_EQ(got[0].completed_size, "52428800");
}

// The demo's way: the installer starts the store after the install, and the store plays
// what store_play.json says once it was handed the installer's URL; the exit state ends it.
TEST_F(StorePlay, APlayFileWaitsForTheUrlAndTheExitStateEndsTheStore) {
  const fs::path dir = platform::TempDir() / "Marovin" / "Kelvane";
  fs::create_directories(dir);
  // The second step is an object; its missing progress shows as ":0" in the records.
  std::ofstream(dir / "store_play.json") << json{
      {"app_id", "com.example.demo"},
      {"after_url", true},
      {"pause_ms", 50},
      {"is_installing_engine", true},
      {"states", {"app_downloading:0.25", {{"state", "app_download_error"}, {"download_speed", "7"}}, "kelvane_store_exit",
                  "app_install_complete"}}}.dump();
  const fs::path ready = File("store.ready");
  PeerProcess store({"--run-ms", "60000", "--ready-file", ready.string()}, "KelvaneStore.exe");
  // The store is up once its ready file exists; only then does the half-second quiet period start.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(ready); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(front_->WaitFor(1, 10ms).empty()) << "nothing is played before the URL";

  auto url = messenger_.NewPacket(ipc::kTypeAppStore, ipc::kMsgPseudoProtocol, json{{"content", "kelvane://app/x"}}, true);
  // Sending is retried until the store's end of the local namespace accepts it.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return messenger_.Send(*url, {ipc::SendNamespace::kLocal}); }));
  auto got = front_->WaitFor(3);
  EXPECT_EQ(store.Wait(10s), 0) << "kelvane_store_exit ends the store's run";
  std::this_thread::sleep_for(200ms);
  // After the exit state the store ends; waiting briefly for a fourth record shows
  // app_install_complete was never played.
  got = front_->WaitFor(4, 10ms);
  EXPECT_EQ(States(got), (std::vector<std::string>{"app_downloading:0.25", "app_download_error:0", "kelvane_store_exit:0"}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].is_installing_engine);
  EXPECT_EQ(got[1].download_speed, "7");
}

// Each bad argument set must end the store with exit code 2 and deliver no state.
TEST_F(StorePlay, MalformedPlaysAreRefusedBeforeAnythingRuns) {
  std::ofstream(File("not_json.json")) << "{";
  std::ofstream(File("bad_step.json")) << R"({"app_id":"a","states":[{"state":"app_installing","is_installing_engine":"no"}]})";
  std::ofstream(File("empty.json")) << R"({"app_id":"a","states":[]})";
  const std::vector<std::vector<std::string>> cases = {
      {"--play", "install"},                                       // no app id
      {"--play", "app_downloading:1.5", "--app-id", "a"},          // progress out of range
      {"--play", "app_downloading,,app_installing", "--app-id", "a"},  // empty step
      {"--play", "App-Downloading", "--app-id", "a"},              // not a state name
      {"--play-file", File("missing.json").string()},
      {"--play-file", File("not_json.json").string()},
      {"--play-file", File("bad_step.json").string()},
      {"--play-file", File("empty.json").string()},
  };
  for (const auto& args : cases) {
    // One store process per case, each waited on before the next starts.
    PeerProcess store(args, "KelvaneStore.exe");
    EXPECT_EQ(store.Wait(10s), 2) << args[1];
  }
  EXPECT_TRUE(front_->WaitFor(1, 10ms).empty());
}

}  // namespace
