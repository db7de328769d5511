/*
 * Implements the non-template half of the chain: each call's context built from gRPC's deadline,
 * the lookup of client metadata, the stage passes and turning exceptions into a recorded panic.
 * Begin runs OnStart outermost first and counts each stage that accepts in accepted_. End later
 * runs OnFinish only for those stages, innermost first, then ends the call's context. Dispatch
 * decides on which thread a unary job runs.
 */
#include "commons/pkg/grpcutil/chain.h"

#include <boost/stacktrace.hpp>

#include <cstdio>

#include "commons/pkg/utils/panicutil.h"

namespace ov::grpcutil {

ServerCall::ServerCall(grpc::CallbackServerContext* server_context, std::string_view method,
                       CallKind kind, const Context& base)
    : server_context_(server_context),
      method_(method),
      kind_(kind),
      start_(std::chrono::steady_clock::now()) {
  // gRPC's deadline is on the system clock; the time left is added to start_ on the steady clock.
  // For example, 2 s left gives start_ + 2 s. max() means the client set no deadline, so the
  // context only ends by cancellation.
  auto deadline = server_context->deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    auto left = deadline - std::chrono::system_clock::now();
    auto [ctx, cancel] = WithDeadline(
        base, start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  } else {
    auto [ctx, cancel] = WithCancel(base);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
}

std::optional<std::string_view> ServerCall::Metadata(std::string_view key) const {
  const auto& md = server_context_->client_metadata();
  // The returned view points into the server context's metadata, so it is valid only while the
  // call lasts.
  auto it = md.find(grpc::string_ref(key.data(), key.size()));
  if (it == md.end()) return std::nullopt;
  return std::string_view(it->second.data(), it->second.size());
}

ServerChain::ServerChain(std::vector<std::shared_ptr<ServerStage>> stages, ChainOptions options)
    : stages_(std::move(stages)), options_(std::move(options)) {}

grpc::Status ServerChain::Begin(ServerCall& call) const noexcept {
  for (const auto& stage : stages_) {
    grpc::Status status;
    try {
      status = stage->OnStart(call);
    } catch (...) {
      status = RecordPanic(call, std::current_exception());
    }
    // A refusing stage is not counted, so its OnFinish never runs. With three stages and the
    // second refusing, accepted_ is 1.
    if (!status.ok()) return status;
    ++call.accepted_;
  }
  return grpc::Status::OK;
}

void ServerChain::End(ServerCall& call, const grpc::Status& status) const noexcept {
  // Counts from accepted_ - 1 down to 0; with accepted_ 0 the condition fails at once and there is
  // no unsigned wraparound.
  for (std::size_t i = call.accepted_; i-- > 0;) {
    try {
      stages_[i]->OnFinish(call, status);
    } catch (...) {
      // A stage that fails while ending a call must not take the others with it.
      std::string what = "unknown exception";
      // The rethrow only recovers the exception's text; anything not derived from std::exception
      // keeps "unknown exception".
      try {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      std::fprintf(stderr, "grpc stage failed at the end of %s: %s\n", call.method().c_str(),
                   what.c_str());
    }
  }
  // Runs after every OnFinish, so the stages still finish with a live context.
  call.Cancel();  // the call is over: release what waits on its context
}

grpc::Status ServerChain::RecordPanic(ServerCall& call, std::exception_ptr error) noexcept {
  Panic panic;
  try {
    std::rethrow_exception(error);
  } catch (const panicutil::PanicError& e) {
    panic.value = e.what();
    panic.stack = e.stack();
  } catch (const std::exception& e) {
    panic.value = e.what();
  } catch (...) {
    panic.value = "unknown exception";
  }
  // A PanicError brings the stack of the throw site. For other exceptions, capture from here,
  // skipping this frame, up to 64 frames.
  if (panic.stack.empty()) {
    // The throwing frames are gone; the catching ones still tell which call it was.
    try {
      panic.stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64));
    } catch (...) {
    }
  }
  grpc::Status status(grpc::StatusCode::UNKNOWN, panic.value);
  // Only the first panic is kept; a later exception on the same call still yields UNKNOWN but does
  // not overwrite it.
  if (!call.panic_) call.panic_ = std::move(panic);
  return status;
}

void ServerChain::Dispatch(std::move_only_function<void()> job) const {
  // Without an executor the job runs inline, so Unary returns only after the handler and Finish
  // have run.
  if (options_.executor) {
    options_.executor(std::move(job));
  } else {
    job();
  }
}

}  // namespace ov::grpcutil
