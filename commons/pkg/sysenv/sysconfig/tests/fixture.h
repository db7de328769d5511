// Shared set-up of the configuration tests: a product home in a temporary directory,
// "OV_" variables that are removed again, and a realistic system file.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/pkg/sysenv/sysconfig/load.h"
#include "commons/pkg/utils/jobutil/tests/capture_logger.h"
#include "commons/pkg/utils/tests/test_dir.h"

namespace ov::sysconfig {

// Readable values in test failures.
inline void PrintTo(const Value& v, std::ostream* os) {
  *os << v.KindName() << "(" << PlainText(v, true) << ")";
}
inline void PrintTo(const ConfigValue& v, std::ostream* os) {
  *os << "{";
  PrintTo(v.value, os);
  *os << ", " << v.source << ", " << v.source_details << "}";
}

}  // namespace ov::sysconfig

namespace ov::sysconfig::testing {

using ov::testing::ReadAll;
using ov::testing::WriteAll;

inline constexpr char kSystemYaml[] = R"(# Node configuration
shared:
    node:
        id: node-a # this node
        ip: 10.0.0.1
    security:
        # written by the installer
        joinKey: plainjoin
    database:
        password: s3cret
        port: 5432
router:
    entrypoints:
        internalPort: 8046
    quoted: "8046"
    enabled: yes
    limit: 0x10
    ratio: 0.5
    hosts: [a, 1, true]
    bad: [a, {b: c}]
    nothing: ~
    anchor: &x base
    alias: *x
)";

// Sets a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
};

// Removes every "OV_" variable of the test runner (ctest sets some) for the life of the
// object, so that the printed configuration holds only what a test sets.
class ClearedOvEnv {
 public:
  ClearedOvEnv() {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (entry.starts_with("OV_")) saved_.push_back(entry);
    }
    for (const std::string& entry : saved_) ::unsetenv(entry.substr(0, entry.find('=')).c_str());
  }
  ~ClearedOvEnv() {
    for (const std::string& entry : saved_) {
      const std::size_t eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }

 private:
  std::vector<std::string> saved_;
};

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() : home_("OV_PRODUCT_HOME", dir_.path()) {
    std::filesystem::create_directories(dir_ / "var/etc/security");
  }

  std::string SystemFile() const { return dir_ / "var/etc/system.yaml"; }
  std::string SecurityFile(const std::string& name) const {
    return dir_ / ("var/etc/security/" + name);
  }
  void WriteSystemFile(const std::string& text) const { WriteAll(SystemFile(), text); }

  std::shared_ptr<Holder> LoadHolder(std::vector<LoadOption> options = {}) {
    options.insert(options.begin(), WithLogger(log_.logger));
    return Load(SystemFile(), options);
  }

  ClearedOvEnv cleared_;
  ov::testing::TempDir dir_;
  ScopedEnv home_;
  ov::testing::CaptureLogger log_;
};

// A master key of 32 bytes in hexadecimal.
inline constexpr char kMasterKeyHex[] =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline constexpr char kOtherKeyHex[] =
    "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

}  // namespace ov::sysconfig::testing
