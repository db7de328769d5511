// JSON output in the form of Go's encoding/json, which the peers of this system expect.
//
// Values are built with nlohmann-json (ordered_json keeps members in the order they were
// added, as Go writes the fields of a record) and written by our own writer:
//   - "<", ">", "&" as \u003c \u003e \u0026 (unless escape_html is off), U+2028 and
//     U+2029 as \u2028 \u2029, control characters as \u00XX except \b \f \n \r \t;
//   - every byte of invalid UTF-8 as \ufffd;
//   - floats as FormatFloatJSON (1 not 1.0; 1e-7; 1e+21); NaN and infinities, which
//     JSON cannot hold, as null;
//   - binary values as standard base64 text, as Go writes []byte;
//   - MarshalIndent as Go's: empty objects and arrays stay "{}" and "[]", ": " after
//     keys, and no prefix before the first line.
// A nlohmann::json value (members kept in a std::map) writes its members sorted by key,
// which is how Go writes a map; SortKeys does the same for an ordered_json value.
// Pure functions; thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace ov::json {

struct MarshalOptions {
  bool escape_html = true;  // Go's default; json.Encoder.SetEscapeHTML(false) turns it off
  bool indented = false;    // one member or element per line, as MarshalIndent
  std::string_view prefix;  // indented: text before each line after the first
  std::string_view indent;  // indented: text per nesting level
};

// Go's json.Marshal.
std::string Marshal(const nlohmann::ordered_json& v);
std::string Marshal(const nlohmann::json& v);

// Go's json.MarshalIndent(v, prefix, indent).
std::string MarshalIndent(const nlohmann::ordered_json& v, std::string_view prefix,
                          std::string_view indent);
std::string MarshalIndent(const nlohmann::json& v, std::string_view prefix,
                          std::string_view indent);

// Appends v to out with the given options.
void AppendMarshal(std::string& out, const nlohmann::ordered_json& v,
                   const MarshalOptions& options = {});
void AppendMarshal(std::string& out, const nlohmann::json& v, const MarshalOptions& options = {});

// Appends a JSON string literal of s ("\"...\"" with Go's escaping).
void AppendString(std::string& out, std::string_view s, bool escape_html = true);

// Reorders the members of every object in v by key (byte order), recursively: how Go
// writes map[string]T.
void SortKeys(nlohmann::ordered_json& v);

}  // namespace ov::json
