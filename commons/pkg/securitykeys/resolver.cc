/*
 * Makes a single-tenant service wait at start for its master key and join key. Resolve first reads
 * the multi-tenant flag. It then runs one attempt closure through jobutil::RetryWithContext, one
 * second apart, under a context that ends at the time-out. Each attempt records the progress of
 * each key in a shared KeyResolution, and the caller reads these once the retries stop. An attempt
 * re-reads only a key that is not yet resolved, and the join key is not read while the master key
 * has an error. The returned error names the master key first, then the join key.
 */
#include "commons/pkg/securitykeys/resolver.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "commons/pkg/core/duration.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/strconv.h"
#include "commons/pkg/sysenv/sysconfig/errors.h"
#include "commons/pkg/utils/jobutil/jobutil.h"

namespace ov::securitykeys {
namespace {

// Read with the default "false"; any text ParseBool rejects, such as "yes", makes Resolve fail
// before any wait.
constexpr std::string_view kMultiTenantKey = "shared.multiTenant.enabled";

// The progress of one key during one wait; shared by the attempts and the caller.
class KeyResolution {
 public:
  bool resolved() const {
    std::shared_lock lock(mu_);
    return resolved_;
  }
  std::optional<Error> err() const {
    std::shared_lock lock(mu_);
    return err_;
  }
  // Replaces both fields under one lock. A found key that cannot be used is stored as resolved
  // with its error; a missing key is stored as unresolved with its not-found error.
  void Set(bool resolved, std::optional<Error> err) {
    std::unique_lock lock(mu_);
    resolved_ = resolved;
    err_ = std::move(err);
  }

 private:
  // Needed because an attempt left running past the deadline may still call Set while Resolve
  // reads err().
  mutable std::shared_mutex mu_;
  bool resolved_ = false;
  std::optional<Error> err_;
};

}  // namespace

// Defaults: a checker that accepts every key, a logger that writes nothing and the real sleeper;
// timeout_ starts at 60 s.
Resolver::Resolver()
    : checker_([](std::string_view) { return Ok(); }),
      logger_(log::NilLogger()),
      sleeper_(jobutil::RealSleeper()) {}

// Each option captures its value and assigns one field when NewResolver applies it.
Option WithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](Resolver& r) { r.timeout_ = timeout; };
}
Option WithLogger(std::shared_ptr<log::Logger> logger) {
  return [logger = std::move(logger)](Resolver& r) { r.logger_ = logger; };
}
Option WithJoinKeyEncodingChecker(JoinKeyEncodingChecker checker) {
  return [checker = std::move(checker)](Resolver& r) { r.checker_ = checker; };
}
Option WithSleeper(std::shared_ptr<const jobutil::Sleeper> sleeper) {
  return [sleeper = std::move(sleeper)](Resolver& r) { r.sleeper_ = sleeper; };
}

// The options are applied in order, so a later option for the same field wins.
Resolver NewResolver(const std::vector<Option>& options) {
  Resolver r;
  for (const Option& option : options) option(r);
  return r;
}

Status Resolver::Resolve(const Context& ctx,
                         std::shared_ptr<const sysconfig::Holder> holder) const {
  auto multi_tenant = ParseBool(holder->GetStringOrDefault(kMultiTenantKey, "false"));
  if (!multi_tenant) {
    return Unexpected(Error(Sprintf("failed parsing key %s: %v", kMultiTenantKey,
                                    multi_tenant.error()),
                            multi_tenant.error()));
  }
  if (*multi_tenant) {
    logger_->Debugfc(ctx, "Skipping keys resolution in multi tenant environment");
    return Ok();
  }

  // The timed context ends at timeout_ on the sleeper's clock; cancel releases it once the retries
  // have stopped.
  auto [timed, cancel] = sleeper_->WithTimeout(ctx, timeout_);
  const std::string timeout_text = FormatDuration(timeout_);
  logger_->Debugfc(ctx, "Resolving master key with %s timeout", timeout_text);
  logger_->Debugfc(ctx, "Cluster join: Resolving join key with %s timeout", timeout_text);
  auto master = std::make_shared<KeyResolution>();
  auto join = std::make_shared<KeyResolution>();
  const Clock& clock = sleeper_->clock();
  // The start is taken on the sleeper's clock, so a fake sleeper's advances count as elapsed time.
  const auto start = clock.SteadyNow();

  // Everything the attempts use is owned by them: an attempt still running at the
  // deadline finishes in the background after Resolve has returned.
  auto attempt = [holder, master, join, logger = logger_, checker = checker_,
                  sleeper = sleeper_, start, timeout_text](const Context& c) -> Status {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                             sleeper->clock().SteadyNow() - start)
                             .count();
    // Reports every fifth whole second but not at the start. With a 12 s time-out, attempts at 5 s
    // and 10 s log the pending line.
    const bool report = elapsed % 5 == 0 && elapsed != 0;
    if (!master->resolved()) {
      auto key = holder->GetMasterKey();
      // Only a not-found error counts as missing; any other error means the key was found but is
      // unusable, and it is not asked for again.
      const bool missing = !key && sysconfig::IsMasterKeyNotFoundError(key.error());
      if (missing && report) {
        logger->Infofc(c, "Master key is missing. Pending for %d seconds with %s timeout", elapsed,
                       timeout_text);
      }
      master->Set(!missing, key ? std::nullopt : std::optional<Error>(key.error()));
      if (key) logger->Debugfc(c, "Master key resolved successfully");
    }
    if (!join->resolved()) {
      // A missing master key also sets an error here, so the join key stays unresolved with
      // "master key required" and is read once the master key is found.
      if (master->err()) {
        join->Set(false, Error("master key required"));
      } else {
        auto key = holder->GetJoinKey();
        const bool missing = !key && sysconfig::IsJoinKeyNotFoundError(key.error());
        if (missing && report) {
          logger->Infofc(c, "Cluster join: Join key is missing. Pending for %d seconds with %s "
                         "timeout", elapsed, timeout_text);
        }
        std::optional<Error> err = key ? std::nullopt : std::optional<Error>(key.error());
        if (key) {
          // The checker runs only on a key that was read. Its error replaces the empty error, but
          // the key still counts as resolved, so a corrupted join key ends the wait.
          if (Status st = checker(*key); !st) {
            err = Error(Sprintf("Corrupted join key: %v", st.error()), st.error());
          }
        }
        join->Set(!missing, err);
        if (!err) logger->Debugfc(c, "Cluster join: Join key resolved successfully");
      }
    }
    if (master->resolved() && join->resolved()) return Ok();
    // Any unresolved key makes the attempt fail, which RetryWithContext takes as a reason to retry
    // after one second; the text is never reported.
    return Unexpected("this error triggers a retry");
  };
  (void)jobutil::RetryWithContext<void>(timed, logger_, "Resolve Security Keys",
                                        std::chrono::seconds(1), attempt, sleeper_);
  cancel();

  // The master key is checked first, so its own error is reported rather than the join key's
  // "master key required".
  if (auto err = master->err()) {
    return Unexpected(Error(Sprintf("Failed resolving master key: %v", *err), *err));
  }
  if (auto err = join->err()) {
    return Unexpected(Error(Sprintf("Cluster join: Failed resolving join key: %v", *err), *err));
  }
  return Ok();
}

}  // namespace ov::securitykeys
