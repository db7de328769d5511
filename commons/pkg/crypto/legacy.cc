#include "commons/pkg/crypto/legacy.h"

#include <openssl/crypto.h>

#include <optional>
#include <utility>

#include "commons/pkg/core/encoding.h"
#include "commons/pkg/crypto/aes_cbc.h"
#include "commons/pkg/crypto/aes_gcm.h"
#include "commons/pkg/crypto/digest.h"
#include "commons/pkg/crypto/internal.h"

namespace ov::crypto::legacy {
namespace {

// The outcome of one form's reader: nullopt when the value is not in its form (the next
// form is tried), else the plain text or the reason it did not decrypt.
using FormResult = std::optional<Result<std::string>>;

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsLowerAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

bool AllAlnum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsAlnum(c)) return false;
  }
  return true;
}

std::unexpected<Error> Fault(std::string_view what) {
  return Unexpected("could not decrypt: " + std::string(what));
}

Error KeyIdMismatch(std::string_view computed, std::string_view used) {
  return Error("key-id does not match; provided: '" + std::string(computed) + "', used: '" +
               std::string(used) + "'");
}

// The CBC blob shared by the master-level and dot forms. The checks are strict: the
// vector must be one AES block and the padding must be valid PKCS#7, so that a plain
// text that merely looks like a blob, or a wrong key, fails instead of yielding garbage.
Result<std::string> DecryptBlob(std::string_view blob, std::string_view key) {
  if (blob.empty()) return Fault("the value holds no bytes");
  const std::size_t n = static_cast<unsigned char>(blob[0]);
  if (blob.size() < n) return Unexpected("cipher is too short");
  if (n == 0) return Fault("initialisation vector length is 0");
  // Signed: a blob that ends inside its own trailer has a negative cipher length.
  const long cipher_len = static_cast<long>(blob.size()) - static_cast<long>(n) - 3;
  if (cipher_len % static_cast<long>(n) != 0) {
    return Unexpected("cipher is not a multiple of the block size");
  }
  OV_RETURN_IF_ERROR(internal::CheckAesKeySize(key));
  if (n != kAesBlockSize) {
    return Fault("initialisation vector length " + std::to_string(n) +
                 " differs from the block size 16");
  }
  if (cipher_len <= 0) return Fault("the value holds no cipher blocks");
  OV_ASSIGN_OR_RETURN(std::string plain,
                      AesCbcDecrypt(key, blob.substr(1, n),
                                    blob.substr(n + 1, static_cast<std::size_t>(cipher_len))));
  auto unpadded = Pkcs7Unpad(std::move(plain));
  if (!unpadded) return Fault(unpadded.error().message());
  return unpadded;
}

// "OE<base58 blob>"
FormResult DecryptMasterLevel(std::string_view value, std::string_view key) {
  if (!value.starts_with("OE") || !AllAlnum(value.substr(2))) return std::nullopt;
  auto blob = Base58Decode(value.substr(2));
  if (!blob) return std::nullopt;
  return DecryptBlob(*blob, key);
}

// "OE.<key id>.AES128.<base58 blob>"
FormResult DecryptDotForm(std::string_view value, std::string_view key) {
  if (!value.starts_with("OE.")) return std::nullopt;
  std::string_view rest = value.substr(3);
  std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view key_id = rest.substr(0, dot);
  rest.remove_prefix(dot + 1);
  if (!AllAlnum(key_id) || !rest.starts_with("AES128.") || !AllAlnum(rest.substr(7))) {
    return std::nullopt;
  }
  auto blob = Base58Decode(rest.substr(7));
  if (!blob) return std::nullopt;
  std::string computed = Base58Encode(Sha256Hex(key)).substr(0, 5);
  if (computed != key_id) return Unexpected(KeyIdMismatch(computed, key_id));
  return DecryptBlob(*blob, key);
}

// "<key id>$aes256$<padded URL-safe base64 of nonce, ciphertext and tag>"
FormResult DecryptScannerForm(std::string_view value, std::string_view key) {
  constexpr std::string_view kMarker = "$aes256$";
  if (value.size() <= 6 + kMarker.size()) return std::nullopt;
  std::string_view key_id = value.substr(0, 6);
  for (char c : key_id) {
    if (!IsLowerAlnum(c)) return std::nullopt;
  }
  std::string_view payload = value.substr(6 + kMarker.size());
  if (value.substr(6, kMarker.size()) != kMarker || payload.find('\n') != std::string_view::npos) {
    return std::nullopt;
  }
  auto sealed = Base64Decode(payload, Base64Encoding::kUrl);
  if (!sealed) return std::nullopt;
  std::string hex_key = HexEncode(key);
  std::string computed = Sha256Hex(hex_key).substr(0, 6);
  OPENSSL_cleanse(hex_key.data(), hex_key.size());
  if (computed != key_id) return Unexpected(KeyIdMismatch(computed, key_id));
  OV_RETURN_IF_ERROR(internal::CheckAesKeySize(key));
  if (sealed->size() < kGcmNonceSize) return Unexpected("encrypted data too short");
  std::string_view bytes = *sealed;
  return AesGcmOpen(key, bytes.substr(0, kGcmNonceSize), bytes.substr(kGcmNonceSize));
}

}  // namespace

Result<std::string> Decrypt(std::string_view value, std::string_view key) {
  // The forms exclude each other; the order is that of the older readers.
  for (auto* form : {DecryptMasterLevel, DecryptDotForm, DecryptScannerForm}) {
    if (FormResult result = form(value, key)) return std::move(*result);
  }
  return Unexpected("matching decryptor not found", ErrorKind::kNotEncrypted);
}

}  // namespace ov::crypto::legacy
