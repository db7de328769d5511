/*
 * Encodes and decodes binary data as base64 (standard or URL alphabet, padded or raw), base58 and
 * lowercase hex, with decode errors of kind kValidation; the base64 and hex error texts follow
 * Go's. Each decoder looks characters up in a 256-entry table built at compile time from its
 * alphabet, where kInvalid marks characters outside it. Base58 treats the data as one big-endian
 * number, converting between bases 256 and 58 through a little-endian digit vector, while base64
 * and hex work on fixed groups of characters.
 */
#include "commons/pkg/core/encoding.h"

#include <array>
#include <cstdint>
#include <vector>

namespace ov {
namespace {

constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::uint8_t kInvalid = 0xff;

// Maps each alphabet character to its index and every other byte to kInvalid; the hex table below
// also accepts 'A'-'F', so decoding ignores case while encoding stays lowercase.
constexpr std::array<std::uint8_t, 256> MakeDecodeTable(const char* alphabet, int size) {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (int i = 0; i < size; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}
constexpr auto kBase64StdDecode = MakeDecodeTable(kBase64Std, 64);
constexpr auto kBase64UrlDecode = MakeDecodeTable(kBase64Url, 64);
constexpr auto kBase58Decode = MakeDecodeTable(kBase58, 58);
constexpr auto kHexDecode = [] {
  auto table = MakeDecodeTable("0123456789abcdef", 16);
  for (int i = 0; i < 6; ++i) table['A' + i] = 10 + i;
  return table;
}();

bool IsUrl(Base64Encoding e) { return e == Base64Encoding::kUrl || e == Base64Encoding::kRawUrl; }
bool IsPadded(Base64Encoding e) { return e == Base64Encoding::kStd || e == Base64Encoding::kUrl; }

// The offset counts input bytes from the start of the whole text, line breaks included.
Error Base64Error(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset),
               ErrorKind::kValidation);
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// The character of a byte as a quoted rune literal: 'a', '\'', '\x00'.
std::string QuoteByte(unsigned char c) {
  // Quote and backslash need a backslash inside the literal; other non-printable bytes become two
  // lowercase hex digits, e.g. 0x00 gives '\x00'.
  if (c == '\'' || c == '\\') return std::string("'\\") + static_cast<char>(c) + "'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  std::string out = "'\\x";
  out.push_back(kHexDigits[c >> 4]);
  out.push_back(kHexDigits[c & 0x0f]);
  out.push_back('\'');
  return out;
}

// A byte taken as the code point U+00XX, in the form "U+0067 'g'" (the character is left
// out when it is not printable).
std::string DescribeCodePoint(unsigned char c) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out = "U+00";
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0x0f]);
  // Control characters, DEL, U+00A0 and the soft hyphen U+00AD count as not printable; e.g. 0x67
  // gives "U+0067 'g'" and 0x00 gives only "U+0000".
  bool printable = (c >= 0x20 && c < 0x7f) || (c > 0xa0 && c != 0xad);
  if (!printable) return out;
  out += " '";
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {  // the code point in UTF-8
    // Bytes 0x80-0xFF take two UTF-8 bytes, e.g. 0xE9 becomes 0xC3 0xA9.
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  out.push_back('\'');
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data, Base64Encoding encoding) {
  const char* alphabet = IsUrl(encoding) ? kBase64Url : kBase64Std;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form a 24-bit value split into four 6-bit alphabet indices, high bits first.
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(alphabet[v >> 18 & 0x3f]);
    out.push_back(alphabet[v >> 12 & 0x3f]);
    out.push_back(alphabet[v >> 6 & 0x3f]);
    out.push_back(alphabet[v & 0x3f]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // A one-byte tail yields two characters and two padding signs, a two-byte tail three and one;
  // e.g. "M" encodes as "TQ==" padded and "TQ" raw.
  std::uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out.push_back(alphabet[v >> 18 & 0x3f]);
  out.push_back(alphabet[v >> 12 & 0x3f]);
  if (rest == 2) out.push_back(alphabet[v >> 6 & 0x3f]);
  if (IsPadded(encoding)) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

// Decodes quantum by quantum (4 characters to 3 bytes), skipping line breaks, with the
// padding rules and error offsets of the widely used Go decoder so that texts accepted
// and rejected by peers are the same here.
Result<std::string> Base64Decode(std::string_view src, Base64Encoding encoding) {
  const auto& table = IsUrl(encoding) ? kBase64UrlDecode : kBase64StdDecode;
  const bool padded = IsPadded(encoding);
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  std::size_t si = 0;
  while (si < src.size()) {
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      // At the end of input a quantum is complete only when empty; one character has too few bits
      // for a byte, and padded encodings need whole quanta, so the error points at where the
      // quantum began.
      if (si == src.size()) {
        if (j == 0) return out;
        if (j == 1 || padded) return Unexpected(Base64Error(si - j));
        dlen = j;
        end = true;
        break;
      }
      char in = src[si++];
      std::uint8_t value = table[static_cast<unsigned char>(in)];
      if (value != kInvalid) {
        dbuf[j] = value;
        continue;
      }
      if (IsNewline(in)) {
        // Line breaks are dropped without using a slot of the quantum.
        --j;
        continue;
      }
      if (!padded || in != '=') return Unexpected(Base64Error(si - 1));
      // Padding: only after 2 or 3 characters of a quantum, and then to its end.
      if (j < 2) return Unexpected(Base64Error(si - 1));
      if (j == 2) {  // a second "=" must follow
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Unexpected(Base64Error(src.size()));
        if (src[si] != '=') return Unexpected(Base64Error(si - 1));
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) return Unexpected(Base64Error(si));  // data after the padding
      // The final quantum's dlen characters carry dlen-1 bytes: 2 characters give 1 byte, 3 give
      // 2.
      dlen = j;
      end = true;
      break;
    }
    // Unused slots stay zero, so only the bytes pushed below come from the 24-bit value.
    std::uint32_t v = std::uint32_t{dbuf[0]} << 18 | std::uint32_t{dbuf[1]} << 12 |
                      std::uint32_t{dbuf[2]} << 6 | dbuf[3];
    out.push_back(static_cast<char>(v >> 16));
    if (dlen >= 3) out.push_back(static_cast<char>(v >> 8));
    if (dlen == 4) out.push_back(static_cast<char>(v));
    if (end) break;
  }
  return out;
}

std::string Base58Encode(std::string_view data) {
  // Each leading zero byte becomes one '1', the digit for zero, so leading zeros survive a round
  // trip.
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == '\0') ++zeros;
  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<std::uint8_t> digits;
  // Each input byte multiplies the digit vector by 256 and adds itself, carrying upward; e.g.
  // bytes 00 3a give one '1', then 58 = [0, 1] in base 58, so the result is "121".
  digits.reserve((data.size() - zeros) * 137 / 100 + 1);
  for (std::size_t i = zeros; i < data.size(); ++i) {
    std::uint32_t carry = static_cast<unsigned char>(data[i]);
    for (auto& d : digits) {
      carry += std::uint32_t{d} << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58[*it]);
  return out;
}

Result<std::string> Base58Decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Bytes, least significant first; log(58)/log(256) < 0.74.
  std::vector<std::uint8_t> bytes;
  bytes.reserve((text.size() - ones) * 74 / 100 + 1);
  for (std::size_t i = ones; i < text.size(); ++i) {
    // Each digit multiplies the byte vector by 58 and adds itself; the leading '1's counted above
    // come back as zero bytes.
    std::uint8_t digit = kBase58Decode[static_cast<unsigned char>(text[i])];
    if (digit == kInvalid) {
      return Unexpected("invalid base58 digit (" + QuoteByte(static_cast<unsigned char>(text[i])) + ")",
                        ErrorKind::kValidation);
    }
    std::uint32_t carry = digit;
    for (auto& b : bytes) {
      carry += std::uint32_t{b} * 58;
      b = static_cast<std::uint8_t>(carry);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry));
      carry >>= 8;
    }
  }
  std::string out(ones, '\0');
  out.reserve(ones + bytes.size());
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out.push_back(static_cast<char>(*it));
  return out;
}

std::string HexEncode(std::string_view data) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 0x0f];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  auto invalid = [](char c) {
    return Unexpected("encoding/hex: invalid byte: " + DescribeCodePoint(static_cast<unsigned char>(c)),
                      ErrorKind::kValidation);
  };
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  // Characters are taken in pairs, high nibble first, and a bad character is reported before its
  // pair is used.
  for (; i + 1 < text.size(); i += 2) {
    std::uint8_t hi = kHexDecode[static_cast<unsigned char>(text[i])];
    std::uint8_t lo = kHexDecode[static_cast<unsigned char>(text[i + 1])];
    if (hi == kInvalid) return invalid(text[i]);
    if (lo == kInvalid) return invalid(text[i + 1]);
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (i < text.size()) {
    // A bad character is reported before the odd length.
    if (kHexDecode[static_cast<unsigned char>(text[i])] == kInvalid) return invalid(text[i]);
    return Unexpected("encoding/hex: odd length hex string", ErrorKind::kValidation);
  }
  return out;
}

}  // namespace ov
