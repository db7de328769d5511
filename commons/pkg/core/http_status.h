// Reason phrases of the HTTP status codes, as Go's net/http names them. Pure; thread-safe.
#pragma once

#include <string_view>

namespace ov::http {

// The reason phrase of a standard status ("Not Found" for 404), or the empty text for a
// code that has none.
std::string_view StatusText(int code);

}  // namespace ov::http
