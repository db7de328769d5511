/*
 * Implements a printf-style formatter that follows Go's fmt verbs, flags, argument indexes and
 * error markers such as "%!d(BADINDEX)". Format makes one PrinterState per call, and DoPrintf
 * scans the format, fills Flags for each verb, then calls PrintArg, which dispatches on the Arg
 * kind to leaf formatters that append to the caller's string, mostly through Pad. arg_ and verb_
 * name the argument being printed, and PrintNested, PrintPointer and BadVerb save and restore them
 * around inner printing. Arguments of kind kValue print through a callback that gets a GoPrinter,
 * whose methods forward to this state. GoRecord writes the braces and field names of a record with
 * it.
 */
#include "commons/pkg/core/format.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <tuple>
#include <vector>

#include "commons/pkg/core/duration.h"
#include "commons/pkg/core/strconv.h"
#include "commons/pkg/core/timefmt.h"
#include "commons/pkg/core/utf8.h"

namespace ov {
namespace fmt_internal {
namespace {

// Index 16 holds the 'x' or 'X' that FmtSbx and FmtInteger write after '0' for hex prefixes, so
// each table has 17 characters.
constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";

// Reset to defaults before each verb. plus_v and sharp_v receive the + and # flags for %v and %w,
// and those flags are then cleared.
struct Flags {
  bool wid_present = false;
  bool prec_present = false;
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;   // %+v
  bool sharp_v = false;  // %#v
  int wid = 0;
  int prec = 0;
};

bool IsStringVerb(char32_t verb) {
  return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
}

// Bounds widths and precisions, which size buffers and padding in FmtInteger and WritePadding.
bool TooLarge(int x) {
  constexpr int kMax = 1000000;
  return x > kMax || x < -kMax;
}

// Go's parsenum: a decimal number at s[start:end]; a too large number consumes the
// rest of the format.
std::tuple<int, bool, size_t> ParseNum(std::string_view s, size_t start, size_t end) {
  // An empty range is no number, and the position returned is end.
  if (start >= end) return {0, false, end};
  int num = 0;
  bool isnum = false;
  size_t i = start;
  // The bound is tested before each multiply, so num stays at or below 10,000,009 and never
  // overflows. For "12d" the result is {12, true, index of 'd'}. A longer run such as "99999999d"
  // returns {0, false, end}, so the caller reaches the end of the format and writes NOVERB.
  for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (TooLarge(num)) return {0, false, end};
    num = num * 10 + (s[i] - '0');
    isnum = true;
  }
  return {num, isnum, i};
}

// "[n]" at the start of format: the zero-based index, the bytes consumed and whether the
// index was well formed.
std::tuple<int, size_t, bool> ParseArgNumber(std::string_view format) {
  // For "[2]d" the result is {1, 3, true}. "[x]" gives {0, 3, false}, and a format with no ']'
  // gives {0, 1, false}, which consumes only the '['. "[0]" yields index -1, which ArgNumber
  // rejects.
  if (format.size() < 3) return {0, 1, false};
  for (size_t i = 1; i < format.size(); ++i) {
    if (format[i] == ']') {
      auto [width, ok, newi] = ParseNum(format, 1, i);
      if (!ok || newi != i) return {0, i + 1, false};
      return {width - 1, i + 1, true};
    }
  }
  return {0, 1, false};
}

void AppendCodePoint(std::string& out, char32_t r) { utf8::AppendRune(out, r); }

void AppendUint8TypeName(std::string& out) { out.append("uint8"); }
void AppendStringTypeName(std::string& out) { out.append("string"); }

}  // namespace

// The state for one Format call. buf_ refers to the caller's output string, and printer_ points
// back here for kValue callbacks. erroring_ is set while BadVerb prints a value. good_arg_num_ and
// reordered_ track "[n]" indexes for DoPrintf.
class PrinterState {
 public:
  explicit PrinterState(std::string& out) : buf_(out), printer_(this) {}

  void DoPrintf(std::string_view format, const Arg* args, size_t count, const Error** wrapped);

