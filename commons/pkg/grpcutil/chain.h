// ServerChain: the server-side stages that every call of a service passes through.
//
// gRPC's callback API gives every method of a service one generated virtual function.
// A service wraps each of them once with its chain:
//
//   grpc::ServerUnaryReactor* Get(grpc::CallbackServerContext* c, const GetRequest* q,
//                                 GetResponse* r) override {
//     return chain_->Unary(c, FooPaths::kGet,
//                          [=, this](const ov::Context& ctx) { return DoGet(ctx, *q, r); });
//   }
//   grpc::ServerWriteReactor<Event>* Watch(grpc::CallbackServerContext* c,
//                                          const WatchRequest* q) override {
//     return chain_->Stream<WatchStream>(c, FooPaths::kWatch, q);  // WatchStream derives
//   }                                                                // from ServerWriteStream
//
// Stages run in the order given, outermost first. Before the handler, each stage's
// OnStart may replace the call's context (tracing, tenant, principal) or refuse the call
// with a status; a refusal skips the inner stages and the handler. When the call has
// finished, OnFinish runs for every stage whose OnStart accepted it, innermost first,
// with the final status. No exception leaves a handler: one thrown by a stage, a unary
// handler, a stream's constructor or a stream's callback becomes the call's panic
// (ServerCall::panic) and the status UNKNOWN with the exception's text; the server
// keeps serving.
//
// Every call gets its own Context: a child of ChainOptions::base_context (the
// application context) that ends when the client cancels, the call's deadline passes
// or the server stops the call.
//
// Thread-safety: a chain is immutable and shared by all calls; it must outlive every
// call it started (stop the server before destroying it). Stages are called from any
// gRPC thread at once and must be thread-safe; a call's ServerCall is touched by one
// thread at a time.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/pkg/core/context.h"

namespace ov::grpcutil {

enum class CallKind { kUnary, kClientStream, kServerStream, kBidiStream };

// An exception that ended a call: its text and the calls that were active.
struct Panic {
  std::string value;
  std::string stack;
};

// One call as the stages see it.
class ServerCall {
 public:
  ServerCall(grpc::CallbackServerContext* server_context, std::string_view method, CallKind kind,
             const Context& base);

  // The call's context as the stages so far have left it.
  const Context& context() const { return ctx_; }
  // Replaces the context that inner stages and the handler get; use a child of context().
  void SetContext(Context ctx) { ctx_ = std::move(ctx); }

  // Full method path, "/package.Service/Method".
  const std::string& method() const { return method_; }
  CallKind kind() const { return kind_; }
  bool is_stream() const { return kind_ != CallKind::kUnary; }
  grpc::CallbackServerContext& server_context() const { return *server_context_; }
  // The first value of the client's metadata under `key` (lower case), or nullopt.
  std::optional<std::string_view> Metadata(std::string_view key) const;
  std::chrono::steady_clock::time_point start_time() const { return start_; }
  // Set when an exception ended the call.
  const std::optional<Panic>& panic() const { return panic_; }

  // Ends the call's context (the client cancelled, or the server stops the call).
  void Cancel() const { cancel_(); }

