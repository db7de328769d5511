// Log levels and how a configured level name is read.
//
// A level is a small signed number; a line is written when its level is at least the
// logger's configured level. The seven writing levels are trace (-1) to panic (5); a
// logger configured at 6 (no level) or 7 (disabled) writes nothing of its own, and any
// whole number from -128 to 127 may be configured (numbers below -1 let every line
// through).
//
// LevelCell holds one logger's parsed level in an atomic so that the level test of a
// call is one relaxed load; the loggers factory refreshes the cells when the
// configuration changes.
//
// Thread-safety: everything here may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "commons/pkg/log/config/logger_config.h"

namespace ov::log {

enum class Level : std::int8_t {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
  kNoLevel = 6,
  kDisabled = 7,
};

// The level's name in lines: "trace", "debug", "info", "warn", "error", "fatal", "panic";
// "disabled" for 7 and "" for any other number.
std::string_view LevelName(Level level);

// Reads a level the strict way (tenant override specifications): the names above in any
// case, "disabled", or a whole decimal number with an optional sign from -128 to 127.
// Anything else (the empty text included) is nullopt.
std::optional<Level> ReadLevel(std::string_view text);

// Reads a configured level name; never fails: the empty text and anything that does not
// read (ReadLevel) mean info.
Level ParseLevel(std::string_view text);

// The level name that governs the logger of `logger_name`: its package level when the
// name is not empty and one is configured, else the application level.
config::LoggerLevel GetPackageLevel(const config::LoggerConfig& config,
                                    const std::string& logger_name);
// The configuration's application level.
config::LoggerLevel GetApplicationLevel(const config::LoggerConfig& config);

// One logger's configured level, parsed. Level tests read it with one relaxed load.
class LevelCell {
 public:
  explicit LevelCell(Level level) : level_(static_cast<std::int8_t>(level)) {}
  Level Get() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void Set(Level level) { level_.store(static_cast<std::int8_t>(level), std::memory_order_relaxed); }
  // True when a line of `level` passes the configured level.
  bool Enabled(Level level) const {
    return static_cast<std::int8_t>(level) >= level_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::int8_t> level_;
};

}  // namespace ov::log