  // Entry points of GoPrinter.
  char32_t verb() const { return verb_; }
  bool plus_v() const { return f_.plus_v; }
  bool sharp_v() const { return f_.sharp_v; }
  void Write(std::string_view text) { buf_.append(text); }
  void PrintString(std::string_view s) { FmtString(s, verb_); }
  void PrintInteger(uint64_t v, bool is_signed) { FmtIntegerVerb(v, is_signed, verb_); }
  void BadVerb() { BadVerb(verb_); }
  void PrintNested(const Arg& a);
  void PrintPointer(const void* address, const Arg& pointee);
  // Names the argument now being printed, which BadVerb or FmtString may have replaced for the
  // moment.
  void WriteTypeName() {
    if (arg_ != nullptr) AppendArgTypeName(*arg_, buf_);
  }

 private:
  void PrintArg(const Arg& a, char32_t verb);
  void BadVerb(char32_t verb);
  void AppendArgTypeName(const Arg& a, std::string& out) const;
  std::tuple<size_t, size_t, bool> ArgNumber(size_t arg_num, std::string_view format, size_t i,
                                             size_t count);
  bool IntFromArg(const Arg* args, size_t count, size_t* arg_num, int* out);

  // Leaf formatting (Go's fmt.fmt).
  void WritePadding(int n) {
    // Pads with '0' whenever the zero flag is set. Callers that must pad with spaces clear f_.zero
    // around the call.
    if (n > 0) buf_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
  }
  void Pad(std::string_view s);
  std::string_view Truncate(std::string_view s) const {
    if (!f_.prec_present) return s;
    return s.substr(0, utf8::PrefixBytes(s, static_cast<size_t>(f_.prec)));
  }
  void FmtS(std::string_view s) { Pad(Truncate(s)); }
  void FmtQ(std::string_view s);
  void FmtSbx(std::string_view s, std::string_view digits);
  void FmtString(std::string_view s, char32_t verb);
  void FmtBytes(std::string_view b, char32_t verb);
  void FmtIntegerVerb(uint64_t v, bool is_signed, char32_t verb);
  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits);
  // Borrows the sharp flag to choose the "0x" prefix. The verb 'v' keeps FmtInteger from adding
  // the "0o" prefix.
  void Fmt0x64(uint64_t v, bool leading0x) {
    bool sharp = f_.sharp;
    f_.sharp = leading0x;
    FmtInteger(v, 16, false, 'v', kLowerDigits);
    f_.sharp = sharp;
  }
  void FmtUnicode(uint64_t u);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtFloatVerb(double v, int bits, char32_t verb);
  void FmtFloat(double v, int bits, char32_t verb, int prec);
  void FmtPointer(uint64_t u, char32_t verb);

  std::string& buf_;
  GoPrinter printer_;
  Flags f_;
  const Arg* arg_ = nullptr;
  char32_t verb_ = 'v';
  int depth_ = 0;
  bool erroring_ = false;
  bool good_arg_num_ = true;
  bool reordered_ = false;
};

// Width counts runes, not bytes. "ab" at width 5 gives "   ab", or "ab   " with '-'. A string at
// or beyond the width is appended unchanged, because WritePadding ignores counts of zero or less.
void PrinterState::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf_.append(s);
    return;
  }
  int width = f_.wid - static_cast<int>(utf8::RuneCount(s));
  if (!f_.minus) {
    WritePadding(width);
    buf_.append(s);
  } else {
    buf_.append(s);
    WritePadding(width);
  }
}

void PrinterState::FmtQ(std::string_view s) {
  s = Truncate(s);
  // Precision truncates before quoting, so it limits the source text rather than the quoted form.
  // With '#', text that can be backquoted is written raw between backquotes.
  if (f_.sharp && CanBackquote(s)) {
    std::string q = "`";
    q.append(s).push_back('`');
    Pad(q);
    return;
  }
  std::string q;
  AppendQuote(q, s, f_.plus);
  Pad(q);
}

