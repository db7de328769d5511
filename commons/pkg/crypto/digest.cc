/*
 * Computes SHA-256 and HMAC-SHA256 with OpenSSL's EVP interface, all through one SHA-256 digest
 * that is fetched on first use. The one-shot functions hash in a single call. Sha256Hasher keeps a
 * context between Update calls and resets it in Finish so it can be reused. Any OpenSSL failure
 * throws through PanicOnOpenSsl.
 */
#include "commons/pkg/crypto/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "commons/pkg/core/encoding.h"
#include "commons/pkg/crypto/internal.h"

namespace ov::crypto {
namespace {

using internal::PanicOnOpenSsl;

// Fetched once: an explicit fetch avoids the provider look-up on every call.
const EVP_MD* Sha256Md() {
  // The lambda runs once, under the thread-safe initialisation of function-local statics, and the
  // fetched digest is kept for the life of the program.
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) PanicOnOpenSsl("fetch SHA256");
    return fetched;
  }();
  return md;
}

}  // namespace

std::string Sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 Sha256Md(), nullptr) != 1) {
    PanicOnOpenSsl("SHA-256");
  }
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

void Sha256Hasher::Deleter::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

// A failed allocation or init throws here, so the constructor never hands back a hasher without a
// ready context.
Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), Sha256Md(), nullptr) != 1) {
    PanicOnOpenSsl("SHA-256 init");
  }
}

Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) PanicOnOpenSsl("SHA-256 update");
}

std::string Sha256Hasher::Finish() {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  // Passing no digest to the re-init reuses the SHA-256 already set on the context, which starts a
  // fresh digest for the next Update.
  if (EVP_DigestFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      EVP_DigestInit_ex2(ctx_.get(), nullptr, nullptr) != 1) {
    PanicOnOpenSsl("SHA-256 final");
  }
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  // HMAC() rejects a null key pointer even with length 0.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  if (HMAC(Sha256Md(), key_ptr, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr) {
    PanicOnOpenSsl("HMAC-SHA256");
  }
  return out;
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  return HexEncode(HmacSha256(key, data));
}

}  // namespace ov::crypto
