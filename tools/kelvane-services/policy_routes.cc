#include "policy_routes.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "service_control.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Parses a PEM private key held in memory. Returns null when the memory buffer cannot be made or
// the text holds no key; the returned pointer owns the key.
KeyPtr LoadKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
}

// Base64 of the Ed25519 signature of `data`; empty on failure.
std::string Sign(EVP_PKEY* key, const std::string& data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return {};
  size_t len = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // The first call passes a null buffer and only reports the signature length; the second call
  // fills the buffer and may lower len, which is why the string is resized afterwards.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, bytes, data.size()) != 1) return {};
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes, data.size()) != 1) return {};
  sig.resize(len);
  // Base64 takes 4 characters for each started 3 bytes, plus the NUL that EVP_EncodeBlock writes.
  // A 64-byte signature needs 4 × 22 = 88 characters in an 89-byte buffer, which is then cut back
  // to the 88 returned.
  std::string b64(4 * ((sig.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), reinterpret_cast<const unsigned char*>(sig.data()),
                          static_cast<int>(sig.size()));
  b64.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return b64;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // Each digest byte becomes two lowercase hex digits, high nibble first (0x3f gives "3f"), so a
  // 32-byte SHA-256 digest gives 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// The signature file of an installer: its version and SHA-256, and the signature over both.
std::string SignatureFile(EVP_PKEY* key, const std::string& version, const std::string& content) {
  const std::string digest = Sha256Hex(content);
  // The signed text starts with a "kelvane-installer" line that the served file does not contain.
  // A checker must therefore rebuild this exact text from the version and sha256 lines before
  // verifying.
  const std::string message = "kelvane-installer\nversion " + version + "\nsha256 " + digest + "\n";
  const std::string signature = Sign(key, message);
  if (digest.empty() || signature.empty()) return {};
  return "version " + version + "\nsha256 " + digest + "\nsignature " + signature + "\n";
}

fs::path CurrentInstaller(const ServeOptions& o, const ServiceBehaviour& b) {
  if (b.params.contains("installer") && b.params["installer"].is_string()) return b.params["installer"].get<std::string>();
  return o.installer_file;
}

}  // namespace

void RegisterPolicyRoutes(httplib::Server& server, const ServeOptions& options) {
  for (const char* prefix : kServicePrefixes) {
    std::string pre = prefix;
    server.Post(pre + "/pc_zeb/pczeb_get_downloader_policy",
                [options, pre](const httplib::Request& req, httplib::Response& res) {
                  auto& control = ServiceControl::Instance();
                  int n = control.Record("policy", req, pre);
                  ServiceBehaviour b = control.Behaviour("policy");
                  fs::path installer = CurrentInstaller(options, b);
                  std::error_code ec;
                  // file_size reports failure through ec instead of throwing. The size key is then
                  // left out, while need_update and download_url still name the installer.
                  const auto size = installer.empty() ? 0 : fs::file_size(installer, ec);
                  json data{{"need_update", installer.empty() ? 0 : 1},
                            {"policy_id", 7},
                            {"supply_id", 3},
                            {"download_url", installer.empty() ? std::string()
                                                               : SelfBase(req) + "/installer/" + installer.filename().string()}};
                  if (!installer.empty() && !ec) data["size"] = size;
                  json answer{{"msg", "SUCCESS"}, {"data", data}};
                  // Overrides apply in order. A value of the wrong JSON type, such as a numeric
                  // url_query or drop_data_keys entry, throws and skips the rest, keeping those
                  // already applied.
                  try {
                    if (b.params.contains("size")) answer["data"]["size"] = b.params["size"];
                    if (b.params.contains("need_update")) answer["data"]["need_update"] = b.params["need_update"];
                    if (b.params.contains("msg")) answer["msg"] = b.params["msg"];
                    if (b.params.contains("url_query") && !installer.empty())
                      answer["data"]["download_url"] =
                          answer["data"]["download_url"].get<std::string>() + b.params["url_query"].get<std::string>();
                    for (const json& key : b.params.value("drop_data_keys", json::array()))
                      answer["data"].erase(key.get<std::string>());
                  } catch (const std::exception&) {
                  }
                  Answer(b, n, answer, res);
                });
  }
  server.Get(R"(/installer/([^/]+))", [options](const httplib::Request& req, httplib::Response& res) {
    auto& control = ServiceControl::Instance();
    control.Record("installer", req, "");
    // The download is recorded under "installer" but governed by the "policy" behaviour, so the
    // policy parameters also steer this route.
    ServiceBehaviour b = control.Behaviour("policy");
    fs::path installer = CurrentInstaller(options, b);
    std::string name = req.matches[1];
    // A trailing ".sig" asks for the signature file: "setup.exe.sig" is compared as "setup.exe".
    const bool want_sig = name.size() > 4 && name.compare(name.size() - 4, 4, ".sig") == 0;
    if (want_sig) name.resize(name.size() - 4);
    std::error_code ec;
    // Any name other than the current installer's file name, a missing path or a non-regular file
    // gives 404.
    if (installer.empty() || installer.filename() != name || !fs::is_regular_file(installer, ec)) {
      res.status = 404;
      return;
    }
    std::string content = ReadAll(installer);
    if (!want_sig) {
      res.set_content(content, "application/octet-stream");
      return;
    }
    const std::string mode = b.params.value("signature", std::string("good"));
    if (mode == "none") {
      res.status = 404;
      return;
    }
    // "other_key" makes a fresh Ed25519 key on every request, so the signature never matches the
    // configured key.
    KeyPtr key = mode == "other_key" ? KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free)
                                     : LoadKey(options.signing_key_pem);
    if (!key) {
      res.status = 500;
      res.set_content("signing key unavailable", "text/plain");
      return;
    }
    if (mode == "bad") content.push_back('\n');  // signs other bytes than the ones served
    const std::string version = b.params.value("installer_version", options.installer_version);
    const std::string text = SignatureFile(key.get(), version, content);
    if (text.empty()) {
      res.status = 500;
      res.set_content("signing failed", "text/plain");
      return;
    }
    res.set_content(text, "text/plain");
  });
}
