// The YAML node tree.
//
// A configuration file is read into a tree of Nodes that keeps everything needed to
// write the file back the way an operator wrote it: node kinds, core-schema tags,
// scalar and collection styles, anchors, and the comments above, beside and below each
// entry. The tree is a plain value: copying it copies the whole tree; it is not
// thread-safe (its owner locks around reads and changes).
//
// Layout of children: a Document holds its top node; a Mapping holds key, value, key,
// value, ...; a Sequence holds its items; Scalars and Aliases have none. Pointers into
// `children` stay valid until that vector is changed.
//
// Copying and destroying a tree never recurse, so trees of any depth are safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ov::yaml {

enum class Kind : uint32_t {
  kDocument = 1,
  kSequence = 2,
  kMapping = 4,
  kScalar = 8,
  kAlias = 16,
};

// "Document", "Sequence", "Mapping", "Scalar", "Alias"; any other value "Unknown:<n>".
std::string KindName(Kind kind);

// Style flags, combined with |. A scalar without quoting or block flags is plain.
using Style = uint32_t;
inline constexpr Style kPlainStyle = 0;
inline constexpr Style kTaggedStyle = 1;  // the tag was written explicitly (!!str 123)
inline constexpr Style kDoubleQuotedStyle = 2;
inline constexpr Style kSingleQuotedStyle = 4;
inline constexpr Style kLiteralStyle = 8;  // block scalar |
inline constexpr Style kFoldedStyle = 16;  // block scalar >
inline constexpr Style kFlowStyle = 32;    // [a, b] and {a: 1}

// Tags of the core schema in their short form.
inline constexpr std::string_view kStrTag = "!!str";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kTimestampTag = "!!timestamp";
inline constexpr std::string_view kMapTag = "!!map";
inline constexpr std::string_view kSeqTag = "!!seq";
inline constexpr std::string_view kMergeTag = "!!merge";

struct Node {
  Kind kind = Kind::kScalar;
  Style style = kPlainStyle;
  // Short tag ("!!str", "!!int", "!local"), or empty when none was set. The reader gives
  // every scalar, mapping and sequence its resolved tag; documents and aliases have none.
  std::string tag;
  // Text of a scalar as written (quotes and escapes removed); for an alias, the name of
  // the anchor it refers to.
  std::string value;
  // Anchor name defined on this node (&name), or empty.
  std::string anchor;
  std::vector<Node> children;
  // Comment lines as written, "#" included, joined by "\n": the lines above the node
  // (head), at the end of its line (line) and below it (foot). For a mapping entry the
  // head and foot comments sit on the key node.
  std::string head_comment;
  std::string line_comment;
  std::string foot_comment;
  // 1-based position of the node in the text it was read from; 0 for nodes made in code.
  int line = 0;
  int column = 0;

  Node() = default;
  explicit Node(Kind k) : kind(k) {}
  Node(const Node& other);
  Node& operator=(const Node& other);
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  ~Node();

  // A scalar with the given text, tag and style.
  static Node Scalar(std::string text, std::string_view tag = {}, Style style = kPlainStyle);
  // An empty block mapping / sequence with the given tag.
  static Node Mapping(std::string_view tag = kMapTag);
  static Node Sequence(std::string_view tag = kSeqTag);

  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsMapping() const { return kind == Kind::kMapping; }
  bool IsSequence() const { return kind == Kind::kSequence; }

  // For a mapping: the value node of the first key whose text equals `key`, or nullptr.
  const Node* Get(std::string_view key) const;
  Node* Get(std::string_view key);

 private:
  // Copies every field but the children.
  static Node ShallowCopy(const Node& from);
};

}  // namespace ov::yaml