// For "ab" with "% #x", length is 2, so width starts at 4, is doubled to 8 for the prefixes and
// gets 1 for the separator: 9, matching "0x61 0x62". Empty input writes only the padding.
void PrinterState::FmtSbx(std::string_view s, std::string_view digits) {
  int length = static_cast<int>(s.size());
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  // Width of the encoding with the "0x" prefixes and separators that # and ' ' ask for.
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf_.push_back('0');
    buf_.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_.push_back(' ');
      if (f_.sharp) {
        buf_.push_back('0');
        buf_.push_back(digits[16]);
      }
    }
    auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    buf_.push_back(digits[c >> 4]);
    buf_.push_back(digits[c & 0xF]);
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

void PrinterState::FmtString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      return;
    case 's':
      FmtS(s);
      return;
    case 'x':
      FmtSbx(s, kLowerDigits);
      return;
    case 'X':
      FmtSbx(s, kUpperDigits);
      return;
    case 'q':
      FmtQ(s);
      return;
    // A temporary string Arg stands in for arg_, so the marker reads as the string form,
    // "%!d(string=...)". arg_ is restored before text goes out of scope.
    default: {
      // The bad verb names the string, not the value that produced it.
      Arg text;
      text.kind = Kind::kString;
      text.s = {s.data(), s.size()};
      text.type_name = &AppendStringTypeName;
      const Arg* saved = arg_;
      arg_ = &text;
      BadVerb(verb);
      arg_ = saved;
      return;
    }
  }
}

// %v and %d give decimals, for example "[1 2]". %#v gives "[]byte{0x1, 0x2}". Any other verb
// prints each byte as a uint8 through PrintNested, so that verb applies to each element.
void PrinterState::FmtBytes(std::string_view b, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd':
      if (f_.sharp_v) {
        buf_.append("[]byte{");
        for (size_t i = 0; i < b.size(); ++i) {
          if (i > 0) buf_.append(", ");
          Fmt0x64(static_cast<unsigned char>(b[i]), true);
        }
        buf_.push_back('}');
        return;
      }
      buf_.push_back('[');
      for (size_t i = 0; i < b.size(); ++i) {
        if (i > 0) buf_.push_back(' ');
        FmtInteger(static_cast<unsigned char>(b[i]), 10, false, verb, kLowerDigits);
      }
      buf_.push_back(']');
      return;
    case 's':
      FmtS(b);
      return;
    case 'x':
      FmtSbx(b, kLowerDigits);
      return;
    case 'X':
      FmtSbx(b, kUpperDigits);
      return;
    case 'q':
      FmtQ(b);
      return;
    default:
      buf_.push_back('[');
      for (size_t i = 0; i < b.size(); ++i) {
        if (i > 0) buf_.push_back(' ');
        Arg e;
        e.kind = Kind::kUint;
        e.u = static_cast<unsigned char>(b[i]);
        e.type_name = &AppendUint8TypeName;
        PrintNested(e);
      }
      buf_.push_back(']');
      return;
  }
}

void PrinterState::FmtIntegerVerb(uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v && !is_signed) {
        Fmt0x64(v, true);
      } else {
        FmtInteger(v, 10, is_signed, verb, kLowerDigits);
      }
      return;
    case 'd':
      FmtInteger(v, 10, is_signed, verb, kLowerDigits);
      return;
    case 'b':
      FmtInteger(v, 2, is_signed, verb, kLowerDigits);
      return;
    case 'o':
    case 'O':
      FmtInteger(v, 8, is_signed, verb, kLowerDigits);
      return;
    case 'x':
      FmtInteger(v, 16, is_signed, verb, kLowerDigits);
      return;
    case 'X':
      FmtInteger(v, 16, is_signed, verb, kUpperDigits);
      return;
    case 'c':
      FmtC(v);
      return;
    case 'q':
      FmtQc(v);
      return;
    case 'U':
      FmtUnicode(v);
      return;
    default:
      BadVerb(verb);
      return;
  }
}

