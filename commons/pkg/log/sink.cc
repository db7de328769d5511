/*
 * Implements the sinks: a descriptor sink that keeps calling write(2) until every byte is taken,
 * the process-wide stdout and stderr sinks, the fan-out MultiSink that flattens nested ones, and
 * the standard-error helpers through which the logging code reports its own failures.
 */
#include "commons/pkg/log/sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace ov::log {

// A partial write drops the taken prefix and writes the rest, and EINTR retries. Any other error
// stops with errno's text, and bytes already written stay written.
Status FdSink::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(std::string("write failed: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::shared_ptr<Sink> StdoutSink() {
  static const std::shared_ptr<Sink> sink = std::make_shared<FdSink>(STDOUT_FILENO);
  return sink;
}

std::shared_ptr<Sink> StderrSink() {
  static const std::shared_ptr<Sink> sink = std::make_shared<FdSink>(STDERR_FILENO);
  return sink;
}

// Null entries are skipped, and a nested MultiSink adds its own sinks rather than itself, so a
// write never recurses.
MultiSink::MultiSink(const std::vector<std::shared_ptr<Sink>>& sinks) {
  for (const auto& sink : sinks) {
    if (sink == nullptr) continue;
    if (auto* multi = dynamic_cast<MultiSink*>(sink.get())) {
      sinks_.insert(sinks_.end(), multi->sinks_.begin(), multi->sinks_.end());
    } else {
      sinks_.push_back(sink);
    }
  }
}

Status MultiSink::Write(std::string_view data) {
  for (const auto& sink : sinks_) {
    OV_RETURN_IF_ERROR(sink->Write(data));
  }
  return Ok();
}

Status MultiSink::Close() {
  Status first = Ok();
  for (const auto& sink : sinks_) {
    Status st = sink->Close();
    // Keeps the first failure but still closes every remaining sink.
    if (!st && first) first = st;
  }
  return first;
}

std::shared_ptr<Sink> JoinSinks(const std::vector<std::shared_ptr<Sink>>& sinks) {
  // Only a single non-null sink comes back unwrapped. An empty list still gives a MultiSink, whose
  // writes do nothing and succeed.
  if (sinks.size() == 1 && sinks[0] != nullptr) return sinks[0];
  return std::make_shared<MultiSink>(sinks);
}

void ReportProblem(std::string_view line) {
  std::string out(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  (void)FdSink(STDERR_FILENO).Write(out);
}

void ReportProblemWithTime(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // strftime returns 0 when the stamp does not fit, and the line then goes out without it.
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out(stamp, n);
  out.append(line);
  ReportProblem(out);
}

}  // namespace ov::log
