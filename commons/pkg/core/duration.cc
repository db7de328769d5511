/*
 * Converts between nanosecond durations and Go-style duration text. Formatting fills a fixed
 * buffer backwards from its end: unit suffix, fraction, integer parts, then sign, appending the
 * filled tail once. Parsing reads repeated number-and-unit groups into an unsigned magnitude
 * capped at 2^63, so the most negative duration still parses, and applies the sign at the end.
 */
#include "commons/pkg/core/duration.h"

#include <cstdint>

#include "commons/pkg/core/strconv.h"

namespace ov {
namespace {

// Writes the fraction of v / 10^prec (".12") into the tail of buf ending at w, without
// trailing zeros and without the point when the fraction is zero; returns the new
// start and v / 10^prec.
int FormatFraction(char* buf, int w, uint64_t v, int prec, uint64_t* rest) {
  // Digits come least significant first, so trailing zeros are skipped until the first nonzero
  // digit; e.g. v=1500, prec=3 writes "5", then ".", and leaves 1 in rest.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

// Zero still gets one digit, which is how parts such as the "0s" of "1m0s" appear.
int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

Error InvalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + QuoteTimeText(orig), ErrorKind::kInvalidArgument);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns 0 for an unknown unit; the micro sign and the Greek mu are both accepted for micro.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

}  // namespace

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  // 32 bytes hold the longest result, "-2562047h47m16.854775808s" (25 characters).
  char buf[32];
  int w = sizeof(buf);
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Negating in unsigned arithmetic also covers the most negative value, whose magnitude does not
  // fit in int64.
  if (neg) u = 0 - u;
  if (u < 1000000000ULL) {
    // Below one second: the largest unit that keeps an integer part, e.g. 1.2ms.
    int prec = 0;
    // One slot before the 's' is kept for the unit letter, which the branches fill; the micro sign
    // needs one more byte.
    buf[--w] = 's';
    --w;
    if (u == 0) {
      out.append("0s");
      return;
    } else if (u < 1000ULL) {
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // U+00B5 MICRO SIGN is two bytes.
      buf[w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    // E.g. 1500ns: prec 3 gives ".5" and leaves 1, so the output is "1.5µs".
    w = FormatFraction(buf, w, u, prec, &u);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // E.g. 90000000000ns: the nine zero fraction digits print nothing and leave 90, which becomes
    // "30s" and then "1m", giving "1m30s".
    w = FormatFraction(buf, w, u, 9, &u);
    w = FormatInt(buf, w, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);  // minutes
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);  // hours
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof(buf) - static_cast<size_t>(w));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  const std::string_view orig = s;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the only number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Unexpected(InvalidDuration(orig));
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Unexpected(InvalidDuration(orig));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying so v*10 cannot wrap; the second check caps the part at 2^63.
      if (v > kLimit / 10) return Unexpected(InvalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Unexpected(InvalidDuration(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits in 63 bits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        // Once more digits would pass 2^63 they are skipped; scale counts only the digits kept.
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Unexpected(InvalidDuration(orig));  // ".s" or "-.s"
    // Unit: everything up to the next number.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    // A number followed by another number or the end, such as "1", has no unit.
    if (k == 0) {
      return Unexpected(Error("time: missing unit in duration " + QuoteTimeText(orig),
                              ErrorKind::kInvalidArgument));
    }
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return Unexpected(
          Error("time: unknown unit " + QuoteTimeText(u) + " in duration " + QuoteTimeText(orig),
                ErrorKind::kInvalidArgument));
    }
    // The fraction adds f*unit/scale; e.g. "1.5h" gives 3600000000000 + 5*360000000000 =
    // 5400000000000ns.
    if (v > kLimit / unit) return Unexpected(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // A double is exact enough for fractions of an hour to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Unexpected(InvalidDuration(orig));
    }
    d += v;
    if (d > kLimit) return Unexpected(InvalidDuration(orig));
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  // A positive total must fit in int64, so 2^63 is accepted only when negative.
  if (d > kLimit - 1) return Unexpected(InvalidDuration(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace ov
