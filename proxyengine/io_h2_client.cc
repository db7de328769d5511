// The HTTP/2 upstream client and the reverse proxy over it: per-thread multiplexed
// connections (h2c with prior knowledge, or h2 negotiated by TLS ALPN), request bodies
// pumped by a task of their own so that bidirectional streams flow both ways at once,
// response bodies flow controlled by what the client takes, trailers passed through both
// ways, read-idle pings, and GOAWAY or refused streams reported as unprocessed requests.

#include <deque>

#include "commons/pkg/core/strconv.h"
#include "proxyengine/internal/h2_session.h"

namespace ov::proxyengine::internal {

namespace {

constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
constexpr std::size_t kOutHighWater = 256 * 1024;
constexpr std::size_t kHeaderListLimit = 64 * 1024;
constexpr std::uint32_t kAssumedMaxStreams = 100;  // until the server's SETTINGS arrive
// Streams a thread puts on one upstream connection before it dials another, whatever
// more the server allows: a connection is read by one thread at a time on most servers
// (gRPC++ serialises each connection's frames), so a busy thread's calls spread over a
// few connections are served in parallel instead of queueing behind each other, and
// one lost connection fails fewer calls.
constexpr std::uint32_t kStreamsPerConnection = 64;

// One request on an upstream connection. The connection owns its stream objects and
// hands finished ones to later requests (Reset keeps the storage of strings and header
// lists), so a request allocates nothing for them.
struct CStream {
  std::int32_t id = -1;
  // request body
  std::string out;
  std::size_t out_off = 0;
  bool out_eof = false;
  bool deferred = false;
  Waiter out_waiter;
  bool pump_running = false;
  bool abandon = false;
  bool body_started = false;
  const Headers* out_trailers = nullptr;  // the request's, sent once its body ended
  Waiter pump_done;
  std::optional<Error> pump_error;
  // response
  int status = 0;
  Headers headers;
  Headers trailers;
  std::size_t header_bytes = 0;
  bool headers_done = false;
  std::string in;
  std::string in_piece;  // what the proxy is passing on while `in` fills again
  bool in_end = false;
  Waiter in_waiter;
  bool timed_out = false;
  // life
  bool closed = false;
  std::uint32_t close_code = 0;
  bool counted = false;
  std::uint64_t use = 0;       // tells this use of the object from earlier ones
  std::size_t live_at = 0;     // index in the connection's live list

  std::size_t pending_out() const { return out.size() - out_off; }

  // Back to the state of a new stream, storage kept.
  void Reset() {
    id = -1;
    out.clear();
    out_off = 0;
    out_eof = false;
    deferred = false;
    out_waiter = {};
    pump_running = false;
    abandon = false;
    body_started = false;
    out_trailers = nullptr;
    pump_done = {};
    pump_error.reset();
    status = 0;
    headers.Clear();
    trailers.Clear();
    header_bytes = 0;
    headers_done = false;
    in.clear();
    in_piece.clear();
    in_end = false;
    in_waiter = {};
    timed_out = false;
    closed = false;
    close_code = 0;
    counted = false;
  }
};

}  // namespace

struct H2ClientConn final : public H2Session {
  H2ClientConn(ThreadState* state, UpstreamTarget target)
      : H2Session(&stream, &rbuf, state->ctx),
        socket(state->ctx),
        stream(socket),
        rbuf(64 * 1024),
        ts(state),
        t(std::move(target)),
        timer(state->ctx),
        head_timer(state->ctx) {
    deadline.socket = &socket;
    ts->Register(&deadline);
  }
  ~H2ClientConn() override { ts->Unregister(&deadline); }

  tcp::socket socket;
  Stream stream;
  FlatBuffer rbuf;
  Deadline deadline;
  ThreadState* ts;
  UpstreamTarget t;
  asio::steady_timer timer;
  // Response-head time-outs of the streams, by deadline; one timer serves them all.
  struct HeadWait {
    SteadyTime deadline;
    CStream* st;
    std::uint64_t use;
  };
  asio::steady_timer head_timer;
  std::deque<HeadWait> head_waits;  // by deadline
  bool head_timer_armed = false;

