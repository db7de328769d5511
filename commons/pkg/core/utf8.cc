/*
 * Decodes, counts, checks and encodes UTF-8 the way Go's unicode/utf8 package does. DecodeRuneSlow
 * is the one decoder. RuneCount, Valid and PrefixBytes walk a string by the widths it returns and
 * step over ASCII bytes one at a time without calling it. AppendRune is the encoder.
 */
#include "commons/pkg/core/utf8.h"

namespace ov::utf8 {

DecodedRune DecodeRuneSlow(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c0 < 0xC2) return {kRuneError, 1};  // continuation byte or overlong 2-byte lead
  if (c0 < 0xE0) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  if (c0 < 0xF0) {
    // Second byte range excludes overlong forms (E0) and surrogates (ED).
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    // The n < 2 test guards the read of p[1]; cont checks its own bound for the later bytes. For
    // example the truncated pair E2 82 fails cont(2) and gives {U+FFFD, 1}.
    if (n < 2 || p[1] < lo || p[1] > hi || !cont(2)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (c0 < 0xF5) {
    // An F0 lead needs a second byte of at least 0x90 to rule out overlong forms, and an F4 lead
    // needs at most 0x8F so that the result stays within U+10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (n < 2 || p[1] < lo || p[1] > hi || !cont(2) || !cont(3)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                                  (p[3] & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += DecodeRuneSlow(s.substr(i)).size;
    }
  }
  return count;
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRuneSlow(s.substr(i));
    // A valid non-ASCII sequence is at least 2 bytes wide, so width 1 here can only mean an
    // invalid sequence.
    if (d.size == 1) return false;
    i += d.size;
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  // Replacing surrogates and values past U+10FFFF keeps the output well-formed UTF-8 whatever the
  // caller passes.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t PrefixBytes(std::string_view s, size_t n) {
  size_t i = 0;
  // Each step moves at least one byte because the substring is never empty, so the loop ends. For
  // n = 2 on "é!" the result is 3.
  for (; i < s.size() && n > 0; --n) i += DecodeRune(s.substr(i)).size;
  return i;
}

}  // namespace ov::utf8
