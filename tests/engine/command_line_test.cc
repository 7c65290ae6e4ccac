/*
 * Tests the installer's command-line helpers. BuildCommandLine writes an argument map as --name
 * "value" pairs, each followed by a space, and SplitCommandLine reads such a line back into
 * alternating names and values. ParsePseudoProtocol splits a URL into a path and its parameters.
 * RegisterUrlProtocol writes a scheme handler into the registry and the desktop handler files
 * inside a ScopedSandbox.
 */
#include "installer/engine/command_line.h"

#include <gtest/gtest.h>

#include "base/reg_helpers.h"
#include "common/scoped_sandbox.h"
#include "platform/desktop_entry.h"

namespace {
using installer::BuildCommandLine;
using installer::ParsePseudoProtocol;
using installer::SplitCommandLine;

// An empty value still gets its quotes "" so that splitting keeps it as an empty argument. In the
// last case the value a\"b becomes a\\\"b: the backslash is doubled and the quote is escaped.
TEST(CommandLine, BuildsQuotedPairsInNameOrderAndSplitsBack) {
  struct Case {
    installer::ArgumentMap args;
    std::string line;
  } cases[] = {
      {{{"install", "1"}, {"no-create-desktop-link", "1"}, {"no-create-start-menu-link", "1"}},
       R"(--install "1" --no-create-desktop-link "1" --no-create-start-menu-link "1" )"},
      {{{"install", "1"}, {"no-create-desktop-link", "1"}, {"no-create-service", ""}, {"no-create-start-menu-link", "1"}},
       R"(--install "1" --no-create-desktop-link "1" --no-create-service "" --no-create-start-menu-link "1" )"},
      {{{"from", "1002"}, {"silent", ""}}, R"(--from "1002" --silent "" )"},
      {{{"v", "a\\\"b"}}, R"(--v "a\\\"b" )"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(BuildCommandLine(c.args), c.line);
    // What the started program receives is the map again.
    std::vector<std::string> expect;
    // The comma operator pushes the name and then the value, giving the flat list a split returns.
    for (auto& [k, v] : c.args) expect.push_back("--" + k), expect.push_back(v);
    EXPECT_EQ(SplitCommandLine(c.line), expect) << c.line;
  }
}

TEST(CommandLine, BackslashesAreHalvedOnlyBeforeAQuoteAsAWindowsProgramSees) {
  // Every backslash of a value is doubled when the line is built; the receiving runtime
  // halves only those that stand before a quote.
  std::string line = BuildCommandLine({{"path", "C:\\dir\\"}});
  EXPECT_EQ(line, R"(--path "C:\\dir\\" )");
  EXPECT_EQ(SplitCommandLine(line), (std::vector<std::string>{"--path", "C:\\\\dir\\"}));
}

TEST(CommandLine, ParsesPseudoProtocolUrls) {
  // k appears twice and the later value w is kept. empty= has no value and is dropped, so two
  // parameters remain.
  auto p = ParsePseudoProtocol("kelvane://open/detail?k=v&k=w&empty=&rid=9");
  EXPECT_EQ(p.path, "kelvane://open/detail");
  EXPECT_EQ(p.params.size(), 2u);
  EXPECT_EQ(p.params["k"], "w");
  EXPECT_EQ(p.params["rid"], "9");
  // With no '?', the path is empty and the whole string is read as parameters, so the key keeps
  // its space.
  auto q = ParsePseudoProtocol("no-question-mark a=b");
  EXPECT_EQ(q.path, "");
  EXPECT_EQ(q.params["no-question-mark a"], "b");
  // The split falls at the last '?', so the path itself keeps the earlier one.
  EXPECT_EQ(ParsePseudoProtocol("x?a=1?b=2").path, "x?a=1");
}

TEST(CommandLine, RegistersTheSchemeInTheRegistryAndTheDesktop) {
  testing_support::ScopedSandbox sb;
  ASSERT_TRUE(installer::RegisterUrlProtocol("Kelvane", "Old", "/old/KelvaneLauncher.exe"));
  // Registering a second time overwrites the first class name and path.
  ASSERT_TRUE(installer::RegisterUrlProtocol("Kelvane", "Kelvane class", "/opt/x/KelvaneLauncher.exe"));
  using base::reg::kHKCR;
  EXPECT_EQ(base::reg::ReadString(kHKCR, "Kelvane", ""), "Kelvane class");
  EXPECT_EQ(base::reg::ReadString(kHKCR, "Kelvane", "URL Protocol"), "/opt/x/KelvaneLauncher.exe");
  // The icon entry is the launcher path with ",1" appended.
  EXPECT_EQ(base::reg::ReadString(kHKCR, "Kelvane\\DefaultIcon", ""), "/opt/x/KelvaneLauncher.exe,1");
  EXPECT_TRUE(platform::reg::KeyExists(kHKCR, "Kelvane\\shell\\open"));
  EXPECT_EQ(base::reg::ReadString(kHKCR, "Kelvane\\shell\\open\\command", ""), "\"/opt/x/KelvaneLauncher.exe\" \"%1\"");
  std::string desktop = testing_support::ReadFile(platform::SchemeHandlerFile("kelvane"));
  EXPECT_NE(desktop.find("Exec=/opt/x/KelvaneLauncher.exe %u"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("MimeType=x-scheme-handler/kelvane;"), std::string::npos);
  std::string mime = testing_support::ReadFile(platform::MimeAppsList());
  // The whole file is compared, so it must hold exactly this one default entry.
  EXPECT_EQ(mime, "[Default Applications]\nx-scheme-handler/kelvane=kelvane-url-handler.desktop\n");
}

}  // namespace
