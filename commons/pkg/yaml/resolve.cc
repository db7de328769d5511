/*
 * Decides the core-schema tag of a plain scalar's text, and shortens long tags for display.
 * ResolvePlainTag first rules out most text by its first character. It then matches fixed word
 * lists, and tries the timestamp, integer and float grammars in that order; any text that matches
 * none of them falls back to the string tag. The helpers in the unnamed namespace are pure checks
 * over a string_view and share no state.
 */
#include "commons/pkg/yaml/resolve.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "commons/pkg/yaml/node.h"

namespace ov::yaml {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Any non-digit maps to 99, which is at least every base, so IsInteger rejects it through its
// single `d >= base` test.
int DigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 99;
}

// True when `s` (underscores already removed) is an integer: an optional sign, then
// decimal digits, or 0x / 0o / 0b and digits of that base, or a leading 0 and octal
// digits; the value fits a signed 64-bit integer, or an unsigned one when unsigned.
bool IsInteger(std::string_view s) {
  bool negative = false;
  bool has_sign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    has_sign = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned base = 10;
  // A leading 0 followed by a letter other than x, o or b means legacy octal: "017" drops the 0
  // and reads "17" in base 8, while "09" fails on the 9. A lone "0" is shorter than two characters
  // and stays decimal.
  if (s.size() >= 2 && s[0] == '0') {
    switch (Lower(s[1])) {
      case 'x':
        base = 16;
        s.remove_prefix(2);
        break;
      case 'o':
        base = 8;
        s.remove_prefix(2);
        break;
      case 'b':
        base = 2;
        s.remove_prefix(2);
        break;
      default:
        base = 8;
        s.remove_prefix(1);
    }
  }
  if (s.empty()) return false;
  // A minus sign allows magnitudes up to 2^63, so the smallest signed 64-bit value fits; a plus
  // sign allows up to 2^63-1, and unsigned text up to UINT64_MAX.
  const uint64_t limit =
      has_sign ? (negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1) : UINT64_MAX;
  uint64_t v = 0;
  for (char c : s) {
    const unsigned d = static_cast<unsigned>(DigitValue(c));
    if (d >= base) return false;
    // Checks for overflow before multiplying: v*base+d stays within limit exactly when v <=
    // (limit-d)/base, so the running value never wraps.
    if (v > (limit - d) / base) return false;
    v = v * base + d;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? whose value does not overflow.
bool IsFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != s.size()) return false;
  // strtod needs a terminated string. The grammar has already matched at this point, so the only
  // text left to reject is text whose value overflows to infinity, such as "1e400".
  const std::string text(s);
  errno = 0;
  const double v = std::strtod(text.c_str(), nullptr);
  return !std::isinf(v);
}

// Reads 1 or 2 digits into `out`.
bool ReadShortNumber(std::string_view s, size_t& i, int& out) {
  if (i >= s.size() || !IsDigit(s[i])) return false;
  out = s[i++] - '0';
  if (i < s.size() && IsDigit(s[i])) out = out * 10 + (s[i++] - '0');
  return true;
}

bool ReadFixedNumber(std::string_view s, size_t& i, size_t digits, int& out) {
  out = 0;
  for (size_t k = 0; k < digits; ++k, ++i) {
    if (i >= s.size() || !IsDigit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Leap years follow the Gregorian rule: 2000 has 29 February days, 1900 has 28.
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// Timestamps in the forms 2006-1-2, 2006-1-2T15:4:5.999999999Z07:00 (T or t) and
// 2006-1-2 15:4:5.999999999 (fraction optional, one- or two-digit fields).
bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  int year = 0, month = 0, day = 0;
  if (!ReadFixedNumber(s, i, 4, year) || i >= s.size() || s[i++] != '-') return false;
  if (!ReadShortNumber(s, i, month) || i >= s.size() || s[i++] != '-') return false;
  if (!ReadShortNumber(s, i, day)) return false;
  // Month is range-checked before DaysInMonth is called, because that function indexes kDays with
  // month-1.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  if (i == s.size()) return true;
  const char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  int hour = 0, minute = 0, second = 0;
  if (!ReadShortNumber(s, i, hour) || i >= s.size() || s[i++] != ':') return false;
  if (!ReadShortNumber(s, i, minute) || i >= s.size() || s[i++] != ':') return false;
  if (!ReadShortNumber(s, i, second)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  // A fraction is read only when a digit follows the dot or comma, so "12:00:05." leaves the dot
  // unread and the text fails at the end checks.
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && IsDigit(s[i + 1])) {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  // The space-separated form takes no zone. The T form needs either "Z" or a zone written as
  // ±hh:mm.
  if (sep == ' ') return i == s.size();
  if (i == s.size()) return false;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  int zh = 0, zm = 0;
  if (!ReadFixedNumber(s, i, 2, zh) || i >= s.size() || s[i++] != ':') return false;
  if (!ReadFixedNumber(s, i, 2, zm)) return false;
  return i == s.size() && zh < 24 && zm < 60;
}

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  for (std::string_view x : list) {
    if (s == x) return true;
  }
  return false;
}

}  // namespace

std::string_view ResolvePlainTag(std::string_view text) {
  if (text.empty()) return kNullTag;
  const char c = text[0];
  // The first character decides which forms are possible at all.
  const bool number_like = IsDigit(c) || c == '+' || c == '-';
  const bool word_like = c == 'y' || c == 'Y' || c == 'n' || c == 'N' || c == 't' || c == 'T' ||
                         c == 'f' || c == 'F' || c == 'o' || c == 'O' || c == '~' || c == '<';
  // Text that cannot start a number, a keyword or a dot form is a string at once, with no grammar
  // run.
  if (!number_like && !word_like && c != '.') return kStrTag;

  if (IsOneOf(text, {"true", "True", "TRUE", "false", "False", "FALSE"})) return kBoolTag;
  if (IsOneOf(text, {"~", "null", "Null", "NULL"})) return kNullTag;
  if (IsOneOf(text, {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF",
                     "-.inf", "-.Inf", "-.INF"})) {
    return kFloatTag;
  }
  if (text == "<<") return kMergeTag;
  // Any other word-like text is text, so "yes", "on" and "Off" stay strings.
  if (word_like) return kStrTag;

  if (c == '.') {
    // Only .5 and .5e3 forms are left.
    if (text.size() >= 2 && IsDigit(text[1]) && IsFloat(text)) return kFloatTag;
    return kStrTag;
  }
  if (IsTimestamp(text)) return kTimestampTag;
  // Underscores are removed only for the number checks: "1_000" becomes "1000" and resolves as an
  // integer. A text of only underscores becomes empty, and both number checks reject it.
  std::string plain;
  plain.reserve(text.size());
  for (char ch : text) {
    if (ch != '_') plain.push_back(ch);
  }
  if (IsInteger(plain)) return kIntTag;
  if (IsFloat(plain)) return kFloatTag;
  return kStrTag;
}

std::string ShortTag(std::string_view tag) {
  constexpr std::string_view kLongPrefix = "tag:yaml.org,2002:";
  // Only the long core prefix is rewritten, so "tag:yaml.org,2002:int" becomes "!!int". Local tags
  // such as "!x" come back unchanged.
  if (tag.starts_with(kLongPrefix)) return "!!" + std::string(tag.substr(kLongPrefix.size()));
  return std::string(tag);
}

}  // namespace ov::yaml
