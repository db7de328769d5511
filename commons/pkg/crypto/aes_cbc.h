// AES in cipher-block-chaining mode over OpenSSL 3, decryption only: it serves the
// reading of values written by older versions of the platform.
//
// The functions work on whole blocks and leave padding to the caller. Thread-safe: no
// state is kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace ov::crypto {

inline constexpr std::size_t kAesBlockSize = 16;

// Decrypts `ciphertext` (a whole number of 16-byte blocks) with a 16-, 24- or 32-byte
// key and a 16-byte initialisation vector; the result keeps any padding. Errors
// (kInvalidArgument): "crypto/aes: invalid key size N", "crypto/cipher: IV length must
// equal block size", "crypto/cipher: input not full blocks".
Result<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv,
                                  std::string_view ciphertext);

// Removes PKCS#7 padding: the last byte p must be 1 to 16 and the last p bytes must all
// be p. Anything else is "invalid padding" (kValidation), so that a wrong key or a
// value that was never encrypted is not mistaken for a plain text.
Result<std::string> Pkcs7Unpad(std::string data);

}  // namespace ov::crypto
