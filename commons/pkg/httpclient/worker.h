// The worker thread of a client (internal).
//
// One curl multi handle per client, driven by one named thread. Every easy handle of
// the client runs inside this multi handle, so connections, the DNS cache and TLS
// sessions are reused across requests without sharing curl state between threads.
// Other threads talk to the worker only through the command queue below; curl calls
// happen on the worker thread alone.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "commons/pkg/httpclient/transfer.h"

namespace ov::httpclient::internal {

class Worker {
 public:
  struct Settings {
    std::string thread_name;
    long max_idle_connections = 100;
  };

  explicit Worker(Settings settings);
  ~Worker();  // Stop()
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the prepared transfer. False when the worker has stopped (nothing taken).
  bool Submit(std::shared_ptr<Transfer> t);
  // Ends the transfer now with `aborted` set; does nothing once it is done. Never blocks
  // for long: safe to call from a context's cancellation callback.
  void Abort(std::shared_ptr<Transfer> t);
  // Lets a paused transfer continue once its buffers have room or data again.
  void Resume(std::shared_ptr<Transfer> t);
  // Ends every transfer with Failure::kClosed and joins the thread. Idempotent.
  void Stop();

 private:
  enum class Op { kAdd, kAbort, kResume };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  void Post(Op op, std::shared_ptr<Transfer> t);
  void Run();
  void Start(const std::shared_ptr<Transfer>& t);
  void Finish(Transfer* t, CURLcode code, Transfer::Failure failure, bool aborted);
  void ResumeNow(Transfer* t);
  // Ends transfers whose phase time-out has passed; returns the ms until the next one.
  long CheckPhases();

  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::vector<Command> commands_;  // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;  // worker thread only
  std::string thread_name_;
  std::thread thread_;
  std::once_flag stop_once_;
};

}  // namespace ov::httpclient::internal
