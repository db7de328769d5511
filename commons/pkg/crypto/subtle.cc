/*
 * Compares two byte strings in time set only by their lengths, through OpenSSL's CRYPTO_memcmp.
 */
#include "commons/pkg/crypto/subtle.h"

#include <openssl/crypto.h>

namespace ov::crypto {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ov::crypto
