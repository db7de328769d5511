/*
 * Checks that Sprintf, AppendSprintf and Errorf render values the way Go's fmt package does,
 * covering verbs, flags, width, precision and Go's inline mistake markers such as %!d(MISSING).
 * The testrec types plug into the formatter in four ways: a GoFormat overload that builds a record
 * through GoPrinter, a GoFormat overload that returns finished text and receives the plus flag, a
 * String() member, and a kGoTypeName constant that %T reports. Each table test builds Row values
 * with the ROW macro, which runs Sprintf as the row is built. Check then compares every row and
 * reports the table line of each mismatch.
 */
#include "commons/pkg/core/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace ov {
namespace testrec {

// A record printed through the GoFormat customization point.
struct Endpoint {
  // %T prints this name. %#v also uses it as the record prefix, as in
  // registry.Endpoint{Name:"api", Port:8080}, and a pointer to the record reports as
  // *registry.Endpoint.
  static constexpr std::string_view kGoTypeName = "registry.Endpoint";
  std::string name;
  int port = 0;
};
// Fields print in call order. %v prints only the values inside braces, %+v adds the Name: labels,
// and %#v also quotes strings and separates fields with commas.
void GoFormat(GoPrinter& p, const Endpoint& e) {
  p.Record().Field("Name", e.name).Field("Port", e.port);
}

// Route has no kGoTypeName. Its Target field is rendered through Endpoint's own GoFormat, and
// Methods prints as a bracketed list such as [GET PUT].
struct Route {
  std::string path;
  Endpoint target;
  std::vector<std::string> methods;
};
void GoFormat(GoPrinter& p, const Route& r) {
  p.Record().Field("Path", r.path).Field("Target", r.target).Field("Methods", r.methods);
}

// A Stringer.
struct Level {
  // Because Level has String(), the verbs %v, %s, %q and %x act on the returned text. %d cannot,
  // so it yields %!d(log.Level=info).
  static constexpr std::string_view kGoTypeName = "log.Level";
  int n = 0;
  // A value of 1 gives "info" and any other value gives "level(n)", so Level{3} becomes
  // "level(3)".
  std::string String() const { return n == 1 ? "info" : "level(" + std::to_string(n) + ")"; }
};

// The text form of the customization point.
struct Token {
  std::string id;
};
// This text form returns the whole output. plus is true for %+v, so Token{"t1"} prints "Token"
// under %v and "Token(id=t1)" under %+v.
std::string GoFormat(const Token& t, bool plus) {
  return plus ? "Token(id=" + t.id + ")" : "Token";
}

// Color has no GoFormat, so %v and %d both print its integer value (kBlue is 2), and %T reports it
// as testrec.Color.
enum class Color { kRed = 0, kBlue = 2 };

enum class State { kUp = 1, kDown = 2 };
// The bool is ignored, so %v and %+v print the same. The overload applies only to %v: the tests
// expect %d of State::kDown to print 2.
std::string GoFormat(State s, bool) { return s == State::kUp ? "UP" : "DOWN"; }

}  // namespace testrec

