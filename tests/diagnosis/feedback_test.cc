// The feedback page's URL, the help links' hand-off to the desktop and the clipboard text.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/reg_helpers.h"
#include "base/settings.h"
#include "diagnosis/diagnosis_fixture.h"
#include "installer/services/diagnosis.h"
#include "installer/services/feedback_page.h"
#include "installer/run/global_config.h"
#include "installer/run/run_record.h"
#include "installer/engine/product_locations.h"
#include "platform/clipboard.h"
#include "platform/shell_folders.h"

namespace {
namespace fs = std::filesystem;
using installer::FeedbackPageFacts;

// Splits everything after the first '?' at each '&', then each piece at its first '=', with no
// percent-decoding, so the tests compare values exactly as encoded. A URL without '?' gives no
// pairs, and a piece without '=' gets an empty value: "p?x=1&y" gives ("x","1"), ("y","").
std::vector<std::pair<std::string, std::string>> QueryPairs(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t q = url.find('?');
  if (q == std::string::npos) return out;
  std::string query = url.substr(q + 1);
  // Using <= rather than < keeps a trailing empty piece: the query "x=1&" yields ("x","1") and
  // then ("",""), so a stray '&' shows up as an extra pair.
  for (size_t start = 0; start <= query.size();) {
    size_t amp = query.find('&', start);
    // On the last piece there is no '&', so npos takes the rest of the query; otherwise the length
    // is the distance to the '&'.
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    out.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// The device id's last four characters, 7f3e, are expected again in the nickname, and the two
// adapters are expected joined by ';' in clientInfo.
FeedbackPageFacts Facts() {
  FeedbackPageFacts f;
  f.device_id = "0123456789abcdef0123456789ab7f3e";
  f.processor = "Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz";
  f.adapters = {"Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]", "NVIDIA Corporation TU106 [GeForce RTX 2060]"};
  f.memory_gb = 16;
  f.installer_version = "3.2.1.0";
  f.product_version = "5.1.0.100";
  f.store_version = "5.1.0.99";
  f.os_text = "Debian GNU/Linux 12 64位";
  return f;
}

TEST(FeedbackPage, KeysInOrderWithTheirValues) {
  testing_support::ScopedSandbox sb;
  // The archive path passed here is expected unchanged as the second '|' field of customInfo.
  const std::string url = installer::BuildFeedbackPageUrl(Facts(), "kelvane/diagnosis/2026/12/14/x/1.7z");
  // rfind with position 0 only matches at the start, so this checks that the URL begins with the
  // page address.
  EXPECT_EQ(url.rfind("https://127.0.0.1:8443/feedback/product/kelvane-pc?", 0), 0u) << url;
  // In these expectations, spaces become %20 while characters such as '(', '@', '[', '/', '|' and
  // non-ASCII text stay raw. clientInfo is processor|adapters|memory, and osVersion gets a
  // "windows|" prefix.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"nickname", "隐士7f3e"},
      {"avatar", "%22https://127.0.0.1:8443/feedback/static/default-avatar.png%22"},
      {"openid", "0123456789abcdef0123456789ab7f3e"},
      {"clientInfo",
       "Intel(R)%20Core(TM)%20i7-9700%20CPU%20@%203.00GHz|Intel%20Corporation%20CoffeeLake-S%20GT2%20[UHD%20Graphics%20630];"
       "NVIDIA%20Corporation%20TU106%20[GeForce%20RTX%202060]|16"},
      {"clientVersion", "3.2.1.0"},
      {"osVersion", "windows|Debian%20GNU/Linux%2012%2064位"},
      {"customInfo", "kelvane-install|kelvane/diagnosis/2026/12/14/x/1.7z|null|null|null|0"},
  };
  // Comparing whole vectors checks key order and the count of seven pairs, not just membership.
  EXPECT_EQ(QueryPairs(url), expected);
}

TEST(FeedbackPage, ValuesThatWouldSplitTheQueryAreEncoded) {
  testing_support::ScopedSandbox sb;
  FeedbackPageFacts f = Facts();
  // With no installer version, clientVersion is expected to fall back to product version, store
  // version and "Marovin", joined by '|'.
  f.installer_version.clear();
  // '&', '#', '%' and '+' would end the pair, start a fragment, begin an escape or read as a space
  // if left raw, so they are expected as %26, %23, %25 and %2B.
  f.processor = "A&B #1 100%+";
  // An empty archive path is expected to appear as "null" in customInfo.
  const auto pairs = QueryPairs(installer::BuildFeedbackPageUrl(f, ""));
  ASSERT_EQ(pairs.size(), 7u);
  // Only the processor part of clientInfo, up to its first '|', is checked.
  EXPECT_EQ(pairs[3].second.substr(0, pairs[3].second.find('|')), "A%26B%20%231%20100%25%2B");
  EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{"clientVersion", "5.1.0.100|5.1.0.99|Marovin"}));
  EXPECT_EQ(pairs[6].second, "kelvane-install|null|null|null|null|0");
}

