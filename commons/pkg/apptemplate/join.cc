/*
 * Turns the configured join time-out text into a positive duration and hands it to the access
 * client's option, failing with kInvalidArgument otherwise.
 */
#include "commons/pkg/apptemplate/join.h"

#include "commons/pkg/core/duration.h"
#include "commons/pkg/core/format.h"

namespace ov::apptemplate {

Result<std::chrono::nanoseconds> ParseJoinTimeout(std::string_view configured) {
  std::string_view text = configured.empty() ? kDefaultJoinTimeout : configured;
  auto d = ParseDuration(text);
  if (!d) {
    return Unexpected(Wrap(d.error(), "invalid join timeout").WithKind(ErrorKind::kInvalidArgument));
  }
  // Zero and negative durations parse fine but are refused here, for example "0s" and "-1m".
  if (d->count() <= 0) {
    return Unexpected(Errorf("invalid join timeout: %q is not positive", text).message(),
                      ErrorKind::kInvalidArgument);
  }
  return *d;
}

Status ApplyJoinTimeout(std::string_view configured, JoinTimeoutOption& option) {
  OV_ASSIGN_OR_RETURN(auto timeout, ParseJoinTimeout(configured));
  option.WithJoinTimeout(timeout);
  return Ok();
}

}  // namespace ov::apptemplate
