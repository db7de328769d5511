// Reading and changing a node tree by dotted key ("shared.node.id").
//
// A dotted key names nested mapping entries: "shared.node.id" is the entry "id" in the
// mapping "node" in the top mapping's entry "shared". These are the primitives of the
// configuration file resolver: a walk that reports how far it got and why it stopped (the
// resolver turns that into its own errors), creation of missing levels, removal of an
// entry with the mappings it leaves empty, and the scalar setters with the tag and style
// rules of configuration values. Not thread-safe; the caller locks around the tree.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/yaml/node.h"

namespace ov::yaml {

// Splits a key at `separator`; "a..b" gives "a", "", "b" and "" gives one empty segment.
std::vector<std::string_view> SplitKey(std::string_view key, char separator = '.');

// The first `count` segments joined by `separator` (the part of a key walked so far).
std::string JoinKey(std::span<const std::string_view> segments, size_t count, char separator = '.');

enum class PathStatus {
  kFound,
  kNotFound,      // no key node in the node reached has the segment's text
  kKeyNotScalar,  // a key node met before the match is not a scalar
  kNoValueNode,   // the matching key node is the node's last child
  kNotMapping,    // FindOrCreatePath: a missing entry would go into a non-mapping node
};

struct PathResult {
  PathStatus status = PathStatus::kNotFound;
  // kFound: the value node of the last segment.
  Node* node = nullptr;
  // Segments walked, including the one at which the walk stopped; for kNotMapping, the
  // segments leading to the node that cannot hold the entry.
  size_t depth = 0;
  // kKeyNotScalar: the kind of the key node met; kNotMapping: the kind of the node.
  Kind kind = Kind::kScalar;
};

// Walks `segments` from `top` (the document's top node). In each node the children are
// scanned two by two as key and value, whatever the node's kind; the first key node whose
// text equals the segment exactly (case counts) wins. Never changes the tree.
PathResult FindPath(Node& top, std::span<const std::string_view> segments);

// Walks like FindPath; where a segment is missing, appends to the node reached a plain
// scalar key (no tag, no style) and a value: an empty mapping (no tag) when more segments
// follow, an empty scalar (no tag) for the last one, which is returned to be set. A null
// scalar ("key:" or "key: ~") on the way becomes an empty mapping; any other non-mapping
// node gives kNotMapping and the tree is unchanged. Other walk failures are returned as
// they are, with the tree unchanged.
PathResult FindOrCreatePath(Node& top, std::span<const std::string_view> segments);

// Removes the entry named by `segments` (key node and value node), then every mapping
// the removal leaves empty, with its own key, upwards; `top` itself always stays.
// Nothing changes when the walk fails: a missing segment (kNotFound, which a caller
// removing a key treats as done), a key node that is not a scalar (kKeyNotScalar) or a
// matching key without a value on the way (kNoValueNode; a last key without a value is
// removed).
PathResult RemovePath(Node& top, std::span<const std::string_view> segments);

// Setters of configuration values; each turns `node` into a scalar without children and
// keeps its comments and anchor.
//
// A typed value (tag "!!bool", "!!int" or "!!float") with its text; the style stays.
void SetTypedScalar(Node& node, std::string text, std::string_view tag);
// A text: tag "!!str"; a node whose tag was empty or "!!null" is double-quoted from now
// on, any other keeps its style (the writer quotes it where the text needs it).
void SetStringScalar(Node& node, std::string text);
// No value: the empty text; a node with a tag keeps it, one without becomes a
// double-quoted "!!str" (written as "").
void SetNullScalar(Node& node);
// An empty sequence with tag "!!seq" and its style kept; the caller appends the items.
void SetEmptySequence(Node& node);

}  // namespace ov::yaml
