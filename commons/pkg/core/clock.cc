/*
 * Supplies the real Clock by forwarding to the standard system and steady clocks.
 */
#include "commons/pkg/core/clock.h"

namespace ov {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

const Clock& SystemClock() {
  // A function-local static is built once on first use, and the language makes that initialization
  // thread-safe.
  static const RealClock clock;
  return clock;
}

}  // namespace ov
