// YAML writer for configuration files.
//
// Writes a Node tree back as text in block style:
//   - `indent` spaces per level (4 for configuration files); a sequence under a key is
//     indented one level below it ("key:\n    - a"); a mapping or sequence that is a
//     sequence item starts on the item's line ("- name: a\n  port: 1");
//   - comments where the reader found them: head comments on the lines above the entry at
//     its indentation, line comments at the end of the line, foot comments below it;
//   - each node's style where it can be kept (quotes, block scalars, flow collections);
//     a scalar is quoted when its text would not read back as the same text or the same
//     tag (a "!!str" scalar whose text reads as a number, a boolean, null or a date is
//     double-quoted); a tag is written out only when the text would not resolve to it;
//   - no blank lines and no white space at line ends, so that text written by Encode is
//     already in the form NormalizeForComparison produces (except for the blank lines
//     inside block scalars that hold empty lines).
// Works without recursion on trees of any depth. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"
#include "commons/pkg/yaml/node.h"

namespace ov::yaml {

// Writes `node` (a Document, or any node written as a document's top node) as YAML text.
// Fails on trees that cannot be written: an unknown kind, a mapping with an odd number
// of children, a collection as a mapping key, a document inside a document, an alias
// without a name, anchor names that are not [A-Za-z0-9_-], text that is not UTF-8, and
// `indent` outside 2..9.
Result<std::string> Encode(const Node& node, int indent = 4);

// The form in which written text is compared with a file's content: every CR LF becomes
// LF, the text is cut into lines at LF, empty lines are dropped, white space at the end
// of each line is removed, and every remaining line ends with LF.
std::string NormalizeForComparison(std::string_view text);

// True when the normalised form of `written` equals `on_disk` byte for byte: saving
// `written` over a file holding `on_disk` would change nothing, so it is not rewritten.
// `on_disk` is deliberately not normalised: a file with blank lines, trailing blanks or
// CR LF line ends is rewritten once into the writer's form.
bool NormalizedEqual(std::string_view written, std::string_view on_disk);

}  // namespace ov::yaml
