#include "commons/pkg/yaml/edit.h"

#include <gtest/gtest.h>

#include <string>

#include "commons/pkg/yaml/encode.h"
#include "commons/pkg/yaml/tests/test_util.h"

namespace ov::yaml {
namespace {

using testing::MustParse;
using testing::ReadTestData;

std::string MustEncode(const Node& n) {
  Result<std::string> text = Encode(n);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text.value_or("");
}

PathResult Find(Node& doc, std::string_view key) {
  const auto segments = SplitKey(key);
  return FindPath(doc.children[0], segments);
}

PathResult Create(Node& doc, std::string_view key) {
  const auto segments = SplitKey(key);
  return FindOrCreatePath(doc.children[0], segments);
}

PathResult Remove(Node& doc, std::string_view key) {
  const auto segments = SplitKey(key);
  return RemovePath(doc.children[0], segments);
}

TEST(EditTest, SplitAndJoinKeys) {
  EXPECT_EQ(SplitKey("shared.node.id"), (std::vector<std::string_view>{"shared", "node", "id"}));
  EXPECT_EQ(SplitKey("a..b"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(SplitKey(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(SplitKey(".x"), (std::vector<std::string_view>{"", "x"}));
  const auto segments = SplitKey("a.b.c");
  EXPECT_EQ(JoinKey(segments, 2), "a.b");
  EXPECT_EQ(JoinKey(segments, 9), "a.b.c");
  EXPECT_EQ(JoinKey(segments, 0), "");
}

TEST(EditTest, FindPathReportsWhereAndWhyItStopped) {
  Node doc = MustParse(
      "shared:\n"
      "    node:\n"
      "        id: node-a\n"
      "        id: second\n"
      "list: [a, b, c]\n");
  Node& top = doc.children[0];
  PathResult r = Find(doc, "shared.node.id");
  ASSERT_EQ(r.status, PathStatus::kFound);
  EXPECT_EQ(r.node->value, "node-a");  // the first of duplicate keys wins
  r = Find(doc, "shared.node");
  ASSERT_EQ(r.status, PathStatus::kFound);
  EXPECT_EQ(r.node->kind, Kind::kMapping);
  r = Find(doc, "Shared.node.id");  // the letter case counts
  EXPECT_EQ(r.status, PathStatus::kNotFound);
  EXPECT_EQ(r.depth, 1u);
  r = Find(doc, "shared.node.ip");
  EXPECT_EQ(r.status, PathStatus::kNotFound);
  EXPECT_EQ(r.depth, 3u);
  // The children of any node are scanned two by two: "a" is a key of "b" in a sequence,
  // and "c" has no value after it.
  r = Find(doc, "list.a");
  ASSERT_EQ(r.status, PathStatus::kFound);
  EXPECT_EQ(r.node->value, "b");
  r = Find(doc, "list.c");
  EXPECT_EQ(r.status, PathStatus::kNoValueNode);
  EXPECT_EQ(r.depth, 2u);
  // A key node that is not a scalar stops the walk.
  top.children.insert(top.children.begin(), Node::Sequence());
  top.children.insert(top.children.begin() + 1, Node::Scalar("v"));
  r = Find(doc, "shared");
  EXPECT_EQ(r.status, PathStatus::kKeyNotScalar);
  EXPECT_EQ(r.kind, Kind::kSequence);
  EXPECT_EQ(r.depth, 1u);
}

TEST(EditTest, SetNewNestedKeyAppendsLevelsInDoubleQuotes) {
  Node doc = MustParse("# head\nx: 1 # one\n");
  PathResult r = Create(doc, "a.b.c");
  ASSERT_EQ(r.status, PathStatus::kFound);
  EXPECT_EQ(r.node->tag, "");
  SetStringScalar(*r.node, "x");
  r = Create(doc, "a.b.n");
  SetNullScalar(*r.node);
  r = Create(doc, "a.port");
  SetTypedScalar(*r.node, "8046", kIntTag);
  r = Create(doc, "a.list");
  SetEmptySequence(*r.node);
  for (std::string_view item : {"p", "true"}) {
    r.node->children.emplace_back();
    SetStringScalar(r.node->children.back(), std::string(item));
  }
  EXPECT_EQ(MustEncode(doc),
            "# head\n"
            "x: 1 # one\n"
            "a:\n"
            "    b:\n"
            "        c: \"x\"\n"
            "        n: \"\"\n"
            "    port: 8046\n"
            "    list:\n"
            "        - \"p\"\n"
            "        - \"true\"\n");
}

TEST(EditTest, SetExistingEntriesKeepsTheirStyle) {
  Node doc = MustParse(
      "plain: text   # kept\n"
      "port: 8046\n"
      "quoted: 'single'\n"
      "flag: yes\n"
      "null_entry:\n"
      "list: [1, 2]\n");
  SetStringScalar(*Find(doc, "plain").node, "other");
  SetStringScalar(*Find(doc, "port").node, "9");
  SetStringScalar(*Find(doc, "quoted").node, "it's");
  SetTypedScalar(*Find(doc, "flag").node, "true", kBoolTag);
  SetStringScalar(*Find(doc, "null_entry").node, "now text");
  Node& list = *Find(doc, "list").node;
  SetEmptySequence(list);
  list.children.push_back(Node::Scalar("a", kStrTag, kDoubleQuotedStyle));
  EXPECT_EQ(MustEncode(doc),
            "plain: other # kept\n"
            "port: \"9\"\n"
            "quoted: 'it''s'\n"
            "flag: true\n"
            "null_entry: \"now text\"\n"
            "list: [\"a\"]\n");
  // A typed value set into a node that was quoted is written so that it keeps its type.
  Node& quoted = *Find(doc, "quoted").node;
  SetTypedScalar(quoted, "5", kIntTag);
  const Node back = MustParse(MustEncode(doc));
  EXPECT_EQ(back.children[0].Get("quoted")->tag, kIntTag);
}

TEST(EditTest, CreateConvertsNullEntriesButNotValues) {
  Node doc = MustParse("empty:\ntilde: ~\nscalar: 1\nseq:\n    - a\n");
  ASSERT_EQ(Create(doc, "empty.x").status, PathStatus::kFound);
  ASSERT_EQ(Create(doc, "tilde.y.z").status, PathStatus::kFound);
  const std::string before = MustEncode(doc);
  PathResult r = Create(doc, "scalar.x");
  EXPECT_EQ(r.status, PathStatus::kNotMapping);
  EXPECT_EQ(r.depth, 1u);
  EXPECT_EQ(r.kind, Kind::kScalar);
  r = Create(doc, "seq.x");
  EXPECT_EQ(r.status, PathStatus::kNotMapping);
  EXPECT_EQ(r.kind, Kind::kSequence);
  EXPECT_EQ(MustEncode(doc), before);
  EXPECT_EQ(before,
            "empty:\n"
            "    x:\n"
            "tilde:\n"
            "    y:\n"
            "        z:\n"
            "scalar: 1\n"
            "seq:\n"
            "    - a\n");
}

TEST(EditTest, RemoveDropsEmptiedMappingsUpwards) {
  const std::string text =
      "# top\n"
      "a:\n"
      "    # about b\n"
      "    b:\n"
      "        c: 1 # c\n"
      "keep: 1\n";
  Node doc = MustParse(text);
  EXPECT_EQ(Remove(doc, "a.b.c").status, PathStatus::kFound);
  EXPECT_EQ(MustEncode(doc), "keep: 1\n");

  doc = MustParse(
      "a:\n"
      "    b:\n"
      "        c: 1\n"
      "        d: 2\n");
  EXPECT_EQ(Remove(doc, "a.b.c").status, PathStatus::kFound);
  EXPECT_EQ(MustEncode(doc), "a:\n    b:\n        d: 2\n");

  // The top mapping stays, even when empty.
  doc = MustParse("a:\n    b: 1\n");
  EXPECT_EQ(Remove(doc, "a.b").status, PathStatus::kFound);
  EXPECT_EQ(doc.children[0].kind, Kind::kMapping);
  EXPECT_TRUE(doc.children[0].children.empty());

  // Missing keys change nothing.
  doc = MustParse("a:\n    b: 1\n");
  EXPECT_EQ(Remove(doc, "a.x").status, PathStatus::kNotFound);
  EXPECT_EQ(Remove(doc, "x.y.z").status, PathStatus::kNotFound);
  EXPECT_EQ(MustEncode(doc), "a:\n    b: 1\n");
}

// The save decision of the configuration file: the written text is compared, normalised,
// with the file's bytes.
TEST(EditTest, SaveDecision) {
  // A file in the writer's own layout is left alone after loading...
  const std::string layout = ReadTestData("system.expected.yaml");
  Node doc = MustParse(layout);
  EXPECT_TRUE(NormalizedEqual(MustEncode(doc), layout));
  // ...and written once a value changed.
  SetStringScalar(*Create(doc, "shared.node.id").node, "node-b");
  EXPECT_FALSE(NormalizedEqual(MustEncode(doc), layout));

  // An operator's file with blank lines, two-space indentation or CR LF line ends is
  // rewritten by the first save; the rewritten file is then stable.
  std::string crlf;
  for (char c : ReadTestData("system.yaml")) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  for (const std::string& original : {ReadTestData("system.yaml"), crlf}) {
    const std::string written = MustEncode(MustParse(original));
    EXPECT_FALSE(NormalizedEqual(written, original));
    EXPECT_EQ(written, layout);
    EXPECT_TRUE(NormalizedEqual(MustEncode(MustParse(written)), written));
  }
}

}  // namespace
}  // namespace ov::yaml
