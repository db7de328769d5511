/*
 * Tests Base64 in four forms (standard and URL alphabets, each with or without padding), Base58,
 * and hex. For each, it checks known input and output pairs, round trips, and the exact message on
 * rejected input. The Base58 tests decode their vectors with HexDecode, so they also rely on hex
 * decoding working.
 */
#include "commons/pkg/core/encoding.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

using E = Base64Encoding;

// None of these outputs use the two digits where the alphabets differ, so each standard result is
// also the URL result, and each raw result is the padded one without its "=".
TEST(Base64Test, Rfc4648VectorsInAllFourForms) {
  struct Case {
    std::string data, std, raw;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(Base64Encode(c.data, E::kStd), c.std);
    EXPECT_EQ(Base64Encode(c.data, E::kUrl), c.std);
    EXPECT_EQ(Base64Encode(c.data, E::kRawStd), c.raw);
    EXPECT_EQ(Base64Encode(c.data, E::kRawUrl), c.raw);
    EXPECT_EQ(Base64Decode(c.std, E::kStd).value(), c.data);
    EXPECT_EQ(Base64Decode(c.std, E::kUrl).value(), c.data);
    EXPECT_EQ(Base64Decode(c.raw, E::kRawStd).value(), c.data);
    EXPECT_EQ(Base64Decode(c.raw, E::kRawUrl).value(), c.data);
  }
}

TEST(Base64Test, AlphabetsDifferInTheLastTwoDigits) {
  const std::string data = "\xfb\xff\xbf\xfb\xff";
  // These bytes encode using only the two differing digits plus a final digit, which makes the
  // alphabet visible in the output.
  EXPECT_EQ(Base64Encode(data, E::kStd), "+/+/+/8=");
  EXPECT_EQ(Base64Encode(data, E::kUrl), "-_-_-_8=");
  EXPECT_EQ(Base64Encode(data, E::kRawUrl), "-_-_-_8");
  EXPECT_EQ(Base64Decode("-_-_-_8=", E::kUrl).value(), data);
  EXPECT_EQ(Base64Decode("+/+/+/8", E::kRawStd).value(), data);
  // Each alphabet refuses the other's digits.
  EXPECT_EQ(Base64Decode("-_-_", E::kStd).error().message(), "illegal base64 data at input byte 0");
  EXPECT_EQ(Base64Decode("ab+/", E::kRawUrl).error().message(), "illegal base64 data at input byte 2");
}

TEST(Base64Test, LineBreaksAreSkipped) {
  EXPECT_EQ(Base64Decode("Zm9v\nYmFy", E::kStd).value(), "foobar");
  EXPECT_EQ(Base64Decode("Zm9vYmFy\r\n", E::kStd).value(), "foobar");
  // A line break may even fall between the two padding characters.
  EXPECT_EQ(Base64Decode("Zg=\n=", E::kStd).value(), "f");
  EXPECT_EQ(Base64Decode("Zm\r\n8", E::kRawUrl).value(), "fo");
}

// For an incomplete group, the offset is where the group starts. For misplaced padding, it is the
// offset of the padding character or of the data after it.
TEST(Base64Test, MalformedInputNamesTheOffendingByte) {
  struct Case {
    std::string text;
    Base64Encoding encoding;
    // The offset counts every input byte, skipped line breaks included. In "Zm8=\nx" the newline
    // is byte 4 and the extra "x" is byte 5.
    int offset;
  } cases[] = {
      {"Zg", E::kStd, 0},          // padding missing
      {"Zm9vY", E::kStd, 4},       // one character left over
      {"Z", E::kRawStd, 0},        // one character cannot hold a byte
      {"Zg=", E::kStd, 3},         // second "=" missing
      {"Zg=a", E::kStd, 2},        // "=" followed by data
      {"Z===", E::kStd, 1},        // padding too early
      {"====", E::kStd, 0},
      {"Zg==Zg==", E::kStd, 4},    // data after the padding
      {"Zm8=\nx", E::kStd, 5},
      {"Zg==", E::kRawStd, 2},     // no padding in the raw forms
      {"Zm9v!", E::kStd, 4},
      {"Zm 9v", E::kStd, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Base64Decode(c.text, c.encoding);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset));
    // Every malformed input reports the kind kValidation.
    EXPECT_TRUE(r.error().Is(ErrorKind::kValidation));
  }
}

TEST(Base64Test, BinaryRoundTrip) {
  std::string data;
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
  for (auto e : {E::kStd, E::kRawStd, E::kUrl, E::kRawUrl}) {
    for (std::size_t n = 0; n <= 6; ++n) {
      // substr(250 - n) leaves the last 6 + n bytes, so lengths 6 through 12 cover each remainder
      // modulo 3, where the cases needing two, one or no padding characters differ.
      std::string slice = data.substr(250 - n);
      EXPECT_EQ(Base64Decode(Base64Encode(slice, e), e).value(), slice);
    }
    EXPECT_EQ(Base64Decode(Base64Encode(data, e), e).value(), data);
  }
}

TEST(Base58Test, BitcoinVectors) {
  struct Case {
    std::string hex, text;
  } cases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"000000287fb4cd", "111233QC4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    std::string data = HexDecode(c.hex).value();
    EXPECT_EQ(Base58Encode(data), c.text);
    EXPECT_EQ(Base58Decode(c.text).value(), data);
  }
  EXPECT_EQ(Base58Encode("Hello World!"), "2NEpo7TZRRrLZSi2U");
  EXPECT_EQ(Base58Decode("2NEpo7TZRRrLZSi2U").value(), "Hello World!");
}

TEST(Base58Test, CharactersOutsideTheAlphabetFail) {
  // '0', 'O', 'I' and 'l' are outside the alphabet, and the first one found is named. A byte that
  // is not printable is shown in \x form.
  for (auto [text, error] : {std::pair{"2NEpo0", "invalid base58 digit ('0')"},
                            std::pair{"abcO", "invalid base58 digit ('O')"},
                            std::pair{"Il", "invalid base58 digit ('I')"},
                            std::pair{"1l", "invalid base58 digit ('l')"},
                            std::pair{"a b", "invalid base58 digit (' ')"},
                            std::pair{"a\xff", "invalid base58 digit ('\\xff')"}}) {
    auto r = Base58Decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), error);
  }
}

TEST(HexTest, EncodeLowerDecodeEitherCase) {
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  // Output is lowercase, but decoding takes either case. Empty input decodes to an empty string.
  EXPECT_EQ(HexDecode("0001ABff").value(), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(HexDecode("").value(), "");
}

TEST(HexTest, Errors) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abg", "encoding/hex: invalid byte: U+0067 'g'"},  // the bad byte wins over the length
      {std::string("a\x01", 2), "encoding/hex: invalid byte: U+0001"},
      {"a\xe9", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = HexDecode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace ov
