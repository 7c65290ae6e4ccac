// Certificate checks of every HTTPS transfer: the peer and host name are verified against
// the system's trusted certificates plus the certificates of an optional PEM bundle.
#pragma once

#include <curl/curl.h>

#include <string>

namespace segdl {

// Turns verification on for `easy` and, when `extra_ca_pem` is non-empty, trusts its
// certificates too. The string must outlive the transfer. Returns false when an option
// could not be set (`failed_option` names it).
bool ApplyTlsVerification(CURL* easy, const std::string& extra_ca_pem, const char** failed_option);

}  // namespace segdl
