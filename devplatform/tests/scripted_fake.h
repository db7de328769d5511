// A fake of the test schema's Scripted service: one ScriptedMethod of each kind.
#pragma once

#include "devplatform/fake_service.h"
#include "devplatform/scripted_method.h"
#include "scripted.grpc.pb.h"

namespace ov::devplatform {

namespace testpb = ::ovtest::devplatform;

// Each override forwards to the ScriptedMethod of the same kind. That method records the call and
// answers it as scripted. Tests script the answers and inspect the calls through the public
// members.
class FakeScripted final : public FakeServiceOf<testpb::Scripted::CallbackService> {
 public:
  FakeScripted() : FakeServiceOf("ovtest.devplatform.Scripted") {}

  // The path given here is what each recorded call reports as its method. env() comes from the
  // base class, which is built before these members.
  ScriptedMethod<testpb::Note, testpb::Note> unary{env(), "/ovtest.devplatform.Scripted/Unary"};
  ScriptedMethod<testpb::Note, testpb::Note> client_stream{
      env(), "/ovtest.devplatform.Scripted/ClientStream"};
  ScriptedMethod<testpb::Note, testpb::Note> server_stream{
      env(), "/ovtest.devplatform.Scripted/ServerStream"};
  ScriptedMethod<testpb::Note, testpb::Note> bidi{env(), "/ovtest.devplatform.Scripted/Bidi"};

  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext* context,
                                  const testpb::Note* request, testpb::Note* response) override {
    return unary.Unary(context, request, response);
  }
  grpc::ServerReadReactor<testpb::Note>* ClientStream(grpc::CallbackServerContext* context,
                                                      testpb::Note* response) override {
    return client_stream.ClientStream(context, response);
  }
  grpc::ServerWriteReactor<testpb::Note>* ServerStream(grpc::CallbackServerContext* context,
                                                       const testpb::Note* request) override {
    return server_stream.ServerStream(context, request);
  }
  grpc::ServerBidiReactor<testpb::Note, testpb::Note>* Bidi(
      grpc::CallbackServerContext* context) override {
    return bidi.BidiStream(context);
  }
};

// Builds the request and reply messages that the tests compare by text.
inline testpb::Note Note(std::string text) {
  testpb::Note note;
  note.set_text(std::move(text));
  return note;
}

}  // namespace ov::devplatform
