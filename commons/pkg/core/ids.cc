/*
 * Generates random identifiers and converts ULIDs to and from text. FillRandom draws bytes from
 * OpenSSL's RAND_bytes and feeds RandomBytes, Ulid::New and NewUuidV4. A Ulid holds 16 bytes: a
 * 48-bit big-endian millisecond time followed by 10 random bytes, written as 26 Crockford base-32
 * digits in either letter case. Parse reverses String through a 128-bit integer and a decode table
 * built at compile time. A failing random source throws std::runtime_error; bad text gives a
 * kValidation error.
 */
#include "commons/pkg/core/ids.h"

#include "commons/pkg/core/encoding.h"

#include <openssl/rand.h>

#include <chrono>
#include <climits>
#include <stdexcept>

namespace ov {
namespace {

constexpr char kCrockfordUpper[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr char kCrockfordLower[] = "0123456789abcdefghjkmnpqrstvwxyz";

// Crockford base-32 digit values; 0xff for characters that are not digits. Both cases
// are accepted; the aliases I, L and O are not (ids are always written canonically).
constexpr std::array<std::uint8_t, 256> MakeCrockfordDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  // Every byte starts as a non-digit so that only the 64 letters set below decode.
  for (auto& v : table) v = 0xff;
  for (std::uint8_t i = 0; i < 32; ++i) {
    table[static_cast<unsigned char>(kCrockfordUpper[i])] = i;
    table[static_cast<unsigned char>(kCrockfordLower[i])] = i;
  }
  return table;
}
constexpr auto kCrockfordDecode = MakeCrockfordDecodeTable();

}  // namespace

void FillRandom(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length: fill in chunks so that any span size works.
  while (!out.empty()) {
    // Each pass takes at most INT_MAX bytes, so the cast to int cannot overflow.
    std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      throw std::runtime_error("crypto/rand: the random source failed");
    }
    out = out.subspan(n);
  }
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  FillRandom(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

Ulid Ulid::New(const Clock& clock) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
                         clock.Now().time_since_epoch())
                         .count();
  std::array<std::uint8_t, 10> entropy;
  FillRandom(entropy);
  // A clock before 1970 gives time 0 rather than a wrapped huge value.
  return FromParts(since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch), entropy);
}

Ulid Ulid::FromParts(std::uint64_t ms, const std::array<std::uint8_t, 10>& entropy) {
  std::array<std::uint8_t, 16> bytes;
  // Keeps the low 48 bits of ms, most significant first; e.g. 0x010203040506 becomes bytes 01 02
  // 03 04 05 06, and any higher bits are dropped.
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  for (int i = 0; i < 10; ++i) bytes[6 + i] = entropy[i];
  return Ulid(bytes);
}

Result<Ulid> Ulid::Parse(std::string_view text) {
  if (text.size() != kEncodedSize) {
    return Unexpected("ulid: bad data size when unmarshaling", ErrorKind::kValidation);
  }
  unsigned __int128 value = 0;
  for (char c : text) {
    std::uint8_t digit = kCrockfordDecode[static_cast<unsigned char>(c)];
    if (digit == 0xff) {
      return Unexpected("ulid: bad data characters when unmarshaling", ErrorKind::kValidation);
    }
    // After 26 digits, 130 bits have entered, so the top 2 bits have shifted out; the check below
    // rejects text where they were set.
    value = (value << 5) | digit;
  }
  // 26 digits carry 130 bits; the first may only use the low 3 of its 5.
  if (kCrockfordDecode[static_cast<unsigned char>(text[0])] > 7) {
    return Unexpected("ulid: overflow when unmarshaling", ErrorKind::kValidation);
  }
  std::array<std::uint8_t, 16> bytes;
  // The low byte of value goes last, so the bytes come out big-endian as String reads them.
  for (int i = 15; i >= 0; --i) {
    bytes[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  return Ulid(bytes);
}

// Reads back the 6 time bytes that FromParts wrote.
std::uint64_t Ulid::Time() const {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | bytes_[i];
  return ms;
}

std::string Ulid::String(LetterCase letter_case) const {
  const char* alphabet = letter_case == LetterCase::kUpper ? kCrockfordUpper : kCrockfordLower;
  unsigned __int128 value = 0;
  for (std::uint8_t b : bytes_) value = (value << 8) | b;
  std::string out(kEncodedSize, '0');
  // Digits are written from the least significant end; the first digit gets only the remaining 3
  // high bits, so it is at most 7, as Parse requires.
  for (int i = static_cast<int>(kEncodedSize) - 1; i >= 0; --i) {
    out[i] = alphabet[static_cast<unsigned>(value & 31)];
    value >>= 5;
  }
  return out;
}

std::string NewUlid(const Clock& clock, LetterCase letter_case) {
  return Ulid::New(clock).String(letter_case);
}

std::string NewUuidV4() {
  std::array<std::uint8_t, 16> b;
  FillRandom(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  std::string out;
  out.reserve(36);
  // Groups the 32 hex digits as 8-4-4-4-12 with four dashes, 36 characters in all.
  out.append(hex, 0, 8).append(1, '-').append(hex, 8, 4).append(1, '-').append(hex, 12, 4);
  out.append(1, '-').append(hex, 16, 4).append(1, '-').append(hex, 20, 12);
  return out;
}

}  // namespace ov
