// Reporting of failures that escape a task: exceptions out of coroutines spawned on an
// Asio executor, panics of HTTP handlers, faults of background work.
//
// The process installs one reporter at start (the logging setup does, so that failures
// reach the service log); until then they go to stderr. Every report is also counted,
// so tests and metrics can see that something failed where nobody was waiting.
//
// SpawnCompletion is the completion handler for every asio::co_spawn of this code base
// (asio::detached swallows exceptions and is not used):
//
//   asio::co_spawn(executor, Run(), ov::web::SpawnCompletion{"redis reader"});
//
// Thread-safety: everything here may be used from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace ov::web {

using FailureReporter = std::function<void(std::string_view where, std::exception_ptr error)>;

// Installs the process-wide reporter (empty: back to stderr). It must not throw.
void SetFailureReporter(FailureReporter reporter);
// Counts the failure and hands it to the reporter. `where` names the task.
void ReportFailure(std::string_view where, std::exception_ptr error) noexcept;
// Failures reported since the process started.
std::uint64_t FailureCount() noexcept;
// The text of an exception ("unknown exception" for a non-standard one).
std::string DescribeException(std::exception_ptr error);

struct SpawnCompletion {
  std::string_view where;  // a literal: it must outlive the task
  void operator()(std::exception_ptr error) const noexcept {
    if (error) ReportFailure(where, error);
  }
  template <typename T>
  void operator()(std::exception_ptr error, T&&) const noexcept {
    if (error) ReportFailure(where, error);
  }
};

}  // namespace ov::web
