// Constant-time comparison and the random source, for code that handles secrets.
#pragma once

#include <string_view>

#include "commons/pkg/core/ids.h"

namespace ov::crypto {

// True when a and b are equal. The time taken depends only on the lengths, not on the
// contents, so that MACs and tokens can be compared without leaking where they differ.
// Texts of different lengths are unequal.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The process's CSPRNG (OpenSSL's), defined with the id generators in core.
using ::ov::FillRandom;
using ::ov::RandomBytes;

}  // namespace ov::crypto
