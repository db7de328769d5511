// One log event as the standard logger hands it to its line writers.
//
// The standard logger fills an Event with views into its own fields and the caller's
// data, hands it to its EventWriter and forgets it; a writer turns it into one finished
// line (text, JSON, message only) and hands that line to its sink in one write. An
// Event is only valid during the Write call that receives it.
//
// Thread-safety: EventWriters are immutable after construction and called from any
// number of threads at once; each call works in its own buffer (see BufferPool).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/error.h"
#include "commons/pkg/log/level.h"
#include "commons/pkg/log/mdc.h"

namespace ov::log {

// Where a log call was made: the source file's path and the line.
struct CallSite {
  std::string_view file;
  std::uint32_t line = 0;
};

struct Event {
  // Absent only for the usage-metrics loggers' events.
  std::optional<Level> level;
  // The moment the message was set.
  std::chrono::system_clock::time_point time;
  // Fixed fields of the logger that wrote the event; absent when it has none.
  std::optional<std::string_view> application;
  std::optional<std::string_view> threadid;
  std::optional<std::string_view> logger;
  // Trace and span ids; empty when the context has none.
  std::string_view trace_id;
  std::string_view span_id;
  std::string_view span_trace_id;
  // The tenant id; the standard logger always sets it (empty without a tenant).
  std::optional<std::string_view> tenant_id;
  // The place of the log call, for loggers that record it.
  std::optional<CallSite> caller;
  // Request-scoped fields; may be null.
  const MdcMap* mdc = nullptr;
  // The formatted message; empty means none.
  std::string_view message;
  // The stack trace of a panic line, written after the message and a line feed.
  std::string_view stack;
};

// Turns events into lines for one output.
class EventWriter {
 public:
  virtual ~EventWriter() = default;
  // Writes one event as one line. Errors are reported by the caller on standard error.
  virtual Status Write(const Event& event) = 0;
  // Closes the outputs that can be closed (before Fatalfc ends the process).
  virtual Status Close() = 0;
};

// Several writers as one: each event goes to every writer in order; a writer that fails
// stops the event from reaching the writers after it. Nested groups are flattened.
class MultiEventWriter final : public EventWriter {
 public:
  explicit MultiEventWriter(const std::vector<std::shared_ptr<EventWriter>>& writers);
  Status Write(const Event& event) override;
  Status Close() override;

 private:
  std::vector<std::shared_ptr<EventWriter>> writers_;
};

// The given writers joined (the writer itself when there is exactly one).
std::shared_ptr<EventWriter> JoinWriters(const std::vector<std::shared_ptr<EventWriter>>& writers);

// Reusable line buffers shared by every line writer. A buffer is taken for one line and
// comes back empty; the pool is per thread, so taking and returning takes no lock, and a
// writer that logs while it writes (nested use) simply takes a second buffer.
class PooledBuffer {
 public:
  PooledBuffer();
  ~PooledBuffer();
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  std::string& operator*() { return buf_; }
  std::string* operator->() { return &buf_; }

 private:
  std::string buf_;
};

}  // namespace ov::log
