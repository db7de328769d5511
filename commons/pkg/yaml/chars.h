// Character helpers shared by the YAML reader and writer (internal to this package).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commons/pkg/core/utf8.h"

namespace ov::yaml::internal {

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Characters of a tag: URI characters and "!".
inline bool IsTagChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("-#;/?:@&=+$,_.~*'()[]%!").find(c) != std::string_view::npos;
}

inline std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Decodes the code point at s[i]. Returns its length in bytes, or 0 when the bytes there
// are not valid UTF-8.
inline size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  const utf8::DecodedRune r = utf8::DecodeRune(s.substr(i));
  cp = r.rune;
  return (r.rune == utf8::kRuneError && r.size == 1) ? 0 : static_cast<size_t>(r.size);
}

// Characters YAML lets a document hold as they are (tab and CR excluded).
inline bool IsPrintable(uint32_t cp) {
  return cp == 0x0A || (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 || (cp >= 0xA0 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace ov::yaml::internal
