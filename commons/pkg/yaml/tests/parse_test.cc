/*
 * Checks what Parse builds from YAML text: the value, resolved tag and style of scalars, and the
 * shape of block and flow collections shown through Outline. It also covers anchors, aliases and
 * merge keys, which entry each comment attaches to, and line and column positions. Empty
 * documents, document markers, CR LF and a leading byte sequence are read as the plain form would
 * be. Malformed input must fail with an exact message naming a line. A nesting limit must be
 * enforced for both block and flow nesting.
 */
#include "commons/pkg/yaml/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "commons/pkg/yaml/tests/test_util.h"

namespace ov::yaml {
namespace {

using testing::MustParse;
using testing::Outline;

// The value of "v" in a one-entry document.
Node ValueOf(std::string_view text) {
  Node doc = MustParse(text);
  // Looks up "v" in the top mapping; an empty document or a missing key records a failure and
  // yields a default Node, so the caller's checks fail rather than crash.
  const Node* v = doc.children.empty() ? nullptr : doc.children[0].Get("v");
  EXPECT_NE(v, nullptr) << text;
  return v ? *v : Node();
}

// The expected text, resolved tag and style after reading the one-entry document.
struct ScalarCase {
  std::string_view text;
  std::string_view value;
  std::string_view tag;
  Style style;
};

TEST(ParseTest, ScalarForms) {
  // "! 12" uses the non-specific tag, so it resolves to !!str but keeps plain style, whereas
  // "!!str 123" gives tagged style. In "a#b" the '#' does not follow a blank, so it is not a
  // comment. The escape case's expected bytes are passed with an explicit length of 18 because
  // they start with a NUL: eight one-byte characters, then 2 + 2 + 3 + 3 bytes for the four
  // escaped code points.
  const ScalarCase cases[] = {
      {"v: plain text", "plain text", kStrTag, kPlainStyle},
      {"v: 8046", "8046", kIntTag, kPlainStyle},
      {"v: \"8046\"", "8046", kStrTag, kDoubleQuotedStyle},
      {"v: yes", "yes", kStrTag, kPlainStyle},
      {"v: 0x10", "0x10", kIntTag, kPlainStyle},
      {"v:", "", kNullTag, kPlainStyle},
      {"v: ~", "~", kNullTag, kPlainStyle},
      {"v: a#b", "a#b", kStrTag, kPlainStyle},
      {"v: http://host:80/x?a=b", "http://host:80/x?a=b", kStrTag, kPlainStyle},
      {"v: -1.5e3", "-1.5e3", kFloatTag, kPlainStyle},
      {"v: 2001-12-14", "2001-12-14", kTimestampTag, kPlainStyle},
      {"v: 'it''s \"x\"'", "it's \"x\"", kStrTag, kSingleQuotedStyle},
      {"v: ''", "", kStrTag, kSingleQuotedStyle},
      {"v: \"a\\tb\\n\\\\ \\\" \\x41\\u00e9\\U0001F600 \\/\"", "a\tb\n\\ \" A\u00e9\U0001F600 /",
       kStrTag, kDoubleQuotedStyle},
      {"v: \"\\0\\a\\b\\v\\f\\r\\e\\ \\N\\_\\L\\P\"",
       std::string_view("\0\a\b\v\f\r\x1b \u0085\u00a0\u2028\u2029", 18), kStrTag,
       kDoubleQuotedStyle},
      // Folding of multi-line flow scalars.
      {"v: first\n  second\n\n  third\n\n\n  fourth", "first second\nthird\n\nfourth", kStrTag,
       kPlainStyle},
      {"v: \"one\n   two  \n\n  three\"", "one two\nthree", kStrTag, kDoubleQuotedStyle},
      {"v: \"joined\\\n    here\"", "joinedhere", kStrTag, kDoubleQuotedStyle},
      {"v: 'one\n  two'", "one two", kStrTag, kSingleQuotedStyle},
      // Block scalars with their chomping and indentation indicators.
      {"v: |\n  a\n   b\n\n  c\n\n", "a\n b\n\nc\n", kStrTag, kLiteralStyle},
      {"v: |-\n  a\n  b\n", "a\nb", kStrTag, kLiteralStyle},
      {"v: |+\n  a\n\n\nw: 1", "a\n\n\n", kStrTag, kLiteralStyle},
      {"v: |2-\n    x\n  y", "  x\ny", kStrTag, kLiteralStyle},
      {"v: |\n  # not a comment\n", "# not a comment\n", kStrTag, kLiteralStyle},
      {"v: >\n  a\n  b\n\n  c\n    more\n  d\n", "a b\nc\n  more\nd\n", kStrTag, kFoldedStyle},
      {"v: >-\n  folded\n  text\n", "folded text", kStrTag, kFoldedStyle},
      {"v: |\n", "", kStrTag, kLiteralStyle},
      // Explicit tags.
      {"v: !!str 123", "123", kStrTag, kTaggedStyle},
      {"v: !!int abc", "abc", kIntTag, kTaggedStyle},
      {"v: !<tag:yaml.org,2002:bool> true", "true", kBoolTag, kTaggedStyle},
      {"v: ! 12", "12", kStrTag, kPlainStyle},
      {"v: !!str", "", kStrTag, kTaggedStyle},
      {"v: !local x", "x", "!local", kTaggedStyle},
  };
  for (const ScalarCase& c : cases) {
    SCOPED_TRACE(c.text);
    // ValueOf returns a copy, so each case is checked on its own node.
    const Node v = ValueOf(c.text);
    EXPECT_EQ(v.kind, Kind::kScalar);
    EXPECT_EQ(v.value, c.value);
    EXPECT_EQ(v.tag, c.tag);
    EXPECT_EQ(v.style, c.style);
  }
}

TEST(ParseTest, BlockCollections) {
  // Sequences at their key's indentation, compact items, mixed indentation widths.
  const Node doc = MustParse(
      "a:\n"
      "- x\n"
      "- k: 1\n"
      "  m:\n"
      "   - - p\n"
      "     - q\n"
      "b:\n"
      "      deep: 1\n"
      "      list:\n"
      "       - 1\n"
      "c: [x, {y: [1, 2]}, [], {}, \"q,\"]\n"
      "d: {a: 1, b, c: }\n"
      "e: [k: v, w]\n"
      "f: [a,\n"
      "    b # dropped\n"
      "   ]\n");
  // In this outline, "b, c: " inside a flow mapping gives two null values, and "k: v" inside a
  // flow sequence becomes a one-pair mapping. The comment "# dropped" inside the flow sequence
  // leaves its items unchanged.
  EXPECT_EQ(Outline(doc.children[0]),
            "Mapping<!!map>("
            "Scalar<!!str>[a], Sequence<!!seq>(Scalar<!!str>[x], Mapping<!!map>(Scalar<!!str>[k], "
            "Scalar<!!int>[1], Scalar<!!str>[m], Sequence<!!seq>(Sequence<!!seq>(Scalar<!!str>[p], "
            "Scalar<!!str>[q])))), "
            "Scalar<!!str>[b], Mapping<!!map>(Scalar<!!str>[deep], Scalar<!!int>[1], "
            "Scalar<!!str>[list], Sequence<!!seq>(Scalar<!!int>[1])), "
            "Scalar<!!str>[c], Sequence<!!seq>(Scalar<!!str>[x], Mapping<!!map>(Scalar<!!str>[y], "
            "Sequence<!!seq>(Scalar<!!int>[1], Scalar<!!int>[2])), Sequence<!!seq>, "
            "Mapping<!!map>, Scalar<!!str>[q,]), "
            "Scalar<!!str>[d], Mapping<!!map>(Scalar<!!str>[a], Scalar<!!int>[1], "
            "Scalar<!!str>[b], Scalar<!!null>, Scalar<!!str>[c], Scalar<!!null>), "
            "Scalar<!!str>[e], Sequence<!!seq>(Mapping<!!map>(Scalar<!!str>[k], Scalar<!!str>[v]), "
            "Scalar<!!str>[w]), "
            "Scalar<!!str>[f], Sequence<!!seq>(Scalar<!!str>[a], Scalar<!!str>[b]))");
  const Node& top = doc.children[0];
  // A block sequence reads back with plain style, while flow collections get kFlowStyle.
  EXPECT_EQ(top.Get("a")->style, kPlainStyle);
  EXPECT_EQ(top.Get("c")->style, kFlowStyle);
  EXPECT_EQ(top.Get("d")->style, kFlowStyle);
}

TEST(ParseTest, AnchorsAliasesAndKeys) {
  const Node doc = MustParse(
      "base: &base\n"
      "  timeout: 30s\n"
      "svc:\n"
      "  <<: *base\n"
      "  name: &n svc-a\n"
      "  alias: *n\n"
      "  \"quoted key\": 1\n"
      "  'single': 2\n"
      "  *n : 3\n"
      "  8046: port\n");
  const Node& top = doc.children[0];
  EXPECT_EQ(top.Get("base")->anchor, "base");
  const Node& svc = *top.Get("svc");
  // The "<<" key resolves to the merge tag, and its value stays an alias node named base; no merge
  // is expanded into svc.
  EXPECT_EQ(svc.children[0].tag, kMergeTag);
  EXPECT_EQ(svc.children[1].kind, Kind::kAlias);
  EXPECT_EQ(svc.children[1].value, "base");
  EXPECT_EQ(svc.Get("name")->anchor, "n");
  EXPECT_EQ(svc.Get("alias")->kind, Kind::kAlias);
  EXPECT_EQ(svc.Get("quoted key")->value, "1");
  // With keys and values flat, index 6 is the key "quoted key", 10 is the alias key *n (written
  // with a space before the colon), and 12 is the key 8046 resolved as !!int.
  EXPECT_EQ(svc.children[6].style, kDoubleQuotedStyle);
  EXPECT_EQ(svc.Get("single")->value, "2");
  EXPECT_EQ(svc.children[10].kind, Kind::kAlias);
  EXPECT_EQ(svc.children[12].tag, kIntTag);
}

TEST(ParseTest, CommentsLandOnTheirEntries) {
  const Node doc = MustParse(
      "# file header\n"
      "\n"
      "# about shared\n"
      "shared:   # shared settings\n"
      "    # about node\n"
      "    node:\n"
      "        id: a   # the id\n"
      "        # old: value\n"
      "    list:\n"
      "        # first\n"
      "        - x  # eol\n"
      "        # - y\n"
      "# column zero above b\n"
      "    b: 1\n"
      "    # below b\n"
      "router:\n"
      "    port:\n"
      "        # nothing here\n"
      "    key: |  # header\n"
      "        text\n"
      "# end of file\n");
  const Node& top = doc.children[0];
  const Node& shared_key = top.children[0];
  // The file header and the comment above the first key are joined into one head comment, and the
  // blank line between them is dropped.
  EXPECT_EQ(shared_key.head_comment, "# file header\n# about shared");
  EXPECT_EQ(shared_key.line_comment, "# shared settings");
  const Node& shared = top.children[1];
  EXPECT_EQ(shared.children[0].head_comment, "# about node");
  const Node& node = *shared.Get("node");
  EXPECT_EQ(node.Get("id")->line_comment, "# the id");
  // A comment at deeper indentation after the last entry of a mapping becomes the foot comment of
  // that entry's key; here "id" is node.children[0].
  EXPECT_EQ(node.children[0].foot_comment, "# old: value");
  const Node& list = *shared.Get("list");
  EXPECT_EQ(list.children[0].head_comment, "# first");
  EXPECT_EQ(list.children[0].line_comment, "# eol");
  EXPECT_EQ(list.children[0].foot_comment, "# - y");
  // A comment at column zero inside a block still becomes the head comment of the next key, b,
  // which is index 4 of shared.
  EXPECT_EQ(shared.children[4].head_comment, "# column zero above b");
  EXPECT_EQ(shared.children[4].foot_comment, "# below b");
  const Node& router = top.children[3];
  // The comment under an empty value belongs to that entry, not to the next key.
  EXPECT_EQ(router.children[0].foot_comment, "# nothing here");
  EXPECT_EQ(router.children[2].head_comment, "");
  EXPECT_EQ(router.Get("key")->line_comment, "# header");
  // The last comment of the file becomes the foot of the last top-level key, router, at index 2.
  EXPECT_EQ(top.children[2].foot_comment, "# end of file");
}

TEST(ParseTest, Positions) {
  const Node doc = MustParse("# c\na:\n  b: [1, x]\n  c: d\n");
  const Node& a = doc.children[0].children[1];
  EXPECT_EQ(doc.children[0].children[0].line, 2);
  EXPECT_EQ(a.children[0].line, 3);
  EXPECT_EQ(a.children[0].column, 3);
  EXPECT_EQ(a.children[1].children[1].line, 3);
  EXPECT_EQ(a.children[1].children[1].column, 10);
  EXPECT_EQ(a.children[3].column, 6);
}

TEST(ParseTest, DocumentsWithoutContent) {
  for (std::string_view text :
       {"", "\n\n  \n", "# only\n# comments\n", "---\n", "--- # c\n...\n"}) {
    const Node doc = MustParse(text);
    EXPECT_EQ(doc.kind, Kind::kDocument);
    EXPECT_TRUE(doc.children.empty()) << text;
  }
  // With no content, comments become the document's own head comment, and the blank line is
  // dropped.
  EXPECT_EQ(MustParse("# one\n\n# two\n").head_comment, "# one\n# two");
}

TEST(ParseTest, DocumentMarkersLineEndsAndBom) {
  const std::string lf = "a: 1\nb:\n  - x\n";
  const std::string expected = Outline(MustParse(lf));
  EXPECT_EQ(Outline(MustParse("a: 1\r\nb:\r\n  - x\r\n")), expected);
  EXPECT_EQ(Outline(MustParse("\xEF\xBB\xBF" + lf)), expected);
  EXPECT_EQ(Outline(MustParse("%YAML 1.2\n---\n" + lf + "...\n# bye\n")), expected);
  EXPECT_EQ(Outline(MustParse("--- # start\n" + lf)), expected);
  // Content may start on the same line as the "---" marker.
  EXPECT_EQ(Outline(MustParse("--- text")), "Document(Scalar<!!str>[text])");
  // A second "---" followed only by a comment is not a second document, unlike the error case that
  // follows it with content.
  EXPECT_EQ(Outline(MustParse("a: 1\n---\n# nothing follows\n")), Outline(MustParse("a: 1\n")));
}

struct ErrorCase {
  std::string_view text;
  std::string_view message;
};

TEST(ParseTest, ErrorsNameTheLine) {
  const ErrorCase cases[] = {
      {"a:\n\tb: 1\n", "yaml: line 2: found a tab character that violates indentation"},
      {"a:\n    b: 1\n  c: 2\n", "yaml: line 3: bad indentation of a mapping entry"},
      {"a:\n  - 'x'\n   - y\n", "yaml: line 3: bad indentation of a sequence entry"},
      {"a: 1\nb: \"open\nc: 2\n",
       "yaml: line 2: found unexpected end of stream while scanning a quoted scalar"},
      {"a: 'open\n", "yaml: line 1: found unexpected end of stream while scanning a quoted scalar"},
      {"a: \"x\n---\n\"",
       "yaml: line 2: found unexpected document indicator while scanning a "
       "quoted scalar"},
      {"a: b: c\n", "yaml: line 1: mapping values are not allowed in this context"},
      {"a: 1\n  b: 2\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"a: - b\n", "yaml: line 1: block sequence entries are not allowed in this context"},
      {"- a\nb: 1\n", "yaml: line 2: did not find expected '-' indicator"},
      {"a: 1\n- b\n", "yaml: line 2: did not find expected key"},
      {"a: 1\nfoo\n", "yaml: line 2: could not find expected ':'"},
      {"a: [1, 2\nb: 3\n", "yaml: line 2: did not find expected ',' or ']'"},
      {"a: [1,\n  2\n", "yaml: line 1: did not find expected ',' or ']'"},
      {"a: {x: 1\n", "yaml: line 1: did not find expected ',' or '}'"},
      {"a: [\"1\" 2]\n", "yaml: line 1: did not find expected ',' or ']'"},
      {"a: [1]x\n", "yaml: line 1: unexpected text after a value"},
      {"a: *nope\n", "yaml: line 1: unknown anchor 'nope' referenced"},
      {"a: \"\\q\"\n",
       "yaml: line 1: found unknown escape character while parsing a quoted scalar"},
      {"a: \"\\uD800\"\n", "yaml: line 1: found invalid Unicode character escape code"},
      {"a: \"\\x4\"\n", "yaml: line 1: did not find expected hexadecimal number in an escape"},
      {"a: |\n  x\n\ty\n",
       "yaml: line 3: found a tab character where an indentation space is "
       "expected"},
      {"a: |x\n", "yaml: line 1: did not find expected comment or line break"},
      {"a: 1\n---\nb: 2\n", "yaml: line 2: several documents in one file are not supported"},
      {"a: 1\n...\nb: 2\n", "yaml: line 3: content after the end of the document's top node"},
      {"? a\n: b\n", "yaml: line 1: complex mapping keys (\"? \") are not supported"},
      {"[a]: b\n", "yaml: line 1: only scalars on a single line can be mapping keys"},
      {"{[a]: b}\n", "yaml: line 1: collections as mapping keys are not supported"},
      {"a: &x &y 1\n", "yaml: line 1: found a second anchor on one node"},
      {"a: !e!x 1\n", "yaml: line 1: found an undefined tag handle"},
      {"%TAG ! tag:x,2000:\n---\na: 1\n",
       "yaml: line 1: directives other than %YAML are not "
       "supported"},
      {"a: @x\n", "yaml: line 1: found character '@' that cannot start any token"},
      {"a: 1\nb: \x01\n", "yaml: line 2: control characters are not allowed"},
      {"a: 1\nb: \xC3\x28\n", "yaml: line 2: invalid UTF-8 in input"},
  };
  for (const ErrorCase& c : cases) {
    const Result<Node> doc = Parse(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().message(), c.message) << c.text;
  }
}

TEST(ParseTest, NestingDepthIsLimited) {
  std::string seq;
  // kMaxDepth compact "- " levels plus one scalar are accepted, and one more level is rejected.
  for (int i = 0; i < kMaxDepth; ++i) seq += "- ";
  EXPECT_TRUE(Parse(seq + "x").has_value());
  const Result<Node> too_deep = Parse(seq + "- x");
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(), "yaml: line 1: exceeded max depth of 10000");

  // kMaxDepth + 1 unclosed brackets must fail with the depth message, not an unclosed-bracket
  // message.
  const std::string flow(static_cast<size_t>(kMaxDepth) + 1, '[');
  ASSERT_FALSE(Parse(flow).has_value());
  EXPECT_EQ(Parse(flow).error().message(), "yaml: line 1: exceeded max depth of 10000");
}

}  // namespace
}  // namespace ov::yaml
