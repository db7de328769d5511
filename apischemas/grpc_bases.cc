/*
 * Builds the UNIMPLEMENTED status that names the method, and finishes a unary callback call with
 * it through the context's default reactor rather than a self-deleting one.
 */
#include "apischemas/grpc_bases.h"

namespace ov::apischemas {

grpc::Status UnimplementedStatus(std::string_view method) {
  std::string message = "method ";
  message.append(method);
  message.append(" not implemented");
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::move(message));
}

grpc::ServerUnaryReactor* UnimplementedUnary(grpc::CallbackServerContext* context,
                                             std::string_view method) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(UnimplementedStatus(method));
  return reactor;
}

}  // namespace ov::apischemas
