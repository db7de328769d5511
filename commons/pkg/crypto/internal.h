// Helpers shared by the OpenSSL wrappers of this package (not part of its interface).
#pragma once

#include <openssl/types.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace ov::crypto::internal {

// Ok for an AES key of 16, 24 or 32 bytes, else "crypto/aes: invalid key size N"
// (kInvalidArgument).
Status CheckAesKeySize(std::string_view key);

// The cipher of OpenSSL's default provider with this name (e.g. "AES-128-CBC"); a
// missing cipher is a panic. Callers keep the result in a function-local static.
const EVP_CIPHER* FetchCipher(const char* name);

// Text of the oldest queued OpenSSL error (or "unknown error"); clears the queue.
std::string TakeOpenSslError();

// A failure that only a broken or misconfigured OpenSSL produces (an allocation failure,
// a missing default provider): a panic, not an error value.
[[noreturn]] inline void PanicOnOpenSsl(std::string_view what) {
  throw std::runtime_error("crypto: " + std::string(what) + ": " + TakeOpenSslError());
}

}  // namespace ov::crypto::internal