// Digits are written right to left from the end of the buffer. Negation in unsigned arithmetic
// gives the right magnitude even for INT64_MIN. When a width or precision is present, the buffer
// is 68 + wid + prec bytes, or 80 if that is more. For "%05d" of -42, prec becomes 4 after room is
// kept for the sign, giving "0042" and then "-0042".
void PrinterState::FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb,
                              std::string_view digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = 0 - u;
  // Room for 64 binary digits, a sign, a "0x" prefix and the requested zeros.
  char small[80];
  std::unique_ptr<char[]> big;
  size_t size = sizeof(small);
  char* buf = small;
  if (f_.wid_present || f_.prec_present) {
    size_t need = 68 + static_cast<size_t>(f_.wid) + static_cast<size_t>(f_.prec);
    if (need > size) {
      big = std::make_unique<char[]>(need);
      buf = big.get();
      size = need;
    }
  }
  // Two ways to ask for leading zeros: %.3d and %03d; with both, padding uses spaces.
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // "%.0d" of zero prints no digits, only the width in spaces.
    if (prec == 0 && u == 0) {
      bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && f_.wid_present) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }
  size_t i = size;
  const auto b = static_cast<uint64_t>(base);
  while (u >= b) {
    buf[--i] = digits[u % b];
    u /= b;
  }
  buf[--i] = digits[u];
  while (i > 0 && static_cast<size_t>(prec) > size - i) buf[--i] = '0';
  if (f_.sharp) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        if (buf[i] != '0') buf[--i] = '0';
        break;
      case 16:
        buf[--i] = digits[16];
        buf[--i] = '0';
        break;
      default:
        break;
    }
  }
  // The 'O' verb always gets the "0o" prefix, whatever the '#' flag.
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (f_.plus) {
    buf[--i] = '+';
  } else if (f_.space) {
    buf[--i] = ' ';
  }
  // Zero padding on the left was done above as precision.
  bool old_zero = f_.zero;
  f_.zero = false;
  Pad(std::string_view(buf + i, size - i));
  f_.zero = old_zero;
}

// At least four hex digits, or the precision when it is larger: 0x41 gives "U+0041", and with '#'
// it gives "U+0041 'A'" because the rune is printable. Zero padding is off so that padding comes
// as spaces.
void PrinterState::FmtUnicode(uint64_t u) {
  std::string hex;
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  uint64_t v = u;
  do {
    hex.insert(hex.begin(), kUpperDigits[v & 0xF]);
    v >>= 4;
  } while (v > 0);
  std::string out = "U+";
  if (static_cast<int>(hex.size()) < prec) out.append(static_cast<size_t>(prec) - hex.size(), '0');
  out.append(hex);
  if (f_.sharp && u <= utf8::kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    out.append(" '");
    utf8::AppendRune(out, static_cast<char32_t>(u));
    out.push_back('\'');
  }
  bool old_zero = f_.zero;
  f_.zero = false;
  Pad(out);
  f_.zero = old_zero;
}

void PrinterState::FmtC(uint64_t c) {
  // Values past the largest rune print as the replacement rune.
  auto r = c > utf8::kMaxRune ? utf8::kRuneError : static_cast<char32_t>(c);
  std::string s;
  utf8::AppendRune(s, r);
  Pad(s);
}

void PrinterState::FmtQc(uint64_t c) {
  auto r = c > utf8::kMaxRune ? utf8::kRuneError : static_cast<char32_t>(c);
  if (!utf8::ValidRune(r)) r = utf8::kRuneError;
  std::string s;
  utf8::AppendRune(s, r);
  if (f_.sharp && CanBackquote(s)) {
    Pad("`" + s + "`");
    return;
  }
  Pad(QuoteRune(r, f_.plus));
}

void PrinterState::FmtFloatVerb(double v, int bits, char32_t verb) {
  switch (verb) {
    case 'v':
      FmtFloat(v, bits, 'g', -1);
      return;
    case 'g':
    case 'G':
      FmtFloat(v, bits, verb, -1);
      return;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
      FmtFloat(v, bits, verb, 6);
      return;
    default:
      BadVerb(verb);
      return;
  }
}

