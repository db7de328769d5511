// One HTTP exchange as the worker thread and the calling thread share it (internal).
//
// The calling thread prepares the curl easy handle, hands the Transfer to the worker
// and then waits on `cv`. The worker owns the easy handle while it is in the multi
// handle and runs every curl callback. Fields are grouped by who may touch them.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commons/pkg/core/error.h"
#include "commons/pkg/httpclient/client.h"

namespace ov::httpclient::internal {

using SteadyTime = std::chrono::steady_clock::time_point;

// Phase limits of a transfer (zero: none), fixed before it starts.
struct PhaseLimits {
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds tls{0};
  std::chrono::milliseconds response_header{0};
  bool tls_connection = false;  // https: a TLS handshake follows the TCP connect
};

struct Transfer {
  // Buffered body bytes above which the worker pauses the download (streaming only)
  // and below which the caller refills the upload.
  static constexpr std::size_t kDownloadLimit = 256 * 1024;
  static constexpr std::size_t kUploadLowWater = 64 * 1024;
  static constexpr std::size_t kUploadChunk = 64 * 1024;

  // Why the worker ended a transfer on its own.
  enum class Failure { kNone, kDialTimeout, kTlsTimeout, kHeaderTimeout, kClosed };

  // --- Set before submission, read-only afterwards.
  CURL* easy = nullptr;
  PhaseLimits limits;
  bool streaming = false;     // body goes to down_buf for the caller, else to `body`
  bool has_reader = false;    // upload comes from a BodyReader via the caller
  bool auto_gzip = false;     // gzip was asked for by the client (curl decodes it)
  const std::string* fixed_body = nullptr;  // upload without reader (nullptr: no body)
  const std::function<Status(std::string_view)>* connection_check = nullptr;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers{nullptr, curl_slist_free_all};
  char errbuf[CURL_ERROR_SIZE] = {};

  // --- Worker thread only (curl callbacks and the worker loop).
  SteadyTime started{};
  // Sockets opened for this transfer's connection attempts (never closed by us; only
  // read while the connection is being made) and when one was first seen connected.
  std::vector<int> sockets;
  std::optional<SteadyTime> tcp_connected_at;
  bool prereq_done = false;   // connection ready (TCP + TLS), request about to go out
  SteadyTime prereq_at{};
  bool upload_done = false;   // the read callback has reported the end of the body
  SteadyTime upload_done_at{};
  bool head_done = false;     // the final response's header has been read
  bool in_multi = false;
  std::size_t fixed_off = 0;  // upload position in fixed_body
  std::string last_header;    // name of the last header line, for folded lines
  Response head;              // being parsed; published through head_ready
  std::string body;           // whole-body mode; handed over with `done`
  // Set by the worker before `done` and read by the caller after it.
  Failure failure = Failure::kNone;
  std::optional<Error> check_error;  // connection_check refused an address
  std::string refused_address;       // "ip:port" refused by connection_check

  // --- Shared, guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  bool head_ready = false;
  bool done = false;
  CURLcode code = CURLE_OK;
  bool aborted = false;                 // removed on request (caller cancel or sink error)
  // Download buffer (streaming) and its pause state.
  std::string down_buf;
  bool recv_paused = false;
  // Upload buffer; up_eof once the whole body is in it.
  std::string up_buf;
  std::size_t up_off = 0;
  bool up_eof = true;
  bool send_paused = false;
};

// Installs the curl callbacks that move data between the easy handle and `t`.
void InstallCallbacks(Transfer* t);

}  // namespace ov::httpclient::internal
