/*
 * Decrypts AES-CBC without touching padding, and strips PKCS#7 padding as a separate step, both
 * over OpenSSL's EVP interface. AesCbcDecrypt checks the key, the vector and the length before any
 * OpenSSL call. Bad input therefore comes back as an error value, while an OpenSSL failure throws.
 * Callers pass its output to Pkcs7Unpad.
 */
#include "commons/pkg/crypto/aes_cbc.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "commons/pkg/crypto/internal.h"

namespace ov::crypto {
namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Callers check the key size before calling, so the default case is reached only for 32-byte keys.
// Each cipher is fetched once and kept in a function-local static.
const EVP_CIPHER* CbcCipherFor(std::size_t key_size) {
  switch (key_size) {
    case 16: {
      static const EVP_CIPHER* aes128 = internal::FetchCipher("AES-128-CBC");
      return aes128;
    }
    case 24: {
      static const EVP_CIPHER* aes192 = internal::FetchCipher("AES-192-CBC");
      return aes192;
    }
    default: {
      static const EVP_CIPHER* aes256 = internal::FetchCipher("AES-256-CBC");
      return aes256;
    }
  }
}

}  // namespace

Result<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv,
                                  std::string_view ciphertext) {
  OV_RETURN_IF_ERROR(internal::CheckAesKeySize(key));
  if (iv.size() != kAesBlockSize) {
    return Unexpected("crypto/cipher: IV length must equal block size",
                      ErrorKind::kInvalidArgument);
  }
  if (ciphertext.size() % kAesBlockSize != 0) {
    return Unexpected("crypto/cipher: input not full blocks", ErrorKind::kInvalidArgument);
  }
  // Keeps the length that is cast to int for EVP_DecryptUpdate within range, with one block to
  // spare.
  if (ciphertext.size() > static_cast<std::size_t>(INT_MAX) - kAesBlockSize) {
    return Unexpected("crypto/cipher: input too large", ErrorKind::kInvalidArgument);
  }
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  std::string out(ciphertext.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int final_len = 0;
  // Padding is switched off because the caller strips it. With whole-block input and no padding,
  // the final call writes no bytes, so out keeps exactly ciphertext.size() bytes.
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), CbcCipherFor(key.size()),
                          reinterpret_cast<const unsigned char*>(key.data()),
                          reinterpret_cast<const unsigned char*>(iv.data()), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &len,
                        reinterpret_cast<const unsigned char*>(ciphertext.data()),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &final_len) != 1) {
    internal::PanicOnOpenSsl("AES-CBC decrypt");
  }
  return out;
}

Result<std::string> Pkcs7Unpad(std::string data) {
  // Wipes the decrypted bytes before reporting the failure, so text decrypted with a wrong key is
  // not left behind in freed memory.
  auto invalid = [&data] {
    OPENSSL_cleanse(data.data(), data.size());
    return Unexpected("invalid padding", ErrorKind::kValidation);
  };
  if (data.empty()) return invalid();
  const auto p = static_cast<unsigned char>(data.back());
  // The p > data.size() test keeps the loop's start index from wrapping. For example, 32 bytes
  // ending in 03 03 03 pass and leave 29 bytes, while a last byte of 0x11 fails.
  if (p == 0 || p > kAesBlockSize || p > data.size()) return invalid();
  for (std::size_t i = data.size() - p; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) != p) return invalid();
  }
  data.resize(data.size() - p);
  return data;
}

}  // namespace ov::crypto
