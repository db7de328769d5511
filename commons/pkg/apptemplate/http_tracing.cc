/*
 * Starts a span for each request around the rest of the middleware chain and stores it in the
 * request's context, finishing it once the chain returns.
 */
#include "commons/pkg/apptemplate/http_tracing.h"

#include <optional>
#include <string>

namespace ov::apptemplate {

namespace {

web::Task<> Trace(const std::shared_ptr<opentracing::InnerTracer>& configured, web::Request& req,
                  web::Next next) {
  // A tracer passed in wins over the process-wide one, which is looked up per request; with
  // neither, the request gets no span.
  std::shared_ptr<opentracing::InnerTracer> tracer =
      configured != nullptr ? configured : opentracing::GlobalTracer();
  if (tracer == nullptr) {
    co_await next();
    co_return;
  }
  std::optional<opentracing::SpanContext> parent;
  std::string_view header = req.Header(opentracing::kTraceHeaderName);
  if (!header.empty()) {
    if (auto sc = opentracing::SpanContext::Parse(header)) parent = *sc;
  }
  auto span = tracer->StartSpan("HTTP " + std::string(req.Method()), parent);
  req.SetContext(opentracing::ContextWithSpan(req.context(), span));
  // Finishing from a destructor also ends the span when next() throws or the coroutine frame is
  // destroyed early.
  struct FinishOnExit {
    std::shared_ptr<opentracing::Span> span;
    ~FinishOnExit() { span->Finish(); }
  } finish{span};
  co_await next();
}

}  // namespace

web::Middleware HttpTracingMiddleware(std::shared_ptr<opentracing::InnerTracer> tracer) {
  return [tracer = std::move(tracer)](web::Request& req, web::ResponseWriter&, web::Next next) {
    return Trace(tracer, req, next);
  };
}

}  // namespace ov::apptemplate