namespace {

using testrec::Endpoint;

// got is computed when the row is built, so Check only compares. line records where ROW was
// written so a failure can point at its table entry.
struct Row {
  std::string got;
  std::string_view want;
  int line;
};
// __VA_ARGS__ is the format followed by its arguments. __LINE__ expands at the macro's use, which
// is the row's own line in the table.
#define ROW(want, ...) \
  Row { Sprintf(__VA_ARGS__), want, __LINE__ }

// EXPECT_EQ lets the loop continue past a failing row, so one run reports every mismatch in the
// table.
void Check(const std::vector<Row>& rows) {
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << "row at line " << r.line;
}

TEST(SprintfTest, Strings) {
  Check({
      ROW("abc", "%s", "abc"),
      ROW("abc", "%v", std::string("abc")),
      ROW(R"("abc")", "%q", std::string_view("abc")),
      ROW(R"("abc")", "%#v", "abc"),
      ROW("616263", "%x", "abc"),
      ROW("fff00fff", "%x", "\xff\xf0\x0f\xff"),
      ROW("FFF00FFF", "%X", "\xff\xf0\x0f\xff"),
      ROW("", "%x", ""),
      ROW("78 79 7a", "% x", "xyz"),
      ROW("0x78797a", "%#x", "xyz"),
      ROW("0X78 0X79 0X7A", "%# X", "xyz"),
      ROW("  7879", "%6.2x", "xyz"),
      ROW(R"("\"")", "%q", "\""),
      ROW("`\"`", "%#q", "\""),
      ROW(R"("\a\b\f\n\r\t\v\"\\")", "%q", "\a\b\f\n\r\t\v\"\\"),
      ROW(R"("abc\xffdef")", "%q",
          "abc\xff"
          "def"),
      ROW("\"\u263a\"", "%q", "\u263a"),
      ROW(R"("\u263a")", "%+q", "\u263a"),
      ROW("`\u263a`", "%#+q", "\u263a"),
      ROW(R"("\U0010ffff")", "%q", "\U0010ffff"),
      ROW(R"("\u65e5\u672c\u8a9e")", "%+q", "\u65e5\u672c\u8a9e"),
      ROW("  abc", "%5s", "abc"),
      ROW(" \u263a", "%2s", "\u263a"),
      ROW("abc  ", "%-5s", "abc"),
      ROW("00abc", "%05s", "abc"),
      ROW("abc  ", "%-05s", "abc"),
      ROW("abcdefghij", "%5s", "abcdefghij"),
      ROW("abcde", "%.5s", "abcdefghij"),
      ROW("", "%.0s", "\u65e5\u672c\u8a9e"),
      ROW("\u65e5\u672c", "%.2s", "\u65e5\u672c\u8a9e"),
      ROW(R"(000"abc")", "%08q", "abc"),
      ROW(R"("abc"   )", "%-8q", "abc"),
      ROW(R"("abcde")", "%.5q", "abcdefghij"),
      ROW("       \"\u65e5\"", "%10.1q", "\u65e5\u672c\u8a9e"),
      ROW("%!d(string=hello)", "%d", "hello"),
      ROW("%!t(string=x)", "%t", "x"),
  });
}

// Width and precision count code points rather than bytes. Each Cyrillic letter here takes two
// bytes but counts as one, so three of them get two spaces to reach width 5.
TEST(SprintfTest, PaddingAndCuttingCountCodePoints) {
  Check({
      ROW("short                         |", "%-30.30v|", "short"),
      ROW("abcdefghijklmnopqrstuvwxyz0123|", "%-30.30v|", "abcdefghijklmnopqrstuvwxyz0123456789"),
      ROW("\u0436\u0436\u0436  |", "%-5.5v|", "\u0436\u0436\u0436"),
      ROW("\u65e5\u672c\u8a9e\u65e5\u672c|", "%-5.5v|", "\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e"),
      ROW("  main|", "%6s|", "main"),
      ROW("main.go:12          |", "%-20.20s|", "main.go:12"),
      // Invalid bytes count one each.
      ROW("\xff\xfe  |", "%-4s|", "\xff\xfe"),
  });
}

