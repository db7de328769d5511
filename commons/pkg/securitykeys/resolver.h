// The wait of a single-tenant service for the node's master key and join key at start.
//
// Either key may still be missing when a service starts (the installer writes the key
// files). Resolve asks the configuration holder for both, every second, until both are
// found or the time-out passes; a key that is found but cannot be used (a master key
// that is not hexadecimal, a join key the checker rejects) counts as found, and its
// error is what Resolve reports. In multi-tenant mode the keys come with each tenant and
// the wait is skipped.
//
// Thread-safety: a Resolver is immutable; Resolve blocks its caller while the attempts
// run on a job thread (jobutil::RetryWithContext).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"
#include "commons/pkg/utils/jobutil/sleeper.h"

namespace ov::securitykeys {

// Checks a join key once it was read; an error makes it "Corrupted join key: <error>".
using JoinKeyEncodingChecker = std::function<Status(std::string_view join_key)>;

class Resolver;
using Option = std::function<void(Resolver&)>;

// The longest wait for both keys (default 60 s).
Option WithTimeout(std::chrono::nanoseconds timeout);
// Default: a logger that writes nothing.
Option WithLogger(std::shared_ptr<log::Logger> logger);
// Default: every key is accepted.
Option WithJoinKeyEncodingChecker(JoinKeyEncodingChecker checker);
// The clock of the wait (tests pass a jobutil::FakeSleeper).
Option WithSleeper(std::shared_ptr<const jobutil::Sleeper> sleeper);

class Resolver {
 public:
  // Waits for both keys. Errors: "failed parsing key shared.multiTenant.enabled: <why>",
  // "Failed resolving master key: <why>", "Cluster join: Failed resolving join key: <why>".
  Status Resolve(const Context& ctx, std::shared_ptr<const sysconfig::Holder> holder) const;

 private:
  friend Resolver NewResolver(const std::vector<Option>& options);
  friend Option WithTimeout(std::chrono::nanoseconds);
  friend Option WithLogger(std::shared_ptr<log::Logger>);
  friend Option WithJoinKeyEncodingChecker(JoinKeyEncodingChecker);
  friend Option WithSleeper(std::shared_ptr<const jobutil::Sleeper>);
  Resolver();

  std::chrono::nanoseconds timeout_ = std::chrono::seconds(60);
  JoinKeyEncodingChecker checker_;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<const jobutil::Sleeper> sleeper_;
};

// A resolver with the defaults, then the options in order.
Resolver NewResolver(const std::vector<Option>& options = {});

}  // namespace ov::securitykeys
