/*
 * Table-driven checks that the conversion helpers reproduce Go's strconv output exactly: float
 * formatting in the e, f and g forms plus the %v-like and JSON variants, quoting of strings and
 * runes, and parsing of bools, integers and floats with Go's error texts. Each row is passed
 * through the function under test, and on a mismatch its inputs are streamed after the assertion
 * so the failing row can be found. A last group checks the UTF-8 helpers, which decode each
 * invalid byte as its own rune.
 */
#include "commons/pkg/core/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commons/pkg/core/utf8.h"

namespace ov {
namespace {

TEST(FormatFloatTest, GoRows) {
  struct Row {
    double f;
    char fmt;
    // -1 asks for the fewest digits that read back to the same double, as the 1e23 rows show:
    // "1e+23" for -1 against the exact binary digits at precision 17.
    int prec;
    std::string_view want;
  };
  // With 'g', the exponent form is chosen when the decimal exponent is below -4 or at least the
  // precision, and 6 is used as the limit when the precision is -1. So 400 at precision 2 has
  // exponent 2 and prints "4e+02", 40 has exponent 1 and prints "40", and 2000000 with -1 reaches
  // 6 and prints "2e+06". Rounding is half to even on the exact binary value, so 0.5, 1.5 and 2.5
  // with 'f' at 0 give 0, 2 and 2, and 0.125 at two places gives 0.12.
  const Row rows[] = {
      {1, 'e', 5, "1.00000e+00"},
      {1, 'f', 5, "1.00000"},
      {1, 'g', 5, "1"},
      {1, 'g', -1, "1"},
      {20, 'g', -1, "20"},
      {1234567.8, 'g', -1, "1.2345678e+06"},
      {200000, 'g', -1, "200000"},
      {2000000, 'g', -1, "2e+06"},
      {400, 'g', 2, "4e+02"},
      {40, 'g', 2, "40"},
      {4, 'g', 2, "4"},
      {.4, 'g', 2, "0.4"},
      {.04, 'g', 2, "0.04"},
      {.0004, 'g', 2, "0.0004"},
      {.00004, 'g', 2, "4e-05"},
      {.000004, 'g', 2, "4e-06"},
      {0, 'e', 5, "0.00000e+00"},
      {0, 'f', 5, "0.00000"},
      {0, 'g', 5, "0"},
      {0, 'g', -1, "0"},
      {-1, 'e', 5, "-1.00000e+00"},
      {-1, 'g', -1, "-1"},
      {12, 'e', 5, "1.20000e+01"},
      {123456700, 'e', 5, "1.23457e+08"},
      {1.2345e6, 'e', 5, "1.23450e+06"},
      {1.2345e6, 'f', 5, "1234500.00000"},
      {1.2345e6, 'g', 5, "1.2345e+06"},
      {1e23, 'e', 17, "9.99999999999999916e+22"},
      {1e23, 'f', 17, "99999999999999991611392.00000000000000000"},
      {1e23, 'g', 17, "9.9999999999999992e+22"},
      {1e23, 'e', -1, "1e+23"},
      {1e23, 'f', -1, "100000000000000000000000"},
      {1e23, 'g', -1, "1e+23"},
      {1e23, 'G', -1, "1E+23"},
      {32, 'g', -1, "32"},
      {32, 'g', 0, "3e+01"},
      {100, 'e', -1, "1e+02"},
      {0.001, 'f', -1, "0.001"},
      {-0.0, 'g', -1, "-0"},
      {5e-324, 'e', -1, "5e-324"},
      {1.7976931348623157e308, 'g', -1, "1.7976931348623157e+308"},
      {0.5, 'f', 0, "0"},
      {1.5, 'f', 0, "2"},
      {2.5, 'f', 0, "2"},
      {0.125, 'f', 2, "0.12"},
      {383260575764816448.0, 'f', 0, "383260575764816448"},
      {std::numeric_limits<double>::infinity(), 'g', -1, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 'f', 2, "-Inf"},
      {std::nan(""), 'e', 3, "NaN"},
  };
  for (const Row& r : rows) {
    // A failure prints the value, verb and precision so the row can be identified.
    EXPECT_EQ(FormatFloat(r.f, r.fmt, r.prec), r.want) << r.f << " " << r.fmt << " " << r.prec;
  }
  // float32 rounds to the shortest digits of the float.
  EXPECT_EQ(FormatFloat(0.1f, 'g', -1, 32), "0.1");
  // Widening 0.1f to double and formatting with 64 bits shows the float's full binary value; only
  // the 32-bit size stops at the shortest float digits.
  EXPECT_EQ(FormatFloat(0.1f, 'g', -1, 64), "0.10000000149011612");
  EXPECT_EQ(FormatFloat(1234.5678e3f, 'g', -1, 32), "1.2345678e+06");
}

TEST(FormatFloatTest, VerbVSwitchesToExponentBelowMinus4AndFrom6) {
  // Unlike the JSON form, exponents here are padded to two digits, as in "e-07".
  const std::pair<double, std::string_view> rows[] = {
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {123456, "123456"},
      {1e+06, "1e+06"},
      {1234567.5, "1.2345675e+06"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {100, "100"},
      {1e20, "1e+20"},
      {-2.5e-7, "-2.5e-07"},
      {3.0, "3"},
  };
  for (const auto& [f, want] : rows) EXPECT_EQ(FormatFloatV(f), want) << f;
}

TEST(FormatFloatTest, JSONForm) {
  // The plain decimal form holds for magnitudes from 1e-6 up to below 1e21 and the exponent form
  // outside that range; exponents are not zero-padded, so 1e-7 prints as "1e-7", while a positive
  // one keeps its plus sign, as in "1e+21".
  const std::pair<double, std::string_view> rows[] = {
      {1, "1"},
      {1.5, "1.5"},
      {0, "0"},
      {-0.0, "-0"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.23e-10, "1.23e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789, "123456789"},
      {1e6, "1000000"},
      {0.1, "0.1"},
  };
  for (const auto& [f, want] : rows) EXPECT_EQ(FormatFloatJSON(f), want) << f;
  // With bit size 32 the shortest float digits are used, so the widened 3.14f still prints as
  // "3.14".
  EXPECT_EQ(FormatFloatJSON(3.14f, 32), "3.14");
}

TEST(QuoteTest, GoRows) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")"},
      {"\"", R"("\"")"},
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\u263a", "\"\u263a\""},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\x04", R"("\x04")"},
      {std::string_view("\0", 1), R"("\x00")"},
      {"\x7f", R"("\x7f")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u200b\ufeff", R"("\u200b\ufeff")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      {"\U0001F6DC", "\"\U0001F6DC\""},  // added in Unicode 15.0
      {"\ufffd", "\"\ufffd\""},
      {"", R"("")"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(Quote(in), want) << in;
  // QuoteToASCII escapes every non-ASCII rune, printable or not, and uses the same short escapes
  // for ASCII controls.
  EXPECT_EQ(QuoteToASCII("\u263a"), R"("\u263a")");
  EXPECT_EQ(QuoteToASCII("\U0010ffff"), R"("\U0010ffff")");
  EXPECT_EQ(QuoteToASCII("caf\u00e9\n"), R"("caf\u00e9\n")");
}

TEST(QuoteTest, RunesAndBackquote) {
  // A value past U+10FFFF is quoted as U+FFFD, while the last valid code point is escaped because
  // it is not printable; inside rune quotes the single quote is escaped and the double quote is
  // not.
  const std::pair<char32_t, std::string_view> rows[] = {
      {'a', "'a'"},
      {'\a', R"('\a')"},
      {'\\', R"('\\')"},
      {0xFF, "'\u00ff'"},
      {0x263a, "'\u263a'"},
      {0xfffd, "'\ufffd'"},
      {0x10ffff, R"('\U0010ffff')"},
      {0x110000, "'\ufffd'"},
      {0x04, R"('\x04')"},
      {'\'', R"('\'')"},
      {'"', R"('"')"},
  };
  for (const auto& [r, want] : rows) EXPECT_EQ(QuoteRune(r), want) << static_cast<uint32_t>(r);
  // The second argument asks for ASCII-only output, as QuoteToASCII does for strings.
  EXPECT_EQ(QuoteRune(0x263a, true), R"('\u263a')");
  // A raw backquoted form allows tabs and printable runes, but not a backquote, a newline, a byte
  // order mark or an invalid byte.
  EXPECT_TRUE(CanBackquote("abc\t\u263a"));
  EXPECT_FALSE(CanBackquote("a`b"));
  EXPECT_FALSE(CanBackquote("a\nb"));
  EXPECT_FALSE(CanBackquote("\ufeff"));
  EXPECT_FALSE(CanBackquote("\xff"));
}

TEST(QuoteTest, IsPrintFollowsUnicodeCategories) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_FALSE(IsPrint('\t'));
  EXPECT_FALSE(IsPrint(0xA0));  // no-break space: a separator
  EXPECT_FALSE(IsPrint(0xAD));  // soft hyphen: format
  EXPECT_TRUE(IsPrint(0xE9));
  EXPECT_FALSE(IsPrint(0xE000));  // private use
  // A lone surrogate code point is not printable.
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_TRUE(IsPrint(0x1F600));
  EXPECT_FALSE(IsPrint(0x10FFFF));
}

TEST(ParseBoolTest, AcceptsGoSpellings) {
  // Only these exact spellings are accepted; mixed case such as "tRUE", other words and
  // surrounding spaces fail.
  for (std::string_view s : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(ParseBool(s), true) << s;
  for (std::string_view s : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(s), false) << s;
  }
  for (std::string_view s : {"", "yes", "tRUE", "2", " true"}) {
    auto r = ParseBool(s);
    ASSERT_FALSE(r) << s;
    // The input is quoted with Quote, so the empty string appears in the message as a pair of
    // double quotes.
    EXPECT_EQ(r.error().message(), "strconv.ParseBool: parsing " + Quote(s) + ": invalid syntax");
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidArgument);
  }
}

TEST(ParseIntTest, GoRows) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Row {
    std::string_view in;
    int base;
    int bits;
    int64_t want;
    std::string_view err;  // empty when it parses
  };
  // Base 0 infers the base from a 0x, 0o, 0b or bare 0 prefix and is the only base that accepts
  // underscores, each of which must sit between digits or right after the prefix; "08" fails
  // because a leading 0 means octal. The range follows the bit size, so 8 bits allows -128 through
  // 127.
  const Row rows[] = {
      {"", 10, 64, 0, "invalid syntax"},
      {"0", 10, 64, 0, ""},
      {"-0", 10, 64, 0, ""},
      {"+1", 10, 64, 1, ""},
      {"-12345", 10, 64, -12345, ""},
      {"012345", 10, 64, 12345, ""},
      {"9223372036854775807", 10, 64, kMax, ""},
      {"9223372036854775808", 10, 64, 0, "value out of range"},
      {"-9223372036854775808", 10, 64, kMin, ""},
      {"-9223372036854775809", 10, 64, 0, "value out of range"},
      {"99999999999999999999999", 10, 64, 0, "value out of range"},
      {"-1_2_3_4_5", 10, 64, 0, "invalid syntax"},
      {"123%45", 10, 64, 0, "invalid syntax"},
      {"+", 10, 64, 0, "invalid syntax"},
      {"0x10", 0, 64, 16, ""},
      {"0X1f", 0, 64, 31, ""},
      {"-0x10", 0, 64, -16, ""},
      {"0o17", 0, 64, 15, ""},
      {"017", 0, 64, 15, ""},
      {"0b101", 0, 64, 5, ""},
      {"1_000", 0, 64, 1000, ""},
      {"0x_1f", 0, 64, 31, ""},
      {"1__0", 0, 64, 0, "invalid syntax"},
      {"_1", 0, 64, 0, "invalid syntax"},
      {"1_", 0, 64, 0, "invalid syntax"},
      {"0x", 0, 64, 0, "invalid syntax"},
      {"08", 0, 64, 0, "invalid syntax"},
      {"0x10", 10, 64, 0, "invalid syntax"},
      {"ff", 16, 64, 255, ""},
      {"z", 36, 64, 35, ""},
      {"127", 10, 8, 127, ""},
      {"128", 10, 8, 0, "value out of range"},
      {"-128", 10, 8, -128, ""},
      {"-129", 10, 8, 0, "value out of range"},
      {"2147483648", 10, 32, 0, "value out of range"},
      {"1", 1, 64, 0, "invalid base 1"},
      {"1", 37, 64, 0, "invalid base 37"},
      {"1", 10, 65, 0, "invalid bit size 65"},
  };
  for (const Row& r : rows) {
    auto got = ParseInt(r.in, r.base, r.bits);
    if (r.err.empty()) {
      ASSERT_TRUE(got) << r.in << ": " << got.error().message();
      EXPECT_EQ(*got, r.want) << r.in;
    } else {
      ASSERT_FALSE(got) << r.in;
      // Syntax, range, base and bit-size failures all share the same prefix with the quoted input.
      EXPECT_EQ(got.error().message(),
                "strconv.ParseInt: parsing " + Quote(r.in) + ": " + std::string(r.err));
    }
  }
}

