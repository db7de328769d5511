// Byte sinks: where finished log lines go.
//
// A Sink takes one finished line per Write and stores it whole; the line writers hand
// each line over in one call, so lines of concurrent callers never mix as long as the
// sink writes each call in one piece (FdSink uses one write(2); the rotating file writer
// holds its own mutex). MultiSink joins several sinks: each line goes to every sink in
// order, and a sink that fails stops the line from reaching the sinks after it.
//
// Thread-safety: every Sink may be written from any number of threads at once.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "commons/pkg/core/error.h"

namespace ov::log {

class Sink {
 public:
  virtual ~Sink() = default;
  // Stores `data` whole, or fails.
  virtual Status Write(std::string_view data) = 0;
  // Closes the sink when it can be closed (Fatalfc does this before the process ends);
  // sinks that cannot be closed do nothing.
  virtual Status Close() { return Ok(); }
};

// A sink over an open file descriptor that it does not own: one write(2) per line (more
// only when the kernel takes a part of it). Close does nothing.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override;

 private:
  int fd_;
};

// The process's standard output and standard error.
std::shared_ptr<Sink> StdoutSink();
std::shared_ptr<Sink> StderrSink();

// Several sinks as one; nested MultiSinks are flattened.
class MultiSink final : public Sink {
 public:
  explicit MultiSink(const std::vector<std::shared_ptr<Sink>>& sinks);
  Status Write(std::string_view data) override;
  // Closes every sink; the first failure is returned.
  Status Close() override;

 private:
  std::vector<std::shared_ptr<Sink>> sinks_;
};

// The given sinks joined: the sink itself when there is exactly one, else a MultiSink.
std::shared_ptr<Sink> JoinSinks(const std::vector<std::shared_ptr<Sink>>& sinks);

// Writes one diagnostic line about the logging machinery itself to standard error, in
// one write; a line end is added when `line` lacks one.
void ReportProblem(std::string_view line);

// The same, led by the local date and time ("2006/01/02 15:04:05 "), as the process's
// plain diagnostic logger writes it.
void ReportProblemWithTime(std::string_view line);

}  // namespace ov::log
