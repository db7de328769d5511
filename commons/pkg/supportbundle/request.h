// The request of a service's bundle endpoint, its defaults, and its translation into
// bundle options.
//
// A service fills the record with DefaultSupportBundleRequest first and reads the JSON
// body over it (ReadBundleRequest), so keys absent from the body keep their defaults.
// Plain values; the functions are thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/supportbundle/bundle.h"

namespace ov::supportbundle {

struct BundleLogsParameters {
  bool include = true;
  std::string start_date;  // "YYYY-MM-DD"
  std::string end_date;
  bool scrub_ips = false;
  bool scrub_user_names = false;  // accepted and carried; changes nothing
};

struct BundleThreadDumpParameters {
  int count = 1;
  int interval = 0;  // milliseconds
};

struct BundleParameters {
  bool configuration = true;
  BundleLogsParameters logs;
  bool system = true;
  BundleThreadDumpParameters thread_dump;
};

struct BundleRequest {
  std::string name;
  std::string description;
  BundleParameters parameters;
};

// The defaults: configuration and system information, one dump pass without pause,
// logs from yesterday's to today's local date, no scrubbing.
BundleRequest DefaultSupportBundleRequest(const Clock& clock = SystemClock());

// Reads a JSON body over `request`: keys present replace values (exact key first, then
// any letter case); unknown keys are ignored; null leaves a value as it is. A body
// that is not a JSON object, or a value of the wrong type, is an error
// (kInvalidArgument) and leaves `request` unspecified.
Status ReadBundleRequest(std::string_view body, BundleRequest& request);

// The request as JSON ("name" and "description" left out when empty).
std::string BundleRequestToJson(const BundleRequest& request);

// Reads a "YYYY-MM-DD" date as the first instant of that UTC day. Errors read as Go's:
// `parsing time "2024-02-30": day out of range`.
Result<std::chrono::system_clock::time_point> ParseDate(std::string_view text);

// The options of a request: always the dumps (count, interval ms), then system
// information, configuration and logs as asked. The logs span from the first instant
// of the start date (an empty start date: no lower bound) to the last nanosecond of the
// end date (an empty end date: no upper bound). Errors: "failed parsing start date for
// log collection: <cause>", "failed parsing end date for log collection: <cause>".
Result<std::vector<OptFunc>> ToExtendedBundleOpts(const BundleParameters& parameters,
                                                  std::vector<ConfigFile> config_files,
                                                  std::string logs_dir, bool scrub_ips,
                                                  FilenameFilterFunc filter);

// ToExtendedBundleOpts without IP scrubbing.
Result<std::vector<OptFunc>> ToBundleOpts(const BundleParameters& parameters,
                                          std::vector<ConfigFile> config_files,
                                          std::string logs_dir, FilenameFilterFunc filter);

}  // namespace ov::supportbundle