 private:
  friend class ServerChain;
  grpc::CallbackServerContext* server_context_;
  std::string method_;
  CallKind kind_;
  Context ctx_;
  CancelFunc cancel_;
  std::chrono::steady_clock::time_point start_;
  std::optional<Panic> panic_;
  std::size_t accepted_ = 0;  // stages whose OnStart accepted the call
};

class ServerStage {
 public:
  virtual ~ServerStage() = default;
  // Before the handler, outermost stage first. A non-OK status refuses the call.
  virtual grpc::Status OnStart(ServerCall& call) {
    (void)call;
    return grpc::Status::OK;
  }
  // After the call, innermost stage first, with the status the client gets.
  virtual void OnFinish(ServerCall& call, const grpc::Status& status) {
    (void)call;
    (void)status;
  }
};

struct ChainOptions {
  // Parent of every call's context (the application context).
  Context base_context;
  // Runs unary handlers (a worker pool for handlers that block); empty: on gRPC's
  // callback thread, for handlers that never block. It must run every job it is given.
  std::function<void(std::move_only_function<void()>)> executor;
};

class ServerChain;

// What a chained stream's constructor receives; pass it on to the stream base.
class StreamInit {
 private:
  friend class ServerChain;
  template <class Reactor>
  friend class ChainedStream;
  StreamInit(std::shared_ptr<ServerCall> call, const ServerChain* chain)
      : call_(std::move(call)), chain_(chain) {}
  std::shared_ptr<ServerCall> call_;
  const ServerChain* chain_;
};

namespace internal {

template <class Reactor>
struct StreamKind;
template <class Req>
struct StreamKind<grpc::ServerReadReactor<Req>> {
  static constexpr CallKind kKind = CallKind::kClientStream;
};
template <class Resp>
struct StreamKind<grpc::ServerWriteReactor<Resp>> {
  static constexpr CallKind kKind = CallKind::kServerStream;
};
template <class Req, class Resp>
struct StreamKind<grpc::ServerBidiReactor<Req, Resp>> {
  static constexpr CallKind kKind = CallKind::kBidiStream;
};

// Finishes its call at once and frees itself when gRPC is done with it.
template <class Reactor>
class FinishedReactor final : public Reactor {
 public:
  explicit FinishedReactor(grpc::Status status) { this->Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

class UnaryCallReactor final : public grpc::ServerUnaryReactor {
 public:
  explicit UnaryCallReactor(ServerCall call) : call(std::move(call)) {}
  void OnCancel() override { call.Cancel(); }
  void OnDone() override { delete this; }
  ServerCall call;
};

}  // namespace internal

class ServerChain {
 public:
  explicit ServerChain(std::vector<std::shared_ptr<ServerStage>> stages, ChainOptions options = {});

  // A unary call: `handler` (grpc::Status(const Context&)) fills the response it has
  // bound and returns the status.
  template <class Handler>
  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext* server_context,
                                  std::string_view method, Handler handler) const;

  // A streaming call served by a new `S` (a ServerReadStream, ServerWriteStream or
  // ServerBidiStream) made as S(StreamInit, args...) once the stages have accepted it.
  template <class S, class... Args>
  typename S::ReactorType* Stream(grpc::CallbackServerContext* server_context,
                                  std::string_view method, Args&&... args) const;

  // Runs OnStart of the stages; OK, or the refusing status (UNKNOWN after a panic).
  grpc::Status Begin(ServerCall& call) const noexcept;
  // Runs OnFinish of the stages that accepted the call, innermost first.
  void End(ServerCall& call, const grpc::Status& status) const noexcept;
  // Records the exception as the call's panic; returns UNKNOWN with its text.
  static grpc::Status RecordPanic(ServerCall& call, std::exception_ptr error) noexcept;

 private:
  void Dispatch(std::move_only_function<void()> job) const;

  std::vector<std::shared_ptr<ServerStage>> stages_;
  ChainOptions options_;
};

// Base of the reactors of chained streams. A stream calls Finish (this one: the chain
// sees the status) exactly once, also after a cancellation (override Cancelled to end
// pending work and finish); its own callbacks are the protected hooks below, which run
// guarded: an exception finishes the call with UNKNOWN.
template <class Reactor>
class ChainedStream : public Reactor {
 public:
  using ReactorType = Reactor;

  explicit ChainedStream(StreamInit init) : call_(std::move(init.call_)), chain_(init.chain_) {}

  // The call's context after the stages.
  const Context& context() const { return call_->context(); }
  const ServerCall& call() const { return *call_; }

 protected:
  // Finishes the call with `status`; later calls do nothing.
  void Finish(grpc::Status status) {
    if (finished_.exchange(true, std::memory_order_acq_rel)) return;
    status_ = status;
    Reactor::Finish(std::move(status));
  }

  // The client cancelled or the server stops the call (the context has ended).
  virtual void Cancelled() {}
  // gRPC is done with the call; the stream is deleted right after.
  virtual void Done() {}

