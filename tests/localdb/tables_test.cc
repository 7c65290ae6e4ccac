// The local tables on real SQLite files in a sandbox, and the OEM counter in its registry.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <nlohmann/json.hpp>

#include "base/reg_helpers.h"
#include "common/scoped_sandbox.h"
#include "base/text.h"
#include "localdb/config_table.h"
#include "localdb/install_state_table.h"
#include "localdb/oem_table.h"
#include "localdb/xxtea.h"

namespace {

using nlohmann::json;

// Db() is the folder under the sandbox root where the tables create their database files.
class TablesTest : public ::testing::Test {
 protected:
  std::filesystem::path Db() const { return sandbox_.root() / "roaming" / "db"; }
  testing_support::ScopedSandbox sandbox_;
};

// A known-answer check of the XXTEA helpers. The Base64 of the cipher is fixed, so any change in
// padding, key handling or byte order shows up here. A wrong key and a ciphertext cut short by one
// byte both give nullopt rather than garbage. The last line round-trips a two-byte input, which
// needs Base64 padding.
TEST(Xxtea, MatchesTheCommonLibraryAndChecksTheLength) {
  const std::string plain = "Hello World! \xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\xAD\xE5\x9B\xBD\xEF\xBC\x81";
  std::string cipher = localdb::XxteaEncrypt(plain, "1234567890");
  EXPECT_EQ(base::Base64Encode(cipher), "QncB1C0rHQoZ1eRiPM4dsZtRi9pNrp7sqvX76cFXvrrIHXL6");
  EXPECT_EQ(localdb::XxteaDecrypt(cipher, "1234567890"), plain);
  EXPECT_FALSE(localdb::XxteaDecrypt(cipher, "0987654321").has_value());
  EXPECT_FALSE(localdb::XxteaDecrypt(cipher.substr(0, cipher.size() - 1), "1234567890").has_value());
  EXPECT_EQ(base::Base64Decode(base::Base64Encode("ab")), "ab");
}

// The configs table keeps one row per key. Setting "k" twice leaves a single row with the later
// value and json_data, and both an empty key and an unknown key read as absent.
TEST_F(TablesTest, SetReplacesTheRowAndGetReadsIt) {
  config_table::ConfigTable table(Db() / "Configs.db");
  ASSERT_TRUE(table.is_open());
  EXPECT_FALSE(table.get("").has_value());
  EXPECT_FALSE(table.get("k").has_value());
  ASSERT_TRUE(table.set({"k", "v1", false, ""}));
  ASSERT_TRUE(table.set({"other", "x", false, ""}));
  ASSERT_TRUE(table.set({"k", "v2", false, "extra"}));
  auto row = table.get("k");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value, "v2");
  EXPECT_EQ(row->json_data, "extra");

  // Reads the file directly, bypassing ConfigTable, to check the storage layout and that the
  // database runs in WAL journal mode.
  SQLite::Database raw((Db() / "Configs.db").string());
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM configs WHERE key='k'").getInt(), 1);
  // REPLACE deletes and re-inserts: the row got a new id after "other".
  EXPECT_GT(raw.execAndGet("SELECT id FROM configs WHERE key='k'").getInt(),
            raw.execAndGet("SELECT id FROM configs WHERE key='other'").getInt());
  EXPECT_EQ(raw.execAndGet("PRAGMA journal_mode").getString(), "wal");

  table.remove("k");
  EXPECT_FALSE(table.get("k").has_value());
}

// With a device id, the json_data column stores the Base64 of an XXTEA cipher keyed by the id's
// first 16 characters, while get returns plaintext. The inner scope closes the table before the
// raw read.
TEST_F(TablesTest, EncryptedPayloadIsStoredEncipheredWithTheDeviceIdKey) {
  const std::string device = "0123456789abcdef0123456789abcdef";
  {
    config_table::ConfigTable table(Db() / "Configs.db", device);
    ASSERT_TRUE(table.set({"secret", "v", true, R"({"token":"abc"})"}));
    auto row = table.get("secret");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->encrypt);
    EXPECT_EQ(row->json_data, R"({"token":"abc"})");
  }
  SQLite::Database raw((Db() / "Configs.db").string());
  std::string stored = raw.execAndGet("SELECT json_data FROM configs WHERE key='secret'").getString();
  EXPECT_EQ(localdb::XxteaDecrypt(*base::Base64Decode(stored), device.substr(0, 16)), R"({"token":"abc"})");
  // Another device cannot read it back.
  config_table::ConfigTable other(Db() / "Configs.db", "ffffffffffffffff");
  EXPECT_FALSE(other.get("secret").has_value());
}

