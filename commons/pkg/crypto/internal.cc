/*
 * Small helpers shared by the AES wrappers: checking key lengths, fetching a cipher once, and
 * draining OpenSSL's error queue into text.
 */
#include "commons/pkg/crypto/internal.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace ov::crypto::internal {

Status CheckAesKeySize(std::string_view key) {
  if (key.size() == 16 || key.size() == 24 || key.size() == 32) return Ok();
  return Unexpected("crypto/aes: invalid key size " + std::to_string(key.size()),
                    ErrorKind::kInvalidArgument);
}

const EVP_CIPHER* FetchCipher(const char* name) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) PanicOnOpenSsl(std::string("fetch ") + name);
  return cipher;
}

std::string TakeOpenSslError() {
  // Takes the oldest queued code and then clears the rest of the queue, so a later failure does
  // not report a stale error.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

}  // namespace ov::crypto::internal
