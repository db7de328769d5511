// The shared HTTP/2 connection loops (see internal/h2_session.h).

#include "proxyengine/internal/h2_session.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "commons/pkg/core/block_cache.h"

namespace ov::proxyengine::internal {
namespace {
// Prepare may grow the read buffer, by doubling, up to this many bytes.
constexpr std::size_t kReadMax = 64 * 1024;
// The writer stops pulling frames once a batch reaches this size, so a batch can exceed it by the
// last chunk nghttp2 returned.
constexpr std::size_t kWriteBatch = 64 * 1024;

// nghttp2 makes and drops a dozen small buffers per stream. They come from the
// per-thread block lists; nghttp2 frees without a size, so each block starts with its
// size (16 bytes keep malloc's alignment).
constexpr std::size_t kBlockHeader = 16;

// Returns the address kBlockHeader bytes past the block start; the size stored in front lets
// H2Free and H2Realloc recover the block length.
void* H2Malloc(std::size_t size, void*) {
  void* block;
  try {
    block = AllocateSmallBlock(size + kBlockHeader);
  } catch (const std::bad_alloc&) {
    return nullptr;  // nghttp2 reports NGHTTP2_ERR_NOMEM
  }
  *static_cast<std::size_t*>(block) = size;
  return static_cast<char*>(block) + kBlockHeader;
}

// Frees with the stored size plus the header, the same length H2Malloc requested.
void H2Free(void* ptr, void*) {
  if (ptr == nullptr) return;
  void* block = static_cast<char*>(ptr) - kBlockHeader;
  FreeSmallBlock(block, *static_cast<std::size_t*>(block) + kBlockHeader);
}

void* H2Calloc(std::size_t n, std::size_t size, void* ud) {
  // Rejects products that would overflow once the header is added: with size 8, any n above
  // (SIZE_MAX - 16) / 8 yields nullptr.
  if (size != 0 && n > (SIZE_MAX - kBlockHeader) / size) return nullptr;
  void* p = H2Malloc(n * size, ud);
  if (p != nullptr) std::memset(p, 0, n * size);
  return p;
}

void* H2Realloc(void* ptr, std::size_t size, void* ud) {
  if (ptr == nullptr) return H2Malloc(size, ud);
  if (size == 0) {
    H2Free(ptr, ud);
    return nullptr;
  }
  // Copies only the bytes both blocks hold; a new block is always taken, never grown in place.
  std::size_t old = *reinterpret_cast<std::size_t*>(static_cast<char*>(ptr) - kBlockHeader);
  void* p = H2Malloc(size, ud);
  if (p == nullptr) return nullptr;
  std::memcpy(p, ptr, std::min(old, size));
  H2Free(ptr, ud);
  return p;
}

nghttp2_mem g_h2_mem{nullptr, &H2Malloc, &H2Free, &H2Calloc, &H2Realloc};
}  // namespace

nghttp2_mem* H2Memory() { return &g_h2_mem; }

std::string_view H2ErrorName(std::uint32_t code) {
  switch (code) {
    case NGHTTP2_NO_ERROR: return "NO_ERROR";
    case NGHTTP2_PROTOCOL_ERROR: return "PROTOCOL_ERROR";
    case NGHTTP2_INTERNAL_ERROR: return "INTERNAL_ERROR";
    case NGHTTP2_FLOW_CONTROL_ERROR: return "FLOW_CONTROL_ERROR";
    case NGHTTP2_SETTINGS_TIMEOUT: return "SETTINGS_TIMEOUT";
    case NGHTTP2_STREAM_CLOSED: return "STREAM_CLOSED";
    case NGHTTP2_FRAME_SIZE_ERROR: return "FRAME_SIZE_ERROR";
    case NGHTTP2_REFUSED_STREAM: return "REFUSED_STREAM";
    case NGHTTP2_CANCEL: return "CANCEL";
    case NGHTTP2_COMPRESSION_ERROR: return "COMPRESSION_ERROR";
    case NGHTTP2_CONNECT_ERROR: return "CONNECT_ERROR";
    case NGHTTP2_ENHANCE_YOUR_CALM: return "ENHANCE_YOUR_CALM";
    case NGHTTP2_INADEQUATE_SECURITY: return "INADEQUATE_SECURITY";
    case NGHTTP2_HTTP_1_1_REQUIRED: return "HTTP_1_1_REQUIRED";
    default: return "unknown error code";
  }
}

void H2Session::Kick() {
  // One posted wake is enough, and only a writer parked in WaitFor needs one.
  if (dead_ || kick_posted_ || !writer_.waiting()) return;  // a busy writer loops again
  kick_posted_ = true;
  // Posting defers the resume until the current handler, and any nghttp2 call on its stack, has
  // returned; the captured shared_ptr keeps the session alive.
  asio::post(*ctx_, [self = shared_from_this()] {
    self->kick_posted_ = false;
    self->Wake(self->writer_);
    self->RunReady();
  });
}

Task<void> H2Session::Run() {
  auto self = shared_from_this();
  writer_running_ = true;
  Start(WriteLoop(self), "http2 writer");
  co_await ReadLoop();
  // After a protocol error closing_ is set and the writer still flushes the GOAWAY; otherwise the
  // socket closes at once.
  if (!closing_) {
    dead_ = true;
    CloseSocket();
  }
  // Wakes a parked writer so it sees dead_ or Finished and exits; OnDead runs only after it has.
  Wake(writer_);
  RunReady();
  if (writer_running_) co_await WaitFor{writer_done_};
  dead_ = true;
  CloseSocket();
  OnDead();
  RunReady();
}

Task<void> H2Session::ReadLoop() {
  while (!dead_) {
    if (!rbuf_->empty()) {
      auto n = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(rbuf_->data()),
                                        rbuf_->size());
      if (n < 0) {
        // nghttp2 has queued a GOAWAY for the protocol error: send it, then close.
        rbuf_->Clear();
        closing_ = true;
        AfterRecv();
        RunReady();
        Kick();
        co_return;
      }
      rbuf_->Consume(static_cast<std::size_t>(n));
      AfterRecv();
      RunReady();
      Kick();
    }
    if (dead_ || closing_) co_return;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
    auto [ec, n] = co_await AsyncReadSome(*stream_, rbuf_->Prepare(kReadMax));
    // A read error or end of stream ends the reader; Run then marks the connection dead.
    if (ec || n == 0) co_return;
    rbuf_->Commit(n);
    OnBytesRead();
  }
}

