/*
 * Edits a YAML node tree along a path of key segments. Mapping children are stored flat as key,
 * value, key, value, and each segment is matched against the scalar keys of the current node.
 * FindPath only walks the tree. FindOrCreatePath appends the missing keys as nested mappings that
 * end in an empty scalar. RemovePath deletes the last pair and then any parent pairs whose
 * mappings it left empty. Each path call reports a status, how many segments it reached and the
 * kind where it stopped; the Set functions then rewrite the node reached in place.
 */
#include "commons/pkg/yaml/edit.h"

#include <utility>

namespace ov::yaml {
namespace {

// Scans `node`'s children two by two for `segment`. On a match sets `index` to the key
// node's position and returns kFound (or kNoValueNode when no value follows it).
PathStatus ScanPairs(const Node& node, std::string_view segment, size_t& index, Kind& kind) {
  // The loop steps by two because keys and values alternate; a trailing key with nothing after it
  // is the kNoValueNode case.
  for (size_t i = 0; i < node.children.size(); i += 2) {
    const Node& key = node.children[i];
    // A non-scalar key ends the scan at once, even if a later key would match.
    if (key.kind != Kind::kScalar) {
      kind = key.kind;
      return PathStatus::kKeyNotScalar;
    }
    if (key.value == segment) {
      index = i;
      return i + 1 < node.children.size() ? PathStatus::kFound : PathStatus::kNoValueNode;
    }
  }
  return PathStatus::kNotFound;
}

// Counts as null with an explicit null tag, or with no tag and empty text, as for "key:" with
// nothing after it.
bool IsNullScalar(const Node& n) {
  return n.kind == Kind::kScalar && n.children.empty() &&
         (n.tag == kNullTag || (n.tag.empty() && n.value.empty()));
}

// Tag and style are left alone here; each caller sets them to suit the new value.
void MakeScalar(Node& node, std::string text) {
  node.kind = Kind::kScalar;
  node.value = std::move(text);
  node.children.clear();
}

}  // namespace

// Empty segments are kept, so "a..b" split on '.' gives "a", "", "b", and an empty key gives one
// empty segment; the result is never empty.
std::vector<std::string_view> SplitKey(std::string_view key, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t pos = key.find(separator, start);
    if (pos == std::string_view::npos) {
      out.push_back(key.substr(start));
      return out;
    }
    out.push_back(key.substr(start, pos - start));
    start = pos + 1;
  }
}

// Count is clamped to the span's size, so {"a","b","c"} with count 2 and '.' gives "a.b".
std::string JoinKey(std::span<const std::string_view> segments, size_t count, char separator) {
  std::string out;
  for (size_t i = 0; i < count && i < segments.size(); ++i) {
    if (i > 0) out.push_back(separator);
    out.append(segments[i]);
  }
  return out;
}

PathResult FindPath(Node& top, std::span<const std::string_view> segments) {
  Node* cur = &top;
  for (size_t i = 0; i < segments.size(); ++i) {
    size_t index = 0;
    Kind kind = Kind::kScalar;
    const PathStatus st = ScanPairs(*cur, segments[i], index, kind);
    // The reported position i + 1 counts the failing segment, so a miss on the first segment
    // reports 1.
    if (st != PathStatus::kFound) return {st, nullptr, i + 1, kind};
    cur = &cur->children[index + 1];
  }
  return {PathStatus::kFound, cur, segments.size(), cur->kind};
}

