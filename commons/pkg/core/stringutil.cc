/*
 * Pads or cuts text to an exact byte width for fixed-width columns.
 */
#include "commons/pkg/core/stringutil.h"

namespace ov::stringutil {

std::string FixedSize(std::string_view text, std::size_t width) {
  std::string out(text.substr(0, width));
  out.resize(width, ' ');
  return out;
}

}  // namespace ov::stringutil
