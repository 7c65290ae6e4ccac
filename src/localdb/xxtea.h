// XXTEA (corrected block TEA) in the common library form: the plain text's length is
// appended to the data as a 32-bit word before enciphering, and checked when deciphering.
// The key is the first 16 bytes of the given text, zero-padded (the stored form is Base64
// of the cipher text, base::Base64Encode). Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace localdb {

std::string XxteaEncrypt(std::string_view plain, std::string_view key);
// nullopt when `cipher` is not a valid enciphered text under `key`.
std::optional<std::string> XxteaDecrypt(std::string_view cipher, std::string_view key);

}  // namespace localdb
