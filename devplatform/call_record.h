// What the fakes record of each call they receive, and the observer that sees calls as
// they happen.
//
// A Call is a plain value: the accessors of a scripted method hand out copies, so a
// test may keep and read them while further calls arrive.
#pragma once

#include <grpcpp/support/status.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grpc {
class CallbackServerContext;
}

namespace ov::devplatform {

class DelayTimer;

// The client's metadata of a call: keys in lower case (as gRPC delivers them), values
// of one key in arrival order.
using Metadata = std::multimap<std::string, std::string>;

// Copies the client's metadata of a call.
Metadata ClientMetadata(const grpc::CallbackServerContext& context);

// First value of `key` (in any case) in `metadata`; nullopt when the key is absent.
std::optional<std::string> MetadataValue(const Metadata& metadata, std::string_view key);

// What every call has, whatever its message types.
struct CallInfo {
  std::uint64_t id = 0;  // unique per server, counted from 1 in arrival order
  std::string method;    // full path, "/<package>.<Service>/<Method>"
  std::string peer;      // as gRPC names it, "ipv4:127.0.0.1:43210"
  Metadata metadata;
  // The client ended its side of the call: always for unary and server-streaming
  // calls; for client and bidirectional streams once the client half-closed.
  bool client_done = false;
  // The fake has ended the call, with `code` and `message`: the scripted status, or
  // CANCELLED when the client went away or the server stopped first.
  bool finished = false;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;

  // First value of the metadata key (in any case), e.g. Header("authorization").
  std::optional<std::string> Header(std::string_view key) const {
    return MetadataValue(metadata, key);
  }
};

// One call of a method with request type Request.
template <class Request>
struct Call : CallInfo {
  // Unary and server-streaming calls: the one request. Client and bidirectional
  // streams: every message received, in order.
  std::vector<Request> requests;
};

// A moment of a call, for observers (logging). Views point into data that lives only
// during the observer's call.
struct CallEvent {
  enum class Kind {
    kStarted,   // the call arrived; `metadata` is set
    kReceived,  // a request message arrived; `text` holds it in protobuf text form
    kFinished,  // the fake ended the call with `code` and `status_message`
  };
  Kind kind = Kind::kStarted;
  std::uint64_t call_id = 0;
  std::string_view method;
  std::string_view peer;
  const Metadata* metadata = nullptr;
  std::string text;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string_view status_message;
};

// Called on gRPC's or the timer's threads, possibly concurrently: it must be
// thread-safe, short and must not throw.
using CallObserver = std::function<void(const CallEvent&)>;

// What the methods of a fake share with the server that serves it. Filled in by
// FakeServer::Add; all pointers stay valid while the server runs.
struct CallEnv {
  DelayTimer* timer = nullptr;
  const CallObserver* observer = nullptr;  // may point to an empty function
  std::atomic<std::uint64_t>* next_call_id = nullptr;
};

}  // namespace ov::devplatform
