/*
 * Sets the curl options for certificate checks and redirects, naming the first option that fails.
 * Extra CA certificates come from an SSL context callback that reads the PEM string whose address
 * is stored as its data.
 */
#include "segdl/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>

namespace segdl {
namespace {

// Adds each PEM certificate in the bundle to the context's trust store. The loop stops at the
// first block that does not parse, and that block's error is cleared from OpenSSL's queue.
CURLcode AddExtraCertificates(CURL*, void* ssl_ctx, void* userp) {
  const auto* pem = static_cast<const std::string*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (!store || !bio) {
    BIO_free(bio);
    return CURLE_SSL_CERTPROBLEM;
  }
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a certificate already present is not an error here
    // The store takes its own reference, so the local one is released.
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return CURLE_OK;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i]; ++i) {
    if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool ApplyRedirectRules(CURL* easy, const std::string& url, const char** failed_option) {
  const char* protocols = StartsWithNoCase(url, "https://") ? "https" : "http,https";
  if (curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) != CURLE_OK) {
    *failed_option = "CURLOPT_FOLLOWLOCATION, 1L";
    return false;
  }
  if (curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects) != CURLE_OK) {
    *failed_option = "CURLOPT_MAXREDIRS";
    return false;
  }
  if (curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols) != CURLE_OK) {
    *failed_option = "CURLOPT_PROTOCOLS_STR";
    return false;
  }
  if (curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols) != CURLE_OK) {
    *failed_option = "CURLOPT_REDIR_PROTOCOLS_STR";
    return false;
  }
  return true;
}

bool ApplyTlsVerification(CURL* easy, const std::string& extra_ca_pem, const char** failed_option) {
  if (curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) != CURLE_OK) {
    *failed_option = "CURLOPT_SSL_VERIFYPEER, 1L";
    return false;
  }
  if (curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) != CURLE_OK) {
    *failed_option = "CURLOPT_SSL_VERIFYHOST, 2L";
    return false;
  }
  if (extra_ca_pem.empty()) return true;
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCertificates) != CURLE_OK) {
    *failed_option = "CURLOPT_SSL_CTX_FUNCTION";
    return false;
  }
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &extra_ca_pem) != CURLE_OK) {
    *failed_option = "CURLOPT_SSL_CTX_DATA";
    return false;
  }
  return true;
}

}  // namespace segdl
