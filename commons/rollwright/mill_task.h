// A background thread that runs one job on request, with requests coalesced.
//
// The rotating writer asks its mill to prune and compress after every rotation. A request
// never blocks the writer: while one is pending, further requests are dropped, so a burst of
// rotations yields at most one more run. The thread starts on the first request, carries a
// name, and is stopped and joined when the task is destroyed; a run in progress is told to
// stop through its stop token. All methods are thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace ov::rollwright {

class MillTask {
 public:
  using Job = std::function<void(std::stop_token)>;

  // `name` is the thread's name (15 bytes at most); `job` runs on that thread.
  MillTask(std::string name, Job job);
  ~MillTask();
  MillTask(const MillTask&) = delete;
  MillTask& operator=(const MillTask&) = delete;

  // Asks for one more run without waiting; starts the thread on the first call.
  void Request();
  // Waits until no run is pending or in progress.
  void WaitIdle();

 private:
  void Loop(std::stop_token stop);

  const std::string name_;
  const Job job_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
  bool running_ = false;
  std::jthread thread_;  // last: stopped and joined before the other members go
};

}  // namespace ov::rollwright
