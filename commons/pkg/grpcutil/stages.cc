/*
 * Three stages built on the chain. PanicRecoveryStage only reads the panic the chain recorded.
 * TracingStage opens a server span in OnStart and closes it in OnFinish. SpanInContextStage
 * rewrites the context that TracingStage left behind.
 */
#include "commons/pkg/grpcutil/stages.h"

#include "commons/pkg/opentracing/tracer.h"

namespace ov::grpcutil {

namespace {
// The span this stage started, kept apart so that inner stages may put spans of their own.
inline const ContextKey<std::shared_ptr<opentracing::Span>> kServerSpanKey{"grpc.serverSpan"};
}  // namespace

void PanicRecoveryStage::OnFinish(ServerCall& call, const grpc::Status&) {
  if (!call.panic()) return;
  const Panic& panic = *call.panic();
  // Same values, but streams log at warning level and unary calls at error level, as the header's
  // format strings show.
  if (call.is_stream()) {
    logger_->Warningfc(call.context(), "panic occurred: %v, %v", panic.value, panic.stack);
  } else {
    logger_->Errorfc(call.context(), "Panic occurred: %v, %v", panic.value, panic.stack);
  }
}

grpc::Status TracingStage::OnStart(ServerCall& call) {
  std::shared_ptr<opentracing::InnerTracer> tracer =
      tracer_ != nullptr ? tracer_ : opentracing::GlobalTracer();
  // With no tracer the call goes on without a span; OnFinish then finds no kServerSpanKey and does
  // nothing.
  if (tracer == nullptr) return grpc::Status::OK;
  std::optional<opentracing::SpanContext> parent;
  if (auto header = call.Metadata(opentracing::kTraceHeaderName)) {
    // A missing or unparsable header leaves parent empty, so the span starts a new trace.
    if (auto sc = opentracing::SpanContext::Parse(*header)) parent = *sc;
  }
  auto span = tracer->StartSpan(call.method(), parent);
  // Also stored under kServerSpanKey so OnFinish finishes this span even if an inner stage puts a
  // different current span in the context.
  call.SetContext(WithValue(opentracing::ContextWithSpan(call.context(), span), kServerSpanKey, span));
  return grpc::Status::OK;
}

void TracingStage::OnFinish(ServerCall& call, const grpc::Status&) {
  if (const auto* span = call.context().Value(kServerSpanKey)) (*span)->Finish();
}

grpc::Status SpanInContextStage::OnStart(ServerCall& call) {
  call.SetContext(opentracing::GetContextWithOpentracing(call.context(), *logger_));
  return grpc::Status::OK;
}

}  // namespace ov::grpcutil
