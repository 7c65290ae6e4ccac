/*
 * Checks how the installer reads its settings: typed long options through OptionParser, the
 * install configuration JSON through ParseInstallConfig, and GlobalConfig's layering of
 * command-line options over the JSON given with --from-source. Every GlobalConfig test calls
 * ParseArguments first and then InitInstallConfig, followed by ParseCmd or ExtractRid. Because
 * ParseCmd runs after the configuration is loaded, command-line values overwrite configuration
 * values. The last test copies a RunRecord on one thread while another thread keeps recording, and
 * checks that each copy holds one whole result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/logger.h"
#include "common/scoped_sandbox.h"
#include "installer/run/global_config.h"
#include "installer/engine/install_result.h"
#include "installer/run/option_parser.h"
#include "installer/run/run_record.h"

namespace {
using installer::GlobalConfig;
using installer::InstallConfig;
using installer::OptionParser;

// Each case declares mode as int32 and app-id as string, then parses one argument list. A value is
// taken either from the next argument or from after '='. A value that fails to convert, or a
// following token that is itself an option, leaves mode unset and adds one error.
TEST(OptionParser, TypedLongOptionsWithSeparateOrJoinedValues) {
  struct Case {
    std::vector<std::string> args;
    bool has_mode;
    int32_t mode;
    // errors is the number of entries expected in p.errors(). The last case shows that parsing
    // goes on past a stray word and an undeclared --nope=1: mode still ends as -3, with a single
    // error.
    size_t errors;
  } cases[] = {
      {{"x", "--mode", "2"}, true, 2, 0},
      {{"x", "--mode=2"}, true, 2, 0},
      {{"x", "--mode", "two"}, false, 0, 1},  // does not convert: stays unset
      {{"x", "--mode=2x"}, false, 0, 1},
      {{"x", "--mode"}, false, 0, 1},         // needs a value
      {{"x", "--mode", "--app-id", "a"}, false, 0, 1},
      {{"x", "stray", "--nope=1", "--mode=-3"}, true, -3, 1},
  };
  for (auto& c : cases) {
    OptionParser p;
    p.Declare("mode", OptionParser::Type::kInt32);
    p.Declare("app-id", OptionParser::Type::kString);
    p.Parse(c.args);
    EXPECT_EQ(p.Exist("mode"), c.has_mode) << c.args[1];
    if (c.has_mode) {
      EXPECT_EQ(p.Get<int32_t>("mode"), c.mode);
    }
    EXPECT_EQ(p.errors().size(), c.errors) << c.args[1];
  }
  // A second parser checks the unsigned range. 18446744073709551615 is the largest uint64_t, so
  // kUint64 accepts it whole. The undeclared --what is recorded as an error while the earlier
  // option keeps its value.
  OptionParser p;
  p.Declare("force-channel", OptionParser::Type::kUint64);
  p.Parse(std::vector<std::string>{"x", "--force-channel", "18446744073709551615", "--what", "1"});
  EXPECT_EQ(p.Get<uint64_t>("force-channel"), 18446744073709551615ull);
  ASSERT_EQ(p.errors().size(), 1u);
  EXPECT_EQ(p.errors()[0], "undefined option: --what");
  // Each of these misuses throws std::invalid_argument instead of returning a default: reading
  // with a type other than the declared one, asking Exist about a name never declared on this
  // parser, and declaring a name twice.
  EXPECT_THROW(p.Get<int32_t>("force-channel"), std::invalid_argument);
  EXPECT_THROW(p.Exist("mode"), std::invalid_argument);
  EXPECT_THROW(p.Declare("force-channel", OptionParser::Type::kInt32), std::invalid_argument);
}

// ParseInstallConfig either applies the whole document or refuses it. In the cases, 2000, 1 and 0
// are the defaults of channel_id, create_desktop_link and install_mode, and every refused document
// must leave them as they were.
TEST(InstallConfigJson, TypesAndWholeRejection) {
  struct Case {
    const char* json;
    bool ok;
    uint64_t channel;
    int32_t desktop;
    // The cases probe the exact field limits. For install_mode, -2147483648 and 2147483647
    // (INT32_MIN and INT32_MAX) are accepted and one step past either is refused. -2147483648.9 is
    // refused too, although truncating it would fit. For channel_id, 18446744073709551615 is
    // accepted, while -1 and -0.5 are refused.
    int32_t mode;
  } cases[] = {
      {R"({"channel_id":4242,"create_desktop_link":true})", true, 4242, 1, 0},
      // A number with a fraction or an exponent is not an integer: refused, never truncated.
      {R"({"create_desktop_link":0,"install_mode":2.9})", false, 2000, 1, 0},
      {R"({"install_mode":2.0})", false, 2000, 1, 0},
      {R"({"channel_id":1e19})", false, 2000, 1, 0},
      {R"({"channel_id":4242.0})", false, 2000, 1, 0},
      {R"({"channel_id":"4242","create_desktop_link":0})", false, 2000, 1, 0},  // string channel: all rejected
      {R"({"app_id":5})", false, 2000, 1, 0},
      {R"({"carousel_image_url":["a",1]})", false, 2000, 1, 0},
      {R"([1,2])", false, 2000, 1, 0},
      {"", false, 2000, 1, 0},
      // Numbers that do not fit the field are refused, never wrapped.
      {R"({"install_mode":1e300})", false, 2000, 1, 0},
      {R"({"install_mode":-1e300})", false, 2000, 1, 0},
      {R"({"install_mode":2147483648})", false, 2000, 1, 0},
      {R"({"install_mode":-2147483649})", false, 2000, 1, 0},
      {R"({"install_mode":-2147483648.9})", false, 2000, 1, 0},
      {R"({"install_mode":-2147483648})", true, 2000, 1, INT32_MIN},
      {R"({"install_mode":2147483647})", true, 2000, 1, INT32_MAX},
      {R"({"create_desktop_link":4294967298})", false, 2000, 1, 0},
      {R"({"channel_id":-1})", false, 2000, 1, 0},
      {R"({"channel_id":1.8446744073709552e19})", false, 2000, 1, 0},
      {R"({"channel_id":-0.5})", false, 2000, 1, 0},
      {R"({"channel_id":18446744073709551615})", true, 18446744073709551615ull, 1, 0},
  };
  for (auto& c : cases) {
    InstallConfig cfg;
    std::string err;
    EXPECT_EQ(installer::ParseInstallConfig(c.json, cfg, err), c.ok) << c.json;
    EXPECT_EQ(cfg.channel_id, c.channel) << c.json;
    EXPECT_EQ(cfg.create_desktop_link, c.desktop) << c.json;
    EXPECT_EQ(cfg.install_mode, c.mode) << c.json;
    EXPECT_EQ(cfg.version, "1.0.0.0");
    EXPECT_EQ(err.empty(), c.ok) << c.json;
  }
  // The error text names the field and the value. 4294967298 does not fit in 32 bits, so
  // pullup_type keeps its default of 1.
  InstallConfig cfg;
  std::string err;
  EXPECT_FALSE(installer::ParseInstallConfig(R"({"pullup_type":4294967298})", cfg, err));
  EXPECT_NE(err.find("value of pullup_type out of range: 4294967298"), std::string::npos) << err;
  EXPECT_EQ(cfg.pullup_type, 1);
  EXPECT_FALSE(installer::ParseInstallConfig(R"({"channel_id":1e19})", cfg, err));
  // The value is reported as 1e+19 rather than as written (1e19), so the message shows the parsed
  // number. find is used because cfg and err are reused from the call above.
  EXPECT_NE(err.find("value of channel_id is not an integer: 1e+19"), std::string::npos) << err;
}

// Gives each test a sandbox and a fresh GlobalConfig. Args prepends a program name, so the listed
// arguments start at argv[1], as on a real command line.
class ConfigTest : public ::testing::Test {
 protected:
  testing_support::ScopedSandbox sb_;
  GlobalConfig config_;
  void Args(std::vector<const char*> a) {
    a.insert(a.begin(), "KelvaneInstaller.exe");
    config_.ParseArguments(static_cast<int>(a.size()), a.data());
  }
};

// The JSON sets channel 11, mode 0 and app com.a. --force-channel, --mode and --app-id replace
// them once ParseCmd runs. carousel_image_url has no option here, so its two items come through
// from the JSON.
TEST_F(ConfigTest, CommandLineWinsOverTheInstallConfiguration) {
  Args({"--from-source", R"({"channel_id":11,"install_mode":0,"app_id":"com.a","carousel_image_url":["u1","u2"]})",
        "--force-channel=99", "--mode", "2", "--app-id", "com.b", "--full-install=1", "--download-directory", "/dl",
        "--install-action", "1"});
  // The path does not exist, so the values checked come from the --from-source JSON and the
  // options alone.
  config_.InitInstallConfig("/nonexistent");
  config_.ParseCmd();
  EXPECT_EQ(config_.channel_id, 99u);
  EXPECT_EQ(config_.install_mode, 2);
  EXPECT_EQ(config_.app_id, "com.b");
  EXPECT_TRUE(config_.full_install);
  EXPECT_EQ(config_.download_directory, "/dl");
  EXPECT_EQ(config_.install_action, 1);
  ASSERT_EQ(config_.carousel_items.size(), 2u);
  EXPECT_EQ(config_.carousel_items[1].url, "u2");
}

// A command-line value that does not convert keeps the earlier value, and the log names it.
TEST_F(ConfigTest, RefusedForcedChannelIsLogged) {
  // This logger is made current for the scope and writes to log/config.log in the sandbox, where
  // it captures what ParseCmd reports.
  base::Logger log;
  base::Current<base::Logger>::Scope current(log);
  ASSERT_TRUE(log.OpenIn(sb_.root() / "log", "config"));
  // 99999999999999999999 does not fit in uint64_t and 1.5 is not an int32, so both are refused:
  // channel 11 from the JSON and mode 0 remain.
  Args({"--from-source", R"({"channel_id":11})", "--force-channel", "99999999999999999999", "--mode=1.5"});
  config_.InitInstallConfig("/nonexistent");
  config_.ParseCmd();
  // The log is closed before the file is read, so the written text is there to find.
  log.Close();
  EXPECT_EQ(config_.channel_id, 11u);
  EXPECT_EQ(config_.install_mode, 0);
  const std::string text = testing_support::ReadFile(sb_.root() / "log/config.log");
  EXPECT_NE(text.find("[ForceChannel] refused: 99999999999999999999 is not a channel id; channel stays 11"), std::string::npos)
      << text;
  EXPECT_NE(text.find("option --mode refused: 1.5 is not a valid value"), std::string::npos) << text;
  EXPECT_EQ(text.find("[ForceChannel][Origin]"), std::string::npos) << text;
}

// A relative download folder lies inside the data folder, not the working folder.
TEST_F(ConfigTest, RelativeDownloadDirectoryStaysInsideTheDataFolder) {
  struct Case {
    const char* value;
    std::filesystem::path expected;
  } cases[] = {
      {"dl", "/data/KelvaneData/dl"},
      {"./a/../b", "/data/KelvaneData/b"},
      {"/abs/dl", "/abs/dl"},
      {"../escape", "/data/KelvaneData/Component"},  // refused: the default stays
      {"a/../../x", "/data/KelvaneData/Component"},
      {"", "/data/KelvaneData/Component"},
  };
  // Each case sets data_dir and the default download_directory after ParseArguments and before
  // ParseCmd, so the option is resolved against that data folder. A relative value is normalised,
  // so ./a/../b becomes b, and an absolute one is kept. A value that climbs out of the data
  // folder, or an empty one, leaves the default.
  for (const auto& c : cases) {
    GlobalConfig config;
    std::vector<const char*> a = {"KelvaneInstaller.exe", "--download-directory", c.value};
    config.ParseArguments(static_cast<int>(a.size()), a.data());
    config.data_dir = "/data/KelvaneData";
    config.download_directory = "/data/KelvaneData/Component";
    config.ParseCmd();
    EXPECT_EQ(config.download_directory, c.expected) << c.value;
  }
}

// The same URL is placed in both fields. After ExtractRid, only client_pseudo_protocol is emptied
// and source_trace keeps the URL. report_source equals install_source, and rid is read from the
// URL's query as R42.
TEST_F(ConfigTest, PseudoProtocolIsCutOnceAndRidExtracted) {
  const std::string url = "kelvane://open?page=detail&rid=R42&x=1";
  std::string json = R"({"client_pseudo_protocol":")" + url + R"(","source_trace":")" + url + R"("})";
  Args({"--from-source", json.c_str()});
  config_.InitInstallConfig("/nonexistent");
  config_.ExtractRid();
  EXPECT_EQ(config_.install_source, R"({"client_pseudo_protocol":"","source_trace":")" + url + R"("})");
  EXPECT_EQ(config_.report_source, config_.install_source);
  EXPECT_EQ(config_.rid, "R42");
  // QueryParameter returns an empty string when the parameter is absent from the query.
  EXPECT_EQ(installer::QueryParameter("kelvane://x?a=1", "rid"), "");
}

TEST_F(ConfigTest, InvalidUtf8FromTheCommandLineIsReplaced) {
  // The byte 0xff never occurs in UTF-8, so it is replaced by EF BF BD, the UTF-8 encoding of
  // U+FFFD.
  Args({"--from-source", "{\"display_name\":\"a\xff\"}"});
  config_.InitInstallConfig("/nonexistent");
  EXPECT_EQ(config_.display_name, "a\xEF\xBF\xBD");
}

}  // namespace

// The install task records its failure while the front end's error report copies the record on
// another thread (a task the stop rule let run on may still end during the report). Each copy
// must hold one result whole: its code, details, messages and component belong together.
TEST(RunRecord, ACopyTakenWhileTheTaskRecordsIsNeverTorn) {
  installer::RunRecord record;
  std::atomic<bool> stop{false};
  // The writer alternates between two complete results. Each has its own code, detail value and
  // message length, so any mix of the two in one copy is detectable.
  std::thread task([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Long messages, so that a torn string copy would show (or crash) rather than pass.
      installer::StepResult r = i % 2 ? installer::StepResult::Fail(installer::InstallResult::kExtractFailed, 5,
                                                                    std::string(200, '5'))
                                      : installer::StepResult::Fail(installer::InstallResult::kFileMissing, 9,
                                                                    std::string(300, '9'));
      // All four details get the same value, so a copy can check both the first and the last.
      r.details = {r.details[0], r.details[0], r.details[0], r.details[0]};
      r.message_1 = r.message;
      record.SetCurrentComponent(i % 2 ? std::string(100, 'a') : std::string(150, 'b'));
      record.Record(r);
    }
  });
  // Ends the task also when an assertion below returns early.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& task;
    // stop is set before join so the writer loop ends; without it, join would wait forever.
    ~Joiner() {
      stop = true;
      task.join();
    }
  } joiner{stop, task};
  int checked = 0;
  // Only copies holding a recorded result count toward the 200000, so the loop rides out the start
  // while the record still reads kSuccess.
  while (checked < 200000) {
    const installer::RunRecord::Snapshot c = record.Copy();
    if (c.code == installer::InstallResult::kSuccess) continue;  // nothing recorded yet
    const bool five = c.code == installer::InstallResult::kExtractFailed;
    ASSERT_TRUE(five || c.code == installer::InstallResult::kFileMissing) << c.code;
    const int d = five ? 5 : 9;
    ASSERT_EQ(c.details[0], d);
    ASSERT_EQ(c.details[3], d);
    ASSERT_EQ(c.message, std::string(five ? 200 : 300, five ? '5' : '9'));
    ASSERT_EQ(c.message_1, c.message);
    // The component is set by a separate call before Record, so a copy may pair either component
    // with either result. The check only requires the component to be one whole string.
    ASSERT_TRUE(c.current_component == std::string(100, 'a') || c.current_component == std::string(150, 'b'));
    ++checked;
  }
  // rfind with position 0 is a prefix test: the text must start with "code-".
  EXPECT_EQ(record.ResultCodeText().rfind("code-", 0), 0u);
}
