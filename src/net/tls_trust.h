// Certificate checks and transfer limits of every request of the helpers: the peer's chain
// and host name are verified against the system's trusted certificates plus the certificates
// of the optional CA bundle named by the "CaFile" setting; redirects are followed a few times,
// to http(s) only and never from https to http; connect and stall time-outs come from the
// settings. Stateless; safe from any thread.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <string>

namespace net {

// The PEM text of the "CaFile" bundle; empty when the setting is empty or unreadable.
std::string ExtraCaPem();

// Turns peer and host verification on for `easy`; with a non-empty `extra_ca_pem` its
// certificates are trusted too. The string must outlive the transfer.
bool ApplyCurlTls(CURL* easy, const std::string& extra_ca_pem);

// Most redirects one request follows, on either transport.
inline constexpr int kMaxRedirects = 5;

// Redirect rules (above) for `easy` fetching `url`, the connect time-out and a stall limit
// (under 1 byte/s for the "HttpStallSeconds" setting ends the transfer with
// CURLE_OPERATION_TIMEDOUT). A broken redirect rule ends the transfer with
// CURLE_TOO_MANY_REDIRECTS or CURLE_UNSUPPORTED_PROTOCOL. False when an option was refused.
bool ApplyCurlLimits(CURL* easy, const std::string& url);

// True when a redirect from `from` to `to` (both absolute) keeps the rules: http(s) only and
// never from https to http.
bool RedirectAllowed(const std::string& from, const std::string& to);

// A new store holding the system's default trust plus `extra_ca_pem`'s certificates
// (ownership passes to the caller), or nullptr when it cannot be built.
X509_STORE* NewTrustStore(const std::string& extra_ca_pem);

}  // namespace net
