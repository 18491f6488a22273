#include "host/hash.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "host/errors.hpp"

namespace host {
namespace {

// The reason of the most recent OpenSSL failure, cleared from its error queue.
[[noreturn]] void throw_crypto_error(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string message = std::string(what) + " failed";
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    message += ": ";
    message += reason;
  }
  throw RuntimeError(message);
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    text[2 * i] = DIGITS[bytes[i] >> 4];
    text[2 * i + 1] = DIGITS[bytes[i] & 0x0f];
  }
  return text;
}

// An algorithm fetched once and kept for the process: a fetch searches the providers by name,
// which costs more than hashing a short text. Nothing when the fetch failed; digest_hex then
// fetches again to report why.
const EVP_MD* kept_digest(const char* name) { return EVP_MD_fetch(nullptr, name, nullptr); }

std::string digest_hex(const char* name, const EVP_MD* kept, std::string_view data) {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> fetched(nullptr, &EVP_MD_free);
  if (kept == nullptr) {
    fetched.reset(EVP_MD_fetch(nullptr, name, nullptr));
    if (!fetched) throw_crypto_error(name);
    kept = fetched.get();
  }
  // One context per thread, set up anew for each digest: making and freeing one per call
  // costs about as much as hashing a short text.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                    &EVP_MD_CTX_free);
  if (!context) throw_crypto_error(name);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestInit_ex2(context.get(), kept, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), out, &size) != 1) {
    throw_crypto_error(name);
  }
  return to_hex(out, size);
}

}  // namespace

std::string md5_hex(std::string_view data) {
  static const EVP_MD* const md5 = kept_digest("MD5");
  return digest_hex("MD5", md5, data);
}

std::string sha1_hex(std::string_view data) {
  static const EVP_MD* const sha1 = kept_digest("SHA1");
  return digest_hex("SHA1", sha1, data);
}

std::string sha256_hex(std::string_view data) {
  static const EVP_MD* const sha256 = kept_digest("SHA256");
  return digest_hex("SHA256", sha256, data);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                        &EVP_MAC_free);
  if (!mac) throw_crypto_error("HMAC");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                &EVP_MAC_CTX_free);
  if (!ctx) throw_crypto_error("HMAC");
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char EMPTY = 0;
  const auto* key_bytes =
      key.empty() ? &EMPTY : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx.get(), key_bytes, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    throw_crypto_error("HMAC");
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t size = 0;
  if (EVP_MAC_final(ctx.get(), out, &size, sizeof out) != 1) throw_crypto_error("HMAC");
  return to_hex(out, size);
}

}  // namespace host