  bool ready = false;
  bool h1_only = false;
  std::optional<Error> failure;  // why the connection cannot be used
  std::vector<std::coroutine_handle<>> ready_waiters;
  bool goaway = false;
  std::int32_t goaway_last = 0;
  std::uint32_t goaway_code = 0;
  std::string goaway_debug;
  int active = 0;
  LiveList<CStream> live;
  std::vector<std::unique_ptr<CStream>> streams;  // every stream object of the connection
  std::vector<CStream*> spare;                     // those free for the next request
  std::uint64_t uses = 0;
  SteadyTime last_read{};
  SteadyTime idle_since{};
  bool ping_outstanding = false;
  SteadyTime ping_deadline{};
  NvList nv;

  bool Usable() const {
    if (dead_ || closing_ || goaway || failure) return false;
    std::uint32_t max = ready ? nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS)
                              : kAssumedMaxStreams;
    return static_cast<std::uint32_t>(active) < std::min(max, kStreamsPerConnection);
  }

  Error GoAwayError() const {
    return Error("http2: server sent GOAWAY and closed the connection; LastStreamID=" +
                     std::to_string(goaway_last) + ", ErrCode=" + std::string(H2ErrorName(goaway_code)) +
                     ", debug=" + ov::Quote(goaway_debug),
                 ErrorKind::kUnavailable, 503);
  }

  // Why a stream ended without its response; `unprocessed` tells that the server did
  // not act on the request (it may be sent again).
  Error StreamError(const CStream& st, bool* unprocessed) const {
    *unprocessed = false;
    if (st.timed_out) {
      return Error("net/http: timeout awaiting response headers", ErrorKind::kDeadlineExceeded);
    }
    if (st.closed && st.close_code == NGHTTP2_REFUSED_STREAM) {
      *unprocessed = true;
      if (goaway) return GoAwayError();
      return Error("http2: stream " + std::to_string(st.id) +
                       " refused by the server (REFUSED_STREAM); the request was not processed",
                   ErrorKind::kUnavailable, 503);
    }
    if (goaway) return GoAwayError();
    if (st.closed && !dead_) {
      return Error("stream error: stream ID " + std::to_string(st.id) + "; " +
                       std::string(H2ErrorName(st.close_code)),
                   ErrorKind::kUnavailable);
    }
    if (failure) return *failure;
    return Error("http2: client connection lost", ErrorKind::kUnavailable);
  }

  void ResumeData(CStream& st) {
    if (st.deferred && !st.closed && !dead_) {
      st.deferred = false;
      nghttp2_session_resume_data(session_, st.id);
    }
  }

  void Uncount(CStream& st) {
    if (!st.counted) return;
    st.counted = false;
    if (--active == 0) idle_since = std::chrono::steady_clock::now();
  }

  // A stream object for a new request, in the live list.
  CStream* NewStream() {
    CStream* st;
    if (!spare.empty()) {
      st = spare.back();
      spare.pop_back();
    } else {
      streams.push_back(std::make_unique<CStream>());
      st = streams.back().get();
      st->headers.Reserve(8);
    }
    st->use = ++uses;
    live.Add(st);
    return st;
  }
  // Gives a stream object back once its request is done with it.
  void FreeStream(CStream* st) {
    live.Remove(st);
    st->Reset();
    st->use = 0;  // a queued head time-out of the last use no longer matches
    spare.push_back(st);
    TrimHeadWaits();
  }

  // Arms the response-head time-out of a stream just submitted.
  void WatchHead(std::shared_ptr<H2ClientConn> self, CStream* st, Duration timeout) {
    HeadWait w{std::chrono::steady_clock::now() + timeout, st, st->use};
    // The streams of a connection share their servers transport, so deadlines come in
    // order; one from a transport changed in between is put in its place.
    auto at = head_waits.end();
    while (at != head_waits.begin() && std::prev(at)->deadline > w.deadline) --at;
    bool first = at == head_waits.begin();
    head_waits.insert(at, w);
    if (!head_timer_armed || first) ArmHeadTimer(std::move(self));
  }
  // Whether a queued time-out still concerns a stream waiting for its head.
  static bool Pending(const HeadWait& w) {
    return w.st->use == w.use && !w.st->headers_done && !w.st->closed && !w.st->timed_out;
  }
  // Drops the leading entries that no longer matter (streams answered, ended or reused):
  // answers come roughly in order, so the queue stays about as long as the streams in
  // flight.
  void TrimHeadWaits() {
    while (!head_waits.empty() && !Pending(head_waits.front())) head_waits.pop_front();
  }
  void ArmHeadTimer(std::shared_ptr<H2ClientConn> self) {
    TrimHeadWaits();
    if (head_waits.empty() || dead_) {
      head_timer_armed = false;
      return;
    }
    head_timer_armed = true;
    // Re-arming cancels a pending wait: its handler sees operation_aborted.
    head_timer.expires_at(head_waits.front().deadline);
    head_timer.async_wait([self = std::move(self)](error_code ec) mutable {
      if (!ec) self->OnHeadTimer(std::move(self));
    });
  }
  void OnHeadTimer(std::shared_ptr<H2ClientConn> self) {
    auto now = std::chrono::steady_clock::now();
    while (!head_waits.empty()) {
      HeadWait& w = head_waits.front();
      if (Pending(w)) {
        if (w.deadline > now) break;
        w.st->timed_out = true;
        Wake(w.st->in_waiter);
      }
      head_waits.pop_front();
    }
    ArmHeadTimer(std::move(self));
    RunReady();
  }

