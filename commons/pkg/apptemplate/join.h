// The join time-out that the service template hands to the access client.
//
// When a shell builds its access client and joins the platform, it reads its configured
// join time-out (for the event service "event.accessClient.joinTimeout", default "5m")
// and passes it to the access client's WithJoinTimeout option. The access client
// implements JoinTimeoutOption; this package only reads the setting.
#pragma once

#include <chrono>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace ov::apptemplate {

inline constexpr std::string_view kDefaultJoinTimeout = "5m";

// What the access client's bootstrap offers for the join time-out.
class JoinTimeoutOption {
 public:
  virtual ~JoinTimeoutOption() = default;
  // Bounds the initial join of the service to the platform.
  virtual void WithJoinTimeout(std::chrono::nanoseconds timeout) = 0;
};

// Reads a configured join time-out ("5m", "90s"); the empty text gives the default.
// Unreadable texts and durations that are not positive fail (kInvalidArgument).
Result<std::chrono::nanoseconds> ParseJoinTimeout(std::string_view configured);

// ParseJoinTimeout, then hands the value to `option`.
Status ApplyJoinTimeout(std::string_view configured, JoinTimeoutOption& option);

}  // namespace ov::apptemplate
