/*
 * Sets up certificate trust and transfer limits for both transports. The libcurl helpers switch
 * verification on and, through an SSL_CTX callback, add the ExtraCaPem bundle to the handshake's
 * store. The fallback transport gets the same trust as an X509_STORE from NewTrustStore.
 * RedirectAllowed is the scheme rule that ApplyCurlLimits gives libcurl as protocol lists.
 */
#include "net/tls_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "base/settings.h"
#include "base/text.h"

namespace net {
namespace {

void AddPemCertificates(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return;
  // Reading stops at the first block that is not a certificate; that final failed read leaves an
  // entry on OpenSSL's error queue, cleared below so later TLS calls do not see it.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate is not an error here
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
}

// Runs as libcurl's SSL_CTX callback before the handshake. `userp` is the string pointer that
// ApplyCurlTls sets, which is why that string must outlive the transfer. A non-OK return aborts
// the transfer.
CURLcode AddExtraCertificates(CURL*, void* ssl_ctx, void* userp) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store) return CURLE_SSL_CERTPROBLEM;
  AddPemCertificates(store, *static_cast<const std::string*>(userp));
  return CURLE_OK;
}

std::string SchemeOf(const std::string& url) {
  auto sep = url.find("://");
  return sep == std::string::npos ? std::string() : base::ToLowerAscii(url.substr(0, sep));
}

}  // namespace

bool RedirectAllowed(const std::string& from, const std::string& to) {
  const std::string a = SchemeOf(from), b = SchemeOf(to);
  if (b != "http" && b != "https") return false;
  return !(a == "https" && b == "http");
}

bool ApplyCurlLimits(CURL* easy, const std::string& url) {
  // An https URL may only use https, which keeps libcurl from following a redirect to http; an
  // http URL may move to either.
  const char* protocols = SchemeOf(url) == "https" ? "https" : "http,https";
  const long connect_ms = static_cast<long>(std::clamp<int64_t>(base::settings::Get(base::settings::kHttpConnectTimeoutMs), 1, INT32_MAX));
  const long stall_s = static_cast<long>(std::clamp<int64_t>(base::settings::Get(base::settings::kHttpStallSeconds), 1, INT32_MAX));
  // The && chain stops at the first refused option and leaves the later ones unset.
  return curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects)) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_ms) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall_s) == CURLE_OK;
}

std::string ExtraCaPem() {
  std::string path = base::settings::Get(base::settings::kCaFile);
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ApplyCurlTls(CURL* easy, const std::string& extra_ca_pem) {
  if (curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) != CURLE_OK) return false;
  // Value 2 requires the certificate's name to match the host.
  if (curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) != CURLE_OK) return false;
  if (extra_ca_pem.empty()) return true;
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCertificates) != CURLE_OK) return false;
  return curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &extra_ca_pem) == CURLE_OK;
}

X509_STORE* NewTrustStore(const std::string& extra_ca_pem) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  X509_STORE_set_default_paths(store);
  AddPemCertificates(store, extra_ca_pem);
  ERR_clear_error();
  return store;
}

}  // namespace net
