// The tracing layer of the services: trace and span ids, the "uber-trace-id" header
// form, spans, the process-wide tracer and the span of a request context.
//
// Spans exist so that every log line and outgoing call of a request carries the same
// trace id and the caller's trace continues across services. The tracer samples
// nothing and reports nothing: a finished span is dropped.
//
// Header form ("uber-trace-id"): "<trace id>:<span id>:<parent span id>:<flags>", the
// trace id as 16 lower-case hex digits (32 when its high 64 bits are not zero), the
// span ids as 16 hex digits, the flags in hex without padding ("1" sampled, "2" debug).
//
// Thread-safety: TraceId and SpanContext are plain values. A Span may be shared by any
// number of threads (Finish is idempotent). InnerTracer is immutable after
// construction. The process-wide tracer is set and read under a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"

namespace ov::opentracing {

// The "uber-trace-id" header and the metadata key of the trace.
inline constexpr std::string_view kTraceHeaderName = "uber-trace-id";

struct TraceId {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  bool IsValid() const { return high != 0 || low != 0; }
  // 16 lower-case hex digits, or 32 when `high` is not zero.
  std::string String() const;
  friend bool operator==(const TraceId&, const TraceId&) = default;
};

inline constexpr std::uint8_t kFlagSampled = 1;
inline constexpr std::uint8_t kFlagDebug = 2;

struct SpanContext {
  TraceId trace_id;
  std::uint64_t span_id = 0;
  std::uint64_t parent_id = 0;  // 0 for a root span
  std::uint8_t flags = 0;

  // A context with a trace id and a span id.
  bool IsValid() const { return trace_id.IsValid() && span_id != 0; }
  bool IsSampled() const { return (flags & kFlagSampled) != 0; }
  // The header text "<trace id>:<span id>:<parent id>:<flags>".
  std::string String() const;

  // Reads the header text (also with the separators written "%3A", as some clients
  // send them URL-encoded). Hex digits of either case, without padding; the trace id
  // has at most 32 digits, the other ids at most 16. A zero trace id or span id is an
  // error.
  static Result<SpanContext> Parse(std::string_view header);

  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

class InnerTracer;

// One operation of a trace. Made by InnerTracer::StartSpan; finished once.
class Span {
 public:
  // The type name that error texts give a span.
  static constexpr std::string_view kGoTypeName = "*opentracing.Span";

  Span(std::string operation_name, SpanContext context,
       std::chrono::steady_clock::time_point start);

  const std::string& operation_name() const { return operation_name_; }
  const SpanContext& context() const { return context_; }
  std::chrono::steady_clock::time_point start() const { return start_; }

  // Ends the span; later calls do nothing. Nothing is reported.
  void Finish();
  bool finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  std::string operation_name_;
  SpanContext context_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<bool> finished_{false};
};

// The tracer itself: makes spans with fresh ids under a constant sampling decision.
class InnerTracer {
 public:
  // sampled: the decision of the constant sampler for new traces (root spans).
  InnerTracer(std::string service_name, bool sampled);

  const std::string& service_name() const { return service_name_; }
  // The tracer's tags: "sampler.type" = "const", "sampler.param" = "true"/"false".
  const std::map<std::string, std::string>& tags() const { return tags_; }

  // A new span: a child of `parent` when it is valid (same trace id, parent id set,
  // the parent's flags), else the root of a new trace (64-bit trace id, sampled flag
  // from the sampler).
  std::shared_ptr<Span> StartSpan(std::string_view operation_name,
                                  const std::optional<SpanContext>& parent = std::nullopt) const;

  // Ends the tracer's life; spans started afterwards still work (they are never sent).
  Status Close();
  bool closed() const { return closed_.load(); }

 private:
  std::string service_name_;
  bool sampled_;
  std::map<std::string, std::string> tags_;
  std::atomic<bool> closed_{false};
};

// A random non-zero 64-bit id (a fast per-thread generator seeded from the CSPRNG).
std::uint64_t NewSpanId();

// The span carried by the context, or nullptr.
std::shared_ptr<Span> SpanFromContext(const Context& ctx);
// A child context carrying `span`.
Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span);

// The process-wide tracer (the one the gRPC and HTTP tracing stages use); nullptr
// until set.
std::shared_ptr<InnerTracer> GlobalTracer();
void SetGlobalTracer(std::shared_ptr<InnerTracer> tracer);

}  // namespace ov::opentracing
