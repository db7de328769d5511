/*
 * Builds the default bundle request, reads a JSON body field by field over an existing request,
 * writes a request back as JSON, parses "YYYY-MM-DD" dates, and turns parameters into bundle
 * options. Reading goes through small helpers that find a key exactly, then ignoring ASCII case.
 * They treat an absent or null member as no change and report a wrong type as kInvalidArgument
 * naming the dotted field path. ToExtendedBundleOpts depends on ParseDate for the log window
 * bounds, and ToBundleOpts forwards to it with IP scrubbing off.
 */
#include "commons/pkg/supportbundle/request.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/json.h"
#include "commons/pkg/core/timefmt.h"
#include "commons/pkg/utils/timeutil.h"

namespace ov::supportbundle {

namespace {

using nlohmann::json;

// Gives the calendar date of `t` in the process's local time zone (localtime_r follows TZ), so the
// result can differ from the UTC date near midnight; with TZ=UTC, 2024-03-10 00:30 gives
// "2024-03-10".
std::string LocalDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return Sprintf("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The member `key` of `object`: the exact key, else the first equal in any case.
const json* Member(const json& object, std::string_view key) {
  // The exact key is tried first, so a body holding both "name" and "Name" uses "name".
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  for (auto m = object.begin(); m != object.end(); ++m) {
    const std::string& k = m.key();
    // Comparing sizes first lets std::equal walk `k` without reading past the end of `key`.
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return &*m;
    }
  }
  return nullptr;
}

Error TypeError(const json& v, std::string_view field, std::string_view type) {
  // The message names the JSON type found, the dotted field path and the wanted type; the string
  // "yes" for parameters.system gives "json: cannot unmarshal string into field parameters.system
  // of type bool".
  return Error(Sprintf("json: cannot unmarshal %s into field %s of type %s", v.type_name(), field,
                       type),
               ErrorKind::kInvalidArgument);
}

Status ReadBool(const json& object, std::string_view key, std::string_view field, bool& out) {
  const json* v = Member(object, key);
  // An absent or null member leaves `out` untouched, which is how defaults filled in beforehand
  // survive.
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_boolean()) return Unexpected(TypeError(*v, field, "bool"));
  out = v->get<bool>();
  return Ok();
}

Status ReadText(const json& object, std::string_view key, std::string_view field, std::string& out) {
  const json* v = Member(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Unexpected(TypeError(*v, field, "string"));
  out = v->get<std::string>();
  return Ok();
}

Status ReadInt(const json& object, std::string_view key, std::string_view field, int& out) {
  const json* v = Member(object, key);
  if (v == nullptr || v->is_null()) return Ok();
  // Only integer JSON numbers pass; a floating value such as 1.5 is a type error.
  if (!v->is_number_integer()) return Unexpected(TypeError(*v, field, "int"));
  auto n = v->get<std::int64_t>();
  // A value outside the 32-bit range, e.g. 3000000000, is the same type error rather than a
  // truncated number.
  if (n < INT32_MIN || n > INT32_MAX) return Unexpected(TypeError(*v, field, "int"));
  out = int(n);
  return Ok();
}

// An object member to descend into: nullptr when absent or null.
Result<const json*> ReadObject(const json& object, std::string_view key, std::string_view field) {
  const json* v = Member(object, key);
  // nullptr means the caller skips the whole section, keeping every value in it.
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return Unexpected(TypeError(*v, field, "object"));
  return v;
}

}  // namespace

// All fields keep the struct defaults except the log window, which runs from the local date 24
// hours before the clock's time to today's local date; at 2024-03-10 00:30 local this gives
// "2024-03-09" to "2024-03-10".
BundleRequest DefaultSupportBundleRequest(const Clock& clock) {
  BundleRequest request;
  auto now = clock.Now();
  request.parameters.logs.start_date = LocalDate(now - std::chrono::hours(24));
  request.parameters.logs.end_date = LocalDate(now);
  return request;
}

Status ReadBundleRequest(std::string_view body, BundleRequest& request) {
  // Parsing with exceptions off yields a discarded value on malformed input instead of throwing.
  json v = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Unexpected("invalid JSON body", ErrorKind::kInvalidArgument);
  if (!v.is_object()) return Unexpected(TypeError(v, "BundleRequest", "object"));
  // Fields are written as they are read and the first error returns, so fields read before a bad
  // one are already changed in `request`.
  OV_RETURN_IF_ERROR(ReadText(v, "name", "name", request.name));
  OV_RETURN_IF_ERROR(ReadText(v, "description", "description", request.description));
  OV_ASSIGN_OR_RETURN(const json* p, ReadObject(v, "parameters", "parameters"));
  // No parameters object: only name and description could have changed.
  if (p == nullptr) return Ok();
  BundleParameters& params = request.parameters;
  OV_RETURN_IF_ERROR(ReadBool(*p, "configuration", "parameters.configuration", params.configuration));
  OV_RETURN_IF_ERROR(ReadBool(*p, "system", "parameters.system", params.system));
  OV_ASSIGN_OR_RETURN(const json* logs, ReadObject(*p, "logs", "parameters.logs"));
  if (logs != nullptr) {
    OV_RETURN_IF_ERROR(ReadBool(*logs, "include", "parameters.logs.include", params.logs.include));
    OV_RETURN_IF_ERROR(
        ReadText(*logs, "start_date", "parameters.logs.start_date", params.logs.start_date));
    OV_RETURN_IF_ERROR(ReadText(*logs, "end_date", "parameters.logs.end_date", params.logs.end_date));
    OV_RETURN_IF_ERROR(
        ReadBool(*logs, "scrub_ips", "parameters.logs.scrub_ips", params.logs.scrub_ips));
    OV_RETURN_IF_ERROR(ReadBool(*logs, "scrub_user_names", "parameters.logs.scrub_user_names",
                                params.logs.scrub_user_names));
  }
  OV_ASSIGN_OR_RETURN(const json* dump, ReadObject(*p, "thread_dump", "parameters.thread_dump"));
  if (dump != nullptr) {
    OV_RETURN_IF_ERROR(
        ReadInt(*dump, "count", "parameters.thread_dump.count", params.thread_dump.count));
    OV_RETURN_IF_ERROR(
        ReadInt(*dump, "interval", "parameters.thread_dump.interval", params.thread_dump.interval));
  }
  return Ok();
}

std::string BundleRequestToJson(const BundleRequest& request) {
  // ordered_json keeps insertion order, so the text is name, description, then parameters with
  // configuration, logs, system and thread_dump in that order; the test compares this text
  // literally.
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  if (!request.name.empty()) v["name"] = request.name;
  if (!request.description.empty()) v["description"] = request.description;
  const BundleParameters& p = request.parameters;
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  params["configuration"] = p.configuration;
  // The logs object always carries all five fields, empty date strings included.
  params["logs"] = {{"include", p.logs.include},
                    {"start_date", p.logs.start_date},
                    {"end_date", p.logs.end_date},
                    {"scrub_ips", p.logs.scrub_ips},
                    {"scrub_user_names", p.logs.scrub_user_names}};
  params["system"] = p.system;
  params["thread_dump"] = {{"count", p.thread_dump.count}, {"interval", p.thread_dump.interval}};
  v["parameters"] = std::move(params);
  return ov::json::Marshal(v);
}

Result<std::chrono::system_clock::time_point> ParseDate(std::string_view text) {
  // Reads exactly `n` decimal digits at `pos` into `out`; false when the text is too short or a
  // character is not a digit.
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  // The message quotes the whole text, the rest of it from `pos` (clamped to its length) and the
  // layout element expected there.
  auto cannot = [&](std::size_t pos, std::string_view element) {
    return Unexpected(Sprintf("parsing time %q as \"2006-01-02\": cannot parse %q as %q", text,
                              text.substr(std::min(pos, text.size())), element),
                      ErrorKind::kInvalidArgument);
  };
  int year = 0, month = 0, day = 0;
  // The shape is checked position by position before any range; "24-01-01" fails here because
  // position 2 is '-', reporting the text from position 0.
  if (!digits(0, 4, year)) return cannot(0, "2006");
  if (text.size() < 5 || text[4] != '-') return cannot(4, "-");
  if (!digits(5, 2, month)) return cannot(5, "01");
  if (text.size() < 8 || text[7] != '-') return cannot(7, "-");
  if (!digits(8, 2, day)) return cannot(8, "02");
  // Anything after the tenth character is rejected: "2024-01-01x" reports extra text "x".
  if (text.size() > 10) {
    return Unexpected(Sprintf("parsing time %q: extra text: %q", text, text.substr(10)),
                      ErrorKind::kInvalidArgument);
  }
  if (month < 1 || month > 12) {
    return Unexpected(Sprintf("parsing time %q: month out of range", text), ErrorKind::kInvalidArgument);
  }
  // DaysInMonth counts leap years, so 2024-02-29 passes and 2024-02-30 is out of range.
  if (day < 1 || day > DaysInMonth(year, month)) {
    return Unexpected(Sprintf("parsing time %q: day out of range", text), ErrorKind::kInvalidArgument);
  }
  // Days since the epoch times 24 hours gives midnight UTC of that date, whatever the local time
  // zone.
  return std::chrono::system_clock::time_point(
      std::chrono::hours(24) * DaysFromCivil(year, unsigned(month), unsigned(day)));
}

Result<std::vector<OptFunc>> ToExtendedBundleOpts(const BundleParameters& parameters,
                                                  std::vector<ConfigFile> config_files,
                                                  std::string logs_dir, bool scrub_ips,
                                                  FilenameFilterFunc filter) {
  std::vector<OptFunc> options;
  // The dump option is added unconditionally, with count and interval passed straight through.
  options.push_back(WithStackAndHeapDumps(
      parameters.thread_dump.count, std::chrono::milliseconds(parameters.thread_dump.interval)));
  if (parameters.system) options.push_back(WithSystemInfo());
  if (parameters.configuration) options.push_back(WithConfiguration(std::move(config_files)));
  if (parameters.logs.include) {
    // Without dates the window is unbounded at either end.
    auto start = std::chrono::system_clock::time_point::min();
    auto end = std::chrono::system_clock::time_point::max();
    if (!parameters.logs.start_date.empty()) {
      auto t = ParseDate(parameters.logs.start_date);
      if (!t) {
        return Unexpected(Errorf("failed parsing start date for log collection: %+v", t.error()));
      }
      start = *t;
    }
    if (!parameters.logs.end_date.empty()) {
      auto t = ParseDate(parameters.logs.end_date);
      if (!t) {
        return Unexpected(Errorf("failed parsing end date for log collection: %+v", t.error()));
      }
      // The end is moved to the end of that day, so files modified at any time on the end date
      // fall inside.
      end = timeutil::TimeAtEndOfDay(*t);
    }
    options.push_back(WithLogs(std::move(logs_dir), start, end, scrub_ips, std::move(filter)));
  }
  return options;
}

Result<std::vector<OptFunc>> ToBundleOpts(const BundleParameters& parameters,
                                          std::vector<ConfigFile> config_files,
                                          std::string logs_dir, FilenameFilterFunc filter) {
  // Forwards everything with scrub_ips set to false.
  return ToExtendedBundleOpts(parameters, std::move(config_files), std::move(logs_dir), false,
                              std::move(filter));
}

}  // namespace ov::supportbundle
