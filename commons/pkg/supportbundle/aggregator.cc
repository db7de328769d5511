#include <pthread.h>

#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

#include "commons/pkg/supportbundle/bundle.h"
#include "commons/pkg/supportbundle/files.h"
#include "commons/pkg/supportbundle/parts.h"
#include "commons/pkg/utils/osutil.h"
#include "commons/pkg/utils/panicutil.h"

namespace ov::supportbundle {

namespace {

// Descriptors running at once; beyond this many, the next waits for one to end. The
// dumps and the profile, which wait out their intervals, come first and get slots.
constexpr std::ptrdiff_t kMaxRunning = 32;

// Runs descriptors on threads of their own; the first error cancels the others.
class TaskGroup {
 public:
  TaskGroup(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~TaskGroup() { Wait(); }

  void Start(std::move_only_function<Status()> task) {
    slots_.acquire();
    threads_.emplace_back([this, task = std::move(task)]() mutable {
      pthread_setname_np(pthread_self(), "ov-bundle");
      Status st = Ok();
      try {
        st = task();
      } catch (const std::exception& e) {
        st = Unexpected(e.what());
      }
      if (!st) {
        std::lock_guard lock(mu_);
        if (!first_error_) first_error_ = st.error();
        cancel_();
      }
      slots_.release();
    });
  }

  Status Wait() {
    threads_.clear();  // joins
    std::lock_guard lock(mu_);
    if (first_error_) return Unexpected(*first_error_);
    return Ok();
  }

 private:
  CancelFunc cancel_;
  std::counting_semaphore<kMaxRunning> slots_{kMaxRunning};
  std::mutex mu_;
  std::optional<Error> first_error_;
  std::vector<std::jthread> threads_;
};

class AggregatorImpl final : public Aggregator {
 public:
  AggregatorImpl(std::vector<std::unique_ptr<PartAggregator>> parts, log::ErrorLogger logger)
      : parts_(std::move(parts)), logger_(std::move(logger)) {}

  Status AggregateInto(const Context& ctx, const std::string& dir, const Bundle& bundle) override {
    auto [group_ctx, cancel] = WithCancel(ctx);
    TaskGroup group(cancel);
    auto ended = [&]() -> Status {
      cancel();
      group.Wait();
      return Unexpected(ctx.Err().value_or(ErrCanceled()));
    };
    for (const auto& part : parts_) {
      if (ctx.IsDone()) return ended();
      std::string part_dir = osutil::JoinPath(dir, part->DirName());
      if (Status st = MakeDirs(part_dir); !st) {
        logger_.Errorfc(ctx, "failed aggregating '%s' for support bundle id '%s'; error: %+v",
                        part->DirName(), bundle.id, st.error());
      }
      auto descriptors = part->Descriptors();
      if (!descriptors) {
        logger_.Errorfc(ctx, "failed aggregating '%s' for support bundle id '%s'; error: %+v",
                        part->DirName(), bundle.id, descriptors.error());
        continue;
      }
      for (auto& descriptor : *descriptors) {
        if (ctx.IsDone()) return ended();
        group.Start([d = std::move(descriptor), group_ctx, part_dir, &bundle]() {
          return d->WriteToFile(group_ctx, part_dir, bundle);
        });
      }
    }
    return group.Wait();
  }

 private:
  std::vector<std::unique_ptr<PartAggregator>> parts_;
  log::ErrorLogger logger_;
};

}  // namespace

OptFunc WithStackAndHeapDumps(int count, std::chrono::milliseconds interval) {
  return [count, interval](AggregatorBuilder& b) {
    b.Add(parts::NewStackAndHeapPart(count, interval, b.logger()));
    b.Add(parts::NewCpuProfilePart(interval * std::max(count, 0), b.logger()));
  };
}

OptFunc WithSystemInfo() {
  return [](AggregatorBuilder& b) { b.Add(parts::NewSystemInfoPart(b.logger())); };
}

OptFunc WithConfiguration(std::vector<ConfigFile> config_files) {
  return [files = std::move(config_files)](AggregatorBuilder& b) {
    b.Add(parts::NewConfigPart(files, b.logger()));
  };
}

OptFunc WithLogs(std::string logs_dir, std::chrono::system_clock::time_point start,
                 std::chrono::system_clock::time_point end, bool scrub_ips,
                 FilenameFilterFunc filter) {
  return [=](AggregatorBuilder& b) {
    b.Add(parts::NewLogsPart(logs_dir, start, end, scrub_ips, filter, b.logger()));
  };
}

std::unique_ptr<Aggregator> NewAggregator(const std::vector<OptFunc>& options, ServiceNode node,
                                          log::ErrorLogger logger) {
  AggregatorBuilder builder(logger);
  for (const auto& option : options) option(builder);
  if (builder.parts().empty()) {
    panicutil::Panic("resulting support bundle aggregator does not include any part aggregators");
  }
  builder.Add(parts::NewManifestPart(std::move(node), logger));
  return std::make_unique<AggregatorImpl>(std::move(builder.parts()), std::move(logger));
}

}  // namespace ov::supportbundle
