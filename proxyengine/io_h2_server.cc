// HTTP/2 entry points (h2c with prior knowledge, h2 after ALPN): one nghttp2 server
// session per connection, one handler task per stream. Request bodies are flow
// controlled by what the handler reads (the window opens as pieces are consumed);
// responses stream through a per-stream buffer that pauses the handler when the client
// does not keep up. Trailers written by the handler go out after the body; a request's
// trailing HEADERS reach the handler as Request::trailers.

#include "proxyengine/internal/h2_session.h"

namespace ov::proxyengine::internal {
namespace {

constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
constexpr std::size_t kOutHighWater = 256 * 1024;  // buffered response bytes per stream
constexpr std::size_t kHeaderListLimit = 64 * 1024;
constexpr std::size_t kSpareStreams = 32;  // finished streams kept per connection for reuse

class H2Server;

struct SStream;

class SBody final : public Body {
 public:
  explicit SBody(SStream& st) : st_(st) {}
  Task<Result<std::string_view>> Read() override;
  std::optional<std::uint64_t> Length() const override { return length_; }
  std::uint64_t Consumed() const override { return consumed_; }
  void Cancel() override;
  // Gives the flow-control window of the last piece back.
  void Release();
  // Back to the state of a new stream (storage kept for reuse).
  void Reset() {
    length_.reset();
    piece_.clear();
    unreleased_ = 0;
    consumed_ = 0;
  }

  std::optional<std::uint64_t> length_;

 private:
  SStream& st_;
  std::string piece_;
  std::size_t unreleased_ = 0;
  std::uint64_t consumed_ = 0;
};

class SWriter final : public ResponseWriter {
 public:
  explicit SWriter(SStream& st) : st_(st) {}
  Headers& Header() override { return headers_; }
  Headers* Trailer() override { return &trailers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Task<Status> Write(std::string_view data) override;
  Task<Status> Flush() override;
  int status() const override { return status_; }
  std::uint64_t bytes_written() const override { return bytes_; }
  bool committed() const override { return committed_; }
  void Abort() override;
  // Ends the response after the handler.
  void Finish();
  // Back to the state of a new stream (storage kept for reuse).
  void Reset() {
    head = false;
    trailers_.Clear();
    headers_.Clear();
    status_ = 0;
    committed_ = false;
    aborted_ = false;
    bytes_ = 0;
  }

  bool head = false;
  Headers trailers_;

 private:
  bool BodyAllowed() const {
    return !head && status_ != 204 && status_ != 304 && !(status_ >= 100 && status_ < 200);
  }
  void Commit(bool with_body);
  Status Failed() const;

  SStream& st_;
  Headers headers_;
  int status_ = 0;
  bool committed_ = false;
  bool aborted_ = false;
  std::uint64_t bytes_ = 0;
};

struct SStream {
  SStream(H2Server* s, std::int32_t stream_id) : server(s), id(stream_id), body(*this), writer(*this) {}
  H2Server* server;
  std::int32_t id;
  // request head
  std::string method, path, authority, scheme;
  Request req;
  RequestData data;
  std::size_t header_bytes = 0;
  // request body
  std::string in;
  bool in_end = false;
  bool canceled = false;
  Waiter in_waiter;
  SBody body;
  // response body
  SWriter writer;
  std::string out;
  std::size_t out_off = 0;
  bool out_eof = false;
  bool deferred = false;
  Waiter out_waiter;
  // life
  bool running = false;  // the handler task runs
  bool closed = false;   // nghttp2 closed the stream (or the connection died)
  bool started = false;
  bool malformed = false;  // being reset for a malformed request: never started
  std::size_t live_at = 0;  // index in the connection's list of live streams

  std::size_t pending_out() const { return out.size() - out_off; }

