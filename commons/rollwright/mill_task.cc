#include "commons/rollwright/mill_task.h"

#include <pthread.h>

namespace ov::rollwright {

MillTask::MillTask(std::string name, Job job) : name_(std::move(name)), job_(std::move(job)) {}

MillTask::~MillTask() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void MillTask::Request() {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token stop) { Loop(std::move(stop)); });
  }
  if (pending_) return;
  pending_ = true;
  cv_.notify_all();
}

void MillTask::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !pending_ && !running_; });
}

void MillTask::Loop(std::stop_token stop) {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mu_);
  while (true) {
    if (!cv_.wait(lock, stop, [this] { return pending_; })) break;
    pending_ = false;
    running_ = true;
    lock.unlock();
    try {
      job_(stop);
    } catch (...) {
      // A failing run must not end the thread; the job reports its own errors.
    }
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
  // Stopped: nothing will run any more, so whoever waits for idleness may go on.
  pending_ = false;
  cv_.notify_all();
}

}  // namespace ov::rollwright
