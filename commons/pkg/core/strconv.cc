/*
 * Number formatting, number parsing and quoting with the results and error texts of Go's strconv.
 * Float formatting is built on std::to_chars. A fixed precision with 'f' is taken straight from
 * to_chars. All other forms first get scientific digits in a Decimal, which AppendE and AppendF
 * lay out as the 'e', 'f' and 'g' rules pick. ParseUintCore does the digit work for both ParseUint
 * and ParseIntNamed, which adds sign handling and signed ranges. Quoting decodes UTF-8 and escapes
 * rune by rune through AppendEscapedRune, which relies on the printable-range table.
 */
#include "commons/pkg/core/strconv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "commons/pkg/core/utf8.h"

namespace ov {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Decimal digits of a float: value = 0.d[0]d[1]... x 10^dp. Zero has no digits.
struct Decimal {
  std::string d;
  int dp = 0;
  int nd() const { return static_cast<int>(d.size()); }
};

// Fills dec from std::to_chars in scientific form: shortest round-trip digits when prec
// is negative, else prec digits after the first (correctly rounded, as printf does).
void ScientificDigits(double abs, int bit_size, int prec, Decimal& dec) {
  dec.d.clear();
  dec.dp = 0;
  // Zero leaves no digits and dp 0, which AppendE and AppendF both print as zeros.
  if (abs == 0) return;
  char small[64];
  std::string big;
  char* first = small;
  char* last = small + sizeof(small);
  // 64 chars do not hold a scientific form with more than about 40 fraction digits; prec + 32
  // leaves room for the first digit, the point and the exponent.
  if (prec > 40) {
    big.resize(static_cast<size_t>(prec) + 32);
    first = big.data();
    last = first + big.size();
  }
  std::to_chars_result r;
  // A 32-bit value is converted to float first, so the shortest digits are those of the float: 0.1
  // gives "1", not 17 digits.
  if (bit_size == 32) {
    float g = static_cast<float>(abs);
    r = prec < 0 ? std::to_chars(first, last, g, std::chars_format::scientific)
                 : std::to_chars(first, last, g, std::chars_format::scientific, prec);
  } else {
    r = prec < 0 ? std::to_chars(first, last, abs, std::chars_format::scientific)
                 : std::to_chars(first, last, abs, std::chars_format::scientific, prec);
  }
  const char* p = first;
  // Collects the digits before 'e' and drops the point: "1.2345e+02" gives d "12345".
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') dec.d.push_back(*p);
  }
  int exp = 0;
  if (p < r.ptr) {
    ++p;  // 'e'
    bool neg = *p == '-';
    ++p;
    // The sign byte of the exponent is skipped and applied afterwards; "e+02" gives exp 2.
    std::from_chars(p, r.ptr, exp);
    if (neg) exp = -exp;
  }
  // Scientific form has one digit before the point, so dp is exp + 1: 1.2345e+02 gives dp 3.
  dec.dp = exp + 1;
}

// If only zeros were present, dp is reset so the value reads as zero.
void TrimTrailingZeros(Decimal& dec) {
  while (!dec.d.empty() && dec.d.back() == '0') dec.d.pop_back();
  if (dec.d.empty()) dec.dp = 0;
}