  // Makes a finished stream ready to carry stream `stream_id`: every field as on a new
  // stream, while strings and header vectors keep their storage for the next request.
  void Reset(std::int32_t stream_id) {
    id = stream_id;
    method.clear();
    path.clear();
    authority.clear();
    scheme.clear();
    Headers headers = std::move(req.headers);
    Headers trailers = std::move(req.trailers);
    headers.Clear();
    trailers.Clear();
    req = Request{};
    req.headers = std::move(headers);
    req.trailers = std::move(trailers);
    data = RequestData{};
    header_bytes = 0;
    in.clear();
    in_end = false;
    canceled = false;
    in_waiter = {};
    body.Reset();
    writer.Reset();
    out.clear();
    out_off = 0;
    out_eof = false;
    deferred = false;
    out_waiter = {};
    running = false;
    closed = false;
    started = false;
    malformed = false;
  }
};

class H2Server final : public H2Session, public H2ServerControl {
 public:
  explicit H2Server(H2ServerConn conn)
      : H2Session(conn.stream, conn.rbuf, conn.ts->ctx), conn_(std::move(conn)) {}

  Status Init() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrameRecv);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, &OnInvalidFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &OnFrameSend);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_server_new3(&session_, cbs, this, opt, H2Memory());
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return Unexpected(Error(std::string("http2: ") + nghttp2_strerror(rv)));
    std::uint32_t max_streams = conn_.config->http2.max_concurrent_streams > 0
                                    ? static_cast<std::uint32_t>(conn_.config->http2.max_concurrent_streams)
                                    : 250;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeaderListLimit)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return Ok();
  }

  Task<void> Serve() {
    *conn_.control = this;
    UpdateIdle();
    if (conn_.draining->load()) GoAway();
    co_await Run();
    *conn_.control = nullptr;
  }

  void GoAway() override {
    if (dead_ || going_away_) return;
    going_away_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    Kick();
  }

  // A stream's handler has finished or its stream closed: free it when both happened.
  void Release(SStream* st) {
    if (st->running || !st->closed) return;
    Free(st);
  }

  void ResumeData(SStream& st) {
    if (st.deferred && !st.closed) {
      st.deferred = false;
      nghttp2_session_resume_data(session_, st.id);
    }
  }

  NvList& nv() { return nv_; }
  const H2ServerConn& conn() const { return conn_; }

  ~H2Server() override {
    for (SStream* st : live_.items()) delete st;
  }

  // A stream object for a new request: a finished one of this connection when there is
  // one (its storage is already sized for the requests of this client), else a new one.
  SStream* NewStream(std::int32_t id) {
    SStream* st;
    if (!spare_.empty()) {
      st = spare_.back().release();
      spare_.pop_back();
      st->id = id;
    } else {
      st = new SStream(this, id);
      st->req.headers.Reserve(16);  // one allocation instead of a growing vector
    }
    live_.Add(st);
    return st;
  }

  // Drops a finished stream; a few are kept, reset, for the next requests.
  void Free(SStream* st) {
    live_.Remove(st);
    if (spare_.size() >= kSpareStreams) {
      delete st;
      return;
    }
    st->Reset(0);
    spare_.emplace_back(st);
  }

 private:
  void AfterRecv() override {
    if (to_start_.empty()) return;
    auto list = std::move(to_start_);
    to_start_.clear();
    auto self = std::static_pointer_cast<H2Server>(shared_from_this());
    for (SStream* st : list) {
      if (st->closed || st->malformed) continue;
      st->started = true;
      st->running = true;
      Start(RunStream(self, st), "http2 stream");
    }
  }

  void OnDead() override {
    std::vector<SStream*> list(live_.items());  // Release takes them out
    for (SStream* st : list) {
      st->closed = true;
      if (st->running) st->req.client_gone.Fire();
      Wake(st->in_waiter);
      Wake(st->out_waiter);
      Release(st);
    }
  }

  void UpdateIdle() {
    auto idle = conn_.config->transport.responding_timeouts.idle_timeout;
    if (open_ == 0 && idle.count() > 0) {
      conn_.deadline->at = std::chrono::steady_clock::now() + idle;
    } else {
      conn_.deadline->at = {};
    }
  }

  Task<void> RunStream(std::shared_ptr<H2Server> self, SStream* st);

  static SStream* Get(nghttp2_session* s, std::int32_t id) {
    return static_cast<SStream*>(nghttp2_session_get_stream_user_data(s, id));
  }

  static int OnBeginHeaders(nghttp2_session* s, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<H2Server*>(ud);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (frame->headers.cat == NGHTTP2_HCAT_HEADERS) {
      // The request's trailers: a header list of their own, under the same limit.
      if (SStream* st = Get(s, frame->hd.stream_id)) st->header_bytes = 0;
      return 0;
    }
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    SStream* st = self->NewStream(frame->hd.stream_id);
    ++self->open_;
    self->UpdateIdle();
    nghttp2_session_set_stream_user_data(s, frame->hd.stream_id, st);
    return 0;
  }

  static int OnHeader(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* n,
                      std::size_t nlen, const std::uint8_t* v, std::size_t vlen, std::uint8_t, void*) {
    SStream* st = Get(s, frame->hd.stream_id);
    if (st == nullptr || frame->hd.type != NGHTTP2_HEADERS) return 0;
    bool trailer = frame->headers.cat == NGHTTP2_HCAT_HEADERS;
    if (!trailer && frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    st->header_bytes += nlen + vlen + 32;
    if (st->header_bytes > kHeaderListLimit) {
      st->malformed = true;
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view name(reinterpret_cast<const char*>(n), nlen);
    std::string_view value(reinterpret_cast<const char*>(v), vlen);
    if (trailer) {
      // Pseudo-header fields belong to the head only: the stream is malformed (nghttp2's
      // own checks reset it first; this holds without them too).
      if (!name.empty() && name[0] == ':') {
        st->malformed = true;
        nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_PROTOCOL_ERROR);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      st->req.trailers.AddCanonical(name, value);
      return 0;
    }
    if (!name.empty() && name[0] == ':') {
      if (name == ":method") st->method.assign(value);
      else if (name == ":path") st->path.assign(value);
      else if (name == ":authority") st->authority.assign(value);
      else if (name == ":scheme") st->scheme.assign(value);
      return 0;
    }
    st->req.headers.AddCanonical(name, value);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* s, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<H2Server*>(ud);
    SStream* st = frame->hd.stream_id != 0 ? Get(s, frame->hd.stream_id) : nullptr;
    if (st == nullptr) return 0;
    bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      st->in_end = end;
      self->to_start_.push_back(st);
    } else if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && end) {
      st->in_end = true;
      self->Wake(st->in_waiter);
    }
    return 0;
  }

  // nghttp2 resets a stream whose frame broke the protocol (a pseudo-header in its
  // trailers, say); the reset goes out later, so keep its handler from starting now.
  static int OnInvalidFrameRecv(nghttp2_session* s, const nghttp2_frame* frame, int, void*) {
    if (frame->hd.stream_id == 0) return 0;
    if (SStream* st = Get(s, frame->hd.stream_id)) st->malformed = true;
    return 0;
  }

  static int OnDataChunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t len, void* ud) {
    auto* self = static_cast<H2Server*>(ud);
    SStream* st = Get(s, id);
    if (st == nullptr || (st->started && !st->running) || st->canceled) {
      nghttp2_session_consume(s, id, len);  // nobody reads it: keep the windows open
      return 0;
    }
    st->in.append(reinterpret_cast<const char*>(data), len);
    self->Wake(st->in_waiter);
    return 0;
  }

  static int OnStreamClose(nghttp2_session* s, std::int32_t id, std::uint32_t, void* ud) {
    auto* self = static_cast<H2Server*>(ud);
    SStream* st = Get(s, id);
    if (st == nullptr) return 0;
    nghttp2_session_set_stream_user_data(s, id, nullptr);
    st->closed = true;
    --self->open_;
    self->UpdateIdle();
    self->Wake(st->in_waiter);
    self->Wake(st->out_waiter);
    // A stream closed while its handler runs: the client reset it (or the handler did,
    // which makes this a no-op); a proxy waiting for its upstream gives up now.
    if (st->running) st->req.client_gone.Fire();
    if (!st->started) {
      std::erase(self->to_start_, st);
      self->Free(st);
      return 0;
    }
    self->Release(st);
    return 0;
  }

  static int OnFrameSend(nghttp2_session* s, const nghttp2_frame* frame, void*) {
    // The response is complete while the client still sends a body nobody reads: tell
    // it to stop (after the response, so that it is not cut short).
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    SStream* st = Get(s, frame->hd.stream_id);
    if (st != nullptr && !st->running && !st->in_end) {
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  H2ServerConn conn_;
  LiveList<SStream> live_;
  std::vector<std::unique_ptr<SStream>> spare_;  // finished streams, reset, for reuse
  std::vector<SStream*> to_start_;
  int open_ = 0;
  bool going_away_ = false;
  NvList nv_;
};

ssize_t ReadResponse(nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t length,
                     std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* st = static_cast<SStream*>(source->ptr);
  std::size_t avail = st->pending_out();
  if (avail == 0 && !st->out_eof) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::size_t n = TakeBuffered(st->out, st->out_off, buf, length);
  if (st->pending_out() == 0 && st->out_eof) EndData(s, id, st->writer.trailers_, st->server->nv(), flags);
  if (st->pending_out() <= kOutHighWater / 2) st->server->Wake(st->out_waiter);
  return static_cast<ssize_t>(n);
}

// ---- body and writer

Task<Result<std::string_view>> SBody::Read() {
  Release();
  while (true) {
    if (!st_.in.empty()) {
      piece_.swap(st_.in);
      st_.in.clear();
      unreleased_ = piece_.size();
      consumed_ += piece_.size();
      co_return std::string_view(piece_);
    }
    if (st_.in_end) co_return std::string_view();
    if (st_.closed || st_.canceled) {
      co_return Unexpected(Error("client went away while sending the body", ErrorKind::kCanceled));
    }
    co_await WaitFor{st_.in_waiter};
  }
}

void SBody::Release() {
  if (unreleased_ == 0) return;
  H2Server* s = st_.server;
  if (!s->dead()) {
    nghttp2_session_consume(s->session(), st_.id, unreleased_);
    s->Kick();
  }
  unreleased_ = 0;
}

void SBody::Cancel() {
  st_.canceled = true;
  if (st_.in_waiter.waiting()) {
    asio::post(st_.server->conn().ts->ctx, [h = std::exchange(st_.in_waiter.h, {})] { h.resume(); });
  }
}

Status SWriter::Failed() const {
  return Unexpected(Error("client connection failed", ErrorKind::kCanceled));
}

void SWriter::Commit(bool with_body) {
  committed_ = true;
  H2Server* s = st_.server;
  NvList& nv = s->nv();
  nv.Clear();
  char status[8];
  int len = std::snprintf(status, sizeof(status), "%d", status_);
  nv.Add(":status", std::string_view(status, static_cast<std::size_t>(len)));
  bool has_date = false;
  for (const auto& f : headers_) {
    if (IsConnectionSpecific(f.name)) continue;
    if (EqualFold(f.name, "Date")) has_date = true;
    nv.Add(f.name, f.value);
  }
  if (!has_date) nv.Add("date", s->conn().ts->Date());
  if (with_body) {
    nghttp2_data_provider prd;
    prd.source.ptr = &st_;
    prd.read_callback = &ReadResponse;
    nghttp2_submit_response(s->session(), st_.id, nv.data(), nv.size(), &prd);
  } else {
    nghttp2_submit_response(s->session(), st_.id, nv.data(), nv.size(), nullptr);
  }
}

Task<Status> SWriter::Write(std::string_view data) {
  if (st_.closed || aborted_ || st_.server->dead()) co_return Failed();
  if (status_ == 0) status_ = 200;
  bytes_ += data.size();
  if (!BodyAllowed() || data.empty()) co_return Ok();
  if (!committed_) Commit(true);
  st_.out.append(data);
  st_.server->ResumeData(st_);
  st_.server->Kick();
  while (st_.pending_out() > kOutHighWater) {
    co_await WaitFor{st_.out_waiter};
    if (st_.closed || st_.server->dead()) co_return Failed();
  }
  co_return Ok();
}

Task<Status> SWriter::Flush() {
  if (st_.closed || aborted_ || st_.server->dead()) co_return Failed();
  if (status_ == 0) co_return Ok();
  if (!committed_) Commit(BodyAllowed());
  st_.server->Kick();
  co_return Ok();
}

void SWriter::Finish() {
  if (st_.closed || aborted_ || st_.server->dead()) return;
  if (status_ == 0) status_ = 200;
  if (!committed_) {
    bool body = BodyAllowed() && (st_.pending_out() > 0 || !trailers_.empty());
    Commit(body);
    if (!body) {
      st_.server->Kick();
      return;
    }
  }
  st_.out_eof = true;
  st_.server->ResumeData(st_);
  st_.server->Kick();
}

void SWriter::Abort() {
  if (aborted_) return;
  aborted_ = true;
  H2Server* s = st_.server;
  if (!st_.closed && !s->dead()) {
    nghttp2_submit_rst_stream(s->session(), NGHTTP2_FLAG_NONE, st_.id, NGHTTP2_INTERNAL_ERROR);
    s->Kick();
  }
}

Task<void> H2Server::RunStream(std::shared_ptr<H2Server> self, SStream* st) {
  (void)self;  // keeps the session alive while the stream runs
  Request& r = st->req;
  r.method = std::move(st->method);
  r.version = 20;
  r.host = !st->authority.empty() ? st->authority : std::string(r.headers.Get("Host"));
  r.remote_addr = conn_.remote;
  r.tls = conn_.tls;
  r.entry_point = conn_.entry_point;
  r.start = std::chrono::steady_clock::now();
  r.start_wall = std::chrono::system_clock::now();
  st->data.entry_point = conn_.entry_point;
  r.data = &st->data;
  // A request whose trailers already came has a body (maybe empty) that carries them.
  if (!st->in_end || !st->in.empty() || !r.trailers.empty()) {
    if (auto cl = r.headers.Find("Content-Length")) {
      std::uint64_t v = 0;
      bool ok = !cl->empty();
      for (char ch : *cl) {
        if (ch < '0' || ch > '9') ok = false;
        else v = v * 10 + static_cast<unsigned>(ch - '0');
      }
      if (ok) st->body.length_ = v;
    }
    r.body = &st->body;
  }
  st->writer.head = r.method == "HEAD";
  bool ok = ParseTarget(st->path, r) &&
            EncodedCharactersAllowed(r.raw_path, conn_.config->http.encoded_characters);
  if (!ok) {
    co_await WriteTextError(st->writer, 400, "400 Bad Request");
  } else {
    try {
      co_await conn_.handler->Serve(st->writer, r);
    } catch (...) {
      ReportTaskFailure("request handler", std::current_exception());
      if (!st->writer.committed()) {
        st->writer.Header().Clear();
        st->writer.trailers_.Clear();
        st->writer.WriteHeader(500);
      } else {
        st->writer.Abort();
      }
    }
  }
  st->writer.Finish();
  st->body.Release();
  // Unread request bytes give their window back.
  if (!st->in.empty() && !dead_) {
    nghttp2_session_consume(session_, st->id, st->in.size());
    st->in.clear();
  }
  st->running = false;
  Kick();
  Release(st);
}

}  // namespace

Task<void> ServeH2(H2ServerConn conn) {
  auto server = std::make_shared<H2Server>(std::move(conn));
  if (!server->Init()) co_return;
  co_await server->Serve();
}

}  // namespace ov::proxyengine::internal
