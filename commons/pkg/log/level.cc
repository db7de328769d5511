/*
 * Maps log levels to their line names and back. ReadLevel accepts those names in any letter case,
 * or a signed decimal number in the int8 range, and ParseLevel turns any text it cannot read into
 * info. GetPackageLevel picks the configured level name that governs one logger, preferring its
 * package level.
 */
#include "commons/pkg/log/level.h"

#include <charconv>

namespace ov::log {
namespace {

// Compares text with an all-lowercase name, folding only ASCII A to Z, so "WARN" and "Warn" both
// match "warn"; a length mismatch fails before any character is looked at.
bool EqualsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
    case Level::kPanic: return "panic";
    case Level::kDisabled: return "disabled";
    default: return "";
  }
}

std::optional<Level> ReadLevel(std::string_view text) {
  static constexpr Level kNamed[] = {Level::kTrace, Level::kDebug, Level::kInfo,  Level::kWarn,
                                     Level::kError, Level::kFatal, Level::kPanic, Level::kDisabled};
  for (Level level : kNamed) {
    if (EqualsLower(text, LevelName(level))) return level;
  }
  // A whole decimal number with an optional sign; from_chars takes no "+" of its own.
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // Rejects a lone "+" and "+-5": once a "+" is stripped, a following "-" would otherwise be read
  // by from_chars as a negative number.
  if (digits.empty() || (digits[0] == '-' && text[0] == '+')) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be digits: for "12x", from_chars stops before the "x", so the text is
  // refused.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // These are the bounds of the int8 Level type; "200" reads as an int but is refused here instead
  // of wrapping on the cast.
  if (value < -128 || value > 127) return std::nullopt;
  return static_cast<Level>(value);
}

Level ParseLevel(std::string_view text) { return ReadLevel(text).value_or(Level::kInfo); }

config::LoggerLevel GetPackageLevel(const config::LoggerConfig& config,
                                    const std::string& logger_name) {
  // An empty logger name, or a name with an empty package level, falls through to the application
  // level.
  if (!logger_name.empty()) {
    config::LoggerLevel level = config.PackageLevel(logger_name);
    if (!level.empty()) return level;
  }
  return config.ApplicationLevel();
}

config::LoggerLevel GetApplicationLevel(const config::LoggerConfig& config) {
  return config.ApplicationLevel();
}

}  // namespace ov::log