  Task<void> Connect(std::shared_ptr<H2ClientConn> self);
  Task<void> WaitReady() {
    if (ready || failure || dead_) co_return;
    struct Await {
      H2ClientConn* c;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) { c->ready_waiters.push_back(h); }
      void await_resume() const noexcept {}
    };
    co_await Await{this};
  }
  void WakeReadyWaiters() {
    for (auto h : std::exchange(ready_waiters, {})) asio::post(ts->ctx, [h] { h.resume(); });
  }
  Task<void> Loop(std::shared_ptr<H2ClientConn> self);
  void Tick(std::shared_ptr<H2ClientConn> self);
  Status InitSession();

  void OnBytesRead() override { last_read = std::chrono::steady_clock::now(); }
  void OnDead() override {
    error_code ignored;
    timer.cancel(ignored);
    head_timer.cancel(ignored);
    for (CStream* st : live.items()) {
      Wake(st->in_waiter);
      Wake(st->out_waiter);
    }
    RemoveFromPool();
  }
  void RemoveFromPool() {
    auto it = ts->h2.find(t.pool_key);
    if (it == ts->h2.end()) return;
    std::erase_if(it->second, [this](const std::shared_ptr<H2ClientConn>& c) { return c.get() == this; });
    if (it->second.empty()) ts->h2.erase(it);
  }

  static CStream* Get(nghttp2_session* s, std::int32_t id) {
    return static_cast<CStream*>(nghttp2_session_get_stream_user_data(s, id));
  }
  static int OnHeader(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* n,
                      std::size_t nlen, const std::uint8_t* v, std::size_t vlen, std::uint8_t, void*);
  static int OnFrameRecv(nghttp2_session* s, const nghttp2_frame* frame, void* ud);
  static int OnDataChunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t len, void* ud);
  static int OnStreamClose(nghttp2_session* s, std::int32_t id, std::uint32_t code, void* ud);
};

namespace {

ssize_t ReadRequestBody(nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t length,
                        std::uint32_t* flags, nghttp2_data_source*, void* ud) {
  CStream* st = H2ClientConn::Get(s, id);
  if (st == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::size_t avail = st->pending_out();
  if (avail == 0 && !st->out_eof) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  auto* c = static_cast<H2ClientConn*>(ud);
  std::size_t n = TakeBuffered(st->out, st->out_off, buf, length);
  if (st->pending_out() == 0 && st->out_eof) EndData(s, id, *st->out_trailers, c->nv, flags);
  if (st->pending_out() <= kOutHighWater / 2) c->Wake(st->out_waiter);
  return static_cast<ssize_t>(n);
}

}  // namespace

int H2ClientConn::OnHeader(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* n,
                           std::size_t nlen, const std::uint8_t* v, std::size_t vlen, std::uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  CStream* st = Get(s, frame->hd.stream_id);
  if (st == nullptr) return 0;
  st->header_bytes += nlen + vlen + 32;
  if (st->header_bytes > kHeaderListLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string_view name(reinterpret_cast<const char*>(n), nlen);
  std::string_view value(reinterpret_cast<const char*>(v), vlen);
  if (!st->headers_done) {
    if (name == ":status") {
      int status = 0;
      for (char c : value) status = status * 10 + (c - '0');
      st->status = status;
    } else if (name.empty() || name[0] != ':') {
      st->headers.AddCanonical(name, value);
    }
  } else if (name.empty() || name[0] != ':') {
    st->trailers.AddCanonical(name, value);
  }
  return 0;
}

int H2ClientConn::OnFrameRecv(nghttp2_session* s, const nghttp2_frame* frame, void* ud) {
  auto* c = static_cast<H2ClientConn*>(ud);
  switch (frame->hd.type) {
    case NGHTTP2_GOAWAY:
      c->goaway = true;
      c->goaway_last = frame->goaway.last_stream_id;
      c->goaway_code = frame->goaway.error_code;
      c->goaway_debug.assign(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                             frame->goaway.opaque_data_len);
      c->RemoveFromPool();  // no new stream goes here
      return 0;
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) c->ping_outstanding = false;
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      break;
    default:
      return 0;
  }
  CStream* st = Get(s, frame->hd.stream_id);
  if (st == nullptr) return 0;
  bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !st->headers_done) {
    if (st->status >= 100 && st->status < 200 && !end) {
      st->status = 0;  // interim answer: the final one follows
      st->headers.Clear();
      return 0;
    }
    st->headers_done = true;
  }
  if (end) st->in_end = true;
  c->Wake(st->in_waiter);
  return 0;
}

