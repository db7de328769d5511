/*
 * Checks that Encode turns a node tree back into YAML text that reads back as the same data.
 * Scalar cases pin the exact quoting, style and tag output for each text. Other cases check that
 * any text survives as a value, a flow item and a key, and that comments and layout of parsed
 * files are kept. Fixtures must settle after one write, and randomly damaged files must round-trip
 * or fail to parse. Trees the writer cannot express must fail with fixed messages, and very deep
 * trees must work. Most checks parse with MustParse and compare trees through Outline from
 * test_util; the last test covers NormalizeForComparison and NormalizedEqual.
 */
#include "commons/pkg/yaml/encode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "commons/pkg/yaml/tests/test_util.h"

namespace ov::yaml {
namespace {

using testing::MustParse;
using testing::Outline;
using testing::ReadTestData;

// If encoding fails, this records a test failure with the encoder's message but keeps going,
// returning an empty string so the caller's own comparison fails as well.
std::string MustEncode(const Node& n) {
  Result<std::string> text = Encode(n);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text.value_or("");
}

// Mapping children are stored flat as alternating key, value, so these two pushes make exactly one
// entry.
Node OneEntry(Node key, Node value) {
  Node map = Node::Mapping();
  map.children.push_back(std::move(key));
  map.children.push_back(std::move(value));
  return map;
}

// The style is what the tree asks for, not what must come out: the encoder may override it, as the
// single-quoted "a\nb" case shows by coming out double quoted.
struct QuoteCase {
  std::string_view value;
  std::string_view tag;
  Style style;
  std::string_view written;  // the whole output of {k: value}
};

TEST(EncodeTest, ScalarQuoting) {
  // Quoting depends on how plain text would resolve: "8046" tagged !!str must be double quoted
  // because plain 8046 reads as !!int, while "yes" stays plain because it resolves to !!str. An
  // empty value with no tag is written like null, as "k:".
  const QuoteCase cases[] = {
      // Text that would read back as another type is quoted; other text stays plain.
      {"8046", kStrTag, kPlainStyle, "k: \"8046\"\n"},
      {"8046", kIntTag, kPlainStyle, "k: 8046\n"},
      {"yes", kStrTag, kPlainStyle, "k: yes\n"},
      {"true", kStrTag, kPlainStyle, "k: \"true\"\n"},
      {"null", kStrTag, kPlainStyle, "k: \"null\"\n"},
      {"~", kStrTag, kPlainStyle, "k: \"~\"\n"},
      {"0x10", kStrTag, kPlainStyle, "k: \"0x10\"\n"},
      {".inf", kStrTag, kPlainStyle, "k: \".inf\"\n"},
      {"2001-12-14", kStrTag, kPlainStyle, "k: \"2001-12-14\"\n"},
      {"", kStrTag, kPlainStyle, "k: \"\"\n"},
      {"", kNullTag, kPlainStyle, "k:\n"},
      {"~", kNullTag, kPlainStyle, "k: ~\n"},
      {"", "", kPlainStyle, "k:\n"},
      // Text that would read back as other text or structure is quoted.
      {"a: b", kStrTag, kPlainStyle, "k: 'a: b'\n"},
      {"- x", kStrTag, kPlainStyle, "k: '- x'\n"},
      {"#x", kStrTag, kPlainStyle, "k: '#x'\n"},
      {"a #b", kStrTag, kPlainStyle, "k: 'a #b'\n"},
      {"a#b", kStrTag, kPlainStyle, "k: a#b\n"},
      {"x:", kStrTag, kPlainStyle, "k: 'x:'\n"},
      {" lead", kStrTag, kPlainStyle, "k: ' lead'\n"},
      {"trail ", kStrTag, kPlainStyle, "k: 'trail '\n"},
      {"*.internal", kStrTag, kPlainStyle, "k: '*.internal'\n"},
      {"---", kStrTag, kPlainStyle, "k: '---'\n"},
      {"a,b]", kStrTag, kPlainStyle, "k: a,b]\n"},
      {"tab\tx", kStrTag, kPlainStyle, "k: \"tab\\tx\"\n"},
      {"bell\a\x7f", kStrTag, kPlainStyle, "k: \"bell\\a\\x7F\"\n"},
      {"caf\u00e9 \u2603", kStrTag, kPlainStyle, "k: caf\u00e9 \u2603\n"},
      {"sep\u2028", kStrTag, kPlainStyle, "k: \"sep\\L\"\n"},
      // Styles from the file are kept where they still read back the same.
      {"it's", kStrTag, kSingleQuotedStyle, "k: 'it''s'\n"},
      {"x", kStrTag, kDoubleQuotedStyle, "k: \"x\"\n"},
      {"a\nb", kStrTag, kSingleQuotedStyle, "k: \"a\\nb\"\n"},
      {"9", kIntTag, kDoubleQuotedStyle, "k: 9\n"},
      {"multi\nline", kStrTag, kPlainStyle, "k: |-\n    multi\n    line\n"},
      {"keep\n\n", kStrTag, kLiteralStyle, "k: |+\n    keep\n\n"},
      {" indented\n", kStrTag, kLiteralStyle, "k: |4\n     indented\n"},
      {"a \nb", kStrTag, kLiteralStyle, "k: \"a \\nb\"\n"},
      {"", kStrTag, kLiteralStyle, "k: \"\"\n"},
      {"one two\nthree\n", kStrTag, kFoldedStyle, "k: >\n    one two\n\n    three\n"},
      // Tags that the text does not resolve to are written out.
      {"abc", kIntTag, kPlainStyle, "k: !!int abc\n"},
      {"", kIntTag, kPlainStyle, "k: !!int\n"},
      {"123", kStrTag, kTaggedStyle, "k: !!str 123\n"},
      {"x", "!local", kTaggedStyle, "k: !local x\n"},
      {"x", "tag:example.com,2000:app", kTaggedStyle, "k: !<tag:example.com,2000:app> x\n"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    // Each case is the value under key "k", so the expected text is the whole one-entry document.
    const Node doc =
        OneEntry(Node::Scalar("k", kStrTag), Node::Scalar(std::string(c.value), c.tag, c.style));
    const std::string text = MustEncode(doc);
    EXPECT_EQ(text, c.written);
    // What is written reads back as the same text.
    const Node back = MustParse(text);
    // Guards the index so an empty read-back fails on the comparison above instead of crashing
    // here.
    if (!back.children.empty()) {
      // Only the text is compared, because a style such as double quotes on "9" is allowed to
      // change on output.
      EXPECT_EQ(back.children[0].Get("k")->value, c.value);
    }
  }
}

// Every text, written as a value, as a flow item and as a key, reads back as the same
// text with the tag !!str.
TEST(EncodeTest, TextRoundTripsInEveryContext) {
  // Texts chosen to hit every quoting trigger: blanks at the ends, line breaks, indicator
  // characters, comment marks, words that resolve to other types, non-ASCII line separators and
  // control bytes.
  std::vector<std::string> texts = {"",       " ",          "  ",       "a b",
                                    " a",     "a ",         "a\nb",     "a \nb",
                                    "a\n b",  "\n",         "\n\n",     "a\n",
                                    "a\n\n",  "\na",        "'",        "\"",
                                    "\\",     "#",          "a #b",     "a#b",
                                    ":",      "a:",         "a: b",     "a:b",
                                    "-",      "- ",         "-a",       "- a",
                                    "?",      "? a",        "[",        "]",
                                    "{a}",    ",",          "a, b",     "&a",
                                    "*a",     "!a",         "|",        ">",
                                    "%",      "@",          "`",        "---",
                                    "...",    "--- a",      "\t",       "a\tb",
                                    "\r",     "a\r\nb",     "true",     "~",
                                    "null",   "1",          "0x1",      "1e3",
                                    ".inf",   "2001-01-01", "<<",       "yes",
                                    "\u00e9", "\u2028",     "\u0085",   "\xEF\xBB\xBF",
                                    "x\x01y", "tab\t",      "a\n\n\nb", "  lead\ntrail  ",
                                    "{a: 1}", "[1, 2]",     "a]",       "a}"};
  // Adds every single byte from 1 to 0x7F, so each ASCII control and printable sign is tried
  // alone; byte 0 is not included.
  for (int c = 1; c < 0x80; ++c) texts.emplace_back(1, static_cast<char>(c));
  for (const std::string& t : texts) {
    SCOPED_TRACE("text: \"" + t + "\"");
    Node flow = Node::Sequence();
    flow.style = kFlowStyle;
    flow.children.push_back(Node::Scalar(t, kStrTag));
    flow.children.push_back(Node::Scalar("z", kStrTag));
    // The document becomes {k: t, f: [t, z], t: v}, so the text appears as a block value, as a
    // flow item followed by another item, and as a block key.
    Node doc = OneEntry(Node::Scalar("k", kStrTag), Node::Scalar(t, kStrTag));
    doc.children.push_back(Node::Scalar("f", kStrTag));
    doc.children.push_back(std::move(flow));
    doc.children.push_back(Node::Scalar(t, kStrTag));
    doc.children.push_back(Node::Scalar("v", kStrTag));
    const std::string text = MustEncode(doc);
    const Node back = MustParse(text);
    // Keys and values alternate in the top mapping, so index 1 is the value, 3 the flow sequence
    // and 4 the text used as a key.
    ASSERT_EQ(back.children.size(), 1u) << text;
    const Node& top = back.children[0];
    ASSERT_EQ(top.children.size(), 6u) << text;
    EXPECT_EQ(top.children[1].value, t) << text;
    EXPECT_EQ(top.children[1].tag, kStrTag) << text;
    EXPECT_EQ(top.children[3].children[0].value, t) << text;
    EXPECT_EQ(top.children[3].children[0].tag, kStrTag) << text;
    EXPECT_EQ(top.children[4].value, t) << text;
    EXPECT_EQ(top.children[4].tag, kStrTag) << text;
  }
}

TEST(EncodeTest, LayoutOfCollectionsAndComments) {
  Node doc = MustParse(
      "a:\n"
      "  - x\n"
      "  - k: 1\n"
      "    # above m\n"
      "    m: [1, {n: }]\n"
      "  - - p\n"
      "    - q\n"
      "  - &anc\n"
      "    y: 2\n"
      "  - # why\n"
      "    z: 3\n"
      "  -\n"
      "  - {}\n"
      "  # # below the last item\n"
      "b: *anc\n"
      "c: !!omap\n"
      "  - d: 1\n");
  // items.children[1] is the mapping item "k: 1 ..." and its children[0] is the key k; the
  // expected text shows a head comment on an item's first key written above the dash.
  Node& items = *doc.children[0].Get("a");
  items.children[1].children[0].head_comment = "first key";  // no "#": the writer adds it
  // The default indentation is four spaces, and an empty value inside a flow mapping is written as
  // null. Anchors, aliases, the !!omap tag, an empty item and comments after a dash are all kept.
  EXPECT_EQ(MustEncode(doc),
            "a:\n"
            "    - x\n"
            "    # first key\n"
            "    - k: 1\n"
            "      # above m\n"
            "      m: [1, {n: null}]\n"
            "    - - p\n"
            "      - q\n"
            "    - &anc\n"
            "      y: 2\n"
            "    - # why\n"
            "      z: 3\n"
            "    -\n"
            "    - {}\n"
            "    # # below the last item\n"
            "b: *anc\n"
            "c: !!omap\n"
            "    - d: 1\n");
}

TEST(EncodeTest, FixturesKeepCommentsAndSettleAfterOneSave) {
  for (const std::string name : {"system", "observability"}) {
    SCOPED_TRACE(name);
    const std::string original = ReadTestData(name + ".yaml");
    const std::string expected = ReadTestData(name + ".expected.yaml");
    const Node doc = MustParse(original);
    // The expected fixture is the exact output, so any change in formatting shows up here.
    const std::string written = MustEncode(doc);
    EXPECT_EQ(written, expected);
    // The data did not change, and writing again changes nothing.
    const Node again = MustParse(written);
    EXPECT_EQ(Outline(again), Outline(doc));
    EXPECT_EQ(MustEncode(again), written);
    // A copied tree must write the same text, which shows copying keeps comments and styles.
    const Node copy = doc;
    EXPECT_EQ(MustEncode(copy), written);
    // Every comment line of the file is still there, in the same order.
    size_t from = 0;
    for (size_t pos = original.find('#'); pos != std::string::npos;
         pos = original.find('#', pos + 1)) {
      // A '#' counts as a comment start only at the start of the file or after a space or line
      // break, so a '#' inside a plain value such as a#b is skipped.
      if (pos > 0 && original[pos - 1] != ' ' && original[pos - 1] != '\n') continue;
      const size_t eol = original.find('\n', pos);
      std::string comment = original.substr(pos, eol - pos);
      while (!comment.empty() && comment.back() == ' ') comment.pop_back();
      // Searching from the end of the previous match makes each comment appear after the one
      // before it, so reordering fails as well as loss.
      const size_t at = written.find(comment, from);
      EXPECT_NE(at, std::string::npos) << "lost or moved: " << comment;
      if (at != std::string::npos) from = at + comment.size();
      // Jumping to the line end keeps a second '#' inside the same comment from being checked on
      // its own.
      pos = eol;
    }
  }
}

// Damaged files either fail to read, or read into a tree that is written, read back as the
// same data and written again to the same text.
TEST(EncodeTest, MutatedFilesRoundTripOrFail) {
  const std::string seeds[] = {ReadTestData("system.yaml"), ReadTestData("observability.yaml")};
  // Mostly YAML indicator and blank characters, so the mutations tend to break structure rather
  // than just change words.
  const std::string alphabet = " \n-:#'\"[]{},&*!|>?~\\\t.0aZ%@`\r";
  // A fixed seed gives the same 3000 mutants on every run, so a failure can be reproduced.
  std::mt19937 rng(20240501);
  int read = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    std::string s = seeds[rng() % 2];
    // Each mutant gets one to four edits applied in turn to a copy of one of the two fixtures.
    for (int m = 1 + static_cast<int>(rng() % 4); m > 0; --m) {
      const size_t pos = rng() % s.size();
      // The four edits are: delete one to three bytes, insert one alphabet byte, overwrite one
      // byte, or paste a copy of up to 19 bytes taken from elsewhere in the text.
      switch (rng() % 4) {
        case 0:
          s.erase(pos, 1 + rng() % 3);
          break;
        case 1:
          s.insert(pos, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 2:
          s[pos] = alphabet[rng() % alphabet.size()];
          break;
        default:
          s.insert(pos, s.substr(rng() % s.size(), rng() % 20));
      }
    }
    const Result<Node> doc = Parse(s);
    // Failing to parse is an accepted outcome; only trees that do parse must round-trip.
    if (!doc) continue;
    ++read;
    const Result<std::string> written = Encode(*doc);
    ASSERT_TRUE(written.has_value()) << written.error().message() << "\n" << s;
    const Result<Node> back = Parse(*written);
    ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << s << "\n---\n" << *written;
    // Besides the data being unchanged, encoding the read-back tree must give the identical text,
    // so a second save is a no-op.
    ASSERT_EQ(Outline(*back), Outline(*doc)) << s << "\n---\n" << *written;
    ASSERT_EQ(Encode(*back).value_or(""), *written) << s;
  }
  // Requiring over 300 of the 3000 mutants to parse keeps the round-trip checks from passing with
  // almost nothing tested.
  EXPECT_GT(read, 300);
}

TEST(EncodeTest, CommentsWithoutHashAndOnSeveralLines) {
  Node doc = OneEntry(Node::Scalar("k", kStrTag), Node::Scalar("v", kStrTag));
  doc.children[0].head_comment = "first\n\n  # second  ";
  doc.children[1].line_comment = "one\ntwo";
  doc.children[0].foot_comment = "# below";
  // Worked through: "first\n\n  # second  " loses its blank line, its leading blanks, its own "#"
  // and its trailing blanks, and each remaining line gets "# ". The two-line line comment is
  // joined with a space, and "# below" already has its mark, so it is not doubled.
  EXPECT_EQ(MustEncode(doc), "# first\n# second\nk: v # one two\n# below\n");
}

TEST(EncodeTest, DocumentsAndTopNodes) {
  EXPECT_EQ(MustEncode(Node(Kind::kDocument)), "");
  EXPECT_EQ(MustEncode(MustParse("# just a comment\n")), "# just a comment\n");
  // The document marker is dropped and the block scalar's body is re-indented to four spaces.
  EXPECT_EQ(MustEncode(MustParse("--- |\n  text\n")), "|\n    text\n");
  EXPECT_EQ(MustEncode(MustParse("[a, b] # flow\n")), "[a, b] # flow\n");
  EXPECT_EQ(MustEncode(MustParse("&top\na: 1\n")), "&top\na: 1\n");
  // A bare scalar and a bare mapping are accepted as the top node without a document node around
  // them.
  EXPECT_EQ(MustEncode(Node::Scalar("x", kStrTag)), "x\n");
  EXPECT_EQ(MustEncode(Node::Mapping()), "{}\n");
}

TEST(EncodeTest, RejectsTreesItCannotWrite) {
  Node odd = Node::Mapping();
  // A key without its value, which is what gives the odd child count.
  odd.children.push_back(Node::Scalar("k"));
  Node collection_key = OneEntry(Node::Sequence(), Node::Scalar("v"));
  Node bad_utf8 = OneEntry(Node::Scalar("k"), Node::Scalar("\xC3\x28", kStrTag));
  Node bad_anchor = OneEntry(Node::Scalar("k"), Node::Scalar("v"));
  bad_anchor.children[1].anchor = "a b";
  Node nested_doc = OneEntry(Node::Scalar("k"), Node(Kind::kDocument));
  // 3 is not one of the named kinds, so the message uses KindName's "Unknown:3" form.
  Node unknown = OneEntry(Node::Scalar("k"), Node(static_cast<Kind>(3)));
  Node two_tops(Kind::kDocument);
  // Two default nodes are enough to trigger the error, since a document may hold at most one node.
  two_tops.children.resize(2);
  const std::pair<const Node*, std::string_view> cases[] = {
      {&odd, "yaml: a mapping node has an odd number of children"},
      {&collection_key, "yaml: mapping keys must be scalars or aliases"},
      {&bad_utf8, "yaml: cannot write a scalar that is not valid UTF-8"},
      {&bad_anchor, "yaml: invalid anchor name 'a b'"},
      {&nested_doc, "yaml: a document node cannot stand inside another node"},
      {&unknown, "yaml: cannot write a node of kind Unknown:3"},
      {&two_tops, "yaml: a document node holds more than one node"},
  };
  for (const auto& [node, message] : cases) {
    const Result<std::string> text = Encode(*node);
    ASSERT_FALSE(text.has_value()) << message;
    EXPECT_EQ(text.error().message(), message);
  }
  // The optional second argument is the indentation width; 1 is rejected, while the default is 4
  // and 2 is honoured, as the next two lines show.
  EXPECT_FALSE(Encode(Node::Mapping(), 1).has_value());
  EXPECT_EQ(MustEncode(MustParse("a:\n  b: 1\n")), "a:\n    b: 1\n");
  EXPECT_EQ(Encode(MustParse("a:\n  b: [1]\n"), 2).value_or(""), "a:\n  b: [1]\n");
}

// Trees far deeper than any file are written, copied and destroyed without recursion.
TEST(EncodeTest, DeepTreesNeedNoStack) {
  constexpr int kDepth = 200000;
  Node root = Node::Sequence();
  Node* cur = &root;
  // Each pass nests one more sequence, giving kDepth + 1 sequences including the root.
  for (int i = 0; i < kDepth; ++i) {
    cur->children.push_back(Node::Sequence());
    cur = &cur->children.back();
  }
  cur->children.push_back(Node::Scalar("x", kStrTag));
  const std::string text = MustEncode(root);
  // Each sequence level adds two characters and the scalar line adds two more. With kDepth 0 this
  // gives 4, which "- x\n" fills; here it is 2 * 200001 + 2.
  EXPECT_EQ(text.size(), 2u * (kDepth + 1) + 2);
  const Node copy = root;
  EXPECT_EQ(MustEncode(copy), text);
  Node flow = copy;
  flow.style = kFlowStyle;
  // The flow form has the same length, two bracket characters per level plus "x" and the line
  // break.
  EXPECT_EQ(MustEncode(flow).size(), 2u * (kDepth + 1) + 2);
}

TEST(NormalizeTest, ComparisonForm) {
  // Worked through: CR LF becomes LF, trailing spaces and tabs are stripped, empty lines are
  // removed, leading indentation is kept and a final line break is added.
  EXPECT_EQ(NormalizeForComparison("a: 1  \r\n\r\n\n  b: 2\t\nc: 3"), "a: 1\n  b: 2\nc: 3\n");
  EXPECT_EQ(NormalizeForComparison(""), "");
  // Input with only line breaks normalises to the empty string, not to a single line break.
  EXPECT_EQ(NormalizeForComparison("\n\n"), "");
  // A line of blanks is not empty: it stays, emptied of its blanks.
  EXPECT_EQ(NormalizeForComparison("a\n   \nb\n"), "a\n\nb\n");

  struct Case {
    std::string_view written;
    std::string_view on_disk;
    bool equal;
  };
  // Only the first argument is normalised: the written side may lack a final break or carry
  // trailing blanks, CR LF or blank lines and still match the exact on-disk text.
  const Case cases[] = {
      {"a: 1\n", "a: 1\n", true},
      {"a: 1", "a: 1\n", true},
      {"a: 1  \n", "a: 1\n", true},
      {"a: 1\r\n", "a: 1\n", true},
      {"a: 1\n\nb: 2\n", "a: 1\nb: 2\n", true},
      {"", "", true},
      {"a: 1\n", "a: 2\n", false},
      // The file's own bytes are not normalised: blank lines, trailing blanks and CR LF
      // in the file make it differ, so it is rewritten once.
      {"a: 1\n", "a: 1\n\n", false},
      {"a: 1\n", "a: 1 \n", false},
      {"a: 1\n", "a: 1\r\n", false},
      {"a: 1\n", "a: 1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizedEqual(c.written, c.on_disk), c.equal)
        << "written: " << c.written << " on disk: " << c.on_disk;
  }
}

}  // namespace
}  // namespace ov::yaml
