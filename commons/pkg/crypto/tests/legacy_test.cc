#include "commons/pkg/crypto/legacy.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "commons/pkg/core/encoding.h"
#include "commons/pkg/crypto/value_encryption.h"

namespace ov::crypto {
namespace {

std::string Range(int from, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(from + i));
  return s;
}

const std::string kKey16 = Range(0, 16);
const std::string kKey32 = Range(0, 32);
const std::string kIv = Range(0xa0, 16);

// AES-CBC encryption straight through OpenSSL, independent of the code under test;
// `pad` adds PKCS#7 padding, else `data` must be whole blocks.
std::string CbcEncrypt(const std::string& key, const std::string& iv, const std::string& data,
                       bool pad) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(data.size() + 16, '\0');
  int len = 0, fin = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(len + fin);
  return out;
}

// A master-level value over a blob: n, vector, ciphertext, 2 unused bytes.
std::string MasterForm(const std::string& blob) { return "OE" + Base58Encode(blob); }
std::string Blob(const std::string& ct, char n = 16, const std::string& iv = kIv) {
  return std::string(1, n) + iv + ct + std::string("\x07\x09", 2);
}

TEST(LegacyDecryptTest, KnownAnswers) {
  // Made with an independent implementation (Python's cryptography package) from the
  // layout of each form.
  struct Case {
    std::string value, key, want;
  } cases[] = {
      {"OE2fEAp9zmp96uXfxyYrHike86oVysBEpcaszspAxETaePUAk7", kKey16, "s3cr3t-pa55"},
      // Leading zero bytes belong to the plain text and are kept.
      {"OE2fEAp9zmp96uXfxyYrHike8EEQtQu3U7zmdJgbLwFAHUfYyM", kKey32,
       std::string("\0lead-zero", 10)},
      {"OE.2y6nh.AES128.2fEAp9zmp96uXfxyYrHike88FCBSWBGwr1x4zvVu4ebjs3Z9", kKey16,
       "join-key-value"},
      {"6c86c6$aes256$wMHCw8TFxsfIycrLcytGCRkd5H7rvJ7QV9ie9net8DloFX13F0fX3-6Y", kKey32,
       "scanner secret"},
  };
  for (const auto& c : cases) {
    auto plain = legacy::Decrypt(c.value, c.key);
    ASSERT_TRUE(plain) << c.value << ": " << plain.error().message();
    EXPECT_EQ(*plain, c.want);
    auto through = Decrypt(c.value, *NewSecretKey(c.key), LegacyForms::kAccept);
    ASSERT_TRUE(through);
    EXPECT_EQ(*through, c.want);
    // Values of keys that are not secret are never read in the older forms.
    auto rejected = Decrypt(c.value, *NewSecretKey(c.key), LegacyForms::kReject);
    ASSERT_FALSE(rejected);
    EXPECT_TRUE(IsNotEncodedEncryptionErr(rejected.error()));
  }
}

TEST(LegacyDecryptTest, BuiltBlobsRoundTrip) {
  for (const std::string& plain : {std::string(""), std::string(16, 'a'), std::string(33, '\0')}) {
    for (const auto& key : {kKey16, kKey32}) {
      auto got = legacy::Decrypt(MasterForm(Blob(CbcEncrypt(key, kIv, plain, true))), key);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, plain);
    }
  }
}