// A '+' is put in front so that num[0] always holds a sign. If AppendFloat wrote its own sign, the
// extra '+' is removed, so -1.5 with "%08.2f" becomes "-1.50", and zero padding between sign and
// digits gives "-0001.50". The space flag turns '+' into ' '. A NaN loses its sign unless '+' or '
// ' was given. A positive number without '+' drops the sign at the end.
void PrinterState::FmtFloat(double v, int bits, char32_t verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  // The number with a leading sign, '+' when positive.
  std::string num = "+";
  AppendFloat(num, v, static_cast<char>(verb), prec, bits);
  if (num[1] == '-' || num[1] == '+') {
    num.erase(0, 1);
  }
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are not padded with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    bool old_zero = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = old_zero;
    return;
  }
  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      buf_.push_back(num[0]);
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

// %v of a null address prints "<nil>". Otherwise the address is hex with "0x" unless '#' is set.
// For %v the # flag has already moved to sharp_v, so that path always gets the prefix.
void PrinterState::FmtPointer(uint64_t u, char32_t verb) {
  switch (verb) {
    case 'v':
      if (u == 0) {
        Pad("<nil>");
      } else {
        Fmt0x64(u, !f_.sharp);
      }
      return;
    case 'p':
      Fmt0x64(u, !f_.sharp);
      return;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      FmtIntegerVerb(u, false, verb);
      return;
    default:
      BadVerb(verb);
      return;
  }
}

// Error arguments are named as Go's wrapping or plain error types, depending on whether they have
// a cause.
void PrinterState::AppendArgTypeName(const Arg& a, std::string& out) const {
  if (a.kind == Kind::kError) {
    out.append(a.err->cause() != nullptr ? "*fmt.wrapError" : "*errors.errorString");
  } else if (a.type_name == nullptr) {
    out.append("<nil>");
  } else {
    a.type_name(out);
  }
}

// Writes "%!" with the verb, then "(type=value)" with the value printed as %v, or "(<nil>)" for an
// untyped nil. erroring_ makes errors and durations print in their raw forms inside the marker.
// arg_ and verb_ are restored because PrintArg overwrites them.
void PrinterState::BadVerb(char32_t verb) {
  const Arg* arg = arg_;
  const char32_t saved_verb = verb_;
  erroring_ = true;
  buf_.append("%!");
  AppendCodePoint(buf_, verb);
  buf_.push_back('(');
  if (arg == nullptr || (arg->kind == Kind::kNil && arg->type_name == nullptr)) {
    buf_.append("<nil>");
  } else {
    AppendArgTypeName(*arg, buf_);
    buf_.push_back('=');
    PrintArg(*arg, 'v');
  }
  buf_.push_back(')');
  erroring_ = false;
  arg_ = arg;
  verb_ = saved_verb;
}

