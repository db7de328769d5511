// A logger for tests that keeps every line ("[INFO ] text"), for the packages whose
// behaviour includes what they log.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/log/logger.h"
#include "commons/pkg/log/sink.h"

namespace ov::testing {

class CaptureSink final : public log::Sink {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (!data.empty() && data.back() == '\n') data.remove_suffix(1);
    lines_.emplace_back(data);
    return Ok();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain `part`.
  std::vector<std::string> Matching(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  bool Has(std::string_view line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Every level on; each line is "[LEVEL] message" (see log::NewDefaultLogger).
struct CaptureLogger {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<log::Logger> logger = log::NewDefaultLogger(sink);
};

}  // namespace ov::testing
