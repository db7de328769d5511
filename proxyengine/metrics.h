// The engine's metric interfaces and the Registry through which it records.
//
// The embedder supplies the Registry (EngineOptions::metrics_registry); without one the
// engine records nothing. Labels are passed as alternating names and values; `With`
// returns the member of the family for those labels. The engine records:
//   config reloads (ConfigReloadsCounter, LastConfigReloadSuccessGauge in Unix seconds);
//   per entry-point request: EntryPointReqsCounter (labels code, method, protocol,
//     entrypoint, plus the request headers for counters with headers),
//     EntryPointReqDurationHistogram (seconds), EntryPointReqsBytesCounter and
//     EntryPointRespsBytesCounter (labels as the request counter);
//   per service request: ServiceReqsCounter (code, method, protocol, service),
//     ServiceReqDurationHistogram, ServiceReqsBytesCounter, ServiceRespsBytesCounter,
//     ServiceRetriesCounter (service);
//   per router request (when IsRouterEnabled): RouterReqsCounter and friends (code,
//     method, protocol, router, service);
//   OpenConnectionsGauge (entrypoint, protocol "TCP") as connections open and close.
// A router whose observability switches metrics off records no router or service
// metrics.
//
// Thread-safety: every operation may be called from any thread at once.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include "proxyengine/http.h"

namespace ov::proxyengine::metrics {

using Labels = std::span<const std::string_view>;

class Counter {
 public:
  virtual ~Counter() = default;
  virtual std::shared_ptr<Counter> With(Labels labels) = 0;
  virtual void Add(double delta) = 0;
};

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual std::shared_ptr<Gauge> With(Labels labels) = 0;
  virtual void Add(double delta) = 0;
  virtual void Set(double value) = 0;
};

class ScalableHistogram {
 public:
  virtual ~ScalableHistogram() = default;
  virtual std::shared_ptr<ScalableHistogram> With(Labels labels) = 0;
  virtual void Observe(double value) = 0;
  // Observes the seconds elapsed since `start` (never less than 0).
  virtual void ObserveFromStart(std::chrono::steady_clock::time_point start) = 0;
};

class CounterWithHeaders {
 public:
  virtual ~CounterWithHeaders() = default;
  virtual std::shared_ptr<CounterWithHeaders> With(const Headers& headers, Labels labels) = 0;
  virtual void Add(double delta) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual bool IsEpEnabled() = 0;
  virtual bool IsRouterEnabled() = 0;
  virtual bool IsSvcEnabled() = 0;

  virtual std::shared_ptr<Counter> ConfigReloadsCounter() = 0;
  virtual std::shared_ptr<Gauge> LastConfigReloadSuccessGauge() = 0;
  virtual std::shared_ptr<Gauge> OpenConnectionsGauge() = 0;
  virtual std::shared_ptr<Gauge> TLSCertsNotAfterTimestampGauge() = 0;

  virtual std::shared_ptr<CounterWithHeaders> EntryPointReqsCounter() = 0;
  virtual std::shared_ptr<Counter> EntryPointReqsTLSCounter() = 0;
  virtual std::shared_ptr<ScalableHistogram> EntryPointReqDurationHistogram() = 0;
  virtual std::shared_ptr<Counter> EntryPointReqsBytesCounter() = 0;
  virtual std::shared_ptr<Counter> EntryPointRespsBytesCounter() = 0;

  virtual std::shared_ptr<CounterWithHeaders> RouterReqsCounter() = 0;
  virtual std::shared_ptr<Counter> RouterReqsTLSCounter() = 0;
  virtual std::shared_ptr<ScalableHistogram> RouterReqDurationHistogram() = 0;
  virtual std::shared_ptr<Counter> RouterReqsBytesCounter() = 0;
  virtual std::shared_ptr<Counter> RouterRespsBytesCounter() = 0;

  virtual std::shared_ptr<CounterWithHeaders> ServiceReqsCounter() = 0;
  virtual std::shared_ptr<Counter> ServiceReqsTLSCounter() = 0;
  virtual std::shared_ptr<ScalableHistogram> ServiceReqDurationHistogram() = 0;
  virtual std::shared_ptr<Counter> ServiceRetriesCounter() = 0;
  virtual std::shared_ptr<Gauge> ServiceServerUpGauge() = 0;
  virtual std::shared_ptr<Counter> ServiceReqsBytesCounter() = 0;
  virtual std::shared_ptr<Counter> ServiceRespsBytesCounter() = 0;

  // Embedder metrics that travel with the registry (the in-flight gauge and the
  // overhead histogram of the router); the engine itself does not record them.
  virtual std::shared_ptr<Gauge> InFlightRequestsGauge() = 0;
  virtual std::shared_ptr<ScalableHistogram> RequestsOverheadHistogram() = 0;
};

}  // namespace ov::proxyengine::metrics