class FeedbackHandOff : public ::testing::Test {
 protected:
  // Every test starts with channel 31337 under the product key and a recorded failure whose
  // result-code text the tests expect as "code-7-d0-1-d1-2-d2-3-d3-4".
  void SetUp() override {
    installer::ProductLocations::Current().SetProductName("Kelvane");
    base::reg::WriteNumber(base::reg::kHKLM, installer::ProductLocations::Current().ProductKey(), "ChannelId", 31337);
    installer::StepResult failure = installer::StepResult::Fail(installer::InstallResult::kArchiveMd5Mismatch);
    failure.details = {1, 2, 3, 4};
    installer::CurrentRunRecord().Record(failure);
  }
  // Clears any writer a case installed, since its lambda captures locals of that test by
  // reference.
  void TearDown() override { platform::SetToolkitClipboardWriter(nullptr); }
  // Must stay declared before desktop_, whose initializer reads sb_.root().
  testing_support::ScopedSandbox sb_;
  diagtest::FakeDesktop desktop_{sb_.root() / "desktop"};
  diagtest::TestProcess process_;
};

TEST_F(FeedbackHandOff, PageWithoutDiagnosisCarriesTheResultCodes) {
  // Without a diagnosis, the result-code text is expected in place of the archive path in
  // customInfo.
  installer::OpenFeedbackPage(false);
  auto url = desktop_.Received("xdg-open");
  ASSERT_TRUE(url);
  auto pairs = QueryPairs(*url);
  ASSERT_EQ(pairs.size(), 7u) << *url;
  EXPECT_EQ(pairs[6].second, "kelvane-install|code-7-d0-1-d1-2-d2-3-d3-4|null|null|null|0");
  // A short bounded wait, because here the absence of a clipboard call is what is checked.
  EXPECT_FALSE(desktop_.Received("xclip", std::chrono::milliseconds(200)));
  EXPECT_EQ(installer::DiagnosisThreadsRunning(), 0);
}

