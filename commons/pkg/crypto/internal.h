// Helpers shared by the OpenSSL wrappers of this package (not part of its interface).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace ov::crypto::internal {

// Text of the oldest queued OpenSSL error (or "unknown error"); clears the queue.
std::string TakeOpenSslError();

// A failure that only a broken or misconfigured OpenSSL produces (an allocation failure,
// a missing default provider): a panic, not an error value.
[[noreturn]] inline void PanicOnOpenSsl(std::string_view what) {
  throw std::runtime_error("crypto: " + std::string(what) + ": " + TakeOpenSslError());
}

}  // namespace ov::crypto::internal
