// The application context: one object that carries the service's shared collaborators
// (home, configuration, node info, tracer, loggers) and is at the same time the
// cancellable context of the whole run.
//
// Deadline, Done, Err and Value answer for an inner context, a cancellable child of the
// start-up context, so ctx() (or the implicit conversion) can be passed wherever a
// Context is expected: every task that waits on it ends when the application closes.
// ConfigHolder is the service's own typed configuration holder.
//
// Thread-safety: immutable after Create except for Close, which may be called from any
// thread, more than once (only the first call closes the tracer).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "commons/pkg/apptemplate/nodeinfo.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/log/factory.h"
#include "commons/pkg/opentracing/tracer.h"
#include "commons/pkg/sysenv/home/app_home.h"

namespace ov::appcontext {

template <class ConfigHolder>
class Context {
 public:
  // The application context over a cancellable child of `parent`.
  static std::shared_ptr<Context> Create(const ov::Context& parent,
                                         std::shared_ptr<const home::AppHome> home,
                                         std::shared_ptr<ConfigHolder> config_holder,
                                         std::shared_ptr<const nodeinfo::Holder> node_info,
                                         std::shared_ptr<log::RequiredLoggersFactory> logger_factory,
                                         std::shared_ptr<opentracing::Tracer> tracer) {
    auto [inner, cancel] = WithCancel(parent);
    return std::shared_ptr<Context>(new Context(std::move(inner), std::move(cancel), std::move(home),
                                                std::move(config_holder), std::move(node_info),
                                                std::move(logger_factory), std::move(tracer)));
  }

  // Ends the inner context, then closes the tracer (its error is returned).
  Status Close() {
    cancel_();
    Status status = Ok();
    std::call_once(closed_, [&] {
      if (tracer_ != nullptr) status = tracer_->Close();
    });
    return status;
  }

  const std::shared_ptr<ConfigHolder>& Config() const { return config_holder_; }
  std::optional<std::chrono::steady_clock::time_point> Deadline() const { return inner_.Deadline(); }
  const DoneSignal& Done() const { return inner_.Done(); }
  std::optional<Error> Err() const { return inner_.Err(); }
  const std::shared_ptr<const home::AppHome>& Home() const { return home_; }
  const std::shared_ptr<log::RequiredLoggersFactory>& LoggerFactory() const { return logger_factory_; }
  const std::shared_ptr<const nodeinfo::Holder>& NodeInfo() const { return node_info_; }
  const std::shared_ptr<opentracing::Tracer>& Tracer() const { return tracer_; }
  const std::any* Value(std::string_view key) const { return inner_.Value(key); }

  // The inner context, for everything that takes a Context.
  const ov::Context& ctx() const { return inner_; }
  operator const ov::Context&() const { return inner_; }  // NOLINT: it is a context

 private:
  Context(ov::Context inner, CancelFunc cancel, std::shared_ptr<const home::AppHome> home,
          std::shared_ptr<ConfigHolder> config_holder,
          std::shared_ptr<const nodeinfo::Holder> node_info,
          std::shared_ptr<log::RequiredLoggersFactory> logger_factory,
          std::shared_ptr<opentracing::Tracer> tracer)
      : cancel_(std::move(cancel)),
        inner_(std::move(inner)),
        home_(std::move(home)),
        config_holder_(std::move(config_holder)),
        node_info_(std::move(node_info)),
        tracer_(std::move(tracer)),
        logger_factory_(std::move(logger_factory)) {}

  CancelFunc cancel_;
  ov::Context inner_;
  std::shared_ptr<const home::AppHome> home_;
  std::shared_ptr<ConfigHolder> config_holder_;
  std::shared_ptr<const nodeinfo::Holder> node_info_;
  std::shared_ptr<opentracing::Tracer> tracer_;
  std::shared_ptr<log::RequiredLoggersFactory> logger_factory_;
  std::once_flag closed_;
};

}  // namespace ov::appcontext
