// ScriptedMethod: one gRPC method of a fake, answered from a script and recorded.
//
// Every call takes the next Reply of the method's script (first in, first out); when
// the script is empty, the responder's answer (if one is set) or else the default
// Reply. A Reply says how the call ends (status code and message), after which delay,
// with which response (unary and client-streaming methods) or which messages
// (server-streaming and bidirectional methods), and whether a stream stays open for
// messages that the test publishes later. Every call is recorded with its metadata
// and request messages; the WaitFor* accessors let a test wait for calls without
// sleeping.
//
// When a call is answered:
//  - unary and server-streaming calls: when they arrive;
//  - client-streaming calls: when the client ends its stream, or after `answer_after`
//    messages;
//  - bidirectional calls: the scripted messages go out when the call arrives (or after
//    `answer_after` messages); the call ends once they are written and the client has
//    ended its stream, unless the Reply keeps it open.
// The Reply's delay runs from that moment on the server's DelayTimer, never on a gRPC
// thread. A call still waiting when the client cancels or the server stops ends with
// CANCELLED, and is recorded so.
//
// A fake declares one ScriptedMethod per method and forwards the generated callback
// method to the handler of its kind (Unary, ClientStream, ServerStream, BidiStream).
//
// Thread-safety: every public method may be called from any thread at any time.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devplatform/call_record.h"
#include "devplatform/delay_timer.h"

namespace ov::devplatform {

// How long the WaitFor* accessors wait by default before they give up.
inline constexpr std::chrono::seconds kDefaultWait{10};

// The scripted answer to one call.
template <class Response>
struct Reply {
  // How the call ends.
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  // Waited before answering (see the header comment for when the wait starts).
  std::chrono::nanoseconds delay{0};
  // Unary and client-streaming methods: the response sent when `code` is OK.
  Response response{};
  // Server-streaming and bidirectional methods: the messages sent, in order, before
  // the call ends with `code`.
  std::vector<Response> stream;
  // Server-streaming and bidirectional methods: after `stream`, keep the call open;
  // ScriptedMethod::Publish sends more and EndOpenStreams ends it.
  bool keep_open = false;
  // Client-streaming and bidirectional methods: answer after this many request
  // messages instead of at the client's end of stream (0: at once).
  std::optional<std::size_t> answer_after;

  // An OK answer with `response`.
  static Reply Ok(Response response = {}) {
    Reply r;
    r.response = std::move(response);
    return r;
  }
  // A failure with `code` and `message`.
  static Reply Fail(grpc::StatusCode code, std::string message) {
    Reply r;
    r.code = code;
    r.message = std::move(message);
    return r;
  }
  // A stream of `messages`, then OK or, with `keep_open`, an open stream.
  static Reply Stream(std::vector<Response> messages, bool keep_open = false) {
    Reply r;
    r.stream = std::move(messages);
    r.keep_open = keep_open;
    return r;
  }
  // This reply, answered after `d`.
  Reply Delayed(std::chrono::nanoseconds d) const {
    Reply r = *this;
    r.delay = d;
    return r;
  }
  // This reply, answered after `n` request messages.
  Reply AfterMessages(std::size_t n) const {
    Reply r = *this;
    r.answer_after = n;
    return r;
  }

  grpc::Status status() const { return grpc::Status(code, message); }
};

namespace internal {

// The status recorded and sent for a call that the client or the server's stop ended
// before its answer.
grpc::Status CancelledStatus();

// The part of a scripted method that does not depend on the message types.
class MethodCore {
 public:
  MethodCore(const MethodCore&) = delete;
  MethodCore& operator=(const MethodCore&) = delete;

  // Full path of the method, "/<package>.<Service>/<Method>".
  std::string_view path() const { return path_; }

