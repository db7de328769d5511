// Time stamps in backup file names.
//
// A backup of event-service.log rotated at 2024-03-07 14:05:09.042 UTC is named
// event-service-2024-03-07T14-05-09.042.log: the base name without its extension, "-",
// the stamp and the extension. The stamp has no colons so that the names are valid on
// every file system, and it sorts in time order. The same layout that writes a stamp reads
// it back, which is how pruning and compression find the backups and their ages.
//
// A layout is written in reference-time notation, with the numeric fields of the reference
// time Mon Jan 2 15:04:05 2006: "2006" year, "01" month, "02" day, "15" hour (00-23),
// "04" minute, "05" second, ".000" / ".000000" / ".000000000" fraction of a second (a comma
// may stand for the dot). Everything else is literal text. The default layout is
// "2006-01-02T15-04-05.000".
//
// StampLayout is immutable and safe to share between threads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/error.h"

namespace ov::rollwright {

class StampLayout {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  static constexpr std::string_view kDefault = "2006-01-02T15-04-05.000";

  // Compiles `layout`; an empty layout selects kDefault.
  explicit StampLayout(std::string_view layout = {});

  // Formats t in UTC, or in the local time zone when `local`.
  std::string Format(TimePoint t, bool local = false) const;
  // Reads a stamp written by Format; the fields are taken as UTC. The whole text must match.
  Result<TimePoint> Parse(std::string_view text) const;
  // The smallest step that the layout shows (1 ms for the default layout); zero when the
  // layout shows no time field at all.
  std::chrono::nanoseconds Resolution() const { return resolution_; }
  const std::string& layout() const { return layout_; }

 private:
  enum class Field { kLiteral, kYear, kMonth, kDay, kHour, kMinute, kSecond, kFraction };
  struct Token {
    Field field;
    std::string literal;  // kLiteral: the text; kFraction: the separator
    int digits = 0;       // fixed width of a numeric field
  };

  std::string layout_;
  std::vector<Token> tokens_;
  std::chrono::nanoseconds resolution_{0};
};

// The two halves of a backup name around the stamp, from the base name of the current file:
// split at its last dot, the extension is the dot and the rest ("" without a dot) and the
// prefix is what comes before it followed by "-". event-service.log gives
// {"event-service-", ".log"}.
struct NameParts {
  std::string prefix;
  std::string ext;
};
NameParts SplitName(std::string_view base_name);

// Reads the time from a backup name that is prefix + stamp + ext. Fails with
// "mismatched prefix", "mismatched extension" or the stamp's parse error.
Result<StampLayout::TimePoint> TimeFromName(std::string_view name, const NameParts& parts,
                                            const StampLayout& layout);

}  // namespace ov::rollwright
