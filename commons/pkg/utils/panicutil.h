// Panics: aborts for programming errors and for operations that must not fail.
//
// A panic is a PanicError exception. It unwinds to the nearest recovery (every thread
// boundary and request handler has one, which logs the message and the stack) or ends
// the program. Never use it for failures a caller can handle: those are error values.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "commons/pkg/core/error.h"

namespace ov::panicutil {

class PanicError : public std::runtime_error {
 public:
  PanicError(const std::string& message, std::string stack)
      : std::runtime_error(message), stack_(std::move(stack)) {}
  // The calls that were active when the panic was raised, one frame a line.
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

// Throws a PanicError with `message` and the current call stack.
[[noreturn]] void Panic(const std::string& message);

// Runs `op` (returning a Status). When it fails, panics with "<message>: <its error>".
template <typename Op>
void DoOrPanicWithMessage(std::string_view message, Op&& op) {
  Status status = std::forward<Op>(op)();
  if (!status) {
    std::string text(message);
    text.append(": ").append(status.error().message());
    Panic(text);
  }
}

}  // namespace ov::panicutil
