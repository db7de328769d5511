/*
 * Wraps raw key bytes as a shared, immutable SecretKey. Its id is the first six hex characters of
 * SHA-256 of those bytes, and the bytes are wiped when the last owner releases the key.
 */
#include "commons/pkg/crypto/secret_key.h"

#include <openssl/crypto.h>

#include <utility>

#include "commons/pkg/core/encoding.h"
#include "commons/pkg/crypto/digest.h"

namespace ov::crypto {
namespace {

class SimpleSecretKey final : public SecretKey, public HasBitSize {
 public:
  explicit SimpleSecretKey(std::string value)
      : value_(std::move(value)), id_(Sha256Hex(value_).substr(0, 6)) {}
  ~SimpleSecretKey() override { OPENSSL_cleanse(value_.data(), value_.size()); }

  std::string Id() const override { return id_; }
  std::string_view Value() const override { return value_; }
  // Counts 8 bits per byte, so a 32-byte key reports 256.
  unsigned BitSize() const override { return static_cast<unsigned>(8 * value_.size()); }

 private:
  std::string value_;
  std::string id_;  // computed once: every decryption compares it
};

}  // namespace

SecretKeyPtr NewSecretKey(std::string bytes) {
  return std::make_shared<const SimpleSecretKey>(std::move(bytes));
}

Result<SecretKeyPtr> DecodeSecretKeyFromHex(std::string_view hex) {
  // Malformed hex returns HexDecode's error unchanged, and no key is made.
  OV_ASSIGN_OR_RETURN(std::string bytes, HexDecode(hex));
  return NewSecretKey(std::move(bytes));
}

}  // namespace ov::crypto
