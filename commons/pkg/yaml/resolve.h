// Core-schema tag resolution of plain scalars.
//
// The reader gives every plain scalar the tag its text resolves to, and the writer
// quotes a "!!str" scalar whose text would resolve to something else. The rules are
// YAML 1.2's core schema as configuration files have always been read here:
//   - "true"/"false" (also True, TRUE, False, FALSE) are !!bool; yes/no/on/off are text;
//   - "", "~", "null", "Null", "NULL" are !!null;
//   - integers: decimal with an optional sign, 0x/0o/0b prefixes, a legacy leading 0 for
//     octal, and "_" between digits (1_000) are !!int; whoever reads the value decides
//     which of these forms it accepts;
//   - floats (1.5, .5, 1e3, -.inf, .NaN) are !!float;
//   - dates and times such as 2001-12-14 or 2001-12-14T21:59:43.10Z are !!timestamp;
//   - "<<" is !!merge; everything else is !!str.
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace ov::yaml {

// Tag of a plain (unquoted, untagged) scalar with this text.
std::string_view ResolvePlainTag(std::string_view text);

// Short form of a tag: "tag:yaml.org,2002:str" becomes "!!str"; others are unchanged.
std::string ShortTag(std::string_view tag);

}  // namespace ov::yaml