Task<void> H2Session::WriteLoop(std::shared_ptr<H2Session> self) {
  int empty_rounds = 0;
  while (!dead_) {
    wbuf_.clear();
    while (wbuf_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        dead_ = true;
        break;
      }
      if (n == 0) break;
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    RunReady();
    if (dead_) break;
    if (wbuf_.empty()) {
      // Coroutines resumed above may have queued frames.
      if (nghttp2_session_want_write(session_) && ++empty_rounds < 3) continue;
      empty_rounds = 0;
      // With closing_ set, an empty batch means the GOAWAY went out, so the writer ends.
      if (Finished()) break;
      co_await WaitFor{writer_};
      continue;
    }
    empty_rounds = 0;
    auto [ec, n] = co_await AsyncWrite(*stream_, asio::buffer(wbuf_));
    if (ec) {
      dead_ = true;
      break;
    }
  }
  // Drops a buffer grown past four batches instead of keeping it.
  if (wbuf_.capacity() > 4 * kWriteBatch) {
    wbuf_.clear();
    wbuf_.shrink_to_fit();
  }
  writer_running_ = false;
  // The reader may be waiting for bytes that will never matter now.
  CloseSocket();
  Wake(writer_done_);
  RunReady();
  (void)self;
}

}  // namespace ov::proxyengine::internal
