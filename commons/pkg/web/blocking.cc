/*
 * Implements the worker pool and the awaiter that moves a coroutine's blocking work onto it. Jobs
 * go into a bounded deque under one mutex; each worker waits on the condition variable, pops a job
 * and runs it outside the lock. On an I/O thread OffloadAwaiter submits a pointer to itself as the
 * job, and the worker runs the work, then asks the loop to resume the coroutine; with no loop
 * installed the work runs inline. A refused submission resumes the coroutine at once, and its
 * resume throws PoolOverloaded.
 */
#include "commons/pkg/web/blocking.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "commons/pkg/web/failure.h"

namespace ov::web {

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;
  std::size_t max_queue = 1;
  bool stopped = false;
  std::vector<std::thread> threads;

  void Run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu);
        // Waking on stopped as well lets Stop release threads that sit idle.
        cv.wait(lock, [this] { return stopped || !queue.empty(); });
        // A thread returns only when stopped and the queue is empty, so jobs queued before Stop
        // still run.
        if (queue.empty()) return;  // stopped and drained
        job = queue.front();
        queue.pop_front();
      }
      // Running outside the lock lets other workers and submitters proceed. A raw job's fn must
      // not throw: an exception leaving the thread function calls std::terminate, which is why the
      // callable overload wraps its call in try.
      job.fn(job.arg);
    }
  }
};

WorkerPool::WorkerPool(std::string name, std::size_t threads, std::size_t max_queue)
    : state_(std::make_unique<State>()) {
  // Zero is raised to 1, both for the queue bound and for the thread count.
  state_->max_queue = std::max<std::size_t>(max_queue, 1);
  threads = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < threads; ++i) {
    state_->threads.emplace_back([this, name, i] {
      // Thread names are cut to 15 bytes; for example "api-server" gives "api-server-wk12" for
      // thread 12.
      std::string thread_name = (name + "-wk" + std::to_string(i)).substr(0, 15);
      pthread_setname_np(pthread_self(), thread_name.c_str());
      state_->Run();
    });
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(Job job) {
  {
    std::lock_guard lock(state_->mu);
    // A full queue is refused instead of waited on; with max_queue 1 a second pending job fails
    // until a worker takes the first.
    if (state_->stopped || state_->queue.size() >= state_->max_queue) return false;
    state_->queue.push_back(job);
  }
  // Notifying after the lock is released avoids waking a worker straight into a held mutex.
  state_->cv.notify_one();
  return true;
}

bool WorkerPool::TrySubmit(std::move_only_function<void()> fn) {
  // The callable lives on the heap so the Job can carry it as a single pointer.
  auto holder = std::make_unique<std::move_only_function<void()>>(std::move(fn));
  Job job{[](void* arg) {
            // The job takes ownership back, so the callable is deleted after it runs, even when it
            // throws.
            std::unique_ptr<std::move_only_function<void()>> f(
                static_cast<std::move_only_function<void()>*>(arg));
            try {
              (*f)();
            } catch (...) {
              ReportFailure("worker pool job", std::current_exception());
            }
          },
          holder.get()};
  if (!TrySubmit(job)) return false;
  // Ownership passes to the queued job only once it is accepted; on refusal holder still frees the
  // callable.
  holder.release();
  return true;
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    // Swapping the threads out leaves nothing for a second Stop to join, which makes Stop
    // idempotent; threads() then reports 0.
    threads.swap(state_->threads);
  }
  state_->cv.notify_all();
  for (std::thread& t : threads) t.join();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads.size();
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

namespace blocking_internal {

namespace {
// Each I/O thread sees its own loop; every other thread sees nullptr.
thread_local Loop* current_loop = nullptr;
}  // namespace

Loop* CurrentLoop() noexcept { return current_loop; }
void SetCurrentLoop(Loop* loop) noexcept { current_loop = loop; }

bool OffloadAwaiter::await_ready() {
  // The loop is recorded here for await_suspend and RunJob.
  loop_ = CurrentLoop();
  if (loop_ != nullptr) return false;
  call_(work_);  // not on an I/O thread: blocking here is fine
  return true;
}

bool OffloadAwaiter::await_suspend(std::coroutine_handle<> h) {
  handle_ = h;
  // Returning true keeps the coroutine suspended until the worker resumes it through the loop.
  if (loop_->pool().TrySubmit(WorkerPool::Job{&OffloadAwaiter::RunJob, this})) return true;
  refused_ = true;  // resume at once; await_resume reports the refusal
  return false;
}

void OffloadAwaiter::RunJob(void* self) {
  auto* a = static_cast<OffloadAwaiter*>(self);
  a->call_(a->work_);  // the work catches its own exceptions (RunBlocking)
  // Resume hands the handle to the loop's thread, so the coroutine continues there rather than on
  // the worker.
  a->loop_->Resume(a->handle_);
}

void OffloadAwaiter::await_resume() {
  if (refused_) throw PoolOverloaded();
}

}  // namespace blocking_internal

}  // namespace ov::web