// With precision 0 the value 0 prints no digits, leaving only padding. A precision also makes the
// zero flag pad with spaces, so "%010.3d" of -1 gives "-001" right-aligned in spaces. Negative hex
// prints a sign and the magnitude (-ff). A char prints as a number under %v (120 for 'x'), and %c
// of 0x110000, past the Unicode range, gives U+FFFD. %#U appends the quoted character, and its
// precision sets the hex digit count.
TEST(SprintfTest, Integers) {
  Check({
      ROW("12345", "%d", 12345),
      ROW("-12345", "%v", -12345),
      ROW("+12345", "%+d", 12345),
      ROW("12345", "%+v", 12345),
      ROW(" 12345", "% d", 12345),
      ROW("+0", "%+d", 0),
      ROW(" 0", "% d", 0),
      ROW("1234abcd", "%x", 0x1234abcd),
      ROW("1234ABCD", "%X", 0x1234abcd),
      ROW("0x1234abcd", "%#x", 0x1234abcd),
      ROW("-ff", "%x", -255),
      ROW("ffffffffffffffff", "%x", std::numeric_limits<uint64_t>::max()),
      ROW("1234", "%o", 01234),
      ROW("01234", "%#o", 01234),
      ROW("0o1234", "%O", 01234),
      ROW("111", "%b", 7),
      ROW("0b111", "%#b", 7),
      ROW("", "%.d", 0),
      ROW("", "%.0d", 0),
      ROW("      ", "%6.0d", 0),
      ROW("      ", "%06.0d", 0),
      ROW("007", "%.3d", 7),
      ROW("007   ", "%-6.3d", 7),
      ROW("00042", "%05d", 42),
      ROW("-0012", "%05d", -12),
      ROW("+0012", "%+05d", 12),
      ROW("12   ", "%-05d", 12),
      ROW("      -001", "%010.3d", -1),
      ROW("            00001234", "%20.8d", 1234),
      ROW("           -00001234", "%20.8d", -1234),
      ROW("-00001234           ", "%-20.8d", -1234),
      ROW("0x01234abc          ", "%-#20.8x", 0x1234abc),
      ROW("-9223372036854775808", "%d", std::numeric_limits<int64_t>::min()),
      ROW("18446744073709551615", "%d", std::numeric_limits<uint64_t>::max()),
      ROW("255", "%d", static_cast<unsigned char>(255)),
      ROW("-1", "%d", static_cast<signed char>(-1)),
      ROW("120", "%v", 'x'),
      ROW("x", "%c", 'x'),
      ROW("\u00e4", "%c", 0xe4),
      ROW("\u672c", "%c", 0x672c),
      ROW("  \u2318", "%3c", U'\u2318'),
      ROW("\ufffd", "%c", 0x110000),
      ROW("'x'", "%q", 'x'),
      ROW(R"('\n')", "%q", '\n'),
      ROW(R"('\x00')", "%q", 0),
      ROW("'\u263a'", "%q", U'\u263a'),
      ROW(R"('\u263a')", "%+q", U'\u263a'),
      ROW("`\u263a`", "%#q", U'\u263a'),
      ROW(R"('\U0010ffff')", "%q", 0x10ffff),
      ROW("'\ufffd'", "%q", 0x110000),
      ROW("U+0001", "%U", 0x1),
      ROW("U+0001", "%#U", 0x1),
      ROW("U+2318", "%U", 0x2318),
      ROW("U+2318 '\u2318'", "%#U", 0x2318),
      ROW("U+002318 '\u2318'  ", "%#-14.6U", 0x2318),
      ROW("%!s(int=7)", "%s", 7),
      ROW("%!z(int=7)", "%z", 7),
      ROW("%!f(int64=7)", "%f", int64_t{7}),
  });
}

