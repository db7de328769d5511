/*
 * Implements the parts of a scripted method that do not depend on message types: counters guarded
 * by mu_, a condition variable that waiters check through WaitUntil, and events sent to the
 * environment's observer. Describe runs when a call starts, ObserveMessage once per request, and
 * MarkFinished under mu_ followed by ObserveFinish outside it. Describe, ObserveMessage and
 * ObserveFinish send nothing when no observer is set.
 */
#include "devplatform/scripted_method.h"

#include <grpcpp/server_context.h>

namespace ov::devplatform::internal {

grpc::Status CancelledStatus() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled");
}

MethodCore::MethodCore(const CallEnv* env, std::string_view path) : env_(env), path_(path) {}

std::size_t MethodCore::CallCount() const {
  std::lock_guard lock(mu_);
  return calls_started_;
}

bool MethodCore::WaitUntil(std::chrono::nanoseconds timeout,
                           const std::function<bool()>& done) const {
  std::unique_lock lock(mu_);
  // The predicate is checked under mu_, and its last value is returned, so a condition met just as
  // the timeout expires still yields true.
  return changed_.wait_for(lock, timeout, done);
}

bool MethodCore::WaitForCalls(std::size_t n, std::chrono::nanoseconds timeout) const {
  return WaitUntil(timeout, [&] { return calls_started_ >= n; });
}

bool MethodCore::WaitForFinishedCalls(std::size_t n, std::chrono::nanoseconds timeout) const {
  return WaitUntil(timeout, [&] { return calls_finished_ >= n; });
}

bool MethodCore::WaitForRequests(std::size_t n, std::chrono::nanoseconds timeout) const {
  return WaitUntil(timeout, [&] { return requests_ >= n; });
}

std::size_t MethodCore::OpenStreamCount() const {
  std::lock_guard lock(mu_);
  return CountOpenLocked();
}

bool MethodCore::WaitForOpenStreams(std::size_t n, std::chrono::nanoseconds timeout) const {
  return WaitUntil(timeout, [&] { return CountOpenLocked() >= n; });
}

void MethodCore::Describe(const grpc::CallbackServerContext& context, CallInfo& info) const {
  // fetch_add returns the old value, so ids start at 1 (a counter at 0 gives the first call id 1);
  // 0 means the environment has no shared counter.
  info.id = env_->next_call_id != nullptr ? env_->next_call_id->fetch_add(1) + 1 : 0;
  info.peer = context.peer();
  info.metadata = ClientMetadata(context);
  if (!observed()) return;
  CallEvent event;
  event.kind = CallEvent::Kind::kStarted;
  event.call_id = info.id;
  event.method = path_;
  event.peer = info.peer;
  // The event takes the address of info's metadata instead of copying it.
  event.metadata = &info.metadata;
  (*env_->observer)(event);
}

void MethodCore::ObserveMessage(std::uint64_t id,
                                const std::function<std::string()>& text) const {
  if (!observed()) return;
  CallEvent event;
  event.kind = CallEvent::Kind::kReceived;
  event.call_id = id;
  event.method = path_;
  // The text form is built only here, after the observer check.
  event.text = text();
  (*env_->observer)(event);
}

void MethodCore::MarkFinished(CallInfo& info, const grpc::Status& status) {
  info.finished = true;
  info.code = status.error_code();
  info.message = status.error_message();
  ++calls_finished_;
  // The caller holds mu_; this wakes any WaitForFinishedCalls waiters.
  changed_.notify_all();
}

void MethodCore::ObserveFinish(std::uint64_t id, const grpc::Status& status) const {
  if (!observed()) return;
  CallEvent event;
  event.kind = CallEvent::Kind::kFinished;
  event.call_id = id;
  event.method = path_;
  event.code = status.error_code();
  const std::string message = status.error_message();  // gRPC returns a copy
  event.status_message = message;
  (*env_->observer)(event);
}

}  // namespace ov::devplatform::internal