// A regular file where a folder should be makes the database unopenable. Every call then fails
// without throwing, and remove must return without crashing.
TEST_F(TablesTest, UnopenableDatabaseFailsQuietly) {
  testing_support::WriteFile(Db() / "blocker", "a file where a folder should be");
  config_table::ConfigTable table(Db() / "blocker" / "Configs.db");
  EXPECT_FALSE(table.is_open());
  EXPECT_FALSE(table.set({"k", "v", false, ""}));
  EXPECT_FALSE(table.get("k").has_value());
  table.remove("k");
}

// Update info is stored per channel number under "oem.channel.client_update_info.<channel>" in
// OTable.db, and another channel reads as absent. An unset exp_id is left out of the stored JSON.
TEST_F(TablesTest, OemTableKeepsTheUpdateAnswerPerChannel) {
  data::ClientUpdateInfo info;
  info.version = "2.0.0.1";
  info.components.push_back({42, 1, "Kelvane", "https://h/k.7z", "ABC", "2.0.0.1"});
  oem::OemTable table(Db());
  ASSERT_TRUE(table.SetClientUpdateInfo(3002, info));
  EXPECT_FALSE(table.GetClientUpdateInfo(3003).has_value());
  auto back = table.GetClientUpdateInfo(3002);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, "2.0.0.1");
  EXPECT_FALSE(back->exp_id.has_value());
  ASSERT_EQ(back->components.size(), 1u);
  EXPECT_EQ(back->components[0].size, 42u);
  EXPECT_EQ(back->components[0].md5, "ABC");

  auto row = table.get("oem.channel.client_update_info.3002");
  ASSERT_TRUE(row);
  EXPECT_FALSE(json::parse(row->value).contains("exp_id"));
  EXPECT_TRUE(std::filesystem::exists(Db() / "OTable.db"));

  // A stored answer without "components" counts as absent.
  ASSERT_TRUE(table.set({"oem.channel.client_update_info.3002", R"({"version":"2.0.0.1"})", false, ""}));
  EXPECT_FALSE(table.GetClientUpdateInfo(3002).has_value());
}

// install_states.db keeps one row per package. The second Set for com.demo.app replaces the first,
// so two packages give two rows.
TEST_F(TablesTest, InstallStatesOneRowPerPackage) {
  localdb::InstallStateTable table(Db());
  ASSERT_TRUE(table.Set("com.demo.app", R"({"state":"INIT"})"));
  ASSERT_TRUE(table.Set("com.demo.app", R"({"state":"complete"})"));
  ASSERT_TRUE(table.Set("com.other", R"({"state":"active"})"));
  EXPECT_EQ(table.Get("com.demo.app"), R"({"state":"complete"})");
  SQLite::Database raw((Db() / "install_states.db").string());
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM install_states").getInt(), 2);
}

// OemCounter under the product key is a bit set, and each known SDK name maps to one bit.
// ApplyOemCounter ORs that bit in and returns true only when the value changed. quorral gives 2,
// then tumbrel gives 2|8 = 10, and quorral again returns false with 10 kept. An unknown name
// returns false and creates no value.
TEST_F(TablesTest, OemCounterSetsKnownBitsOnly) {
  using base::reg::kHKLM;
  using base::reg::kProductKey;
  EXPECT_FALSE(oem::ApplyOemCounter("unknown-sdk"));
  EXPECT_FALSE(base::reg::ValueExists(kHKLM, kProductKey, "OemCounter"));

  EXPECT_TRUE(oem::ApplyOemCounter("quorral"));
  EXPECT_EQ(base::reg::ReadNumber(kHKLM, kProductKey, "OemCounter", -1), 2);
  EXPECT_TRUE(oem::ApplyOemCounter("tumbrel"));
  EXPECT_EQ(base::reg::ReadNumber(kHKLM, kProductKey, "OemCounter", -1), 10);
  // Already set: no write.
  EXPECT_FALSE(oem::ApplyOemCounter("quorral"));
  EXPECT_EQ(base::reg::ReadNumber(kHKLM, kProductKey, "OemCounter", -1), 10);

  struct Case {
    const char* name;
    uint64_t bit;
  } cases[] = {{"zeb", 1}, {"quorral", 2}, {"vastro", 4}, {"tumbrel", 8}, {"Zeb", 0}, {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(oem::OemCounterBit(c.name), c.bit) << c.name;
}

}  // namespace
