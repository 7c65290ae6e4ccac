// Certificate checks and redirect rules of every transfer: the peer and host name are
// verified against the system's trusted certificates plus the certificates of an optional PEM
// bundle; redirects are followed a few times, to http(s) only and never from https to http.
#pragma once

#include <curl/curl.h>

#include <string>

namespace segdl {

// Turns verification on for `easy` and, when `extra_ca_pem` is non-empty, trusts its
// certificates too. The string must outlive the transfer. Returns false when an option
// could not be set (`failed_option` names it).
bool ApplyTlsVerification(CURL* easy, const std::string& extra_ca_pem, const char** failed_option);

// Most redirects one request follows.
inline constexpr long kMaxRedirects = 5;

// Lets `easy` (about to fetch `url`) reach http or https addresses only, follow at most
// kMaxRedirects redirects and, for an https URL, only to https addresses. A chain that breaks
// a rule ends the transfer with an error (CURLE_TOO_MANY_REDIRECTS, CURLE_UNSUPPORTED_PROTOCOL).
// Returns false when an option could not be set (`failed_option` names it).
bool ApplyRedirectRules(CURL* easy, const std::string& url, const char** failed_option);

}  // namespace segdl