TEST(ParseIntTest, UintAndAtoi) {
  // ParseUint accepts no sign at all, so "-1" is a syntax error rather than a range error.
  EXPECT_EQ(ParseUint("18446744073709551615", 10, 64), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint("18446744073709551616", 10, 64).error().message(),
            R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
  EXPECT_EQ(ParseUint("-1", 10, 64).error().message(),
            R"(strconv.ParseUint: parsing "-1": invalid syntax)");
  EXPECT_EQ(ParseUint("255", 10, 8), 255u);
  EXPECT_FALSE(ParseUint("256", 10, 8));
  EXPECT_EQ(ParseUint("0xFFFF", 0, 16), 0xFFFFu);

  EXPECT_EQ(Atoi("-42"), -42);
  EXPECT_EQ(Atoi("3000000000"), 3000000000);  // Go's int has 64 bits
  EXPECT_EQ(Atoi("x").error().message(), R"(strconv.Atoi: parsing "x": invalid syntax)");
  EXPECT_EQ(Atoi("").error().message(), R"(strconv.Atoi: parsing "": invalid syntax)");
  // Atoi parses base 10 only, so a 0x prefix is a syntax error.
  EXPECT_EQ(Atoi("0x10").error().message(), R"(strconv.Atoi: parsing "0x10": invalid syntax)");
  EXPECT_EQ(Atoi("99999999999999999999").error().message(),
            R"(strconv.Atoi: parsing "99999999999999999999": value out of range)");
}

TEST(ParseFloatTest, GoForms) {
  // Leading or trailing dots, hex mantissas with a p exponent, underscores and leading zeros are
  // all accepted, and "1e-400" underflows to zero without an error.
  const std::pair<std::string_view, double> ok[] = {
      {"1.5", 1.5},   {"-0.25", -0.25}, {"+1e3", 1000},      {"1E-2", 0.01}, {".5", 0.5}, {"5.", 5},
      {"0x1.8p1", 3}, {"0x1p-2", 0.25}, {"1_000.5", 1000.5}, {"1e-400", 0},  {"007", 7},
  };
  for (const auto& [in, want] : ok) {
    auto got = ParseFloat(in);
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
  }
  // Infinity spellings ignore case and take a sign.
  EXPECT_EQ(ParseFloat("inf"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(ParseFloat("-Infinity"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(ParseFloat("+INF"), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value()));
  // NaN takes no sign, "0x1" fails because a hex mantissa needs a p exponent, and spaces around
  // the number are never skipped.
  for (std::string_view bad :
       {"", "abc", "+nan", ".", "1e", " 1", "1 ", "0x1", "1__0", "--1", "infin", "+"}) {
    auto got = ParseFloat(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(),
              "strconv.ParseFloat: parsing " + Quote(bad) + ": invalid syntax");
  }
  // Overflow beyond the double range is a range error, unlike underflow.
  EXPECT_EQ(ParseFloat("1e400").error().message(),
            R"(strconv.ParseFloat: parsing "1e400": value out of range)");
  // With bit size 32 the float range applies, so 1e39 fails, and 0.1 is rounded to the nearest
  // float before being returned as a double.
  EXPECT_FALSE(ParseFloat("1e39", 32));
  EXPECT_EQ(ParseFloat("0.1", 32), static_cast<double>(0.1f));
}

TEST(Utf8Test, DecodesInvalidBytesOneByOne) {
  // Each byte that does not start a valid sequence counts as one rune, so truncated, overlong and
  // out-of-range sequences count every byte.
  EXPECT_EQ(utf8::RuneCount("h\u00e9llo\u263a"), 6u);
  EXPECT_EQ(utf8::RuneCount("\xe2\x98"), 2u);          // truncated sequence
  EXPECT_EQ(utf8::RuneCount("\xc0\xaf"), 2u);          // overlong
  EXPECT_EQ(utf8::RuneCount("\xf4\x90\x80\x80"), 4u);  // past U+10FFFF
  EXPECT_EQ(utf8::DecodeRune("\U0001F600").rune, 0x1F600u);
  EXPECT_EQ(utf8::DecodeRune("\U0001F600").size, 4);
  EXPECT_TRUE(utf8::Valid("caf\u00e9"));
  EXPECT_FALSE(utf8::Valid("caf\xe9"));
  // PrefixBytes returns the byte length of the first two runes; two three-byte characters give 6.
  EXPECT_EQ(utf8::PrefixBytes("\u65e5\u672c\u8a9e", 2), 6u);
}

}  // namespace
}  // namespace ov
