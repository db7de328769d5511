// Encryption of secret configuration values with the node's master key.
//
// An encrypted value is the text "<key id>.<algorithm>.<payload>": the id of the key
// that encrypted it (6 characters), the algorithm ("aesgcm128" or "aesgcm256") and the
// unpadded URL-safe Base64 of nonce (12 bytes), AES-GCM ciphertext and tag (16 bytes),
// without additional authenticated data. Every encryption draws a fresh nonce, so the
// same text never gives the same value twice.
//
// Values that older platform versions wrote in three older forms are still read (see
// legacy.h), but only where the caller says the value belongs to a secret key: the older
// forms carry weak or no integrity checks, and a plain text that happens to look like
// one of them must not be turned into garbage.
//
// All functions keep no state and may run in any number of threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"
#include "commons/pkg/crypto/secret_key.h"

namespace ov::crypto {

// The registered algorithms (EncryptAlgo names).
inline constexpr std::string_view kAesGcm128 = "aesgcm128";
inline constexpr std::string_view kAesGcm256 = "aesgcm256";

// Whether Decrypt may read the older encrypted forms. Only values of secret keys (see
// sysconfig::DefaultSecretKeyMatcher) may be in them.
enum class LegacyForms { kReject, kAccept };

// Encrypts `plain` with `algo` and `key`. Errors: "encryption algorithm not supported:
// <algo>", "key bit size does not match expectation. expected: N, got: M".
Result<std::string> Encrypt(std::string_view plain, std::string_view algo, const SecretKey& key);

// Decrypts an encrypted value. A value in the current form must carry the key's id
// ("key-id does not match; provided: '<key id>', used: '<value's id>'") and
// authenticate; "ciphertext too short" for a payload below the nonce size. A value in no
// encrypted form fails with a kNotEncrypted error (IsNotEncodedEncryptionErr); with
// LegacyForms::kAccept the older forms are tried first, and one that fails to decrypt
// gives "could not decrypt legacy encrypted value; cause: <why>".
Result<std::string> Decrypt(std::string_view value, const SecretKey& key, LegacyForms legacy);

// True for the error of a value that is not encrypted at all.
bool IsNotEncodedEncryptionErr(const Error& err);

using EncryptFunc = std::function<Result<std::string>(std::string_view plain)>;
using SecretKeyGetter = std::function<Result<SecretKeyPtr>()>;

// A function that encrypts with `key`: "aesgcm128" for a 128-bit key, "aesgcm256" for a
// 256-bit key. Errors: "provided secret key is unsupported" (no key, or one without
// HasBitSize), "secret key has unsupported bit size: N".
Result<EncryptFunc> EncryptFuncBySecretKey(SecretKeyPtr key);

// Encrypts `text` with the key from `get_key`; the empty text stays empty and the key
// is not asked for.
Result<std::string> EncryptWithSecretKey(std::string_view text, const SecretKeyGetter& get_key);

// Decrypts `text` (a secret: the older forms are accepted) with the key from `get_key`;
// the empty text stays empty and the key is not asked for.
Result<std::string> DecryptWithSecretKey(std::string_view text, const SecretKeyGetter& get_key);

}  // namespace ov::crypto