// %v uses the shortest text that reads back, switching to an exponent of at least two digits from
// 1e6 upward (1e+06), while 123456 stays plain. A float prints at its own precision, so 0.1f gives
// "0.1". %+v adds no sign to floats, but %+g does. Infinities and NaN pad with spaces even when
// the zero flag is set. %v shows +Inf, and the space flag replaces that plus with a space.
TEST(SprintfTest, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  Check({
      ROW("1", "%v", 1.0),
      ROW("1e+06", "%v", 1e6),
      ROW("123456", "%v", 123456.0),
      ROW("1e-05", "%v", 1e-5),
      ROW("0.0001", "%v", 0.0001),
      ROW("1.2345675e+06", "%v", 1234567.5),
      ROW("0.1", "%v", 0.1f),
      ROW("1.5", "%+v", 1.5),
      ROW("+1.5", "%+g", 1.5),
      ROW("+0.000e+00", "%+.3e", 0.0),
      ROW("+1.000e+00", "%+.3e", 1.0),
      ROW("-1.000", "%+.3f", -1.0),
      ROW("-1.000", "%+.3F", -1.0),
      ROW("+001.00", "%+07.2f", 1.0),
      ROW("-001.00", "%+07.2f", -1.0),
      ROW("1.00   ", "%-07.2f", 1.0),
      ROW("+1.00  ", "%+-07.2f", 1.0),
      ROW("     +1.00", "%+10.2f", 1.0),
      ROW("-1.000E+00", "% .3E", -1.0),
      ROW(" 1.000e+00", "% .3e", 1.0),
      ROW("+0", "%+.3g", 0.0),
      ROW("-1", "% .3g", -1.0),
      ROW(" 1", "% .3g", 1.0),
      ROW("1.000000e+00", "%e", 1.0),
      ROW("1.234568e+06", "%e", 1234.5678e3),
      ROW("1.234568e-05", "%e", 1234.5678e-8),
      ROW("-1.000000e-09", "%e", -1e-9),
      ROW("1234567.800000", "%f", 1234.5678e3),
      ROW("0.000012", "%f", 1234.5678e-8),
      ROW("-0.000000", "%f", -1e-9),
      ROW("1.2345678e+06", "%g", 1234.5678e3),
      ROW("1.2345678e+06", "%g", 1234.5678e3f),
      ROW("-1e-09", "%g", -1e-9),
      ROW("1.234568E+06", "%E", 1234.5678e3),
      ROW("-1E-09", "%G", -1e-9),
      ROW("3.14", "%.2f", 3.14159),
      ROW("  3.1", "%5.1f", 3.14159),
      ROW("+Inf", "%v", inf),
      ROW("-Inf", "%.1f", -inf),
      ROW("NaN", "%v", nan),
      ROW(" NaN", "% f", nan),
      ROW("                +Inf", "%20f", inf),
      ROW("                 Inf", "% 20F", inf),
      ROW("                -Inf", "% 20e", -inf),
      ROW("+Inf                ", "%+-20G", inf),
      ROW("                 NaN", "%20e", nan),
      ROW("                +NaN", "% +20E", nan),
      ROW(" NaN                ", "% -20g", nan),
      ROW("                +Inf", "%+020e", inf),
      ROW("-Inf                ", "%-020f", -inf),
      ROW("%!d(float64=1.5)", "%d", 1.5),
      ROW("%!s(float32=2.5)", "%s", 2.5f),
  });
}

// %T maps C++ types to Go names. For example, size_t reports as uint64, char as uint8, char32_t as
// int32, std::optional as a pointer, chrono durations as time.Duration and Error as
// *errors.errorString. A width applies to the type name too.
TEST(SprintfTest, BoolsNilAndTypes) {
  Check({
      ROW("true", "%t", true),
      ROW("false", "%v", false),
      ROW(" true", "%5t", true),
      ROW("%!d(bool=true)", "%d", true),
      ROW("<nil>", "%v", nullptr),
      ROW("     <nil>", "%10v", nullptr),
      ROW("<nil>     ", "%-10v", nullptr),
      ROW("%!s(<nil>)", "%s", nullptr),
      ROW("<nil>", "%T", nullptr),
      ROW("int", "%T", 1),
      ROW("int64", "%T", int64_t{1}),
      ROW("uint64", "%T", size_t{1}),
      ROW("uint", "%T", 1u),
      ROW("int16", "%T", short{1}),
      ROW("uint8", "%T", 'x'),
      ROW("int32", "%T", U'x'),
      ROW("float64", "%T", 1.5),
      ROW("float32", "%T", 1.5f),
      ROW("bool", "%T", true),
      ROW("string", "%T", "x"),
      ROW("string", "%T", std::string("x")),
      ROW("       int", "%10T", 1),
      ROW("[]string", "%T", std::vector<std::string>{}),
      ROW("[]uint8", "%T", std::vector<uint8_t>{}),
      ROW("map[string]int", "%T", std::map<std::string, int>{}),
      ROW("*int", "%T", std::optional<int>()),
      ROW("*registry.Endpoint", "%T", static_cast<const Endpoint*>(nullptr)),
      ROW("registry.Endpoint", "%T", Endpoint{}),
      ROW("log.Level", "%T", testrec::Level{}),
      ROW("testrec.Color", "%T", testrec::Color::kRed),
      ROW("time.Duration", "%T", std::chrono::seconds(1)),
      ROW("time.Time", "%T", std::chrono::system_clock::time_point()),
      ROW("*errors.errorString", "%T", Error("x")),
  });
}

