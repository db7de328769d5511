// UTF-8 decoding and encoding with Go's conventions.
//
// Text in this system is UTF-8 that is not always valid: decoding follows Go's
// unicode/utf8 package, where every byte of an invalid sequence (a stray continuation
// byte, a truncated or overlong sequence, a surrogate, a code point past U+10FFFF)
// decodes as U+FFFD with width 1. Widths and precisions of formatted text count code
// points this way. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ov::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  int size;  // bytes consumed: 1..4; 0 only for empty input
};

// Decodes the first code point of s. Invalid sequences give {kRuneError, 1}; empty
// input gives {kRuneError, 0}.
DecodedRune DecodeRuneSlow(std::string_view s);
inline DecodedRune DecodeRune(std::string_view s) {
  if (!s.empty() && static_cast<unsigned char>(s[0]) < 0x80) {
    return {static_cast<char32_t>(s[0]), 1};
  }
  return DecodeRuneSlow(s);
}

// Number of code points in s (each byte of an invalid sequence counts as one).
size_t RuneCount(std::string_view s);

// True when s is entirely valid UTF-8.
bool Valid(std::string_view s);

// True when r is a Unicode scalar value (not a surrogate, at most U+10FFFF).
inline bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Appends the UTF-8 encoding of r; invalid code points append U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Byte offset of the end of the first n code points of s (s.size() when shorter).
size_t PrefixBytes(std::string_view s, size_t n);

}  // namespace ov::utf8
