// SecretKey: an encryption key of the node (the master key above all) and its key id.
//
// The key id is the first 6 characters of the lower-case hexadecimal SHA-256 digest of
// the key bytes; it travels with every encrypted value so that a value made with another
// key is recognised without trying to decrypt it. Keys are immutable and may be shared
// between threads; the key bytes are wiped when the last holder lets go.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace ov::crypto {

class SecretKey {
 public:
  virtual ~SecretKey() = default;
  // The key id: 6 characters of "0123456789abcdef".
  virtual std::string Id() const = 0;
  // The raw key bytes; valid as long as the key lives.
  virtual std::string_view Value() const = 0;
};

// Optional second interface of a key: its length in bits. Encryption by key
// (EncryptFuncBySecretKey) needs it to choose the algorithm.
class HasBitSize {
 public:
  virtual ~HasBitSize() = default;
  virtual unsigned BitSize() const = 0;
};

using SecretKeyPtr = std::shared_ptr<const SecretKey>;

// A key over the given bytes (it offers HasBitSize: 8 x the number of bytes).
SecretKeyPtr NewSecretKey(std::string bytes);

// A key from its hexadecimal text (either letter case, even length); the decoding error
// is returned unchanged. The master key is kept in this form.
Result<SecretKeyPtr> DecodeSecretKeyFromHex(std::string_view hex);

}  // namespace ov::crypto
