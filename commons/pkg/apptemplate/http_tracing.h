// The HTTP tracing middleware: a server span for every request, so that the request's
// context carries a span for the trace values (the HTTP counterpart of
// grpcutil::TracingStage).
//
// The span is a child of the span in the request's "uber-trace-id" header when that
// reads, else the root of a new trace; it is named "HTTP <method>" and finished when
// the rest of the chain has returned. A middleware placed after it puts the trace id
// and header text into the context (opentracing::GetContextWithOpentracing).
#pragma once

#include <memory>

#include "commons/pkg/opentracing/span.h"
#include "commons/pkg/web/router.h"

namespace ov::apptemplate {

// Starts spans on `tracer`, or on the process-wide tracer when it is null (no span when
// there is none).
web::Middleware HttpTracingMiddleware(std::shared_ptr<opentracing::InnerTracer> tracer = nullptr);

}  // namespace ov::apptemplate
