/*
 * Seals and opens AES-GCM messages through OpenSSL's EVP interface. CipherFor checks the key and
 * nonce and picks the cipher. UpdateAll feeds the additional data and then the message in pieces
 * that fit OpenSSL's int lengths. Sealing writes the 16-byte tag behind the ciphertext, and
 * opening checks that tag in the final call. Argument errors come back as error values, OpenSSL
 * failures throw, and a tag that does not match is a kValidation error.
 */
#include "commons/pkg/crypto/aes_gcm.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "commons/pkg/crypto/internal.h"

namespace ov::crypto {
namespace {

using internal::FetchCipher;
using internal::PanicOnOpenSsl;

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// The cipher for the key, fetched once per key size.
Result<const EVP_CIPHER*> CipherFor(std::string_view key, std::string_view nonce) {
  // The key size is checked before the nonce, so a call that is wrong in both reports the key
  // error. Each cipher pointer lives in a function-local static that is set up on first use.
  OV_RETURN_IF_ERROR(internal::CheckAesKeySize(key));
  if (nonce.size() != kGcmNonceSize) {
    return Unexpected("cipher: incorrect nonce length given to GCM", ErrorKind::kInvalidArgument);
  }
  switch (key.size()) {
    case 16: {
      static const EVP_CIPHER* aes128 = FetchCipher("AES-128-GCM");
      return aes128;
    }
    case 24: {
      static const EVP_CIPHER* aes192 = FetchCipher("AES-192-GCM");
      return aes192;
    }
    default: {
      static const EVP_CIPHER* aes256 = FetchCipher("AES-256-GCM");
      return aes256;
    }
  }
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Runs `update` over `in` in pieces that fit OpenSSL's int lengths, writing to `out`
// (nullptr for additional data). Returns false on failure.
template <typename Update>
bool UpdateAll(EVP_CIPHER_CTX* ctx, Update update, std::string_view in, unsigned char* out) {
  // Pieces of 1 GiB fit the int length of the update calls, so input of any size is fed without
  // overflowing the cast.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  while (!in.empty()) {
    std::size_t n = std::min(in.size(), kChunk);
    int written = 0;
    if (update(ctx, out, &written, Bytes(in), static_cast<int>(n)) != 1) return false;
    // A null out means additional data, which produces no output bytes to skip over.
    if (out != nullptr) out += written;
    in.remove_prefix(n);
  }
  return true;
}

}  // namespace

Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  OV_ASSIGN_OR_RETURN(const EVP_CIPHER* cipher, CipherFor(key, nonce));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // For GCM the final call writes no bytes, so the output is the plaintext length plus the tag: 5
  // bytes of plaintext give 21.
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int final_len = 0;
  // The additional data goes in before the plaintext, as GCM requires. The tag is read after the
  // final call and written directly behind the ciphertext.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, Bytes(key), Bytes(nonce), nullptr) != 1 ||
      !UpdateAll(ctx.get(), EVP_EncryptUpdate, aad, nullptr) ||
      !UpdateAll(ctx.get(), EVP_EncryptUpdate, plaintext, dst) ||
      EVP_EncryptFinal_ex(ctx.get(), dst + plaintext.size(), &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, dst + plaintext.size()) !=
          1) {
    PanicOnOpenSsl("AES-GCM seal");
  }
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad) {
  OV_ASSIGN_OR_RETURN(const EVP_CIPHER* cipher, CipherFor(key, nonce));
  auto auth_failed = [] {
    return Unexpected("cipher: message authentication failed", ErrorKind::kValidation);
  };
  if (sealed.size() < kGcmTagSize) return auth_failed();
  // The last 16 bytes are the tag, so a 20-byte input leaves 4 bytes of ciphertext. The tag is
  // copied into a string because the control call takes a non-const pointer.
  std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::string tag(sealed.substr(ciphertext.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(ciphertext.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // The expected tag must be set before the final call, because that call is where OpenSSL
  // compares it.
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, Bytes(key), Bytes(nonce), nullptr) != 1 ||
      !UpdateAll(ctx.get(), EVP_DecryptUpdate, aad, nullptr) ||
      !UpdateAll(ctx.get(), EVP_DecryptUpdate, ciphertext, dst) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1) {
    PanicOnOpenSsl("AES-GCM open");
  }
  int final_len = 0;
  // The bytes decrypted so far are wiped before the error is returned, so unauthenticated
  // plaintext never leaves this function.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + ciphertext.size(), &final_len) != 1) {
    internal::TakeOpenSslError();  // the queue holds nothing useful for a bad tag
    OPENSSL_cleanse(out.data(), out.size());
    return auth_failed();
  }
  return out;
}

}  // namespace ov::crypto
