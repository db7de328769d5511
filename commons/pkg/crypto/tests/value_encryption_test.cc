/*
 * Tests for the current value form "<key id>.<algorithm>.<payload>" and the secret-key helpers.
 * They cover key ids and hex decoding, round trips at each AES-GCM key size, and a known answer.
 * They also give the exact error for each malformed or mismatched value and show which failures
 * count as "not encrypted". Further cases check the errors EncryptFuncBySecretKey gives for
 * unsupported keys, and that the getter wrappers skip the key lookup for empty text.
 */
#include "commons/pkg/crypto/value_encryption.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/pkg/core/encoding.h"

namespace ov::crypto {
namespace {

using ::testing::MatchesRegex;

// Consecutive byte values starting at `from`, giving deterministic keys.
std::string Range(int from, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(from + i));
  return s;
}

// Keys of 16 and 32 bytes: 128 and 256 bits, the two sizes that have a registered algorithm.
const SecretKeyPtr kKey16 = NewSecretKey(Range(0, 16));
const SecretKeyPtr kKey32 = NewSecretKey(Range(0, 32));

TEST(SecretKeyTest, IdIsTheStartOfTheKeysDigest) {
  EXPECT_EQ(kKey16->Id(), "be45cb");
  EXPECT_EQ(kKey32->Id(), "630dcd");
  // Hex decoding accepts either letter case and yields the same key bytes, hence the same id.
  auto lower = DecodeSecretKeyFromHex("009e604a6e419cd6a010ed980eea3d8a");
  auto upper = DecodeSecretKeyFromHex("00CF3BA3E3CC6CC2887CA4115725F521");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ((*lower)->Id(), "be45cb");
  EXPECT_EQ((*upper)->Id(), "be45cb");
  // Keys from DecodeSecretKeyFromHex offer HasBitSize; 16 bytes give 128 bits.
  EXPECT_EQ(dynamic_cast<const HasBitSize&>(**upper).BitSize(), 128u);
  // Three hex digits cannot form whole bytes, and the decoder's own message is passed through
  // unchanged.
  auto odd = DecodeSecretKeyFromHex("abc");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "encoding/hex: odd length hex string");
}

TEST(ValueEncryptionTest, RoundTripsThroughTheKeysAlgorithm) {
  struct Case {
    SecretKeyPtr key;
    std::string algo;
  } keys[] = {{kKey16, "aesgcm128"}, {kKey32, "aesgcm256"}};
  const std::string texts[] = {"", "x", "p@ss w0rd", std::string(1000, 'z'),
                               std::string("\0\xff\n", 3)};
  for (const auto& k : keys) {
    auto encrypt = EncryptFuncBySecretKey(k.key);
    ASSERT_TRUE(encrypt) << encrypt.error().message();
    for (const auto& text : texts) {
      auto a = (*encrypt)(text);
      auto b = (*encrypt)(text);
      ASSERT_TRUE(a && b);
      EXPECT_NE(*a, *b);  // a fresh nonce each time
      // Key id, algorithm name, then a raw URL-safe Base64 payload with no '=' padding.
      EXPECT_THAT(*a, MatchesRegex(k.key->Id() + "\\." + k.algo + "\\.[0-9a-zA-Z_-]+"));
      for (const auto& value : {*a, *b}) {
        // A value in the current form decrypts the same whether or not legacy forms are accepted.
        for (auto legacy : {LegacyForms::kReject, LegacyForms::kAccept}) {
          auto plain = Decrypt(value, *k.key, legacy);
          ASSERT_TRUE(plain) << plain.error().message();
          EXPECT_EQ(*plain, text);
        }
      }
    }
  }
}

TEST(ValueEncryptionTest, KnownAnswer) {
  // Nonce 10 11 .. 1b, key 00 01 .. 1f, "current", made with an independent AES-GCM.
  auto plain = Decrypt("630dcd.aesgcm256.EBESExQVFhcYGRobHovqZCynTsZtK1tDjsnlio4PdOL-WdQ", *kKey32,
                       LegacyForms::kReject);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "current");
}