// Sets arg_ and verb_ first, because BadVerb and the kValue callback read them. An untyped nil is
// valid only for %T and %v.
void PrinterState::PrintArg(const Arg& a, char32_t verb) {
  arg_ = &a;
  verb_ = verb;
  if (a.kind == Kind::kNil && a.type_name == nullptr) {
    if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(verb);
    }
    return;
  }
  if (verb == 'T') {
    std::string name;
    AppendArgTypeName(a, name);
    FmtS(name);
    return;
  }
  if (verb == 'w') {
    // %w takes errors only; it prints like %v.
    if (a.kind != Kind::kError) {
      BadVerb(verb);
      return;
    }
    // verb_ changes too, so a kValue callback asking for verb() sees 'v'.
    verb = verb_ = 'v';
  }
  switch (a.kind) {
    case Kind::kBool:
      if (verb == 't' || verb == 'v') {
        Pad(a.b ? "true" : "false");
      } else {
        BadVerb(verb);
      }
      return;
    case Kind::kInt:
      FmtIntegerVerb(static_cast<uint64_t>(a.i), true, verb);
      return;
    case Kind::kUint:
      FmtIntegerVerb(a.u, false, verb);
      return;
    case Kind::kFloat:
      FmtFloatVerb(a.f, a.float_bits, verb);
      return;
    case Kind::kString:
      FmtString(std::string_view(a.s.data, a.s.size), verb);
      return;
    case Kind::kBytes:
      FmtBytes(std::string_view(a.s.data, a.s.size), verb);
      return;
    case Kind::kError: {
      const std::string& msg = a.err->message();
      // String verbs print the message. Other verbs, or any verb while BadVerb is running, print
      // "&{message}" with the verb applied to the text.
      if (!erroring_ && IsStringVerb(verb)) {
        FmtString(msg, verb);
        return;
      }
      // Go prints the error's record: &{text}, the verb applied to the text.
      buf_.append("&{");
      Arg text;
      text.kind = Kind::kString;
      text.s = {msg.data(), msg.size()};
      text.type_name = &AppendStringTypeName;
      PrintNested(text);
      buf_.push_back('}');
      return;
    }
    case Kind::kDuration:
      if (!erroring_ && IsStringVerb(verb)) {
        std::string text;
        // a.i holds nanoseconds. Non-string verbs print it as a signed integer.
        AppendDuration(text, std::chrono::nanoseconds(a.i));
        FmtString(text, verb);
      } else {
        FmtIntegerVerb(static_cast<uint64_t>(a.i), true, verb);
      }
      return;
    case Kind::kTime:
      if (IsStringVerb(verb)) {
        // a.i holds nanoseconds, and INT64_MIN maps to kZeroTime.
        Time t =
            a.i == INT64_MIN
                ? kZeroTime
                : Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(a.i)));
        FmtString(FormatGoTime(t), verb);
      } else {
        BadVerb(verb);
      }
      return;
    case Kind::kNil:  // a typed nil pointer
      FmtPointer(0, verb);
      return;
    case Kind::kValue:
      a.print(printer_, a.obj);
      return;
  }
}

// Prints with the current verb. Raising depth_ keeps PrintPointer from writing "&" for pointers
// inside other values.
void PrinterState::PrintNested(const Arg& a) {
  const Arg* saved_arg = arg_;
  const char32_t saved_verb = verb_;
  ++depth_;
  PrintArg(a, saved_verb);
  --depth_;
  arg_ = saved_arg;
  verb_ = saved_verb;
}

// A pointee with string methods prints as the value for string verbs. At the top level, apart from
// %p, a pointer to a composite value or bytes prints as "&" and the value. Everything else prints
// the address.
void PrinterState::PrintPointer(const void* address, const Arg& pointee) {
  const Arg* saved_arg = arg_;
  const char32_t verb = verb_;
  // The methods of a value belong to its pointer too: errors and Stringers print so.
  const bool has_methods = pointee.kind == Kind::kError || pointee.kind == Kind::kDuration ||
                           pointee.kind == Kind::kTime ||
                           (pointee.kind == Kind::kValue && (pointee.traits & kStringer) != 0);
  if (has_methods && IsStringVerb(verb)) {
    PrintArg(pointee, verb);
  } else if (depth_ == 0 && verb != 'p' &&
             ((pointee.kind == Kind::kValue && (pointee.traits & kComposite) != 0) ||
              pointee.kind == Kind::kBytes)) {
    // At the top level a pointer to a record or container prints as &{...}.
    buf_.push_back('&');
    PrintNested(pointee);
  } else {
    FmtPointer(reinterpret_cast<uintptr_t>(address), verb);
  }
  arg_ = saved_arg;
  verb_ = verb;
}

// Returns the argument number, the new position and whether an index was read. reordered_ is set
// by any '[', even a malformed one. An out-of-range index clears good_arg_num_ and keeps the old
// argument number. For "%[2]d" with three arguments the result is index 1.
std::tuple<size_t, size_t, bool> PrinterState::ArgNumber(size_t arg_num, std::string_view format,
                                                         size_t i, size_t count) {
  if (i >= format.size() || format[i] != '[') return {arg_num, i, false};
  reordered_ = true;
  auto [index, wid, ok] = ParseArgNumber(format.substr(i));
  if (ok && index >= 0 && static_cast<size_t>(index) < count) {
    return {static_cast<size_t>(index), i + wid, true};
  }
  good_arg_num_ = false;
  return {arg_num, i + wid, ok};
}

