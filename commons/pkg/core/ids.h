// Identifiers: ULIDs, version-4 UUIDs and the process's cryptographically secure random
// source.
//
// A ULID is 128 bits: a 48-bit timestamp in milliseconds since 1970-01-01 UTC followed by
// 80 bits of entropy, written as 26 characters of Crockford's base 32. Upper case is the
// standard form; service instance ids and other stored ids use the lower-case form. The
// entropy comes from OpenSSL's CSPRNG, so ids are unpredictable; ULIDs made within the
// same millisecond are unique but not ordered among themselves.
//
// Everything here is thread-safe.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/error.h"

namespace ov {

// Fills `out` from the CSPRNG. A failure of the random source is a panic (throws
// std::runtime_error): no caller can continue safely without randomness.
void FillRandom(std::span<std::uint8_t> out);

// Returns n bytes from the CSPRNG (see FillRandom for failures).
std::string RandomBytes(std::size_t n);

enum class LetterCase { kUpper, kLower };

class Ulid {
 public:
  static constexpr std::size_t kEncodedSize = 26;
  // Largest timestamp a ULID can carry (48 bits of milliseconds).
  static constexpr std::uint64_t kMaxTime = (std::uint64_t{1} << 48) - 1;

  // The zero ULID "00000000000000000000000000".
  Ulid() = default;
  explicit Ulid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A new ULID with the clock's current time and fresh CSPRNG entropy. Times before
  // 1970 count as 0.
  static Ulid New(const Clock& clock);
  // A ULID of the given time (milliseconds, at most kMaxTime; larger values are cut to
  // 48 bits) and entropy.
  static Ulid FromParts(std::uint64_t ms, const std::array<std::uint8_t, 10>& entropy);
  // Parses the 26-character text form, in either case. Errors: "ulid: bad data size
  // when unmarshaling", "ulid: bad data characters when unmarshaling", "ulid: overflow
  // when unmarshaling" (a first character above '7').
  static Result<Ulid> Parse(std::string_view text);

  // Milliseconds since 1970-01-01 UTC.
  std::uint64_t Time() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  // The text form, upper case by default.
  std::string String(LetterCase letter_case = LetterCase::kUpper) const;

  friend bool operator==(const Ulid&, const Ulid&) = default;
  friend auto operator<=>(const Ulid&, const Ulid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// The text form of a new ULID (Ulid::New(clock).String(letter_case)).
std::string NewUlid(const Clock& clock, LetterCase letter_case = LetterCase::kUpper);

// A new random (version 4) UUID in its 36-character lower-case canonical form,
// e.g. "0f8fad5b-d9cb-469f-a165-70867728950e".
std::string NewUuidV4();

}  // namespace ov
