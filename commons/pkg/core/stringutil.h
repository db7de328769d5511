// Small pure text helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ov::stringutil {

// `text` made exactly `width` bytes long: padded on the right with blanks when shorter,
// cut to its first `width` bytes when longer (a multi-byte character may be cut). Used
// for fixed-width log columns.
std::string FixedSize(std::string_view text, std::size_t width);

}  // namespace ov::stringutil