// Consumes one argument even when it is not a usable integer. Only integer arguments that fit in
// an int and lie within ±1,000,000 count. Anything else yields 0 and false.
bool PrinterState::IntFromArg(const Arg* args, size_t count, size_t* arg_num, int* out) {
  *out = 0;
  if (*arg_num >= count) return false;
  const Arg& a = args[*arg_num];
  ++*arg_num;
  bool is_int = false;
  if (a.kind == Kind::kInt && a.i >= INT32_MIN && a.i <= INT32_MAX) {
    *out = static_cast<int>(a.i);
    is_int = true;
  } else if (a.kind == Kind::kUint && a.u <= INT32_MAX) {
    *out = static_cast<int>(a.u);
    is_int = true;
  }
  if (TooLarge(*out)) {
    *out = 0;
    is_int = false;
  }
  return is_int;
}

// Copies literal text, then for each '%' parses flags, an optional index, the width, the
// precision, another optional index and the verb, and prints one argument.
void PrinterState::DoPrintf(std::string_view format, const Arg* args, size_t count,
                            const Error** wrapped) {
  const size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;
  reordered_ = false;

  // For %w only the first error argument is recorded in *wrapped. For %v and %w the # and + flags
  // move to sharp_v and plus_v. depth_ is reset so each top-level argument can print as "&{...}".
  auto print_verb = [&](char32_t verb) {
    if (verb == 'w' || verb == 'v') {
      if (verb == 'w' && wrapped != nullptr && *wrapped == nullptr &&
          args[arg_num].kind == Kind::kError) {
        *wrapped = args[arg_num].err;
      }
      f_.sharp_v = f_.sharp;
      f_.sharp = false;
      f_.plus_v = f_.plus;
      f_.plus = false;
    }
    depth_ = 0;
    PrintArg(args[arg_num], verb);
    ++arg_num;
  };

  for (size_t i = 0; i < end;) {
    good_arg_num_ = true;
    const size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) buf_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'
    f_ = Flags{};
    bool done = false;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        // Zero padding is ignored once '-' has been seen, and a later '-' clears it.
        f_.zero = !f_.minus;  // zero padding only on the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // Fast path: flags and a lower-case verb, no width, precision or index.
        if (c >= 'a' && c <= 'z' && arg_num < count) {
          print_verb(static_cast<char32_t>(c));
          ++i;
          done = true;
        }
        break;
      }
    }
    if (done) continue;

    std::tie(arg_num, i, after_index) = ArgNumber(arg_num, format, i, count);

    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = IntFromArg(args, count, &arg_num, &f_.wid);
      if (!f_.wid_present) buf_.append("%!(BADWIDTH)");
      // A negative "*" width left-justifies: -5 becomes width 5 with '-'.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      std::tie(f_.wid, f_.wid_present, i) = ParseNum(format, i, end);
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    // Precision.
    if (i + 1 <= end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      std::tie(arg_num, i, after_index) = ArgNumber(arg_num, format, i, count);
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = IntFromArg(args, count, &arg_num, &f_.prec);
        // A negative "*" precision counts as absent and writes BADPREC.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_.append("%!(BADPREC)");
        after_index = false;
      } else {
        std::tie(f_.prec, f_.prec_present, i) = ParseNum(format, i, end);
        // A '.' with no digits means precision 0, as in "%.f".
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    // An index may also stand just before the verb, as in "%3[2]d".
    if (!after_index) std::tie(arg_num, i, after_index) = ArgNumber(arg_num, format, i, count);

    if (i >= end) {
      buf_.append("%!(NOVERB)");
      break;
    }

    utf8::DecodedRune d = utf8::DecodeRune(format.substr(i));
    const char32_t verb = d.rune;
    i += static_cast<size_t>(d.size);

    // "%%" writes '%' and takes no argument, ignoring width and precision.
    if (verb == '%') {
      buf_.push_back('%');  // takes no argument, ignores width and precision
    } else if (!good_arg_num_) {
      buf_.append("%!");
      AppendCodePoint(buf_, verb);
      buf_.append("(BADINDEX)");
    } else if (arg_num >= count) {
      buf_.append("%!");
      AppendCodePoint(buf_, verb);
      buf_.append("(MISSING)");
    } else {
      print_verb(verb);
    }
  }

  // Arguments that no verb used, unless indexes reordered them.
  if (!reordered_ && arg_num < count) {
    f_ = Flags{};
    buf_.append("%!(EXTRA ");
    for (size_t k = arg_num; k < count; ++k) {
      if (k > arg_num) buf_.append(", ");
      const Arg& a = args[k];
      if (a.kind == Kind::kNil && a.type_name == nullptr) {
        buf_.append("<nil>");
      } else {
        AppendArgTypeName(a, buf_);
        buf_.push_back('=');
        depth_ = 0;
        PrintArg(a, 'v');
      }
    }
    buf_.push_back(')');
  }
}

