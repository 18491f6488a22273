// Message digests and HMAC as lower-case hex text (Python's hashlib/hmac hexdigest()).
//
//   std::string id = host::sha256_hex(text);
//   std::string sig = host::hmac_sha256_hex(secret, payload);
//
// Inputs are raw bytes: UTF-8 text is hashed as its encoded bytes.
// Throws host::RuntimeError if the crypto library fails (never for any input).
#pragma once

#include <string>
#include <string_view>

namespace host {

std::string md5_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

}  // namespace host