  // Number of calls received so far.
  std::size_t CallCount() const;
  // Waits until `n` calls have arrived; false when `timeout` passed first.
  bool WaitForCalls(std::size_t n, std::chrono::nanoseconds timeout = kDefaultWait) const;
  // Waits until the fake has ended `n` calls (answered or cancelled).
  bool WaitForFinishedCalls(std::size_t n,
                            std::chrono::nanoseconds timeout = kDefaultWait) const;
  // Waits until `n` request messages have arrived, over all calls.
  bool WaitForRequests(std::size_t n, std::chrono::nanoseconds timeout = kDefaultWait) const;
  // Number of kept-open streams that have not ended.
  std::size_t OpenStreamCount() const;
  // Waits until at least `n` kept-open streams are open.
  bool WaitForOpenStreams(std::size_t n, std::chrono::nanoseconds timeout = kDefaultWait) const;

 protected:
  MethodCore(const CallEnv* env, std::string_view path);
  ~MethodCore() = default;

  // Fills the identity of a new call and tells the observer.
  void Describe(const grpc::CallbackServerContext& context, CallInfo& info) const;
  // Tells the observer of a request message, given as a thunk so that the text form
  // is made only when someone observes.
  void ObserveMessage(std::uint64_t id, const std::function<std::string()>& text) const;
  // Marks the call ended with `status` (mu_ held) and tells the observer (mu_ not held).
  void MarkFinished(CallInfo& info, const grpc::Status& status);
  void ObserveFinish(std::uint64_t id, const grpc::Status& status) const;

  DelayTimer& timer() const { return *env_->timer; }
  bool observed() const { return env_->observer != nullptr && *env_->observer; }

  // Called with mu_ not held.
  bool WaitUntil(std::chrono::nanoseconds timeout, const std::function<bool()>& done) const;
  virtual std::size_t CountOpenLocked() const = 0;

  const CallEnv* env_;
  const std::string path_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::size_t calls_started_ = 0;
  std::size_t calls_finished_ = 0;
  std::size_t requests_ = 0;
};

// Where a StreamOut writes: the gRPC side of a server-streaming or bidirectional call.
template <class Response>
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual void SinkWrite(const Response* message) = 0;
  // Records the end and finishes the call; the reactor may be gone once it returns.
  virtual void SinkFinish(const grpc::Status& status) = 0;
};

// The outgoing side of a stream: a queue of messages written one at a time, then the
// end. Shared (by shared_ptr) between the reactor, the timer callbacks and the
// method's list of open streams, so that late users find an ended stream instead of
// a freed reactor. Only the thread that takes the write or the finish turn calls into
// gRPC, and it does so without holding the lock; after the finish nobody touches the
// sink.
//
// A gated stream (bidirectional calls) ends by End() only once the gate is released
// (the client ended its side); EndNow() and Abort() do not wait for the gate.
template <class Response>
class StreamOut {
 public:
  StreamOut(StreamSink<Response>* sink, bool gated) : sink_(sink), gated_(gated) {}

  // Queues a message; false when the stream is ending or ended.
  bool Send(Response message) {
    std::unique_lock lock(mu_);
    if (end_ || finished_) return false;
    queue_.push_back(std::move(message));
    Pump(lock);
    return true;
  }
  // Ends the stream with `status` once the queued messages are written and the gate
  // is open. The first end wins.
  void End(grpc::Status status) {
    std::unique_lock lock(mu_);
    if (end_ || finished_) return;
    end_ = std::move(status);
    Pump(lock);
  }
  // Like End, without waiting for the gate.
  void EndNow(grpc::Status status) {
    std::unique_lock lock(mu_);
    if (finished_) return;
    if (!end_) end_ = std::move(status);
    gated_ = false;
    Pump(lock);
  }
  // The call is gone: drops what is queued and ends with `status` as soon as no write
  // is in flight.
  void Abort(grpc::Status status) {
    std::unique_lock lock(mu_);
    if (finished_) return;
    queue_.clear();
    end_ = std::move(status);
    gated_ = false;
    Pump(lock);
  }
  // Opens the gate: the client has ended its side of the call.
  void OpenGate() {
    std::unique_lock lock(mu_);
    gated_ = false;
    Pump(lock);
  }
  // gRPC's OnWriteDone.
  void WriteDone(bool ok) {
    std::unique_lock lock(mu_);
    writing_ = false;
    if (!ok) {
      queue_.clear();
      if (!end_) end_ = CancelledStatus();
      gated_ = false;
    }
    Pump(lock);
  }
  // True once the stream has been told to end.
  bool ending() const {
    std::lock_guard lock(mu_);
    return end_.has_value() || finished_;
  }
  // True once the call has been finished.
  bool finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  void Pump(std::unique_lock<std::mutex>& lock) {
    if (finished_ || writing_) return;
    if (!queue_.empty()) {
      writing_ = true;
      current_ = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      sink_->SinkWrite(&current_);
      return;
    }
    if (end_ && !gated_) {
      finished_ = true;
      grpc::Status status = *end_;
      lock.unlock();
      sink_->SinkFinish(status);
    }
  }

