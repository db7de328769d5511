// SHA-256 and HMAC-SHA256 over OpenSSL 3.
//
// The one-shot functions are thread-safe. A Sha256Hasher is one running digest and
// belongs to one thread at a time.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ov::crypto {

inline constexpr std::size_t kSha256Size = 32;

// The 32-byte SHA-256 digest of `data`.
std::string Sha256(std::string_view data);
// The digest as 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view data);

// A SHA-256 digest over data given in pieces (large files, streams).
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  ~Sha256Hasher();

  void Update(std::string_view data);
  // The 32-byte digest of everything given so far; the hasher starts over afterwards.
  std::string Finish();

 private:
  struct Deleter {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  std::unique_ptr<EVP_MD_CTX, Deleter> ctx_;
};

// The 32-byte HMAC-SHA256 of `data` under `key` (any key length).
std::string HmacSha256(std::string_view key, std::string_view data);
// The MAC as 64 lower-case hexadecimal characters.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

}  // namespace ov::crypto
