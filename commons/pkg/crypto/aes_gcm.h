// AES in Galois/Counter Mode (authenticated encryption) over OpenSSL 3.
//
// Keys of 16, 24 or 32 bytes select AES-128, AES-192 or AES-256. The nonce is the
// standard 12 bytes and must never repeat under one key (draw it with RandomBytes); the
// tag is 16 bytes and is appended to the ciphertext. Thread-safe: no state is kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace ov::crypto {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// Encrypts `plaintext` and authenticates it together with `aad`; returns the ciphertext
// followed by the tag (plaintext size + 16 bytes). Errors (kInvalidArgument):
// "crypto/aes: invalid key size N", "cipher: incorrect nonce length given to GCM".
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad = {});

// Checks and decrypts the output of AesGcmSeal. Besides the key and nonce errors of
// AesGcmSeal, a wrong key, nonce, aad or any change of the sealed bytes (including
// input shorter than the tag) fails with "cipher: message authentication failed"
// (kValidation). No plaintext is returned unless the tag checks out.
Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad = {});

}  // namespace ov::crypto
