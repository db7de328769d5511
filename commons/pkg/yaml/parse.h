// YAML reader for configuration files.
//
// Reads one document of the block subset that configuration files use into a Node tree
// that keeps comments, styles, tags, anchors and positions:
//   - block mappings and sequences at any indentation width, "- " items holding
//     mappings or sequences, sequences at their key's own indentation;
//   - plain, single-quoted and double-quoted scalars (all escapes, multi-line folding),
//     literal and folded block scalars (| > with chomping and indentation indicators);
//   - flow sequences and mappings ([a, b], {a: 1}, [] and {}), nested;
//   - anchors and aliases (aliases are kept as Alias nodes), explicit tags (!!str 123),
//     an optional "---" start and "..." end;
//   - comments: lines above an entry become its head comment, a comment at the end of a
//     line the line comment of the node on that line (of the key when the value starts on
//     the next line), and comment lines below the last entry of a block, indented deeper
//     than what follows, the foot comment of that entry.
// Blank lines are not kept. Comments inside flow collections are dropped.
// Not supported (reported as errors): several documents in one text, "? " complex keys,
// collections as mapping keys, %TAG handles.
//
// Errors read "yaml: line N: what". Nesting deeper than kMaxDepth is an error, and the
// reader works without recursion, in time linear in the size of the text.
#pragma once

#include <string_view>

#include "commons/pkg/core/error.h"
#include "commons/pkg/yaml/node.h"

namespace ov::yaml {

// Deepest nesting of collections that the reader accepts.
inline constexpr int kMaxDepth = 10000;

// Parses `text` as one YAML document. Returns a Document node whose only child is the
// top node, or a Document node without children when the text holds no content (empty,
// blank or comments only; the comments are then its head comment).
Result<Node> Parse(std::string_view text);

}  // namespace ov::yaml