  StreamSink<Response>* const sink_;
  mutable std::mutex mu_;
  std::deque<Response> queue_;
  Response current_{};
  bool gated_;
  bool writing_ = false;
  bool finished_ = false;
  std::optional<grpc::Status> end_;
};

}  // namespace internal

template <class Request, class Response>
class ScriptedMethod final : public internal::MethodCore {
 public:
  using CallType = Call<Request>;
  using ReplyType = Reply<Response>;
  using Responder = std::function<ReplyType(const CallType&)>;

  // `env` is the fake's environment (filled by the server before it starts); `path` the
  // method's full path; `default_reply` answers calls when the script is empty.
  ScriptedMethod(const CallEnv* env, std::string_view path, ReplyType default_reply = {})
      : MethodCore(env, path), default_(std::move(default_reply)) {}

  // --- Script ---------------------------------------------------------------------

  // Appends a reply for one coming call.
  void Push(ReplyType reply) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(reply));
  }
  // Replaces the answer of calls that find the script empty.
  void SetDefault(ReplyType reply) {
    std::lock_guard lock(mu_);
    default_ = std::move(reply);
    responder_ = nullptr;
  }
  // Computes the answer of calls that find the script empty from the call itself
  // (called outside any lock, when the call is due to be answered).
  void SetResponder(Responder responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
  }
  // Drops the replies not yet used.
  void ClearScript() {
    std::lock_guard lock(mu_);
    script_.clear();
  }

  // --- Record ---------------------------------------------------------------------

  // Every call so far, in arrival order.
  std::vector<CallType> Calls() const {
    std::lock_guard lock(mu_);
    return {calls_.begin(), calls_.end()};
  }
  // Call number `i` (from 0) in arrival order; nullopt when there is none.
  std::optional<CallType> CallAt(std::size_t i) const {
    std::lock_guard lock(mu_);
    if (i >= calls_.size()) return std::nullopt;
    return calls_[i];
  }
  // Every request message of every call, in arrival order.
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    std::vector<Request> out;
    for (const CallType& call : calls_) {
      out.insert(out.end(), call.requests.begin(), call.requests.end());
    }
    return out;
  }

  // --- Open streams ---------------------------------------------------------------

  // Sends `message` on every kept-open stream; returns how many took it.
  std::size_t Publish(const Response& message) {
    std::size_t sent = 0;
    for (const auto& out : OpenStreams()) sent += out->Send(message) ? 1 : 0;
    return sent;
  }
  // Ends every kept-open stream with `status` after what is queued (a bidirectional
  // one also while the client still sends).
  void EndOpenStreams(grpc::Status status = grpc::Status::OK) {
    for (const auto& out : OpenStreams()) out->EndNow(status);
  }

  // --- Handlers (forwarded to by the fake's overrides) ----------------------------

  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext* context, const Request* request,
                                  Response* response) {
    return new UnaryReactor(this, context, request, response);
  }
  grpc::ServerReadReactor<Request>* ClientStream(grpc::CallbackServerContext* context,
                                                 Response* response) {
    return new ClientStreamReactor(this, context, response);
  }
  grpc::ServerWriteReactor<Response>* ServerStream(grpc::CallbackServerContext* context,
                                                   const Request* request) {
    return new ServerStreamReactor(this, context, request);
  }
  grpc::ServerBidiReactor<Request, Response>* BidiStream(grpc::CallbackServerContext* context) {
    return new BidiReactor(this, context);
  }

 private:
  using Out = internal::StreamOut<Response>;

  struct Started {
    std::size_t index = 0;
    std::optional<ReplyType> reply;  // empty: ask the responder when due
  };

  // Records a new call and takes its reply from the script or the default.
  Started Begin(const grpc::CallbackServerContext& context, bool client_done) {
    CallType call;
    call.method = path_;
    call.client_done = client_done;
    Describe(context, call);
    Started started;
    std::lock_guard lock(mu_);
    started.index = calls_.size();
    if (!script_.empty()) {
      started.reply = std::move(script_.front());
      script_.pop_front();
    } else if (!responder_) {
      started.reply = default_;
    }
    calls_.push_back(std::move(call));
    ++calls_started_;
    changed_.notify_all();
    return started;
  }

  // The reply of a call: the one taken at its start, or the responder's now.
  ReplyType Resolve(Started& started) {
    if (started.reply) return std::move(*started.reply);
    Responder responder;
    CallType call;
    {
      std::lock_guard lock(mu_);
      responder = responder_;
      call = calls_[started.index];
      if (!responder) return default_;
    }
    return responder(call);
  }

  void RecordRequest(std::size_t index, const Request& request) {
    std::uint64_t id;
    {
      std::lock_guard lock(mu_);
      calls_[index].requests.push_back(request);
      ++requests_;
      id = calls_[index].id;
      changed_.notify_all();
    }
    ObserveMessage(id, [&] { return request.ShortDebugString(); });
  }

  void RecordClientDone(std::size_t index) {
    std::lock_guard lock(mu_);
    calls_[index].client_done = true;
    changed_.notify_all();
  }

  void RecordFinish(std::size_t index, const grpc::Status& status) {
    std::uint64_t id;
    {
      std::lock_guard lock(mu_);
      MarkFinished(calls_[index], status);
      id = calls_[index].id;
    }
    ObserveFinish(id, status);
  }

  void AddOpen(std::shared_ptr<Out> out) {
    std::lock_guard lock(mu_);
    std::erase_if(open_, [](const std::shared_ptr<Out>& o) { return o->ending(); });
    open_.push_back(std::move(out));
    changed_.notify_all();
  }

  std::vector<std::shared_ptr<Out>> OpenStreams() const {
    std::lock_guard lock(mu_);
    return open_;
  }

  std::size_t CountOpenLocked() const override {
    std::size_t n = 0;
    for (const auto& out : open_) n += out->ending() ? 0 : 1;
    return n;
  }

  // Sends the scripted messages of a stream, then ends it or keeps it open.
  void StartStream(const std::shared_ptr<Out>& out, ReplyType& reply) {
    for (Response& message : reply.stream) out->Send(std::move(message));
    if (reply.keep_open) {
      AddOpen(out);
    } else {
      out->End(reply.status());
    }
  }

  // Unary and client-streaming calls end once; whoever claims the end first (the
  // answer or the cancellation) finishes the call. The flag and the timer's id live in
  // a shared state that the timer's callback holds, so neither the callback nor Arm
  // touches the reactor after another thread may have finished (and freed) it.
  class OneShot {
   public:
    bool Claim() { return !state_->ended.exchange(true); }
    // Runs `answer` after `delay` (inline for none) unless the call ends first.
    // `answer` must claim the end before it touches the reactor.
    template <class Fn>
    void Arm(DelayTimer& timer, std::chrono::nanoseconds delay, Fn answer) {
      if (delay <= std::chrono::nanoseconds::zero()) {
        answer();
        return;
      }
      std::shared_ptr<State> state = state_;  // `this` may be gone once scheduled
      state->timer_id.store(timer.Schedule(delay, [state, answer]() mutable {
        if (!state->ended.load()) answer();
      }));
      // A cancellation that came while the timer was being armed found no id to drop.
      if (state->ended.load()) Drop(timer, *state);
    }
    // Drops the armed answer. Called after Claim, so that either this or Arm's own
    // check sees the timer's id (all operations sequentially consistent).
    void Disarm(DelayTimer& timer) { Drop(timer, *state_); }

   private:
    struct State {
      std::atomic<bool> ended{false};
      std::atomic<DelayTimer::Id> timer_id{0};
    };
    static void Drop(DelayTimer& timer, State& state) {
      DelayTimer::Id id = state.timer_id.exchange(0);
      if (id != 0) timer.Cancel(id);
    }

    const std::shared_ptr<State> state_ = std::make_shared<State>();
  };

  class UnaryReactor final : public grpc::ServerUnaryReactor {
   public:
    UnaryReactor(ScriptedMethod* method, grpc::CallbackServerContext* context,
                 const Request* request, Response* response)
        : method_(method), response_(response) {
      Started started = method_->Begin(*context, true);
      index_ = started.index;
      method_->RecordRequest(index_, *request);
      reply_ = method_->Resolve(started);
      once_.Arm(method_->timer(), reply_.delay, [this] { Answer(); });
    }
    void OnCancel() override {
      if (!once_.Claim()) return;
      once_.Disarm(method_->timer());
      grpc::Status status = internal::CancelledStatus();
      method_->RecordFinish(index_, status);
      Finish(status);
    }
    void OnDone() override { delete this; }

   private:
    void Answer() {
      if (!once_.Claim()) return;
      grpc::Status status = reply_.status();
      if (status.ok()) *response_ = std::move(reply_.response);
      method_->RecordFinish(index_, status);
      Finish(status);
    }

    ScriptedMethod* const method_;
    Response* const response_;
    std::size_t index_ = 0;
    ReplyType reply_;
    OneShot once_;
  };

  class ClientStreamReactor final : public grpc::ServerReadReactor<Request> {
   public:
    ClientStreamReactor(ScriptedMethod* method, grpc::CallbackServerContext* context,
                        Response* response)
        : method_(method), context_(context), response_(response) {
      started_ = method_->Begin(*context, false);
      if (started_.reply && started_.reply->answer_after == 0u) {
        Due();
        return;
      }
      this->StartRead(&incoming_);
    }
    void OnReadDone(bool ok) override {
      if (ok) {
        method_->RecordRequest(started_.index, incoming_);
        ++received_;
        if (started_.reply && started_.reply->answer_after &&
            received_ >= *started_.reply->answer_after) {
          Due();
          return;
        }
        this->StartRead(&incoming_);
        return;
      }
      if (context_->IsCancelled()) return;  // OnCancel ends the call
      method_->RecordClientDone(started_.index);
      Due();
    }
    void OnCancel() override {
      if (!once_.Claim()) return;
      once_.Disarm(method_->timer());
      grpc::Status status = internal::CancelledStatus();
      method_->RecordFinish(started_.index, status);
      this->Finish(status);
    }
    void OnDone() override { delete this; }

   private:
    void Due() {
      reply_ = method_->Resolve(started_);
      once_.Arm(method_->timer(), reply_.delay, [this] { Answer(); });
    }
    void Answer() {
      if (!once_.Claim()) return;
      grpc::Status status = reply_.status();
      if (status.ok()) *response_ = std::move(reply_.response);
      method_->RecordFinish(started_.index, status);
      this->Finish(status);
    }

    ScriptedMethod* const method_;
    grpc::CallbackServerContext* const context_;
    Response* const response_;
    Started started_;
    Request incoming_;
    std::size_t received_ = 0;
    ReplyType reply_;
    OneShot once_;
  };

  // Server-streaming and bidirectional reactors share the outgoing side.
  template <class Base>
  class StreamReactor : public Base, public internal::StreamSink<Response> {
   protected:
    StreamReactor(ScriptedMethod* method, bool gated)
        : method_(method), out_(std::make_shared<Out>(this, gated)) {}

    void SinkWrite(const Response* message) override { this->StartWrite(message); }
    void SinkFinish(const grpc::Status& status) override {
      method_->RecordFinish(index_, status);
      this->Finish(status);
    }

    // Sends the scripted messages after the reply's delay. The timer's callback holds
    // the stream, not the reactor, and nothing here touches the reactor once the
    // callback is scheduled (it may end the call and free the reactor at once).
    void Due(ReplyType reply) {
      const std::chrono::nanoseconds delay = reply.delay;
      std::shared_ptr<Out> out = out_;
      auto start = [method = method_, out, reply = std::move(reply)]() mutable {
        method->StartStream(out, reply);
      };
      if (delay <= std::chrono::nanoseconds::zero()) {
        start();
        return;
      }
      std::shared_ptr<std::atomic<DelayTimer::Id>> slot = timer_id_;
      DelayTimer& timer = method_->timer();
      slot->store(timer.Schedule(delay, std::move(start)));
      // A cancellation that came while the timer was being armed found no id to drop.
      if (out->ending()) DropTimer(timer, *slot);
    }

    void Cancelled() {
      out_->Abort(internal::CancelledStatus());
      DropTimer(method_->timer(), *timer_id_);
    }

    static void DropTimer(DelayTimer& timer, std::atomic<DelayTimer::Id>& slot) {
      DelayTimer::Id id = slot.exchange(0);
      if (id != 0) timer.Cancel(id);
    }

    ScriptedMethod* const method_;
    std::size_t index_ = 0;
    const std::shared_ptr<Out> out_;
    const std::shared_ptr<std::atomic<DelayTimer::Id>> timer_id_ =
        std::make_shared<std::atomic<DelayTimer::Id>>(0);
  };

  class ServerStreamReactor final : public StreamReactor<grpc::ServerWriteReactor<Response>> {
   public:
    ServerStreamReactor(ScriptedMethod* method, grpc::CallbackServerContext* context,
                        const Request* request)
        : StreamReactor<grpc::ServerWriteReactor<Response>>(method, /*gated=*/false) {
      Started started = method->Begin(*context, true);
      this->index_ = started.index;
      method->RecordRequest(this->index_, *request);
      this->Due(method->Resolve(started));
    }
    void OnWriteDone(bool ok) override { this->out_->WriteDone(ok); }
    void OnCancel() override { this->Cancelled(); }
    void OnDone() override { delete this; }
  };

  // The client's end of stream is the gate of a bidirectional call: the scripted end
  // comes once both the scripted messages are written and the client has ended its side.
  class BidiReactor final : public StreamReactor<grpc::ServerBidiReactor<Request, Response>> {
   public:
    BidiReactor(ScriptedMethod* method, grpc::CallbackServerContext* context)
        : StreamReactor<grpc::ServerBidiReactor<Request, Response>>(method, /*gated=*/true),
          context_(context) {
      started_ = method->Begin(*context, false);
      this->index_ = started_.index;
      if (started_.reply && started_.reply->answer_after) {
        answer_after_ = *started_.reply->answer_after;
      }
      if (answer_after_ == 0) Answer();
      this->StartRead(&incoming_);
    }
    // Reads are sequential: the constructor and OnReadDone never run at the same time.
    void OnReadDone(bool ok) override {
      if (ok) {
        this->method_->RecordRequest(this->index_, incoming_);
        if (++received_ == answer_after_) Answer();
        if (!this->out_->finished()) this->StartRead(&incoming_);
        return;
      }
      // A read also fails once the call is cancelled (OnCancel ends it) or the fake
      // has ended it; neither is the client's end of stream.
      if (context_->IsCancelled() || this->out_->finished()) return;
      this->method_->RecordClientDone(this->index_);
      if (!answered_) Answer();  // the client ended before `answer_after` messages
      this->out_->OpenGate();
    }
    void OnWriteDone(bool ok) override { this->out_->WriteDone(ok); }
    void OnCancel() override { this->Cancelled(); }
    void OnDone() override { delete this; }

   private:
    void Answer() {
      answered_ = true;
      this->Due(this->method_->Resolve(started_));
    }

    grpc::CallbackServerContext* const context_;
    Started started_;
    Request incoming_;
    std::size_t received_ = 0;
    std::size_t answer_after_ = 0;
    bool answered_ = false;
  };

  std::deque<ReplyType> script_;
  ReplyType default_;
  Responder responder_;
  std::deque<CallType> calls_;
  std::vector<std::shared_ptr<Out>> open_;
};

}  // namespace ov::devplatform