// Writes prec fraction digits. Missing digits are padded with '0'; extra digits are cut, not
// rounded, so callers pass digits already rounded to this length. Example: d "12345", dp 3, prec 2
// gives "1.23e+02".
void AppendE(std::string& out, const Decimal& dec, int prec, char fmt) {
  out.push_back(dec.nd() != 0 ? dec.d[0] : '0');
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    int m = std::min(dec.nd(), prec + 1);
    if (i < m) {
      out.append(dec.d, 1, static_cast<size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  int exp = dec.nd() == 0 ? 0 : dec.dp - 1;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  // The exponent has at least two digits and three when needed: 1e-300 gives "e-300".
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + exp / 10 % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
}

// The integer part is the first dp digits, padded with zeros up to dp, or "0" when dp <= 0.
// Fraction digit i sits at index dp + i - 1. Example: d "1", dp -2, prec 3 reads indexes -2, -1
// and 0, giving "0.001".
void AppendF(std::string& out, const Decimal& dec, int prec) {
  if (dec.dp > 0) {
    int m = std::min(dec.nd(), dec.dp);
    out.append(dec.d, 0, static_cast<size_t>(m));
    out.append(static_cast<size_t>(dec.dp - m), '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      int j = dec.dp + i - 1;
      out.push_back(j >= 0 && j < dec.nd() ? dec.d[static_cast<size_t>(j)] : '0');
    }
  }
}

// Example: strconv.ParseInt: parsing "12a": invalid syntax, with the number quoted by AppendQuote.
Error NumError(std::string_view fn, std::string_view num, std::string_view what) {
  std::string text = "strconv.";
  text.append(fn).append(": parsing ");
  AppendQuote(text, num);
  text.append(": ").append(what);
  return Error(std::move(text), ErrorKind::kInvalidArgument);
}

// Setting bit 0x20 turns ASCII capitals into small letters and leaves digits alone. Other bytes
// may change too ('@' becomes '`'), so callers only compare the result with letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Go's rule for underscores in numbers: only between digits (a base prefix counts as a
// digit), never at the start or end.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A non-digit right after an underscore fails, e.g. "1_.5".
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

struct UintParse {
  uint64_t value = 0;
  enum { kOk, kSyntax, kRange, kBase, kBitSize } status = kOk;
};

// With base 0 the prefix picks the base: "0x1f" is 16, "0b1" is 2, "0o7" and "017" are 8.
// Underscores are accepted only in this mode. A lone "0" strips to an empty text and parses as 0.
UintParse ParseUintCore(std::string_view s, int base, int bit_size) {
  UintParse r;
  if (s.empty()) {
    r.status = UintParse::kSyntax;
    return r;
  }
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    r.status = UintParse::kBase;
    return r;
  }
  if (bit_size == 0) {
    bit_size = 64;
  } else if (bit_size < 0 || bit_size > 64) {
    r.status = UintParse::kBitSize;
    return r;
  }
  // Smallest n whose product with base overflows. For base 10 that is 1844674407370955162, since
  // times 10 it exceeds UINT64_MAX.
  const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;
  // Largest value of the bit size, e.g. 255 for 8 bits.
  const uint64_t max_val = bit_size == 64 ? UINT64_MAX : (uint64_t{1} << bit_size) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      r.status = UintParse::kSyntax;
      return r;
    }
    if (d >= base) {
      r.status = UintParse::kSyntax;
      return r;
    }
    if (n >= cutoff) {
      r.status = UintParse::kRange;
      return r;
    }
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // n1 < n catches wrap-around when d is added at the top of the 64-bit range.
    if (n1 < n || n1 > max_val) {
      r.status = UintParse::kRange;
      return r;
    }
    n = n1;
  }
  // Underscore placement is checked on the text with its prefix, which UnderscoreOK counts as a
  // digit.
  if (underscores && !UnderscoreOK(s0)) {
    r.status = UintParse::kSyntax;
    return r;
  }
  r.value = n;
  return r;
}

Error UintParseError(const UintParse& r, std::string_view fn, std::string_view num, int base,
                     int bit_size) {
  switch (r.status) {
    case UintParse::kRange:
      return NumError(fn, num, "value out of range");
    case UintParse::kBase:
      return NumError(fn, num, "invalid base " + std::to_string(base));
    case UintParse::kBitSize:
      return NumError(fn, num, "invalid bit size " + std::to_string(bit_size));
    default:
      return NumError(fn, num, "invalid syntax");
  }
}

