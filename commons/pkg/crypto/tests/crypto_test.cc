/*
 * Known-answer and behaviour tests for the SHA-256, HMAC-SHA256, AES-GCM and constant-time
 * comparison helpers. Published vectors check every output byte for byte in both hex and raw form,
 * and each GCM vector is also opened again after sealing. Further tests check that a hasher starts
 * over after Finish and survives a move, that each kind of tampering or mismatched input yields
 * the same authentication error, and that bad key and nonce sizes give the exact messages shown.
 */
#include <gtest/gtest.h>

#include "commons/pkg/core/encoding.h"
#include "commons/pkg/crypto/aes_gcm.h"
#include "commons/pkg/crypto/digest.h"
#include "commons/pkg/crypto/subtle.h"

namespace ov::crypto {
namespace {

// Turns the hex vectors into raw bytes so that functions returning raw output can be compared with
// them.
std::string Unhex(std::string_view hex) { return HexDecode(hex).value(); }

TEST(Sha256Test, FipsVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Sha256("abc"), Unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Sha256Test, HasherOverPiecesEqualsOneShotAndStartsOver) {
  Sha256Hasher hasher;
  std::string chunk(1000, 'a');
  // One million 'a' bytes fed in 1000 pieces must give the standard digest of that input.
  for (int i = 0; i < 1000; ++i) hasher.Update(chunk);
  EXPECT_EQ(HexEncode(hasher.Finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Finish resets the hasher, so this digest covers only "abc".
  hasher.Update("ab");
  hasher.Update("c");
  EXPECT_EQ(hasher.Finish(), Sha256("abc"));
  // The hasher was reset by the previous Finish, so the moved-to object holds no input and yields
  // the digest of the empty string.
  Sha256Hasher moved = std::move(hasher);
  EXPECT_EQ(moved.Finish(), Sha256(""));
}

TEST(HmacSha256Test, Rfc4231Vectors) {
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(HmacSha256Hex(c.key, c.data), c.mac);
    // The raw MAC must equal the same vector decoded from hex.
    EXPECT_EQ(HmacSha256(c.key, c.data), Unhex(c.mac));
  }
  // An empty key is valid.
  EXPECT_EQ(HmacSha256Hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

struct GcmCase {
  const char* name;
  std::string key, nonce, plaintext, aad, ciphertext, tag;
};

// Test cases of the GCM specification (McGrew and Viega), for 128- and 256-bit keys.
const std::string kPlain64 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
// All fields are hex. Case 4 uses 60 of the 64 plaintext bytes (120 hex digits) and 20 bytes of
// AAD; cases 13 to 15 use 256-bit keys.
const GcmCase kGcmCases[] = {
    {"1", std::string(32, '0'), std::string(24, '0'), "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {"2", std::string(32, '0'), std::string(24, '0'), std::string(32, '0'), "",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"3", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", kPlain64, "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"4", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", kPlain64.substr(0, 120),
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"13", std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"14", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", kPlain64, "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

TEST(AesGcmTest, SpecificationVectorsSealAndOpen) {
  for (const auto& c : kGcmCases) {
    SCOPED_TRACE(std::string("test case ") + c.name);
    std::string key = Unhex(c.key), nonce = Unhex(c.nonce), aad = Unhex(c.aad);
    auto sealed = AesGcmSeal(key, nonce, Unhex(c.plaintext), aad);
    ASSERT_TRUE(sealed) << sealed.error().message();
    // The sealed output is the ciphertext followed directly by the tag, so its hex is the
    // concatenation of the two.
    EXPECT_EQ(HexEncode(*sealed), c.ciphertext + c.tag);
    auto opened = AesGcmOpen(key, nonce, *sealed, aad);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(HexEncode(*opened), c.plaintext);
  }
}

TEST(AesGcmTest, AnyChangeFailsAuthentication) {
  const std::string key = RandomBytes(32), nonce = RandomBytes(kGcmNonceSize);
  const std::string sealed = AesGcmSeal(key, nonce, "secret value", "ctx").value();
  // GCM adds no padding, so a 12-byte plaintext seals to 12 ciphertext bytes plus the tag.
  ASSERT_EQ(sealed.size(), 12 + kGcmTagSize);

  // Results are collected first so that one loop checks each failure under its own label.
  std::vector<std::pair<std::string, Result<std::string>>> attempts;
  for (std::size_t i : {std::size_t{0}, sealed.size() - 1}) {  // ciphertext byte, tag byte
    std::string flipped = sealed;
    flipped[i] ^= 0x01;
    attempts.emplace_back("flipped byte " + std::to_string(i), AesGcmOpen(key, nonce, flipped, "ctx"));
  }
  attempts.emplace_back("other aad", AesGcmOpen(key, nonce, sealed, "other"));
  // Sealing used "ctx" as AAD, so opening with no AAD must fail as well.
  attempts.emplace_back("no aad", AesGcmOpen(key, nonce, sealed));
  attempts.emplace_back("other key", AesGcmOpen(RandomBytes(32), nonce, sealed, "ctx"));
  attempts.emplace_back("other nonce", AesGcmOpen(key, RandomBytes(12), sealed, "ctx"));
  // Cutting to 20 bytes removes part of the tag; 15 bytes is shorter than a tag and must still
  // fail with the authentication error, not a length error.
  attempts.emplace_back("truncated", AesGcmOpen(key, nonce, sealed.substr(0, 20), "ctx"));
  attempts.emplace_back("shorter than tag", AesGcmOpen(key, nonce, sealed.substr(0, 15), "ctx"));
  for (const auto& [what, r] : attempts) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(r);
    // Every kind of mismatch reports one message, giving no hint of which input was wrong.
    EXPECT_EQ(r.error().message(), "cipher: message authentication failed");
  }
  EXPECT_EQ(AesGcmOpen(key, nonce, sealed, "ctx").value(), "secret value");
}

TEST(AesGcmTest, BadKeyOrNonceSize) {
  const std::string nonce(kGcmNonceSize, 'n');
  // The valid AES key sizes are 16, 24 and 32 bytes, so 0, 15, 20 and 33 must fail for both seal
  // and open.
  for (std::size_t size : {0, 15, 20, 33}) {
    auto r = AesGcmSeal(std::string(size, 'k'), nonce, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "crypto/aes: invalid key size " + std::to_string(size));
    EXPECT_EQ(AesGcmOpen(std::string(size, 'k'), nonce, std::string(32, 'x')).error().message(),
              "crypto/aes: invalid key size " + std::to_string(size));
  }
  EXPECT_TRUE(AesGcmSeal(std::string(24, 'k'), nonce, "x"));  // AES-192
  // The 16-byte key is valid, so only a nonce length other than kGcmNonceSize is at fault,
  // reported as an invalid argument.
  for (std::size_t size : {0, 8, 16}) {
    auto r = AesGcmSeal(std::string(16, 'k'), std::string(size, 'n'), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cipher: incorrect nonce length given to GCM");
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidArgument));
  }
}

TEST(SubtleTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokem"));
  EXPECT_FALSE(ConstantTimeEqual("token", "token2"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
  // Embedded zero bytes are compared like any other byte, because the comparison goes by length,
  // not by C-string termination.
  EXPECT_TRUE(ConstantTimeEqual(std::string("\0a", 2), std::string("\0a", 2)));
  EXPECT_FALSE(ConstantTimeEqual(std::string("\0a", 2), std::string("\0b", 2)));
}

}  // namespace
}  // namespace ov::crypto
