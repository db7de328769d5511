// The stages of the service template's gRPC chain (see chain.h):
//   PanicRecoveryStage   logs an exception that ended a call (outermost stage)
//   TracingStage         continues the caller's trace from the "uber-trace-id" metadata
//                        with a server span in the call's context
//   SpanInContextStage   puts the span's trace id and header text into the context
// and GetResponseStatusCode, which the request log uses.
//
// Thread-safety: the stages keep no per-call state; share one of each for all calls.
#pragma once

#include <grpcpp/support/status.h>

#include <memory>

#include "commons/pkg/grpcutil/chain.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/opentracing/span.h"

namespace ov::grpcutil {

// Logs the panic of a call with the call's context: unary calls at error level
// "Panic occurred: %v, %v", streams at warning level "panic occurred: %v, %v" (the
// exception's text, then the stack). The client has the status UNKNOWN with the text.
class PanicRecoveryStage final : public ServerStage {
 public:
  explicit PanicRecoveryStage(std::shared_ptr<log::Logger> logger) : logger_(std::move(logger)) {}
  void OnFinish(ServerCall& call, const grpc::Status& status) override;

 private:
  std::shared_ptr<log::Logger> logger_;
};

// Starts a server span named after the method, a child of the span in the client's
// "uber-trace-id" metadata when that reads, else the root of a new trace, on `tracer`
// (the process-wide tracer when null), and finishes it with the call.
class TracingStage final : public ServerStage {
 public:
  explicit TracingStage(std::shared_ptr<opentracing::InnerTracer> tracer = nullptr)
      : tracer_(std::move(tracer)) {}
  grpc::Status OnStart(ServerCall& call) override;
  void OnFinish(ServerCall& call, const grpc::Status& status) override;

 private:
  std::shared_ptr<opentracing::InnerTracer> tracer_;
};

// Replaces the call's context with opentracing::GetContextWithOpentracing of it.
class SpanInContextStage final : public ServerStage {
 public:
  explicit SpanInContextStage(std::shared_ptr<log::Logger> logger) : logger_(std::move(logger)) {}
  grpc::Status OnStart(ServerCall& call) override;

 private:
  std::shared_ptr<log::Logger> logger_;
};

// The code of the status a call answered with (OK when it succeeded).
inline grpc::StatusCode GetResponseStatusCode(const grpc::Status& status) {
  return status.error_code();
}

}  // namespace ov::grpcutil