// The sign is removed before ParseUintCore, which accepts none. A range failure from the core is
// kept as a range error rather than a syntax error.
Result<int64_t> ParseIntNamed(std::string_view fn, std::string_view s, int base, int bit_size) {
  if (s.empty()) return Unexpected(NumError(fn, s, "invalid syntax"));
  std::string_view u = s;
  bool neg = false;
  if (u[0] == '+') {
    u.remove_prefix(1);
  } else if (u[0] == '-') {
    neg = true;
    u.remove_prefix(1);
  }
  UintParse r = ParseUintCore(u, base, bit_size);
  if (r.status != UintParse::kOk && r.status != UintParse::kRange) {
    return Unexpected(UintParseError(r, fn, s, base, bit_size));
  }
  if (bit_size == 0) bit_size = 64;
  // Positive values must stay below 2^(bit_size-1) and negative ones may reach it: for 8 bits, 127
  // and -128 are the limits.
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  if (r.status == UintParse::kRange || (!neg && r.value >= cutoff) || (neg && r.value > cutoff)) {
    return Unexpected(NumError(fn, s, "value out of range"));
  }
  // Unsigned negation wraps to the two's-complement value, so 2^63 with a minus sign becomes
  // INT64_MIN.
  return neg ? static_cast<int64_t>(0 - r.value) : static_cast<int64_t>(r.value);
}

// Only s is lowered, so prefix must already be lower case.
size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = std::min(s.size(), prefix.size());
  for (size_t i = 0; i < n; ++i) {
    if (Lower(s[i]) != prefix[i]) return i;
  }
  return n;
}

struct RuneRange {
  char32_t first;
  char32_t last;
};

// IsPrint's binary search needs these inclusive ranges ordered by first.
constexpr RuneRange kPrintRanges[] = {
#include "commons/pkg/core/unicode_print_table.inc"
};

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    utf8::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out.append("\\x");
    out.push_back(kLowerHex[(r >> 4) & 0xF]);
    out.push_back(kLowerHex[r & 0xF]);
    return;
  }
  if (!utf8::ValidRune(r)) r = utf8::kRuneError;
  if (r < 0x10000) {
    out.append("\\u");
    for (int s = 12; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  } else {
    out.append("\\U");
    for (int s = 28; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  }
}

}  // namespace

void AppendFloat(std::string& out, double f, char fmt, int prec, int bit_size) {
  if (std::isnan(f)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(f)) {
    out.append(f > 0 ? "+Inf" : "-Inf");
    return;
  }
  if (fmt == 'F') fmt = 'f';
  // The sign comes from signbit, so -0.0 writes "-0".
  if (std::signbit(f)) out.push_back('-');
  double abs = std::fabs(f);
  if (fmt == 'f' && prec >= 0) {
    // Fixed precision: printf's correctly rounded digits are Go's.
    char small[128];
    // The largest double has 309 integer digits, so prec + 330 holds them, the point and prec
    // fraction digits.
    size_t need = static_cast<size_t>(prec) + 330;
    std::string big;
    char* first = small;
    char* last = small + sizeof(small);
    if (need > sizeof(small)) {
      big.resize(need);
      first = big.data();
      last = first + big.size();
    }
    auto r = bit_size == 32 ? std::to_chars(first, last, static_cast<float>(abs),
                                            std::chars_format::fixed, prec)
                            : std::to_chars(first, last, abs, std::chars_format::fixed, prec);
    out.append(first, r.ptr);
    return;
  }
  Decimal dec;
  const bool shortest = prec < 0;
  switch (fmt) {
    case 'e':
    case 'E':
      ScientificDigits(abs, bit_size, shortest ? -1 : prec, dec);
      // Shortest 'e' writes every digit: 1234.5 gives d "12345", prec 4, "1.2345e+03".
      if (shortest) prec = std::max(dec.nd() - 1, 0);
      AppendE(out, dec, prec, fmt);
      return;
    case 'f':  // shortest
      ScientificDigits(abs, bit_size, -1, dec);
      // Shortest 'f' shows nd - dp fraction digits: 0.001 gives 3 ("0.001"), 1200 gives 0
      // ("1200").
      AppendF(out, dec, std::max(dec.nd() - dec.dp, 0));
      return;
    case 'g':
    case 'G': {
      int eprec;
      // Shortest 'g' switches to e-form for exponents below -4 or at least 6: 123456 prints
      // "123456", 1234567 prints "1.234567e+06", 0.0001 prints "0.0001".
      if (shortest) {
        ScientificDigits(abs, bit_size, -1, dec);
        prec = dec.nd();
        eprec = 6;
      } else {
        // A precision of 0 counts as 1 significant digit.
        if (prec == 0) prec = 1;
        ScientificDigits(abs, bit_size, prec - 1, dec);
        TrimTrailingZeros(dec);
        eprec = prec;
        // Example FormatFloat(100, 'g', 5): the digits "10000" trim to "1" with dp 3, eprec stays
        // 5, exp 2 picks f-form, and prec drops to 1, giving "100".
        if (eprec > dec.nd() && dec.nd() >= dec.dp) eprec = dec.nd();
      }
      int exp = dec.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > dec.nd()) prec = dec.nd();
        AppendE(out, dec, prec - 1, fmt == 'g' ? 'e' : 'E');
        return;
      }
      if (prec > dec.dp) prec = dec.nd();
      AppendF(out, dec, std::max(prec - dec.dp, 0));
      return;
    }
    default:
      // An unknown verb is echoed, e.g. 'x' gives "%x".
      out.push_back('%');
      out.push_back(fmt);
      return;
  }
}

