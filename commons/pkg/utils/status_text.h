// Reason phrases of the non-standard HTTP status codes that this system answers with.
#pragma once

#include <string_view>

namespace ov::status {

// 499: the client closed the connection before the answer was ready.
inline constexpr int kStatusClientClosedRequest = 499;

// The reason phrase of a non-standard status ("Client Closed Request" for 499), or the
// empty text for any other code.
constexpr std::string_view StatusText(int code) {
  return code == kStatusClientClosedRequest ? std::string_view("Client Closed Request")
                                            : std::string_view();
}

}  // namespace ov::status
