#include "commons/pkg/utils/timeutil.h"

#include <cstdint>
#include <limits>

namespace ov::timeutil {

std::chrono::system_clock::time_point TimeAtEndOfDay(std::chrono::system_clock::time_point t) {
  using Tp = std::chrono::system_clock::time_point;
  using Dur = Tp::duration;
  constexpr __int128 kDay = std::chrono::duration_cast<Dur>(std::chrono::hours(24)).count();
  // Days since 1970 are whole multiples of 24 hours from the year 1 as well, so flooring
  // to a day boundary here is flooring to midnight UTC.
  __int128 ticks = t.time_since_epoch().count();
  __int128 day = ticks / kDay;
  if (ticks % kDay < 0) --day;
  __int128 end = (day + 1) * kDay - 1;
  constexpr auto kMax = std::numeric_limits<Dur::rep>::max();
  constexpr auto kMin = std::numeric_limits<Dur::rep>::min();
  if (end > kMax) end = kMax;
  if (end < kMin) end = kMin;
  return Tp(Dur(static_cast<Dur::rep>(end)));
}

}  // namespace ov::timeutil