std::string FormatFloat(double f, char fmt, int prec, int bit_size) {
  std::string out;
  AppendFloat(out, f, fmt, prec, bit_size);
  return out;
}

std::string FormatFloatV(double f) { return FormatFloat(f, 'g', -1, 64); }

// E-form is used only below 1e-6 or from 1e21 up; zero always uses f-form. For 32-bit values the
// limits are compared as floats.
void AppendFloatJSON(std::string& out, double f, int bit_size) {
  double abs = std::fabs(f);
  char fmt = 'f';
  if (abs != 0) {
    if (bit_size == 32) {
      float a = static_cast<float>(abs);
      if (a < 1e-6f || a >= 1e21f) fmt = 'e';
    } else if (abs < 1e-6 || abs >= 1e21) {
      fmt = 'e';
    }
  }
  size_t start = out.size();
  AppendFloat(out, f, fmt, -1, bit_size);
  if (fmt == 'e') {
    // "e-07" becomes "e-7", as JavaScript prints it.
    size_t n = out.size() - start;
    // Only a negative one-digit exponent has the form e-0d at the end, e.g. 1e-7 gives "1e-07" and
    // then "1e-7". "1e+21" is left as it is.
    if (n >= 4 && out[out.size() - 4] == 'e' && out[out.size() - 3] == '-' &&
        out[out.size() - 2] == '0') {
      out[out.size() - 2] = out[out.size() - 1];
      out.pop_back();
    }
  }
}

std::string FormatFloatJSON(double f, int bit_size) {
  std::string out;
  AppendFloatJSON(out, f, bit_size);
  return out;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // upper_bound finds the first range starting above r, so the range before it is the only one
  // that can contain r.
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const RuneRange& range) { return v < range.first; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->last;
}

void AppendQuote(std::string& out, std::string_view s, bool ascii_only) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    utf8::DecodedRune d = utf8::DecodeRune(s.substr(i));
    // A byte that is not valid UTF-8 is written as \xNN of the byte itself, e.g. 0xff gives
    // "\xff".
    if (d.size == 1 && d.rune == utf8::kRuneError) {
      out.append("\\x");
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
    } else {
      AppendEscapedRune(out, d.rune, '"', ascii_only);
    }
    i += static_cast<size_t>(d.size);
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s, false);
  return out;
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuote(out, s, true);
  return out;
}

// Works on bytes without decoding UTF-8: every byte from 0x80 up and every control byte becomes
// \xNN, so "é" gives "\xc3\xa9". DEL (0x7f) is copied as it is.
std::string QuoteTimeText(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out.append("\\x");
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  if (!utf8::ValidRune(r)) r = utf8::kRuneError;
  std::string out = "'";
  // The quote here is '\'', so '"' stays unescaped inside a rune literal.
  AppendEscapedRune(out, r, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    utf8::DecodedRune d = utf8::DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(d.size));
    // Valid multi-byte runes are allowed, except the byte-order mark.
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;  // invisible byte-order mark
      continue;
    }
    if (d.rune == utf8::kRuneError) return false;
    // Tab is the only control byte allowed; a backquote or DEL also rules out a raw string.
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