// An explicit index %[n] is 1-based, and later verbs continue from n+1, so "%d %d %#[1]x %#x"
// reprints 16 and 17 in hex. * reads the width from an argument, and a negative width
// left-justifies. A non-integer width gives BADWIDTH and the verb uses the next argument. "%5%"
// ignores its width. "%!" treats ! as a verb with no argument.
TEST(SprintfTest, FormatMistakes) {
  Check({
      ROW("%!d(MISSING)", "%d"),
      ROW("1 %!d(MISSING)", "%d %d", 1),
      ROW("1%!(EXTRA int=2)", "%d", 1, 2),
      ROW("%!(EXTRA int=1, string=x)", "", 1, "x"),
      ROW("a%!(EXTRA <nil>)", "a", nullptr),
      ROW("%!(NOVERB)", "%"),
      ROW("%!(NOVERB)", "%-"),
      ROW("%!(NOVERB)", "%."),
      ROW("%!(NOVERB)%!(EXTRA int=1)", "%.", 1),
      ROW("%!!(MISSING)", "%!"),
      ROW("%", "%%"),
      ROW("100%", "%d%%", 100),
      ROW("%", "%5%"),
      ROW("%!\u263a(int=1)", "%\u263a", 1),
      ROW("%!d(BADINDEX)", "%[d", 1),
      ROW("2 1", "%[2]d %[1]d", 1, 2),
      ROW("%!d(BADINDEX)", "%[3]d", 1, 2),
      ROW("%!d(BADINDEX)", "%[0]d", 1),
      ROW("16 17 0x10 0x11", "%d %d %#[1]x %#x", 16, 17),
      ROW("  42", "%*d", 4, 42),
      ROW("42  ", "%-*d", 4, 42),
      ROW("42  ", "%*d", -4, 42),
      ROW("0042", "%.*d", 4, 42),
      ROW("%!(BADWIDTH)7", "%*d", "hi", 7),
      ROW("%!(BADPREC)42", "%.*d", -1, 42),
      ROW("%!(BADWIDTH)%!d(MISSING)", "%*d"),
      ROW("  hello", "%[2]*[1]s", "hello", 7),
  });
}