  // Runs `fn`; an exception finishes the call with UNKNOWN and is recorded as its panic.
  template <class F>
  void Guard(F&& fn) noexcept {
    try {
      std::forward<F>(fn)();
    } catch (...) {
      Finish(ServerChain::RecordPanic(*call_, std::current_exception()));
    }
  }

 private:
  void OnCancel() final {
    call_->Cancel();
    Guard([this] { Cancelled(); });
  }
  void OnDone() final {
    try {
      Done();
    } catch (...) {
      ServerChain::RecordPanic(*call_, std::current_exception());
    }
    chain_->End(*call_, finished_.load(std::memory_order_acquire)
                            ? status_
                            : grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
    delete this;
  }

  std::shared_ptr<ServerCall> call_;
  const ServerChain* chain_;
  std::atomic<bool> finished_{false};
  grpc::Status status_;
};

// A client-streaming call: override ReadDone.
template <class Req>
class ServerReadStream : public ChainedStream<grpc::ServerReadReactor<Req>> {
 public:
  using ChainedStream<grpc::ServerReadReactor<Req>>::ChainedStream;

 protected:
  virtual void ReadDone(bool ok) { (void)ok; }

 private:
  void OnReadDone(bool ok) final {
    this->Guard([&] { ReadDone(ok); });
  }
};

// A server-streaming call: override WriteDone.
template <class Resp>
class ServerWriteStream : public ChainedStream<grpc::ServerWriteReactor<Resp>> {
 public:
  using ChainedStream<grpc::ServerWriteReactor<Resp>>::ChainedStream;

 protected:
  virtual void WriteDone(bool ok) { (void)ok; }

 private:
  void OnWriteDone(bool ok) final {
    this->Guard([&] { WriteDone(ok); });
  }
};

// A bidirectional call: override ReadDone and WriteDone.
template <class Req, class Resp>
class ServerBidiStream : public ChainedStream<grpc::ServerBidiReactor<Req, Resp>> {
 public:
  using ChainedStream<grpc::ServerBidiReactor<Req, Resp>>::ChainedStream;

 protected:
  virtual void ReadDone(bool ok) { (void)ok; }
  virtual void WriteDone(bool ok) { (void)ok; }

 private:
  void OnReadDone(bool ok) final {
    this->Guard([&] { ReadDone(ok); });
  }
  void OnWriteDone(bool ok) final {
    this->Guard([&] { WriteDone(ok); });
  }
};

template <class Handler>
grpc::ServerUnaryReactor* ServerChain::Unary(grpc::CallbackServerContext* server_context,
                                             std::string_view method, Handler handler) const {
  auto* reactor = new internal::UnaryCallReactor(
      ServerCall(server_context, method, CallKind::kUnary, options_.base_context));
  Dispatch([this, reactor, handler = std::move(handler)]() mutable noexcept {
    ServerCall& call = reactor->call;
    grpc::Status status = Begin(call);
    if (status.ok()) {
      try {
        status = handler(static_cast<const Context&>(call.context()));
      } catch (...) {
        status = RecordPanic(call, std::current_exception());
      }
    }
    End(call, status);
    reactor->Finish(std::move(status));  // the reactor may be gone after this
  });
  return reactor;
}

template <class S, class... Args>
typename S::ReactorType* ServerChain::Stream(grpc::CallbackServerContext* server_context,
                                             std::string_view method, Args&&... args) const {
  using Reactor = typename S::ReactorType;
  auto call = std::make_shared<ServerCall>(server_context, method,
                                           internal::StreamKind<Reactor>::kKind,
                                           options_.base_context);
  grpc::Status status = Begin(*call);
  if (status.ok()) {
    try {
      return new S(StreamInit(call, this), std::forward<Args>(args)...);
    } catch (...) {
      status = RecordPanic(*call, std::current_exception());
    }
  }
  End(*call, status);
  return new internal::FinishedReactor<Reactor>(std::move(status));
}

}  // namespace ov::grpcutil
