// Setting one libcurl option and reporting a failure as a diagnostic line; the transfer
// goes on without the option.
#pragma once

#include <curl/curl.h>

#include "segdl/verbose_output.h"

namespace segdl {

template <class T>
bool SetCurlOption(CURL* easy, CURLoption option, T value, const char* text, const VerboseOutput& verbose) {
  CURLcode rc = curl_easy_setopt(easy, option, value);
  if (rc != CURLE_OK) verbose.Print("curl_easy_setopt(curl, %s) failed, return: %ld.\n", text, static_cast<long>(rc));
  return rc == CURLE_OK;
}

}  // namespace segdl

#define SEGDL_SETOPT(easy, option, value, verbose) ::segdl::SetCurlOption(easy, option, value, #option ", " #value, verbose)