// A verb and width apply to each element of a container. Byte vectors act as strings under %s, %x
// and %q but print as numbers under %v. Map entries print in key order for both map kinds. An
// empty optional prints <nil>, and a top-level pointer to a record or container prints its target
// after &.
TEST(SprintfTest, ContainersAndPointers) {
  std::vector<int> ints{1, 2, 3};
  Endpoint ep{"api", 8080};
  int x = 5;
  Check({
      ROW("[1 2 3]", "%v", ints),
      ROW("[1 2 3]", "%d", ints),
      ROW("[    1     2     3]", "%5d", ints),
      ROW("[a b]", "%x", std::vector<int>{10, 11}),
      ROW(R"(["a" "b"])", "%q", std::vector<std::string>{"a", "b"}),
      ROW("[a b]", "%v", std::vector<std::string_view>{"a", "b"}),
      ROW("[]", "%v", std::vector<int>{}),
      ROW("[%!d(string=a)]", "%d", std::vector<std::string>{"a"}),
      ROW("[1 2]", "%v", std::vector<uint8_t>{1, 2}),
      ROW("abc", "%s", std::vector<uint8_t>{'a', 'b', 'c'}),
      ROW("616263", "%x", std::vector<char>{'a', 'b', 'c'}),
      ROW(R"("abc")", "%q", std::vector<uint8_t>{'a', 'b', 'c'}),
      ROW("[%!z(uint8=1)]", "%z", std::vector<uint8_t>{1}),
      ROW("map[a:1 b:2]", "%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}),
      ROW("map[a:1 b:2 c:3]", "%v",
          std::unordered_map<std::string, int>{{"c", 3}, {"b", 2}, {"a", 1}}),
      ROW("map[1:[x] 2:[]]", "%v", std::map<int, std::vector<std::string>>{{2, {}}, {1, {"x"}}}),
      ROW("map[]", "%v", std::map<int, int>{}),
      ROW("5", "%v", std::optional<int>(5)),
      ROW("<nil>", "%v", std::optional<int>()),
      ROW("%!s(*string=<nil>)", "%s", std::optional<std::string>()),
      ROW("<nil>", "%v", static_cast<const int*>(nullptr)),
      ROW("<nil>", "%v", std::shared_ptr<Endpoint>()),
      ROW("&{api 8080}", "%v", &ep),
      ROW("&{Name:api Port:8080}", "%+v", std::make_shared<Endpoint>(ep)),
      ROW("&[1 2 3]", "%v", &ints),
      ROW("&{api 8080}", "%v", std::make_unique<Endpoint>(ep)),
  });
  // A pointer to a plain value prints its address, as Go does.
  EXPECT_EQ(Sprintf("%v", &x).rfind("0x", 0), 0u);
  // %p and %v print the same address text for a raw pointer, and a const void* prints like a typed
  // pointer.
  EXPECT_EQ(Sprintf("%p", &x), Sprintf("%v", &x));
  EXPECT_EQ(Sprintf("%v", static_cast<const void*>(&x)), Sprintf("%v", &x));
  // Below the top level a pointer to a record is an address too.
  std::vector<const Endpoint*> eps{&ep};
  // Only the top-level pointer to a record is dereferenced. An element pointer prints as an
  // address, so the list starts with "[0x".
  EXPECT_EQ(Sprintf("%v", eps).rfind("[0x", 0), 0u);
}

// A width is applied to each field of a record, as in "{  api  8080}". A pointer to a Stringer
// still prints through String(), so &Level{1} gives "info".
TEST(SprintfTest, UserTypes) {
  using testrec::Level;
  using testrec::Route;
  Route route{"/api", {"svc", 80}, {"GET", "PUT"}};
  Check({
      ROW("{api 8080}", "%v", Endpoint{"api", 8080}),
      ROW("{Name:api Port:8080}", "%+v", Endpoint{"api", 8080}),
      ROW(R"(registry.Endpoint{Name:"api", Port:8080})", "%#v", Endpoint{"api", 8080}),
      ROW("{%!d(string=api) 8080}", "%d", Endpoint{"api", 8080}),
      ROW("{  api  8080}", "%5v", Endpoint{"api", 8080}),
      ROW("{/api {svc 80} [GET PUT]}", "%v", route),
      ROW("{Path:/api Target:{Name:svc Port:80} Methods:[GET PUT]}", "%+v", route),
      ROW("info", "%v", Level{1}),
      ROW("level(3)", "%s", Level{3}),
      ROW(R"("info")", "%q", Level{1}),
      ROW("696e666f", "%x", Level{1}),
      ROW("  info", "%6v", Level{1}),
      ROW("%!d(log.Level=info)", "%d", Level{1}),
      ROW("[info level(2)]", "%v", std::vector<Level>{{1}, {2}}),
      ROW("info", "%v", &static_cast<const Level&>(Level{1})),
      ROW("Token", "%v", testrec::Token{"t1"}),
      ROW("Token(id=t1)", "%+v", testrec::Token{"t1"}),
      ROW("2", "%v", testrec::Color::kBlue),
      ROW("2", "%d", testrec::Color::kBlue),
      ROW("UP", "%v", testrec::State::kUp),
      ROW("2", "%d", testrec::State::kDown),
  });
}

// An Error prints its message under %v, %s, %+v and %w. %d falls back to a struct view,
// &{%!d(string=boom)}. A failed Status prints its error and an ok Status prints <nil>. Durations
// print in Go style: 90 seconds is 1m30s, two minutes is 2m0s, and %d gives the nanosecond count.
// The minimum time point is expected to print as Go's zero time.
TEST(SprintfTest, ErrorsDurationsAndTimes) {
  Error boom("boom");
  Status failed = Unexpected(boom);
  Status ok = Ok();
  Check({
      ROW("boom", "%v", boom),
      ROW("boom", "%s", boom),
      ROW("boom", "%+v", boom),
      ROW("boom", "%w", boom),
      ROW(R"("boom")", "%q", boom),
      ROW("  boom", "%6v", boom),
      ROW("&{%!d(string=boom)}", "%d", boom),
      ROW("%!w(string=x)", "%w", "x"),
      ROW("boom", "%v", failed),
      ROW("<nil>", "%v", ok),
      ROW("*fmt.wrapError", "%T", Wrap(boom, "ctx")),
      ROW("1m30s", "%v", std::chrono::seconds(90)),
      ROW("100ms", "%s", std::chrono::milliseconds(100)),
      ROW("1.5\u00b5s", "%v", std::chrono::nanoseconds(1500)),
      ROW("1000000000", "%d", std::chrono::seconds(1)),
      ROW(R"("1s")", "%q", std::chrono::seconds(1)),
      ROW("        1s", "%10v", std::chrono::seconds(1)),
      ROW("%!f(time.Duration=1000000000)", "%f", std::chrono::seconds(1)),
      ROW("[1s 2m0s]", "%v",
          std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::minutes(2)}),
      ROW("2024-03-07 14:05:09.042 +0000 UTC", "%v",
          std::chrono::system_clock::time_point(std::chrono::milliseconds(1709820309042))),
      ROW("0001-01-01 00:00:00 +0000 UTC", "%v", std::chrono::system_clock::time_point::min()),
  });
}