PathResult FindOrCreatePath(Node& top, std::span<const std::string_view> segments) {
  Node* cur = &top;
  for (size_t i = 0; i < segments.size(); ++i) {
    size_t index = 0;
    Kind kind = Kind::kScalar;
    const PathStatus st = ScanPairs(*cur, segments[i], index, kind);
    if (st == PathStatus::kFound) {
      cur = &cur->children[index + 1];
      continue;
    }
    // A non-scalar key or a key without a value stops the walk here, before anything is created.
    if (st != PathStatus::kNotFound) return {st, nullptr, i + 1, kind};
    if (IsNullScalar(*cur)) {
      // "key:" with nothing below it can take entries; what it held was nothing.
      cur->kind = Kind::kMapping;
      // An untagged null stays untagged, while an explicitly tagged null gets the map tag.
      cur->tag = cur->tag.empty() ? std::string() : std::string(kMapTag);
      cur->style = kPlainStyle;
      cur->value.clear();
    } else if (cur->kind != Kind::kMapping) {
      // Entries appended to a scalar, sequence or alias would never be written.
      return {PathStatus::kNotMapping, nullptr, i, cur->kind};
    }
    // With segments a, b, c where only a exists, this appends "b" with an empty mapping inside a,
    // then "c" with an empty scalar inside that new mapping, and returns the scalar for c.
    for (size_t j = i; j < segments.size(); ++j) {
      cur->children.push_back(Node::Scalar(std::string(segments[j])));
      cur->children.push_back(j + 1 < segments.size() ? Node::Mapping("") : Node::Scalar(""));
      cur = &cur->children.back();
    }
    return {PathStatus::kFound, cur, segments.size(), cur->kind};
  }
  // Reached when every segment already existed; with no segments it returns top itself.
  return {PathStatus::kFound, cur, segments.size(), cur->kind};
}

PathResult RemovePath(Node& top, std::span<const std::string_view> segments) {
  // The node and the key position of every segment, to remove emptied mappings after.
  std::vector<std::pair<Node*, size_t>> trail;
  trail.reserve(segments.size());
  Node* cur = &top;
  for (size_t i = 0; i < segments.size(); ++i) {
    size_t index = 0;
    Kind kind = Kind::kScalar;
    const PathStatus st = ScanPairs(*cur, segments[i], index, kind);
    const bool last = i + 1 == segments.size();
    // A last key that has no value can still be removed, so kNoValueNode is accepted only for the
    // final segment.
    if (st != PathStatus::kFound && !(st == PathStatus::kNoValueNode && last)) {
      return {st, nullptr, i + 1, kind};
    }
    trail.emplace_back(cur, index);
    // The walk does not descend past the last segment, so the last trail entry is the mapping that
    // holds the pair to remove.
    if (!last) cur = &cur->children[index + 1];
  }
  for (size_t level = trail.size(); level-- > 0;) {
    auto [node, index] = trail[level];
    auto& c = node->children;
    // Clamping the end to the size erases only the key when it has no value after it.
    const size_t end = std::min(index + 2, c.size());
    c.erase(c.begin() + static_cast<long>(index), c.begin() + static_cast<long>(end));
    // This climbs while each erase leaves a mapping empty, and it never removes top. For example,
    // removing a.b when a holds only b erases b, and then erases a from top.
    if (!c.empty() || level == 0) break;
  }
  return {PathStatus::kFound, nullptr, segments.size(), Kind::kScalar};
}

void SetTypedScalar(Node& node, std::string text, std::string_view tag) {
  MakeScalar(node, std::move(text));
  node.tag = tag;
}

void SetStringScalar(Node& node, std::string text) {
  // The style changes only for an untagged or null-tagged node; a node that already had another
  // tag keeps its style.
  if (node.tag.empty() || node.tag == kNullTag) node.style = kDoubleQuotedStyle;
  MakeScalar(node, std::move(text));
  node.tag = kStrTag;
}

void SetNullScalar(Node& node) {
  // An untagged node becomes an empty double-quoted string tagged str, while a tagged node keeps
  // its tag with empty text.
  if (node.tag.empty()) {
    node.tag = kStrTag;
    node.style = kDoubleQuotedStyle;
  }
  MakeScalar(node, std::string());
}

// The sequence tag is set whatever the old tag was, and the style is left unchanged.
void SetEmptySequence(Node& node) {
  node.kind = Kind::kSequence;
  node.tag = kSeqTag;
  node.value.clear();
  node.children.clear();
}

}  // namespace ov::yaml
