// Helpers shared by the YAML tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "commons/pkg/yaml/node.h"
#include "commons/pkg/yaml/parse.h"

namespace ov::yaml::testing {

inline std::string ReadTestData(const std::string& name) {
  const char* root = std::getenv("OV_SOURCE_DIR");
  const std::string path =
      std::string(root ? root : ".") + "/commons/pkg/yaml/tests/testdata/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parses text that must be valid; the top node (or an empty document) on failure.
inline Node MustParse(std::string_view text) {
  Result<Node> doc = Parse(text);
  EXPECT_TRUE(doc.has_value()) << doc.error().message() << "\n" << text;
  return doc ? *std::move(doc) : Node(Kind::kDocument);
}

// The data of a tree: kinds, tags, texts, anchors, without styles, comments and
// positions (and without the text of nulls: "", "~" and "null" are all null). Two trees
// with the same outline read as the same configuration.
inline void Outline(const Node& n, std::string& out) {
  out += KindName(n.kind);
  if (!n.tag.empty()) out += "<" + n.tag + ">";
  if (!n.anchor.empty()) out += "&" + n.anchor;
  if ((n.kind == Kind::kScalar && n.tag != kNullTag) || n.kind == Kind::kAlias) {
    out += "[" + n.value + "]";
  }
  if (!n.children.empty()) {
    out += "(";
    for (size_t i = 0; i < n.children.size(); ++i) {
      if (i > 0) out += ", ";
      Outline(n.children[i], out);
    }
    out += ")";
  }
}

inline std::string Outline(const Node& n) {
  std::string out;
  Outline(n, out);
  return out;
}

}  // namespace ov::yaml::testing
