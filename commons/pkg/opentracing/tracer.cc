/*
 * Wraps InnerTracer in the Tracer interface and writes a span's ids into request contexts.
 * StartSpanFromContext continues the span found in the context, stores the new span in a child
 * context and, through GetSpanIds, adds the trace id and header text under kTraceIdKey and
 * kTraceHeaderKey. The free functions read those values back or derive them from the span a
 * context already carries.
 */
#include "commons/pkg/opentracing/tracer.h"

#include "commons/pkg/core/format.h"

namespace ov::opentracing {

namespace {

// Stacks two values, trace id then header text, onto a child of ctx.
Context WithTraceValues(const Context& ctx, std::string trace_id, std::string header) {
  return WithValue(WithValue(ctx, std::string(kTraceIdKey), std::move(trace_id)),
                   std::string(kTraceHeaderKey), std::move(header));
}

class TracerImpl final : public Tracer {
 public:
  TracerImpl(std::shared_ptr<InnerTracer> inner, log::WarningLogger logger)
      : inner_(std::move(inner)), logger_(std::move(logger)) {}

  Status Close() override { return inner_->Close(); }
  std::shared_ptr<InnerTracer> GetInnerTracer() const override { return inner_; }

  std::pair<Context, FinishFunc> StartSpanFromContext(
      const Context& ctx, std::string_view operation_name) const override {
    std::shared_ptr<Span> parent = SpanFromContext(ctx);
    // With no span in ctx the new span is the root of a fresh trace.
    std::shared_ptr<Span> span =
        inner_->StartSpan(operation_name, parent ? std::optional(parent->context()) : std::nullopt);
    Context out = ContextWithSpan(ctx, span);
    // The closure holds its own reference, keeping the span alive as long as the finish function
    // exists.
    FinishFunc finish = [span] { span->Finish(); };
    auto ids = GetSpanIds(*span);
    // When the ids cannot be read the span is still attached, but the context gets no trace
    // values.
    if (!ids) {
      logger_.Warningfc(out, "Invalid new OpenTracing span for %v because: %v", operation_name,
                        ids.error());
      return {std::move(out), std::move(finish)};
    }
    return {WithTraceValues(out, std::move(ids->trace_id), std::move(ids->header)),
            std::move(finish)};
  }

 private:
  std::shared_ptr<InnerTracer> inner_;
  log::WarningLogger logger_;
};

}  // namespace

std::shared_ptr<Tracer> NewTracer(std::string service_name, log::WarningLogger logger) {
  // A constant sampler that never samples: spans only carry ids for log lines and
  // propagation.
  auto inner = std::make_shared<InnerTracer>(std::move(service_name), /*sampled=*/false);
  // Each call replaces the process-wide tracer with the new one.
  SetGlobalTracer(inner);
  return std::make_shared<TracerImpl>(std::move(inner), std::move(logger));
}

Result<SpanIds> GetSpanIds(const Span& span) {
  // Only a zero trace id is refused here; the message names the span type the way error texts do.
  if (!span.context().trace_id.IsValid()) {
    return Unexpected(Errorf("Unexpected OpenTracing span type: %s", Span::kGoTypeName));
  }
  return SpanIds{span.context().trace_id.String(), span.context().String()};
}

Result<SpanIds> GetOpentracingSpanIdAndName(const Context& ctx) {
  std::shared_ptr<Span> span = SpanFromContext(ctx);
  // A missing span is not an error: both ids come back empty.
  if (span == nullptr) return SpanIds{};
  return GetSpanIds(*span);
}

std::string ExtractTraceId(const Context& ctx) {
  const std::string* id = ctx.ValueAs<std::string>(kTraceIdKey);
  return id == nullptr ? std::string() : *id;
}

std::pair<std::string, std::string> ExtractSpanAndTraceId(const Context& ctx) {
  std::shared_ptr<Span> span = SpanFromContext(ctx);
  // Needs both a trace id and a span id; note the pair puts the span id first.
  if (span == nullptr || !span->context().IsValid()) return {};
  return {Sprintf("%016x", span->context().span_id), span->context().trace_id.String()};
}

Context GetContextWithOpentracing(const Context& ctx, const log::Logger& logger) {
  auto ids = GetOpentracingSpanIdAndName(ctx);
  // A span with a zero trace id: the warning, and ctx returned as given without trace values.
  if (!ids) {
    logger.Warningfc(ctx, "%s", ids.error());
    return ctx;
  }
  // Empty ids are still written below, so callers find both keys set.
  if (ids->trace_id.empty()) {
    logger.Debugfc(ctx, "Span is empty when processing headers for trace-id");
  }
  return WithTraceValues(ctx, std::move(ids->trace_id), std::move(ids->header));
}

}  // namespace ov::opentracing
