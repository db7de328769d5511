/*
 * Encrypts values with AES-GCM into the text form "<key id>.<algorithm>.<payload>", whose payload
 * is raw URL-safe Base64 of a fresh nonce followed by the sealed bytes, and reads that form back.
 * Decrypt splits and validates the text with DecodeValue, then checks the key id, the algorithm
 * and the key length in that order before opening. Text in no current form goes to the legacy
 * reader only when the caller allows it. Errors for text in no known form carry
 * ErrorKind::kNotEncrypted, so callers can tell unencrypted values from failed decryption.
 * EncryptFuncBySecretKey picks the algorithm from the key's bit size, and the getter wrappers
 * fetch a key only for non-empty text.
 */
#include "commons/pkg/crypto/value_encryption.h"

#include <utility>

#include "commons/pkg/core/encoding.h"
#include "commons/pkg/core/ids.h"
#include "commons/pkg/crypto/aes_gcm.h"
#include "commons/pkg/crypto/legacy.h"

namespace ov::crypto {
namespace {

// The registered algorithms and the key size each expects.
struct Algo {
  std::string_view name;
  unsigned bits;
};
// Encrypt and Decrypt accept only these names, and each fixes the exact key length, e.g. 256 bits
// means 32 bytes.
constexpr Algo kAlgos[] = {{kAesGcm128, 128}, {kAesGcm256, 256}};

const Algo* FindAlgo(std::string_view name) {
  for (const Algo& a : kAlgos) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Shared by Encrypt and Decrypt so that both report an unknown algorithm in the same words.
std::unexpected<Error> NotSupported(std::string_view algo) {
  return Unexpected("encryption algorithm not supported: " + std::string(algo));
}

Status CheckKey(const Algo& algo, const SecretKey& key) {
  // Counts bits from the key bytes; a 32-byte key gives 256, which fits aesgcm256 but fails
  // aesgcm128.
  const std::size_t got = 8 * key.Value().size();
  if (got != algo.bits) {
    return Unexpected("key bit size does not match expectation. expected: " +
                      std::to_string(algo.bits) + ", got: " + std::to_string(got));
  }
  return Ok();
}

// Key id and algorithm allow only lower-case letters and digits; the payload adds the URL-safe
// Base64 alphabet, without '=' or '.'.
bool IsLowerAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }
bool IsPayloadChar(char c) {
  return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}
template <typename Pred>
bool All(std::string_view s, Pred pred) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

struct Decoded {
  std::string_view key_id;
  std::string_view algo;
  std::string sealed;
};

// Splits "<6 x [0-9a-z]>.<[0-9a-z]+>.<[0-9a-zA-Z_-]+>" and decodes the payload.
Result<Decoded> DecodeValue(std::string_view value) {
  auto bad_format = [] { return Unexpected("encoded data is not in the expected format"); };
  std::size_t first = value.find('.');
  // The key id must be exactly 6 characters, so the first dot must sit at index 6; a value with no
  // dot gives npos and fails here too.
  if (first != 6) return bad_format();
  // Further dots fall into the payload, where IsPayloadChar rejects them.
  std::size_t second = value.find('.', first + 1);
  if (second == std::string_view::npos) return bad_format();
  Decoded d;
  d.key_id = value.substr(0, first);
  d.algo = value.substr(first + 1, second - first - 1);
  std::string_view payload = value.substr(second + 1);
  if (!All(d.key_id, IsLowerAlnum) || d.algo.empty() || !All(d.algo, IsLowerAlnum) ||
      payload.empty() || !All(payload, IsPayloadChar)) {
    return bad_format();
  }
  // The payload can pass the character checks and still fail to decode, e.g. "630dcd.aesgcm256.A",
  // whose single character cannot form a byte.
  auto sealed = Base64Decode(payload, Base64Encoding::kRawUrl);
  // Decrypt discards this message and goes on to the legacy reader or its own not-encrypted error.
  if (!sealed) return Unexpected("could not decode value: " + sealed.error().message());
  d.sealed = std::move(*sealed);
  return d;
}

Result<std::string> DecryptLegacy(std::string_view value, const SecretKey& key) {
  auto plain = legacy::Decrypt(value, key.Value());
  if (plain) return plain;
  // Only a value the legacy reader found in no form becomes "not encrypted"; every other legacy
  // failure keeps its cause, chained in the new error.
  if (plain.error().Is(ErrorKind::kNotEncrypted)) {
    return Unexpected("could not decode value (including legacy encodings), probably not encrypted",
                      ErrorKind::kNotEncrypted);
  }
  return Unexpected(
      Error("could not decrypt legacy encrypted value; cause: " + plain.error().message(),
            plain.error()));
}

}  // namespace

Result<std::string> Encrypt(std::string_view plain, std::string_view algo, const SecretKey& key) {
  const Algo* a = FindAlgo(algo);
  if (a == nullptr) return NotSupported(algo);
  OV_RETURN_IF_ERROR(CheckKey(*a, key));
  // A new random nonce on each call makes equal plain texts encrypt to different values; the nonce
  // is stored ahead of the sealed bytes.
  std::string nonce = RandomBytes(kGcmNonceSize);
  OV_ASSIGN_OR_RETURN(std::string sealed, AesGcmSeal(key.Value(), nonce, plain));
  nonce.append(sealed);
  std::string out = key.Id();
  out.append(".").append(algo).append(".");
  // Raw URL Base64 produces only characters IsPayloadChar allows, so DecodeValue accepts this
  // output.
  out.append(Base64Encode(nonce, Base64Encoding::kRawUrl));
  return out;
}

Result<std::string> Decrypt(std::string_view value, const SecretKey& key, LegacyForms legacy) {
  auto decoded = DecodeValue(value);
  if (!decoded) {
    if (legacy == LegacyForms::kAccept) return DecryptLegacy(value, key);
    return Unexpected("could not decode value, probably not encrypted", ErrorKind::kNotEncrypted);
  }
  // The id is checked before the algorithm, so a value from another key reports the id mismatch
  // even when its algorithm is unknown too.
  const std::string key_id = key.Id();
  if (key_id != decoded->key_id) {
    return Unexpected("key-id does not match; provided: '" + key_id + "', used: '" +
                      std::string(decoded->key_id) + "'");
  }
  const Algo* a = FindAlgo(decoded->algo);
  if (a == nullptr) return NotSupported(decoded->algo);
  OV_RETURN_IF_ERROR(CheckKey(*a, key));
  std::string_view sealed = decoded->sealed;
  // The payload must hold at least the nonce; a shortfall in the tag is left to AesGcmOpen, which
  // reports it as an authentication failure.
  if (sealed.size() < kGcmNonceSize) return Unexpected("ciphertext too short");
  return AesGcmOpen(key.Value(), sealed.substr(0, kGcmNonceSize), sealed.substr(kGcmNonceSize));
}

bool IsNotEncodedEncryptionErr(const Error& err) { return err.Is(ErrorKind::kNotEncrypted); }

Result<EncryptFunc> EncryptFuncBySecretKey(SecretKeyPtr key) {
  // A null key also casts to null, so it gets the same error as a key without HasBitSize.
  const auto* sized = dynamic_cast<const HasBitSize*>(key.get());
  if (sized == nullptr) return Unexpected("provided secret key is unsupported");
  std::string_view algo;
  // The bit size picks the algorithm: 128 gives aesgcm128 and 256 gives aesgcm256; any other size,
  // such as 192 or 0, is refused.
  switch (sized->BitSize()) {
    case 128:
      algo = kAesGcm128;
      break;
    case 256:
      algo = kAesGcm256;
      break;
    default:
      return Unexpected("secret key has unsupported bit size: " + std::to_string(sized->BitSize()));
  }
  return EncryptFunc(
      [key = std::move(key), algo](std::string_view plain) { return Encrypt(plain, algo, *key); });
}

Result<std::string> EncryptWithSecretKey(std::string_view text, const SecretKeyGetter& get_key) {
  // Empty text stays empty and the getter is not called.
  if (text.empty()) return std::string();
  OV_ASSIGN_OR_RETURN(SecretKeyPtr key, get_key());
  OV_ASSIGN_OR_RETURN(EncryptFunc encrypt, EncryptFuncBySecretKey(std::move(key)));
  return encrypt(text);
}

Result<std::string> DecryptWithSecretKey(std::string_view text, const SecretKeyGetter& get_key) {
  if (text.empty()) return std::string();
  OV_ASSIGN_OR_RETURN(SecretKeyPtr key, get_key());
  // Decrypt takes a reference, so a null key is refused here; EncryptWithSecretKey gets the same
  // check from EncryptFuncBySecretKey.
  if (key == nullptr) return Unexpected("provided secret key is unsupported");
  // Legacy forms are always accepted here, whereas Decrypt leaves that choice to its caller.
  return Decrypt(text, *key, LegacyForms::kAccept);
}

}  // namespace ov::crypto
