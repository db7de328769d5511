// Reading of encrypted values in the three forms that older platform versions wrote.
// They are never written any more.
//
//   master-level  "OE<base58 blob>"                    AES-CBC, no key id
//   dot           "OE.<key id>.AES128.<base58 blob>"   AES-CBC, key id: the first 5
//                 characters of Base58(lower-case hex of SHA-256(key))
//   scanner       "<key id>$aes256$<padded URL-safe base64 of nonce|ciphertext|tag>"
//                 AES-GCM, key id: the first 6 characters of the lower-case hex of
//                 SHA-256(lower-case hex of key)
//
// A blob is: byte 0 the length n of the initialisation vector (16), n bytes of vector,
// the CBC ciphertext in whole blocks with PKCS#7 padding, 2 unused bytes. The cipher
// strength follows the key length (16, 24 or 32 bytes), whatever the form says.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace ov::crypto::legacy {

// Decrypts a value in one of the older forms with the raw key bytes. A value in none of
// them fails with "matching decryptor not found" (kNotEncrypted). Errors of a value in
// one of the forms: "key-id does not match; provided: '<key's id>', used: '<value's
// id>'", "cipher is too short", "cipher is not a multiple of the block size",
// "encrypted data too short", "could not decrypt: <fault>" (a malformed blob, wrong
// padding), the cipher's errors.
Result<std::string> Decrypt(std::string_view value, std::string_view key);

}  // namespace ov::crypto::legacy
