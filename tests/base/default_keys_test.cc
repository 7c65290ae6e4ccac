// No built-in default of a key setting may be a key whose private half lies anywhere in the
// source tree: such a key protects nothing, since everyone has its secret.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "base/text.h"

namespace {
namespace fs = std::filesystem;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyPtr ReadPem(const std::string& pem, bool private_half) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  EVP_PKEY* key = private_half ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                               : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  return KeyPtr(key, &EVP_PKEY_free);
}

// Every "-----BEGIN ... PRIVATE KEY-----" block of `text` that parses.
void CollectPrivateKeys(const std::string& text, const fs::path& where, std::vector<std::pair<fs::path, KeyPtr>>& out) {
  const std::string begin = "-----BEGIN ";
  for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
    size_t head_end = text.find("-----", at + begin.size());
    if (head_end == std::string::npos) break;
    const std::string label = text.substr(at + begin.size(), head_end - at - begin.size());
    if (label.find("PRIVATE KEY") == std::string::npos) continue;
    const std::string end = "-----END " + label + "-----";
    size_t end_at = text.find(end, head_end);
    if (end_at == std::string::npos) continue;
    if (KeyPtr key = ReadPem(text.substr(at, end_at + end.size() - at) + "\n", true)) out.emplace_back(where, std::move(key));
  }
}

std::vector<std::pair<fs::path, KeyPtr>> PrivateKeysInTree(const fs::path& root) {
  std::vector<std::pair<fs::path, KeyPtr>> keys;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == ".git" || name.rfind("build", 0) == 0)) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code ec;
    if (!it->is_regular_file(ec) || it->file_size(ec) > (4u << 20)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    CollectPrivateKeys(ss.str(), it->path(), keys);
  }
  return keys;
}

bool RsaUnwraps(EVP_PKEY* key, const std::string& wrapped) {
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return false;
  std::string raw = base::Base64Decode(wrapped).value_or(std::string());
  std::string out(4096, '\0');
  size_t len = out.size();
  // Base64 padding leaves trailing zero bytes; try the lengths a 1024- to 4096-bit key gives.
  for (size_t bytes : {128u, 256u, 384u, 512u}) {
    if (raw.size() < bytes) break;
    len = out.size();
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                         reinterpret_cast<const unsigned char*>(raw.data()), bytes) == 1)
      return true;
  }
  return false;
}

enum class Kind { kPublicKey, kWrappedWithPublicKey, kSecret };

Kind KindOf(const base::settings::StringSetting& s) {
  if (&s == &base::settings::kAnalyticsFallbackWrappedKey) return Kind::kWrappedWithPublicKey;
  if (&s == &base::settings::kAnalyticsFallbackKey) return Kind::kSecret;
  return Kind::kPublicKey;
}

// What is wrong with a default `value` of this kind given the known private keys; empty
// when nothing is.
std::string Judge(Kind kind, const std::string& value, const std::vector<std::pair<fs::path, KeyPtr>>& keys) {
  if (value.empty()) return {};
  switch (kind) {
    case Kind::kSecret:
      return "a secret key as a built-in default is known to everyone";
    case Kind::kWrappedWithPublicKey:
      for (const auto& [where, key] : keys)
        if (RsaUnwraps(key.get(), value)) return "unwraps with the private key in " + where.string();
      return {};
    case Kind::kPublicKey: {
      KeyPtr pub = ReadPem(value, false);
      if (!pub) return "not a PEM public key";
      for (const auto& [where, key] : keys)
        if (EVP_PKEY_eq(pub.get(), key.get()) == 1) return "its private half is in " + where.string();
      return {};
    }
  }
  return {};
}

TEST(DefaultKeys, NoDefaultKeySettingTrustsAPrivateKeyOfTheSourceTree) {
  const auto keys = PrivateKeysInTree(KELVANE_SOURCE_DIR);
  for (const base::settings::StringSetting* s : base::settings::kKeySettings)
    EXPECT_EQ(Judge(KindOf(*s), std::string(s->fallback), keys), "") << s->name;
}

// The checks above do find what they look for: a key pair written into a fake tree, and a
// default naming its public half, are caught.
TEST(DefaultKeys, TheCheckFindsAPlantedKey) {
  KeyPtr pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)), &EVP_PKEY_free);
  ASSERT_TRUE(pair);
  std::unique_ptr<BIO, decltype(&BIO_free)> priv(BIO_new(BIO_s_mem()), &BIO_free), pub(BIO_new(BIO_s_mem()), &BIO_free);
  ASSERT_EQ(PEM_write_bio_PrivateKey(priv.get(), pair.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  ASSERT_EQ(PEM_write_bio_PUBKEY(pub.get(), pair.get()), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(priv.get(), &data);
  const std::string private_pem(data, static_cast<size_t>(n));
  n = BIO_get_mem_data(pub.get(), &data);
  const std::string public_pem(data, static_cast<size_t>(n));

  fs::path tree = fs::temp_directory_path() / ("default-keys-" + std::to_string(::getpid()));
  fs::create_directories(tree / "tools/keys");
  fs::create_directories(tree / "build");
  std::ofstream(tree / "tools/keys/embedded.cc") << "const char* k = R\"(" << private_pem << ")\";\n";
  std::ofstream(tree / "build/generated.pem") << private_pem;  // build output is not the tree
  const auto keys = PrivateKeysInTree(tree);
  fs::remove_all(tree);
  ASSERT_EQ(keys.size(), 1u);

  // A wrapped secret made with the planted key's public half.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pair.get(), nullptr), &EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  std::string wrapped(128, '\0');
  size_t len = wrapped.size();
  ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(wrapped.data()), &len,
                             reinterpret_cast<const unsigned char*>("0123456789ABCDEF"), 16), 1);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                 reinterpret_cast<const unsigned char*>(wrapped.data()), static_cast<int>(len))));

  EXPECT_NE(Judge(Kind::kPublicKey, public_pem, keys), "");
  EXPECT_NE(Judge(Kind::kWrappedWithPublicKey, b64, keys), "");
  EXPECT_NE(Judge(Kind::kSecret, "0123456789ABCDEF", keys), "");
  EXPECT_EQ(Judge(Kind::kPublicKey, "", keys), "");
  KeyPtr other(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> other_pub(BIO_new(BIO_s_mem()), &BIO_free);
  ASSERT_EQ(PEM_write_bio_PUBKEY(other_pub.get(), other.get()), 1);
  n = BIO_get_mem_data(other_pub.get(), &data);
  EXPECT_EQ(Judge(Kind::kPublicKey, std::string(data, static_cast<size_t>(n)), keys), "");
}

}  // namespace