int H2ClientConn::OnDataChunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                              std::size_t len, void* ud) {
  auto* c = static_cast<H2ClientConn*>(ud);
  CStream* st = Get(s, id);
  if (st == nullptr) {
    nghttp2_session_consume(s, id, len);  // an abandoned stream: keep the connection window open
    return 0;
  }
  st->in.append(reinterpret_cast<const char*>(data), len);
  c->Wake(st->in_waiter);
  return 0;
}

int H2ClientConn::OnStreamClose(nghttp2_session* s, std::int32_t id, std::uint32_t code, void* ud) {
  auto* c = static_cast<H2ClientConn*>(ud);
  CStream* st = Get(s, id);
  if (st == nullptr) return 0;
  nghttp2_session_set_stream_user_data(s, id, nullptr);
  st->closed = true;
  st->close_code = code;
  c->live.Remove(st);  // its request may still hold it
  c->Uncount(*st);
  c->Wake(st->in_waiter);
  c->Wake(st->out_waiter);
  return 0;
}

Status H2ClientConn::InitSession() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_peer_max_concurrent_streams(opt, kAssumedMaxStreams);
  int rv = nghttp2_session_client_new3(&session_, cbs, this, opt, H2Memory());
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Unexpected(Error(std::string("http2: ") + nghttp2_strerror(rv), ErrorKind::kUnavailable));
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeaderListLimit)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return Ok();
}

Task<void> H2ClientConn::Connect(std::shared_ptr<H2ClientConn> self) {
  std::string negotiated;
  Status st = co_await DialUpstream(t, socket, stream, deadline, t.tls ? "h2,http/1.1" : "", &negotiated);
  if (st && t.tls && negotiated != "h2") {
    h1_only = true;
    st = Unexpected(Error("the server does not speak HTTP/2 over TLS", ErrorKind::kUnavailable));
  }
  if (st) st = InitSession();
  if (!st) {
    failure = st.error();
    dead_ = true;
    CloseSocket();
    RemoveFromPool();
    WakeReadyWaiters();
    co_return;
  }
  ready = true;
  last_read = idle_since = std::chrono::steady_clock::now();
  WakeReadyWaiters();
  Start(Loop(self), "http2 upstream connection");
  Tick(self);
}

Task<void> H2ClientConn::Loop(std::shared_ptr<H2ClientConn> self) {
  co_await Run();
  if (!failure) failure = goaway ? GoAwayError() : Error("http2: client connection lost", ErrorKind::kUnavailable);
  RemoveFromPool();
  (void)self;
}

void H2ClientConn::Tick(std::shared_ptr<H2ClientConn> self) {
  if (dead_) return;
  auto now = std::chrono::steady_clock::now();
  const Transport& tr = *t.transport;
  if (ping_outstanding && now >= ping_deadline) {
    failure = Error("http2: client connection lost", ErrorKind::kUnavailable);
    RemoveFromPool();
    CloseSocket();
    return;
  }
  if (tr.read_idle_timeout.count() > 0 && !ping_outstanding && now - last_read >= tr.read_idle_timeout) {
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    ping_outstanding = true;
    ping_deadline = now + tr.ping_timeout;
    Kick();
  }
  if (active == 0 && tr.idle_conn_timeout.count() > 0 && now - idle_since >= tr.idle_conn_timeout) {
    RemoveFromPool();
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    closing_ = true;
    Kick();
    return;
  }
  SteadyTime next = now + std::chrono::seconds(1);
  if (ping_outstanding) next = std::min(next, ping_deadline);
  else if (tr.read_idle_timeout.count() > 0) next = std::min(next, last_read + tr.read_idle_timeout);
  if (active == 0 && tr.idle_conn_timeout.count() > 0) next = std::min(next, idle_since + tr.idle_conn_timeout);
  timer.expires_at(std::max(next, now + std::chrono::milliseconds(5)));
  timer.async_wait([self](error_code ec) {
    if (!ec) self->Tick(self);
  });
}