TEST(ValueEncryptionTest, DecryptErrors) {
  const std::string good = *Encrypt("secret", kAesGcm256, *kKey32);
  std::string altered = good;
  // The second-to-last payload character changes tag bytes while the Base64 stays decodable.
  altered[altered.size() - 2] = altered[altered.size() - 2] == 'A' ? 'B' : 'A';
  const auto other16 = NewSecretKey(Range(100, 16));
  // Encrypted under another key, so the key-id check fails before any decryption is tried.
  const std::string from_other = *Encrypt("secret", kAesGcm128, *other16);
  // good.substr(17) is the payload of good: the 6-character id, "aesgcm256" and two dots take 17
  // characters. "AAAAAAAA" decodes to 6 bytes, fewer than kGcmNonceSize.
  struct Case {
    std::string value;
    const SecretKey* key;
    std::string want;
  } cases[] = {
      {from_other, kKey16.get(),
       "key-id does not match; provided: 'be45cb', used: '" + other16->Id() + "'"},
      {"630dcd.aesgcm256.AAAAAAAA", kKey32.get(), "ciphertext too short"},
      {altered, kKey32.get(), "cipher: message authentication failed"},
      {"630dcd.aesgcm128." + good.substr(17), kKey32.get(),
       "key bit size does not match expectation. expected: 128, got: 256"},
      {"630dcd.aesgcm512." + good.substr(17), kKey32.get(),
       "encryption algorithm not supported: aesgcm512"},
  };
  // Each failure here comes from a well-formed value, so none is classed as "not encrypted".
  for (const auto& c : cases) {
    // The legacy reader is never asked for a value in the current form.
    for (auto legacy : {LegacyForms::kReject, LegacyForms::kAccept}) {
      auto plain = Decrypt(c.value, *c.key, legacy);
      ASSERT_FALSE(plain) << c.value;
      EXPECT_EQ(plain.error().message(), c.want);
      EXPECT_FALSE(IsNotEncodedEncryptionErr(plain.error()));
    }
  }
}

TEST(ValueEncryptionTest, ValuesInNoFormAreNotEncoded) {
  const std::string good = *Encrypt("secret", kAesGcm256, *kKey32);
  for (const std::string& value : {
           // The empty string fails decoding, because Decrypt has no empty-text shortcut, unlike
           // DecryptWithSecretKey.
           std::string("hunter2"), std::string(""),
           good + "=",                            // padding: not the current form
           std::string("630dcd.aesgcm256.A"),     // payload that does not decode
           std::string("630DCD.aesgcm256.AAAA"),  // upper-case key id
       }) {
    auto rejected = Decrypt(value, *kKey32, LegacyForms::kReject);
    ASSERT_FALSE(rejected);
    EXPECT_TRUE(IsNotEncodedEncryptionErr(rejected.error())) << value;
    auto accepted = Decrypt(value, *kKey32, LegacyForms::kAccept);
    ASSERT_FALSE(accepted);
    EXPECT_TRUE(IsNotEncodedEncryptionErr(accepted.error())) << value;
    // With legacy forms accepted, the message names them, since the legacy reader found no form
    // either.
    EXPECT_EQ(accepted.error().message(),
              "could not decode value (including legacy encodings), probably not encrypted");
  }
}

// A key without HasBitSize, which EncryptFuncBySecretKey must reject.
class NoBitSizeKey : public SecretKey {
 public:
  std::string Id() const override { return "000000"; }
  std::string_view Value() const override { return "0123456789abcdef"; }
};

TEST(ValueEncryptionTest, EncryptionErrors) {
  // A 24-byte key is valid for AES but has no registered algorithm. A null pointer fails the
  // HasBitSize cast in the same way as a key that lacks the interface.
  struct Case {
    SecretKeyPtr key;
    std::string want;
  } cases[] = {
      {NewSecretKey(Range(0, 24)), "secret key has unsupported bit size: 192"},
      {NewSecretKey(""), "secret key has unsupported bit size: 0"},
      {nullptr, "provided secret key is unsupported"},
      {std::make_shared<NoBitSizeKey>(), "provided secret key is unsupported"},
  };
  for (const auto& c : cases) {
    auto f = EncryptFuncBySecretKey(c.key);
    ASSERT_FALSE(f) << c.want;
    EXPECT_EQ(f.error().message(), c.want);
  }
  // Encrypt checks the algorithm name first, then that the key length fits it.
  EXPECT_EQ(Encrypt("x", "aesgcm512", *kKey32).error().message(),
            "encryption algorithm not supported: aesgcm512");
  EXPECT_EQ(Encrypt("x", kAesGcm128, *kKey32).error().message(),
            "key bit size does not match expectation. expected: 128, got: 256");
}

TEST(ValueEncryptionTest, WithSecretKeyGetter) {
  int asked = 0;
  SecretKeyGetter getter = [&]() -> Result<SecretKeyPtr> {
    ++asked;
    return kKey16;
  };
  // Empty text returns empty without calling the getter, so asked stays 0.
  EXPECT_EQ(EncryptWithSecretKey("", getter).value(), "");
  EXPECT_EQ(DecryptWithSecretKey("", getter).value(), "");
  EXPECT_EQ(asked, 0);
  auto value = EncryptWithSecretKey("webhook-secret", getter);
  ASSERT_TRUE(value);
  EXPECT_EQ(DecryptWithSecretKey(*value, getter).value(), "webhook-secret");
  // One getter call for the encryption and one for the decryption.
  EXPECT_EQ(asked, 2);

  // Both wrappers return the getter's error unchanged.
  SecretKeyGetter failing = []() -> Result<SecretKeyPtr> { return Unexpected("no master key"); };
  EXPECT_EQ(EncryptWithSecretKey("x", failing).error().message(), "no master key");
  EXPECT_EQ(DecryptWithSecretKey("x", failing).error().message(), "no master key");
}

}  // namespace
}  // namespace ov::crypto