TEST(LegacyDecryptTest, Errors) {
  const std::string one_block = CbcEncrypt(kKey16, kIv, "0123456789", true);
  // Whole blocks whose last byte is no valid padding.
  const std::string bad_pad = CbcEncrypt(kKey16, kIv, "0123456789abcde\x05", false);
  const std::string zero_pad = CbcEncrypt(kKey16, kIv, std::string(16, '\0'), false);
  struct Case {
    std::string name, value, key, want;
  } cases[] = {
      {"dot form of another key", "OE.zzzzz.AES128." + Base58Encode(Blob(one_block)), kKey16,
       "key-id does not match; provided: '2y6nh', used: 'zzzzz'"},
      {"scanner form of another key",
       "abcdef$aes256$" + Base64Encode(Range(0, 40), Base64Encoding::kUrl), kKey32,
       "key-id does not match; provided: '6c86c6', used: 'abcdef'"},
      {"scanner payload below the nonce",
       "6c86c6$aes256$" + Base64Encode(Range(0, 11), Base64Encoding::kUrl), kKey32,
       "encrypted data too short"},
      {"scanner form altered",
       "6c86c6$aes256$wMHCw8TFxsfIycrLcytGCRkd5H7rvJ7QV9ie9net8DloFX13F0fX3-6Z", kKey32,
       "cipher: message authentication failed"},
      {"blob shorter than its vector", MasterForm(std::string("\x20") + "abc"), kKey16,
       "cipher is too short"},
      {"ciphertext not whole blocks", MasterForm(Blob(one_block.substr(0, 15))), kKey16,
       "cipher is not a multiple of the block size"},
      {"vector length 0", MasterForm(std::string("\0\1\2", 3)), kKey16,
       "could not decrypt: initialisation vector length is 0"},
      {"vector length 8", MasterForm(Blob(one_block, 8, kIv.substr(0, 8)).substr(0, 27)), kKey16,
       "could not decrypt: initialisation vector length 8 differs from the block size 16"},
      {"no cipher blocks", MasterForm(Blob("")), kKey16,
       "could not decrypt: the value holds no cipher blocks"},
      {"key of 20 bytes", MasterForm(Blob(one_block)), Range(0, 20),
       "crypto/aes: invalid key size 20"},
      {"padding byte not repeated", MasterForm(Blob(bad_pad)), kKey16,
       "could not decrypt: invalid padding"},
      {"padding byte 0", MasterForm(Blob(zero_pad)), kKey16, "could not decrypt: invalid padding"},
  };
  for (const auto& c : cases) {
    auto plain = legacy::Decrypt(c.value, c.key);
    ASSERT_FALSE(plain) << c.name;
    EXPECT_EQ(plain.error().message(), c.want) << c.name;
    EXPECT_FALSE(plain.error().Is(ErrorKind::kNotEncrypted)) << c.name;
    auto through = Decrypt(c.value, *NewSecretKey(c.key), LegacyForms::kAccept);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().message(),
              "could not decrypt legacy encrypted value; cause: " + c.want);
  }
}

TEST(LegacyDecryptTest, PlainLookalikesNeverDecryptToGarbage) {
  // Text that parses as a well-formed blob (vector length 16, whole blocks) but was
  // never encrypted: without a padding check it would "decrypt" to random bytes.
  const std::string lookalike = MasterForm(Blob(Range(0x40, 32)));
  auto plain = legacy::Decrypt(lookalike, kKey16);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "could not decrypt: invalid padding");
  // The right value read with a wrong key fails the same way (but for the chance of
  // about 1 in 256 that its last byte reads as valid padding: CBC has no integrity).
  auto wrong_key =
      legacy::Decrypt("OE2fEAp9zmp96uXfxyYrHike86oVysBEpcaszspAxETaePUAk7", Range(60, 16));
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().message(), "could not decrypt: invalid padding");
}

TEST(LegacyDecryptTest, ValuesInNoForm) {
  for (const std::string& value : {
           std::string("hunter2"),
           std::string("OE"),
           "OE0" + Base58Encode(Blob(std::string(16, 'x'))),  // "0" is no Base58 digit
           std::string("OE.abc.AES256.2fEA"),
           std::string("OE.abc.AES128."),
           // Scanner form with unpadded Base64 of a length that is no multiple of 4.
           "6c86c6$aes256$" + Base64Encode(Range(0, 20), Base64Encoding::kRawUrl),
           std::string("6C86C6$aes256$AAAA"),
           std::string("6c86c6$aes256$AA\nAA"),
       }) {
    auto plain = legacy::Decrypt(value, kKey32);
    ASSERT_FALSE(plain) << value;
    EXPECT_EQ(plain.error().message(), "matching decryptor not found") << value;
    EXPECT_TRUE(plain.error().Is(ErrorKind::kNotEncrypted));
  }
}

}  // namespace
}  // namespace ov::crypto