// A fresh state per call, so no flags or indexes carry over between calls. wrapped may be null.
void Format(std::string& out, std::string_view format, const Arg* args, size_t count,
            const Error** wrapped) {
  PrinterState state(out);
  state.DoPrintf(format, args, count, wrapped);
}

void PrintAddress(GoPrinter& p, const void* obj) { p.PrintPointer(obj, Arg()); }

// Demangles with the C++ ABI and falls back to the raw name if that fails. The name is split at
// "::" outside template brackets, and "(anonymous namespace)" parts are dropped. The last two
// parts are written Go style: "ov::registry::Service" gives "registry.Service", and a lone "Foo"
// gives "main.Foo".
void AppendDemangledTypeName(std::string& out, const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string_view name = status == 0 && demangled ? demangled.get() : type.name();
  // Split "a::b::C<x::y>" into its components outside template arguments.
  std::vector<std::string_view> parts;
  int angle = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++angle;
    if (name[i] == '>') --angle;
    if (angle == 0 && name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      parts.push_back(name.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  parts.push_back(name.substr(start));
  std::erase(parts, std::string_view("(anonymous namespace)"));
  // Go names a type by its package and name: "registry.Service".
  if (parts.size() >= 2) {
    out.append(parts[parts.size() - 2]).push_back('.');
  } else {
    out.append("main.");
  }
  out.append(parts.back());
}

}  // namespace fmt_internal

// These forward to PrinterState. plus() and sharp() report whether %+v and %#v were given, not the
// raw flags.
char32_t GoPrinter::verb() const { return state_->verb(); }
bool GoPrinter::plus() const { return state_->plus_v(); }
bool GoPrinter::sharp() const { return state_->sharp_v(); }
bool GoPrinter::StringVerb() const { return fmt_internal::IsStringVerb(state_->verb()); }
void GoPrinter::Write(std::string_view text) { state_->Write(text); }
void GoPrinter::PrintString(std::string_view text) { state_->PrintString(text); }
void GoPrinter::PrintInteger(int64_t value) {
  state_->PrintInteger(static_cast<uint64_t>(value), true);
}
void GoPrinter::PrintUnsigned(uint64_t value) { state_->PrintInteger(value, false); }
void GoPrinter::BadVerb() { state_->BadVerb(); }
void GoPrinter::PrintNested(const fmt_internal::Arg& arg) { state_->PrintNested(arg); }
void GoPrinter::PrintPointer(const void* address, const fmt_internal::Arg& pointee) {
  state_->PrintPointer(address, pointee);
}
void GoPrinter::WriteTypeName() { state_->WriteTypeName(); }

// Writes the type name under %#v, then "{". The destructor writes "}", so a GoRecord must live
// until every field has been written.
GoRecord::GoRecord(GoPrinter& p) : p_(p) {
  if (p_.sharp()) p_.WriteTypeName();
  p_.Write("{");
}

GoRecord::~GoRecord() { p_.Write("}"); }

// Fields are separated by ", " under %#v and by " " otherwise. Names appear under %+v and %#v, so
// %+v gives "{a:1 b:2}".
void GoRecord::BeginField(std::string_view name) {
  if (!first_) p_.Write(p_.sharp() ? ", " : " ");
  first_ = false;
  if (p_.plus() || p_.sharp()) {
    p_.Write(name);
    p_.Write(":");
  }
}

}  // namespace ov
