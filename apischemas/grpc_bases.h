// Building blocks of the generated server base classes (<schema>_server_base.h).
//
// Every service of the schemas gets a base class `<Service>Base` derived from the
// generated `<Service>::CallbackService`, in which each method answers gRPC status
// UNIMPLEMENTED (12) with the message "method <Name> not implemented"; the stock
// generated base answers with an empty message. A server derives from the base and
// overrides the methods it serves. The reactors below finish the call at once; each
// one owns itself and is freed by gRPC's OnDone, as the callback API requires.
//
// Thread-safety: stateless; every function may be called from any thread.
#pragma once

#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

namespace ov::apischemas {

// The status every unimplemented method answers: UNIMPLEMENTED with
// "method <method> not implemented".
grpc::Status UnimplementedStatus(std::string_view method);

// Finishes a unary call with UnimplementedStatus(method).
grpc::ServerUnaryReactor* UnimplementedUnary(grpc::CallbackServerContext* context,
                                             std::string_view method);

namespace internal {

// A reactor that finishes its call in its constructor and deletes itself when gRPC
// reports the call done. Allocated with new because gRPC holds the raw pointer until
// OnDone; nothing else keeps it.
template <class Reactor>
class FinishNowReactor final : public Reactor {
 public:
  explicit FinishNowReactor(grpc::Status status) { this->Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

}  // namespace internal

// Finishes a client-streaming call with UnimplementedStatus(method).
template <class Request>
grpc::ServerReadReactor<Request>* UnimplementedClientStream(std::string_view method) {
  return new internal::FinishNowReactor<grpc::ServerReadReactor<Request>>(
      UnimplementedStatus(method));
}

// Finishes a server-streaming call with UnimplementedStatus(method).
template <class Response>
grpc::ServerWriteReactor<Response>* UnimplementedServerStream(std::string_view method) {
  return new internal::FinishNowReactor<grpc::ServerWriteReactor<Response>>(
      UnimplementedStatus(method));
}

// Finishes a bidirectional-streaming call with UnimplementedStatus(method).
template <class Request, class Response>
grpc::ServerBidiReactor<Request, Response>* UnimplementedBidiStream(std::string_view method) {
  return new internal::FinishNowReactor<grpc::ServerBidiReactor<Request, Response>>(
      UnimplementedStatus(method));
}

}  // namespace ov::apischemas