Result<bool> ParseBool(std::string_view s) {
  // Only these exact spellings count, so "tRUE" and "yes" fail.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Unexpected(NumError("ParseBool", s, "invalid syntax"));
}

Result<int64_t> ParseInt(std::string_view s, int base, int bit_size) {
  return ParseIntNamed("ParseInt", s, base, bit_size);
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size) {
  UintParse r = ParseUintCore(s, base, bit_size);
  if (r.status != UintParse::kOk) {
    return Unexpected(UintParseError(r, "ParseUint", s, base, bit_size));
  }
  return r.value;
}

// Base 10 here, so neither prefixes nor underscores are accepted.
Result<int64_t> Atoi(std::string_view s) { return ParseIntNamed("Atoi", s, 10, 0); }

Result<double> ParseFloat(std::string_view s, int bit_size) {
  auto syntax = [&] { return Unexpected(NumError("ParseFloat", s, "invalid syntax")); };
  if (s.empty()) return syntax();
  std::string_view rest = s;
  bool neg = false;
  if (rest[0] == '+' || rest[0] == '-') {
    neg = rest[0] == '-';
    rest.remove_prefix(1);
    if (rest.empty()) return syntax();
  }
  if (Lower(rest[0]) == 'i') {
    size_t n = CommonPrefixLenIgnoreCase(rest, "infinity");
    // "inf" or "infinity" in any case, with nothing after it: "+Inf" parses, "infx" fails.
    if ((n == 3 || n == 8) && n == rest.size()) {
      return neg ? -HUGE_VAL : HUGE_VAL;
    }
    return syntax();
  }
  if (Lower(rest[0]) == 'n') {
    // Go takes "nan" only without a sign.
    if (s.size() == 3 && CommonPrefixLenIgnoreCase(s, "nan") == 3) return std::nan("");
    return syntax();
  }
  // Strip the underscores that Go's literal syntax allows between digits.
  std::string clean;
  // Underscores are checked for placement, then removed: "1_000.5" becomes "1000.5".
  if (rest.find('_') != std::string_view::npos) {
    if (!UnderscoreOK(rest)) return syntax();
    for (char c : rest) {
      if (c != '_') clean.push_back(c);
    }
    rest = clean;
  }
  std::chars_format format = std::chars_format::general;
  if (rest.size() >= 2 && rest[0] == '0' && Lower(rest[1]) == 'x') {
    // from_chars with chars_format::hex takes no "0x" prefix, so it is removed here.
    rest.remove_prefix(2);
    // A hexadecimal mantissa needs a 'p' exponent.
    if (rest.find_first_of("pP") == std::string_view::npos) return syntax();
    format = std::chars_format::hex;
  }
  // from_chars accepts a leading '-', so a second sign such as "+-1" must be rejected here.
  if (rest.empty() || rest[0] == '+' || rest[0] == '-') return syntax();
  double value = 0;
  std::from_chars_result r;
  if (bit_size == 32) {
    float fv = 0;
    r = std::from_chars(rest.data(), rest.data() + rest.size(), fv, format);
    value = fv;
  } else {
    r = std::from_chars(rest.data(), rest.data() + rest.size(), value, format);
  }
  // The whole text must be used: "1.5x" is a syntax error.
  if (r.ptr != rest.data() + rest.size()) return syntax();
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports both overflow and underflow; Go reports only overflow (to
    // ±Inf) and rounds underflow to zero.
    std::string copy =
        format == std::chars_format::hex ? "0x" + std::string(rest) : std::string(rest);
    // strtod needs the "0x" back for hex input. It returns infinity on overflow and a small value
    // or zero on underflow; for 32 bits the result is narrowed so that "1e39" overflows.
    double v = std::strtod(copy.c_str(), nullptr);
    if (bit_size == 32) v = static_cast<float>(v);
    if (std::isinf(v)) return Unexpected(NumError("ParseFloat", s, "value out of range"));
    value = v;
  } else if (r.ec != std::errc()) {
    return syntax();
  }
  // The sign is applied last, so "-0" gives -0.0.
  return neg ? -value : value;
}

}  // namespace ov
