// Certificate checks of every HTTPS request of the helpers: the peer's chain and host name
// are verified against the system's trusted certificates plus the certificates of the
// optional CA bundle named by the "CaFile" setting. Stateless; safe from any thread.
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

// A new store holding the system's default trust plus `extra_ca_pem`'s certificates
// (ownership passes to the caller), or nullptr when it cannot be built.
X509_STORE* NewTrustStore(const std::string& extra_ca_pem);

}  // namespace net