namespace {

// Takes a usable connection of the pool, or dials one. Several requests that arrive while
// a connection is being dialled share it.
Task<Result<std::shared_ptr<H2ClientConn>>> Acquire(ThreadState* ts, const UpstreamTarget& t,
                                                    bool* h1_only) {
  for (int round = 0; round < 2; ++round) {
    std::shared_ptr<H2ClientConn> conn;
    if (auto it = ts->h2.find(t.pool_key); it != ts->h2.end()) {
      for (auto& c : it->second) {
        if (c->Usable()) {
          conn = c;
          break;
        }
      }
    }
    if (!conn) {
      if (ts->stopping) {
        co_return Unexpected(Error("http2: the engine is stopping", ErrorKind::kUnavailable));
      }
      conn = std::make_shared<H2ClientConn>(ts, t);
      ts->h2[t.pool_key].push_back(conn);
      co_await conn->Connect(conn);
    } else {
      co_await conn->WaitReady();
    }
    if (conn->ready && !conn->dead()) co_return conn;
    if (conn->h1_only) {
      *h1_only = true;
      co_return Unexpected(*conn->failure);
    }
    // A connection dialled by another request failed: dial our own once.
    if (round == 1 || !conn->failure || conn->failure->Is(ErrorKind::kDeadlineExceeded)) {
      co_return Unexpected(conn->failure ? *conn->failure
                                         : Error("http2: client connection lost", ErrorKind::kUnavailable));
    }
  }
  co_return Unexpected(Error("http2: client connection lost", ErrorKind::kUnavailable));
}

// What a proxy's ClientGone callback needs: the stream whose response it waits for.
struct GoneTarget {
  CStream* st;
  asio::io_context* ctx;
};

// The client went away: resume the proxy waiting for the response (from the event loop,
// never from inside the entry point's nghttp2 call), which then resets the stream.
void OnClientGone(void* arg) {
  auto* g = static_cast<GoneTarget*>(arg);
  if (g->st == nullptr) return;  // between attempts, or done with the upstream
  if (auto h = std::exchange(g->st->in_waiter.h, {})) asio::post(*g->ctx, [h] { h.resume(); });
}

Task<void> Pump(std::shared_ptr<H2ClientConn> conn, CStream* st, Body* body) {
  while (!st->closed && !st->abandon && !conn->dead()) {
    auto piece = co_await body->Read();
    st->body_started = true;
    if (st->closed || st->abandon || conn->dead()) break;
    if (!piece) {
      st->pump_error = piece.error();
      nghttp2_submit_rst_stream(conn->session(), NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
      conn->Kick();
      break;
    }
    if (piece->empty()) {
      st->out_eof = true;
      conn->ResumeData(*st);
      conn->Kick();
      break;
    }
    st->out.append(*piece);
    conn->ResumeData(*st);
    conn->Kick();
    while (st->pending_out() > kOutHighWater && !st->closed && !st->abandon && !conn->dead()) {
      co_await WaitFor{st->out_waiter};
    }
  }
  st->pump_running = false;
  auto h = std::exchange(st->pump_done.h, {});
  if (h) h.resume();  // st may be gone after this
}

class H2ReverseProxy final : public ReverseProxy {
 public:
  explicit H2ReverseProxy(UpstreamTarget t) : t_(std::move(t)) {
    if (t_.tls) h1_ = NewHttp1ReverseProxy(t_);
  }
  const std::string& target() const override { return t_.url; }
  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  void BuildHeaders(const Request& r, NvList& nv) const;
  // Ends the stream's life on this side: stops the body pump, detaches the stream from
  // nghttp2 (resetting it when it is still open), gives unread window back and returns
  // the stream object to the connection.
  Task<void> Release(H2ClientConn& c, CStream* st, Request& r);

  UpstreamTarget t_;
  HandlerPtr h1_;  // "https" servers that do not negotiate h2
  std::atomic<bool> h1_only_{false};
};

void H2ReverseProxy::BuildHeaders(const Request& r, NvList& nv) const {
  nv.Clear();
  nv.Add(":method", r.method, false);
  nv.Add(":scheme", t_.tls ? "https" : "http", false);
  nv.Add(":authority", t_.pass_host_header && !r.host.empty() ? std::string_view(r.host)
                                                               : std::string_view(t_.host_header),
         false);
  nv.AddJoined(":path", {t_.base_path, r.raw_path.empty() ? std::string_view("/") : std::string_view(r.raw_path),
                         r.has_query ? std::string_view("?") : std::string_view(),
                         r.has_query ? std::string_view(r.query) : std::string_view()});
  std::string_view connection_tokens = r.headers.Get("Connection");
  for (const auto& f : r.headers) {
    if (EqualFold(f.name, "Host") || EqualFold(f.name, "Content-Length") || EqualFold(f.name, "Expect")) {
      continue;
    }
    if (IsHopByHop(f.name)) {
      // gRPC needs "te: trailers"; every other hop-by-hop field stays here.
      if (EqualFold(f.name, "Te") && EqualFold(f.value, "trailers")) nv.Add("te", "trailers", false);
      continue;
    }
    if (ListedInConnection(connection_tokens, f.name)) continue;
    nv.Add(f.name, f.value);
  }
  if (r.body != nullptr) {
    if (auto len = r.body->Length()) nv.Add("content-length", std::to_string(*len), false);
  }
}

Task<void> H2ReverseProxy::Release(H2ClientConn& c, CStream* st, Request& r) {
  if (st->pump_running) {
    st->abandon = true;
    if (r.body != nullptr) r.body->Cancel();
    if (auto h = std::exchange(st->out_waiter.h, {})) h.resume();
    while (st->pump_running) co_await WaitFor{st->pump_done};
  }
  if (st->id > 0 && !c.dead()) {
    if (!st->closed) {
      nghttp2_session_set_stream_user_data(c.session(), st->id, nullptr);
      if (!st->in_end || !st->out_eof || st->pending_out() > 0) {
        nghttp2_submit_rst_stream(c.session(), NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
      }
    }
    if (!st->in.empty()) nghttp2_session_consume(c.session(), st->id, st->in.size());
    c.Kick();
  }
  st->in.clear();
  c.Uncount(*st);
  c.FreeStream(st);
}

Task<void> H2ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) {
  ThreadState* ts = CurrentThreadState();
  if (ts == nullptr) {
    co_await WriteTextError(w, 500, "Internal Server Error");
    co_return;
  }
  if (h1_only_.load(std::memory_order_relaxed)) {
    co_await h1_->ServeHTTP(w, r);
    co_return;
  }
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<H2ClientConn> conn;
  CStream* st = nullptr;
  GoneTarget gone_target{nullptr, &ts->ctx};
  ClientGoneWatch gone_watch(r.client_gone, &OnClientGone, &gone_target);
  for (int attempt = 0;; ++attempt) {
    if (r.client_gone.gone()) co_return;  // nobody to answer
    bool h1_only = false;
    auto acquired = co_await Acquire(ts, t_, &h1_only);
    if (!acquired) {
      if (h1_only && h1_) {
        h1_only_.store(true, std::memory_order_relaxed);
        co_await h1_->ServeHTTP(w, r);
        co_return;
      }
      co_await Fail(w, r, acquired.error());
      co_return;
    }
    conn = std::move(*acquired);
    // Gone while the connection was made: a reset now would reach the server before the
    // request's HEADERS (an idle stream), and it would close the whole connection.
    if (r.client_gone.gone()) co_return;
    BuildHeaders(r, conn->nv);
    // An empty body still goes (as one empty DATA frame) when trailers follow it: known
    // now, or maybe still to come while the body streams.
    bool has_body = r.body != nullptr && (r.body->Length().value_or(1) > 0 || !r.trailers.empty() ||
                                          !r.body->Replayable());
    nghttp2_data_provider prd;
    prd.source.ptr = nullptr;
    prd.read_callback = &ReadRequestBody;
    st = conn->NewStream();
    st->out_trailers = &r.trailers;
    std::int32_t id = nghttp2_submit_request(conn->session(), nullptr, conn->nv.data(), conn->nv.size(),
                                             has_body ? &prd : nullptr, st);
    if (id < 0) {
      conn->FreeStream(st);
      co_await Fail(w, r, Error(std::string("http2: ") + nghttp2_strerror(id), ErrorKind::kUnavailable));
      co_return;
    }
    st->id = id;
    st->counted = true;
    ++conn->active;
    gone_target.st = st;
    if (has_body) {
      st->pump_running = true;
      Start(Pump(conn, st, r.body), "http2 request body");
    }
    conn->Kick();

    // Wait for the response head.
    if (t_.transport->response_header_timeout.count() > 0) {
      conn->WatchHead(conn, st, t_.transport->response_header_timeout);
    }
    while (!st->headers_done && !st->closed && !st->timed_out && !conn->dead() && !r.client_gone.gone()) {
      co_await WaitFor{st->in_waiter};
    }
    if (r.client_gone.gone()) {
      // Resets the upstream stream (CANCEL) and frees it; nothing can reach the client.
      co_await Release(*conn, st, r);
      gone_target.st = nullptr;
      w.Abort();
      co_return;
    }
    if (st->headers_done && !st->timed_out) break;
    bool unprocessed = false;
    Error failure = st->pump_error ? *st->pump_error : conn->StreamError(*st, &unprocessed);
    bool body_started = st->body_started;
    co_await Release(*conn, st, r);
    gone_target.st = nullptr;
    bool replayable = !body_started || (r.body != nullptr && r.body->Rewind());
    if (unprocessed && attempt == 0 && replayable) continue;
    co_await Fail(w, r, failure);
    co_return;
  }

  // Status and headers.
  {
    Headers& out = w.Header();
    std::string_view tokens = st->headers.Get("Connection");
    bool announces = false;  // a "trailer" field names the trailers to come
    for (const auto& f : st->headers) {
      if (IsHopByHop(f.name)) {
        announces = announces || EqualFold(f.name, "Trailer");
        continue;
      }
      if (ListedInConnection(tokens, f.name)) continue;
      out.Add(f.name, f.value);
    }
    // The upstream's announcement is hop-by-hop; the client gets one of its own.
    if (announces) {
      if (std::string names = AnnouncedTrailers(st->headers); !names.empty()) out.Add("Trailer", names);
    }
  }
  r.data->origin_status = st->status;
  w.WriteHeader(st->status);

  // Body.
  std::uint64_t origin_size = 0;
  bool ok = true;
  std::string& piece = st->in_piece;
  while (true) {
    if (!st->in.empty()) {
      piece.swap(st->in);
      st->in.clear();
      origin_size += piece.size();
      Status ws = co_await w.Write(piece);
      if (!conn->dead() && st->id > 0) {
        nghttp2_session_consume(conn->session(), st->id, piece.size());
        conn->Kick();
      }
      piece.clear();
      if (!ws) {
        ok = false;
        break;
      }
      if (t_.flush_interval.count() < 0) co_await w.Flush();
      continue;
    }
    if (st->in_end) break;
    if (st->closed || conn->dead() || r.client_gone.gone()) {
      ok = false;
      break;
    }
    // About to wait for the upstream: push what the client has not seen yet.
    if (!(co_await w.Flush())) {
      ok = false;
      break;
    }
    if (!st->in.empty() || st->in_end || st->closed || conn->dead() || r.client_gone.gone()) continue;
    co_await WaitFor{st->in_waiter};
  }
  if (ok && !st->trailers.empty()) {
    if (Headers* trailers = w.Trailer(); trailers != nullptr) {
      for (const auto& f : st->trailers) trailers->Add(f.name, f.value);
    }
  }
  co_await Release(*conn, st, r);
  gone_target.st = nullptr;
  r.data->origin_duration = std::chrono::steady_clock::now() - start;
  r.data->origin_content_size = origin_size;
  if (!ok) w.Abort();
}

}  // namespace

HandlerPtr NewH2ReverseProxy(UpstreamTarget target) {
  return std::make_shared<H2ReverseProxy>(std::move(target));
}

void CloseH2Clients(ThreadState* ts) {
  auto pools = std::move(ts->h2);
  ts->h2.clear();
  for (auto& [key, list] : pools) {
    for (auto& c : list) {
      c->failure = Error("http2: the engine is stopping", ErrorKind::kUnavailable);
      error_code ignored;
      c->timer.cancel(ignored);
      c->socket.close(ignored);
    }
  }
}

}  // namespace ov::proxyengine::internal