// A JSON value prints as its compact serialized text, with ordered_json keeping insertion order.
// %q quotes that text, escaping its inner quotes.
TEST(SprintfTest, JsonValuesPrintTheirText) {
  nlohmann::ordered_json v = {{"a", 1}, {"b", {true, nullptr}}};
  EXPECT_EQ(Sprintf("%v", v), R"({"a":1,"b":[true,null]})");
  EXPECT_EQ(Sprintf("%q", nlohmann::json("x")), R"("\"x\"")");
}

// AppendSprintf writes after the string's existing contents and leaves the prefix untouched.
TEST(SprintfTest, AppendReusesTheBuffer) {
  std::string line = "[INFO ] ";
  AppendSprintf(line, "%s=%d", "n", 3);
  EXPECT_EQ(line, "[INFO ] n=3");
}

// Wrapping with %w carries the wrapped error's kind and code into the new error and keeps the
// error as its cause, while the message shows its text in place.
TEST(ErrorfTest, WrapsTheErrorConsumedByW) {
  Error denied("permission denied", ErrorKind::kInsufficientPermissions, 403);
  Error e = Errorf("open %s: %w", "config.yaml", denied);
  EXPECT_EQ(e.message(), "open config.yaml: permission denied");
  EXPECT_EQ(e.kind(), ErrorKind::kInsufficientPermissions);
  EXPECT_TRUE(e.Is(ErrorKind::kInsufficientPermissions));
  EXPECT_EQ(e.code(), 403);
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "permission denied");
  EXPECT_EQ(Sprintf("%T", e), "*fmt.wrapError");

  // %v prints the same text but does not wrap.
  Error plain = Errorf("open %s: %v", "config.yaml", denied);
  EXPECT_EQ(plain.message(), "open config.yaml: permission denied");
  // With %v only the text is copied, so the kind stays kGeneric and there is no cause.
  EXPECT_EQ(plain.kind(), ErrorKind::kGeneric);
  EXPECT_EQ(plain.cause(), nullptr);

  // %w of something that is not an error is a bad verb and wraps nothing.
  Error bad = Errorf("x: %w", "text");
  EXPECT_EQ(bad.message(), "x: %!w(string=text)");
  EXPECT_EQ(bad.cause(), nullptr);

  // The first of several %w is the cause; a Status works too.
  Status st = Unexpected(Error("not found", ErrorKind::kNotFound));
  // Only the first %w decides kind and cause, so the kind is kNotFound. A Status holding an error
  // is accepted by %w like an Error.
  Error two = Errorf("%w; %w", st, denied);
  EXPECT_EQ(two.message(), "not found; permission denied");
  EXPECT_EQ(two.kind(), ErrorKind::kNotFound);
  EXPECT_EQ(Errorf("plain %d", 1).message(), "plain 1");
}

}  // namespace
}  // namespace ov
