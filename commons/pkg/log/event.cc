/*
 * Fans one event out to several writers and pools string buffers per thread. MultiEventWriter
 * skips null writers and flattens nested multi writers. Write stops at the first failing writer,
 * while Close closes every writer and returns the first failure. PooledBuffer takes a buffer from
 * the calling thread's free list and puts it back on destruction.
 */
#include "commons/pkg/log/event.h"

#include <utility>

namespace ov::log {

MultiEventWriter::MultiEventWriter(const std::vector<std::shared_ptr<EventWriter>>& writers) {
  for (const auto& writer : writers) {
    if (writer == nullptr) continue;
    if (auto* multi = dynamic_cast<MultiEventWriter*>(writer.get())) {
      writers_.insert(writers_.end(), multi->writers_.begin(), multi->writers_.end());
    } else {
      writers_.push_back(writer);
    }
  }
}

Status MultiEventWriter::Write(const Event& event) {
  for (const auto& writer : writers_) {
    OV_RETURN_IF_ERROR(writer->Write(event));
  }
  return Ok();
}

Status MultiEventWriter::Close() {
  Status first = Ok();
  for (const auto& writer : writers_) {
    Status st = writer->Close();
    // Closing continues past a failure, so every writer gets its Close.
    if (!st && first) first = st;
  }
  return first;
}

std::shared_ptr<EventWriter> JoinWriters(const std::vector<std::shared_ptr<EventWriter>>& writers) {
  // A single non-null writer is returned as it is; an empty list gives a MultiEventWriter whose
  // Write and Close succeed at once.
  if (writers.size() == 1 && writers[0] != nullptr) return writers[0];
  return std::make_shared<MultiEventWriter>(writers);
}

namespace {

// New buffers start with room for a typical line; buffers that grew past kMaxKept (a
// panic's stack trace, a huge message) are dropped rather than kept for the thread's life.
constexpr size_t kInitialCapacity = 256;
constexpr size_t kMaxKept = 64 * 1024;
constexpr size_t kMaxPooled = 8;

struct ThreadPool {
  std::vector<std::string> free;
};

ThreadPool& Pool() {
  thread_local ThreadPool pool;
  return pool;
}

}  // namespace

PooledBuffer::PooledBuffer() {
  auto& pool = Pool();
  if (!pool.free.empty()) {
    buf_ = std::move(pool.free.back());
    pool.free.pop_back();
  } else {
    buf_.reserve(kInitialCapacity);
  }
}

PooledBuffer::~PooledBuffer() {
  auto& pool = Pool();
  // A buffer larger than kMaxKept, or a ninth buffer when eight are already pooled, is freed.
  // clear keeps the capacity for the next user on this thread.
  if (buf_.capacity() > kMaxKept || pool.free.size() >= kMaxPooled) return;
  buf_.clear();
  pool.free.push_back(std::move(buf_));
}

}  // namespace ov::log