TEST_F(FeedbackHandOff, ClipboardTextAndItsFailures) {
  const std::string text = "Diagnosis Path: kelvane/diagnosis/a.7z\nChannel Id: 31337\ncode-7-d0-1-d1-2-d2-3-d3-4";
  std::string toolkit_got;
  // Saved so the "no display" case can restore PATH after the "no helper" case empties it.
  const std::string fake_path = std::getenv("PATH");
  // The cases run in order on one shared environment, and each arrange only changes what differs
  // from the case before, so reordering them changes what each case tests.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* receiver;  // the stand-in that must get the text, or nullptr
    const char* log;       // the line that must be logged, or nullptr
  } cases[] = {
      {"X11", [] {}, "xclip", nullptr},
      {"Wayland", [&] { desktop_.env().Set("WAYLAND_DISPLAY", "wayland-0"); }, "wl-copy", nullptr},
      // The helper's copy outlives the installer; the window's would not.
      {"window open",
       [&] {
         // Dropping Wayland sends the copy back to xclip even though a toolkit writer now accepts
         // text.
         desktop_.env().Set("WAYLAND_DISPLAY", std::nullopt);
         platform::SetToolkitClipboardWriter([&](std::string_view t) -> std::optional<bool> {
           toolkit_got = t;
           return true;
         });
       },
       "xclip", nullptr},
      {"window open, no helper program",
       [&] {
         // Still empty here proves the writer was not used while xclip could be found. With PATH
         // on an empty folder, the text is expected to reach the writer instead, as checked after
         // the loop.
         EXPECT_TRUE(toolkit_got.empty());
         desktop_.env().Set("PATH", (sb_.root() / "empty-bin").string());
       },
       nullptr, nullptr},
      {"no display",
       [&] {
         // With PATH restored, no writer and neither display set, there is nowhere to copy, and a
         // failure line is expected.
         desktop_.env().Set("PATH", fake_path);
         platform::SetToolkitClipboardWriter(nullptr);
         desktop_.env().Set("DISPLAY", std::nullopt);
         desktop_.env().Set("WAYLAND_DISPLAY", std::nullopt);
       },
       nullptr, "OpenClipboard fail, error 2"},
      {"helper refuses",
       [&] {
         desktop_.env().Set("DISPLAY", ":99");
         // With KV_FAKE_EXIT set to 1, the expected log line carries error 1.
         desktop_.env().Set("KV_FAKE_EXIT", "1");
       },
       nullptr, "SetClipboardData fail, error 1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the desktop has received, so a receiver check sees only this case's text.
    desktop_.Forget();
    c.arrange();
    // LogHas searches only from this size onward, so an earlier case's line cannot satisfy this
    // one.
    const size_t from = diagtest::LogSize();
    installer::CopyDiagnosisInfo("kelvane/diagnosis/a.7z", installer::ResultCodeText());
    if (c.receiver) {
      EXPECT_EQ(desktop_.Received(c.receiver), text);
    }
    if (c.log) {
      EXPECT_TRUE(diagtest::LogHas(c.log, from));
    }
  }
  EXPECT_EQ(toolkit_got, text);
}

TEST_F(FeedbackHandOff, AfterAFailedInstallTheRunsChannelIsNamed) {
  // The failure removed the product key, and with it the channel the run wrote there.
  base::reg::DeleteValue(base::reg::kHKLM, installer::ProductLocations::Current().ProductKey(), "ChannelId");
  // With the registry value gone, the channel is expected to come from the run's configuration,
  // both on the clipboard and in the diagnosis log.
  installer::Config().channel_id = 777;
  installer::CopyDiagnosisInfo("kelvane/diagnosis/a.7z", installer::ResultCodeText());
  EXPECT_EQ(desktop_.Received("xclip"), "Diagnosis Path: kelvane/diagnosis/a.7z\nChannel Id: 777\ncode-7-d0-1-d1-2-d2-3-d3-4");
  EXPECT_NE(installer::BuildDiagnosisLog().find("\nChannelId: 777\n"), std::string::npos);
}

TEST_F(FeedbackHandOff, WithoutAPackageNothingClaimsOne) {
  // Another user holds the product's temporary folder: no archive can be made anywhere.
  const fs::path marovin = platform::TempDir() / "Marovin";
  fs::create_directories(marovin);
  // Gives the folder to another owner, which is expected to make every archive location unusable.
  ASSERT_EQ(chown(marovin.c_str(), 4321, 4321), 0);
  EXPECT_TRUE(installer::DiagnosisArchivePath("1").empty());
  // An empty path is expected to make collection fail instead of writing somewhere else.
  EXPECT_FALSE(installer::CollectDiagnosis(installer::DiagnosisArchivePath("1")));

  // With no archive, the clipboard text is expected to omit the "Diagnosis Path" line and
  // customInfo to carry the result codes.
  installer::OpenFeedbackPage(true);
  EXPECT_EQ(desktop_.Received("xclip"), "Channel Id: 31337\ncode-7-d0-1-d1-2-d2-3-d3-4");
  auto url = desktop_.Received("xdg-open");
  ASSERT_TRUE(url);
  auto pairs = QueryPairs(*url);
  ASSERT_EQ(pairs.size(), 7u) << *url;
  EXPECT_EQ(pairs[6].second, "kelvane-install|code-7-d0-1-d1-2-d2-3-d3-4|null|null|null|0");
  EXPECT_EQ(installer::DiagnosisThreadsRunning(), 0);
  // Nothing landed in the working directory either.
  for (auto& e : fs::directory_iterator(fs::current_path()))
    EXPECT_EQ(e.path().filename().string().rfind("KelvaneDiagnosis", 0), std::string::npos) << e.path();
}

}  // namespace
