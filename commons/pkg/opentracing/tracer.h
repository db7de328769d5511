// Tracer: the service's tracer wrapper and the trace values of a request context.
//
// Every request context of a service carries two plain-text values that log lines and
// outgoing calls read:
//   "ov.opentracing.traceId"  the trace id (16 hex digits, 32 for a 128-bit trace id)
//   "uber-trace-id"           the trace header text of the request's span
// StartSpanFromContext starts a span for internal work and sets both;
// GetContextWithOpentracing sets them from the span that a tracing stage put into the
// context (the gRPC span-in-context stage and the HTTP middleware use it).
//
// Thread-safety: a Tracer is shared by the whole service; every function here may be
// called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/opentracing/span.h"

namespace ov::opentracing {

// Context keys of the trace values (plain text keys; the values are std::string).
inline constexpr std::string_view kTraceIdKey = "ov.opentracing.traceId";
inline constexpr std::string_view kTraceHeaderKey = "uber-trace-id";

// Ends a span started by StartSpanFromContext.
using FinishFunc = std::function<void()>;

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Closes the inner tracer.
  virtual Status Close() = 0;
  // The tracer that the tracing stages start server spans on.
  virtual std::shared_ptr<InnerTracer> GetInnerTracer() const = 0;
  // Starts a span named `operation_name`, a child of the context's span when there is
  // one, and returns the context carrying it and its trace values, with the function
  // that finishes it. When the new span has no usable ids, the warning "Invalid new
  // OpenTracing span for %v because: %v" is logged and the trace values are left out.
  virtual std::pair<Context, FinishFunc> StartSpanFromContext(
      const Context& ctx, std::string_view operation_name) const = 0;
};

// The service's tracer: samples nothing, reports nothing, and is installed as the
// process-wide tracer. Its warnings go to `logger`.
std::shared_ptr<Tracer> NewTracer(std::string service_name, log::WarningLogger logger);

// The trace id and header text of a span.
struct SpanIds {
  std::string trace_id;
  std::string header;
};

// The ids of `span`: an error "Unexpected OpenTracing span type: %T" when the span has
// no trace id.
Result<SpanIds> GetSpanIds(const Span& span);

// The ids of the context's span; two empty texts when the context has no span.
Result<SpanIds> GetOpentracingSpanIdAndName(const Context& ctx);

// The text under "ov.opentracing.traceId"; empty when there is none or it is no text.
std::string ExtractTraceId(const Context& ctx);

// The span id and trace id of the context's span (empty texts without a span), for the
// loggers factory's span extractor.
std::pair<std::string, std::string> ExtractSpanAndTraceId(const Context& ctx);

// The context with both trace values set from the context's span. A span without ids
// logs its error at warning level and gives the context unchanged; a context without a
// span logs "Span is empty when processing headers for trace-id" at debug level and
// gets two empty texts.
Context GetContextWithOpentracing(const Context& ctx, const log::Logger& logger);

}  // namespace ov::opentracing
