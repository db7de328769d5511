// Test doubles shared by the log package's tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "commons/pkg/log/config/logger_config.h"
#include "commons/pkg/log/sink.h"

namespace ov::log::testing {

// Keeps every write, in order.
class CaptureSink final : public Sink {
 public:
  // Records a copy of each write under the lock, so writes from several threads keep their arrival
  // order. After set_fail(true) it returns an error and records nothing, which lets a test see
  // where a chain of sinks stops.
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (fail_) return Unexpected("sink refused");
    writes_.emplace_back(data);
    return Ok();
  }
  // Only counts the call; the recorded writes stay readable after closing.
  Status Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    return Ok();
  }
  // Returns a copy taken under the lock, so a test can inspect it while other threads still write.
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Joins all recorded writes in their order, taken from one snapshot made by writes().
  std::string all() const {
    std::string out;
    for (const auto& w : writes()) out += w;
    return out;
  }
  void set_fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  bool fail_ = false;
  int closes_ = 0;
};

// A file configuration with compression off and zero retention values; only the name, the console
// switch, the rotation interval and the size limit vary.
class FakeFileConfig final : public config::FileConfig {
 public:
  explicit FakeFileConfig(std::string name, bool console = false, int interval = 3600)
      : console_(console), name_(std::move(name)), interval_(interval) {}
  bool Compress() const override { return false; }
  bool Console() const override { return console_; }
  std::string FileName() const override { return name_; }
  int KeepLastDecompressed() const override { return 0; }
  int MaxAgeDays() const override { return 0; }
  int MaxFiles() const override { return 0; }
  int MaxSizeMb() const override { return max_size_mb_; }
  int RotationIntervalSecs() const override { return interval_; }
  // Public so a test can change the size limit and the console switch after construction; the size
  // limit is zero by default.
  int max_size_mb_ = 0;
  bool console_;

 private:
  std::string name_;
  int interval_;
};

// A service's logging configuration whose levels tests change and announce.
class FakeLoggerConfig final : public config::LoggerConfig {
 public:
  // Each of the five file configurations gets a fixed file name and FakeFileConfig's defaults.
  // TrafficLog and UsageLog return nullptr instead.
  explicit FakeLoggerConfig(std::string folder) : folder_(std::move(folder)) {
    app_ = std::make_shared<FakeFileConfig>("service.log");
    request_ = std::make_shared<FakeFileConfig>("request.log");
    request_out_ = std::make_shared<FakeFileConfig>("request-out.log");
    metrics_ = std::make_shared<FakeFileConfig>("metrics.log");
    usage_metrics_ = std::make_shared<FakeFileConfig>("usage-metrics.log");
  }

  config::LoggerLevel ApplicationLevel() const override {
    std::lock_guard lock(mu_);
    return application_level_;
  }
  std::shared_ptr<const config::FileConfig> ApplicationLog() const override { return app_; }
  std::string ArchivedDataLogFolder() const override { return folder_ + "/data/archived"; }
  std::string ArchivedLogFolder() const override { return folder_ + "/archived"; }
  std::string DataLogFolder() const override { return folder_ + "/data"; }
  std::string FormatConfig() const override { return format_; }
  std::string LogFolder() const override { return folder_; }
  std::shared_ptr<const config::FileConfig> MetricsLog() const override { return metrics_; }
  // Counts each lookup, even through const access, so tests can check how often levels are read. A
  // package with no entry yields an empty level.
  config::LoggerLevel PackageLevel(const std::string& name) const override {
    std::lock_guard lock(mu_);
    ++package_level_calls_;
    auto it = package_levels_.find(name);
    return it == package_levels_.end() ? "" : it->second;
  }
  std::shared_ptr<const config::FileConfig> RequestLog() const override { return request_; }
  std::shared_ptr<const config::FileConfig> RequestOutLog() const override { return request_out_; }
  std::string ServiceName() const override { return service_name_; }
  std::string ServiceNameColor() const override { return "36;1m"; }
  std::shared_ptr<const config::FileConfig> TrafficLog() const override { return nullptr; }
  std::shared_ptr<const config::FileConfig> UsageLog() const override { return nullptr; }
  std::shared_ptr<const config::FileConfig> UsageMetricsLog() const override { return usage_metrics_; }
  // Const to match the interface, hence the mutable vector. The listeners run only from SetLevels.
  void AddUpdateListener(std::function<void()> listener) const override {
    std::lock_guard lock(mu_);
    listeners_.push_back(std::move(listener));
  }

  // Changes levels and runs the listeners, as a configuration reload does.
  void SetLevels(config::LoggerLevel application, std::map<std::string, std::string> packages) {
    // The listeners are copied under the lock and called after it is released. A listener that
    // reads ApplicationLevel or PackageLevel locks the same non-recursive mutex and would
    // otherwise deadlock.
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard lock(mu_);
      application_level_ = std::move(application);
      package_levels_ = std::move(packages);
      listeners = listeners_;
    }
    for (auto& l : listeners) l();
  }
  int package_level_calls() const {
    std::lock_guard lock(mu_);
    return package_level_calls_;
  }

  // Public so tests can change the format and the service name directly. They are read without the
  // lock.
  std::string format_ = "ovtext";
  std::string service_name_ = "ovevt";
  std::shared_ptr<FakeFileConfig> app_, request_, request_out_, metrics_, usage_metrics_;

 private:
  std::string folder_;
  mutable std::mutex mu_;
  config::LoggerLevel application_level_ = "info";
  std::map<std::string, std::string> package_levels_;
  mutable int package_level_calls_ = 0;
  mutable std::vector<std::function<void()>> listeners_;
};

// A fresh directory under the test temp folder, removed at the end.
class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in the buffer in place and creates the directory, so the
  // template must be a writable string.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ov-log-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  // The error_code overload keeps the destructor from throwing if the removal fails.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// getline drops each line feed. A final line feed therefore adds no empty last entry, while an
// empty line in the middle does.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) lines.push_back(line);
  return lines;
}

}  // namespace ov::log::testing
