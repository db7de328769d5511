#include "commons/pkg/core/regex.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace ov {
namespace {

struct ReplaceCase {
  std::string pattern, tmpl, input, want;
};

// Replacement cases with the results that Go's ReplaceAllString gives.
const ReplaceCase kReplaceCases[] = {
    // Patterns that match the empty string, on empty and non-empty input.
    {"", "", "", ""},
    {"", "x", "", "x"},
    {"", "", "abc", "abc"},
    {"", "x", "abc", "xaxbxcx"},
    {"b", "x", "abc", "axc"},
    {"y", "x", "abc", "abc"},
    // An empty match is never placed inside a multi-byte character.
    {"[a-c]*", "x", "\u65e5", "x\u65e5x"},
    {"[^\u65e5]", "x", "abc\u65e5def", "xxx\u65e5xxx"},
    // Anchors see the whole input, not the position where a search resumes.
    {"^[a-c]*", "x", "abcdabc", "xdabc"},
    {"[a-c]*$", "x", "abcdabc", "abcdx"},
    {"^[a-c]*$", "x", "abcdabc", "abcdabc"},
    {"^[a-c]*", "x", "", "x"},
    {"^[a-c]+", "x", "dabce", "dabce"},
    // An empty match right after a match is skipped.
    {"[a-c]*", "x", "def", "xdxexfx"},
    {"[a-c]*", "x", "abcbcdcdedef", "xdxdxexdxexfx"},
    {"x", "xXx", "xxxXxxx", "xXxxXxxXxXxXxxXxxXx"},
    // Group references.
    {"a+", "($0)", "banana", "b(a)n(a)n(a)"},
    {"a+", "(${0})$0", "banana", "b(a)an(a)an(a)a"},
    {"hello, (.+)", "goodbye, ${1}", "hello, world", "goodbye, world"},
    {"hello, (.+)", "goodbye, $1x", "hello, world", "goodbye, "},  // "$1x" names group "1x"
    {"hello, (.+)", "goodbye, ${1}x", "hello, world", "goodbye, worldx"},
    {"hello, (.+)", "<$0><$1><$2><$3>", "hello, world", "<hello, world><world><><>"},
    {"hello, (?P<noun>.+)", "goodbye, $noun!", "hello, world", "goodbye, world!"},
    {"hello, (?P<noun>.+)", "goodbye, ${noun}", "hello, world", "goodbye, world"},
    {"(?P<x>hi)|(?P<y>bye)", "$xyz", "hi", ""},
    {"(?P<x>hi)|(?P<y>bye)", "${x}yz", "hi", "hiyz"},
    {"(?P<x>hi)|(?P<y>bye)", "[$y]", "hi", "[]"},  // group that did not take part
    {"(?P<x>hi)|(?P<y>bye)", "hello $$x", "hi", "hello $x"},
    {"a+", "${oops", "aaa", "${oops"},  // unclosed brace: literal
    {"a+", "$$", "aaa", "$"},
    {"a+", "$", "aaa", "$"},
    {"a+", "$-", "aaa", "$-"},
    {"a+", "${}", "aaa", "${}"},
    {"(a)", "$01", "a", ""},      // leading zero: a name, not a number
    {"(a)", "$\u00e9", "a", ""},  // letters beyond ASCII belong to the name
    {"(a)", "$1\u00e9", "a", ""},
    {"(a)", "$1\u2014", "a", "a\u2014"},  // a dash ends the name
    {"(x)?", "$1", "123", "123"},
    {"abc", "$1", "123", "123"},
    {"(a)(b){0}(c)", ".$1|$3.", "xacxacx", "x.a|c.x.a|c.x"},
    {"((a(b){0}){3}){5}(h)", "y caramb$2", "say " + std::string(16, 'a') + "h", "say ay caramba"},
    // Groups sharing a name: the one that took part.
    {"(?P<x>hi)|(?P<x>bye)", "$x$x$x", "hi", "hihihi"},
    {"(?P<x>hi)|(?P<x>bye)", "$x$x$x", "bye", "byebyebye"},
    // The system's typical use: path rewriting with named and numbered groups.
    {"^/api/v1/(?P<svc>[^/]+)/(.*)$", "/${svc}/internal/$2", "/api/v1/events/a/b",
     "/events/internal/a/b"},
};

TEST(RegexTest, ReplaceAllFollowsExpandSemantics) {
  for (const auto& c : kReplaceCases) {
    SCOPED_TRACE(c.pattern + " / " + c.tmpl + " / " + c.input);
    RE2 re(c.pattern);
    ASSERT_TRUE(re.ok()) << re.error();
    EXPECT_EQ(ReplaceAll(re, c.input, c.tmpl), c.want);
    // A template parsed once gives the same result on every use.
    ReplacementTemplate tmpl(re, c.tmpl);
    EXPECT_EQ(ReplaceAll(re, c.input, tmpl), c.want);
    EXPECT_EQ(ReplaceAll(re, c.input, tmpl), c.want);
  }
}

TEST(RegexTest, ReplaceAllLiteralKeepsDollars) {
  RE2 re("a(x)*");
  EXPECT_EQ(ReplaceAllLiteral(re, "abaxc", "$1${0}"), "$1${0}b$1${0}c");
  EXPECT_EQ(ReplaceAllLiteral(RE2(""), "ab", "-"), "-a-b-");
}

TEST(RegexTest, ExpandOneMatch) {
  RE2 re("(?P<key>\\w+)=(?P<value>\\w*)");
  re2::StringPiece m[3];
  ASSERT_TRUE(re.Match("level=debug", 0, 11, RE2::UNANCHORED, m, 3));
  std::string_view groups[3] = {{m[0].data(), m[0].size()}, {m[1].data(), m[1].size()},
                                {m[2].data(), m[2].size()}};
  std::string out = "prefix:";
  Expand(re, "$value@${key} $$ $3", groups, &out);
  EXPECT_EQ(out, "prefix:debug@level $ ");
  // Fewer groups supplied than the template names: the missing ones expand to nothing.
  out.clear();
  Expand(re, "[$2]", std::span(groups, 1), &out);
  EXPECT_EQ(out, "[]");
}

TEST(RegexTest, FindAllSubmatch) {
  RE2 stars("a*");
  auto m = FindAllSubmatch(stars, "baaab");
  ASSERT_EQ(m.size(), 3u);  // "", "aaa", "" (the empty match after "aaa" is skipped)
  EXPECT_EQ(m[0][0], "");
  EXPECT_EQ(m[1][0], "aaa");
  EXPECT_EQ(m[2][0], "");
  EXPECT_EQ(m[2][0].data() - m[1][0].data(), 4);  // positions point into the input

  RE2 alt("(a)|(b)");
  m = FindAllSubmatch(alt, "ab");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0][1], "a");
  EXPECT_EQ(m[0][2].data(), nullptr);  // did not take part
  EXPECT_EQ(m[1][1].data(), nullptr);
  EXPECT_EQ(m[1][2], "b");

  RE2 empty_group("x()");
  m = FindAllSubmatch(empty_group, "x");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_NE(m[0][1].data(), nullptr);  // took part, matched the empty text
  EXPECT_EQ(m[0][1], "");

  RE2 word("(\\w)(\\w*)");
  EXPECT_EQ(FindAllSubmatch(word, "one two three", 2).size(), 2u);
  EXPECT_EQ(FindAllSubmatch(word, "one two three", 0).size(), 0u);
  EXPECT_EQ(FindAllSubmatch(word, "one two three").size(), 3u);
  EXPECT_EQ(FindAllSubmatch(word, std::string_view()).size(), 0u);
  EXPECT_EQ(FindAllSubmatch(stars, std::string_view()).size(), 1u);
}

TEST(RegexTest, CompileUserPatternReportsParseErrors) {
  struct Case {
    std::string pattern, error;
  } cases[] = {
      {"a(b", "error parsing regexp: missing closing ): `a(b`"},
      {"a)", "error parsing regexp: unexpected ): `a)`"},
      {"[a", "error parsing regexp: missing closing ]: `[a`"},
      {"x\\q", "error parsing regexp: invalid escape sequence: `\\q`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"*", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"x{1001}", "error parsing regexp: invalid repeat count: `{1001}`"},
      {"a\\", "error parsing regexp: trailing backslash at end of expression: ``"},
      {"[z-a]", "error parsing regexp: invalid character class range: `z-a`"},
      {"(?P<n!>a)", "error parsing regexp: invalid named capture: `(?P<n!>`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto r = CompileUserPattern(c.pattern);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(r.error().Is(ErrorKind::kValidation));
  }

  auto ok = CompileUserPattern("^(?i)debug|trace$");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(RE2::PartialMatch("DEBUG", **ok));
}

}  // namespace
}  // namespace ov
