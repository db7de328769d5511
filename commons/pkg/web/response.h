// ResponseWriter: how a handler answers a request.
//
// A handler sets the status and header fields, then writes the body. Nothing reaches
// the client until the handler returns, unless it flushes: the first flush sends the
// status line and headers and the body written so far, later flushes send what was
// written since, so a long answer (NDJSON, a zip archive, a file) goes out as it is
// made. A streamed answer is sent with the "Content-Length" the handler set, or else
// chunked. After the first flush the status and headers can no longer change.
//
// Flushing blocks until the bytes are handed to the socket. A blocking handler (on a
// worker thread) calls Flush(); a coroutine handler, which runs on an I/O thread and
// must not block, awaits FlushAsync(). A write or flush fails once the client has gone.
//
// ResponseWriter is an interface so that a middleware can hand the rest of the chain
// a writer of its own that records or rewrites what is written and passes it on.
//
// Thread-safety: a writer is used by one thread at a time (the handler's).
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "commons/pkg/core/error.h"
#include "commons/pkg/web/headers.h"
#include "commons/pkg/web/task.h"
#include "commons/pkg/core/http_status.h"

namespace ov::web {

inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";
inline constexpr std::string_view kContentTypeJSON = "application/json; charset=utf-8";
inline constexpr std::string_view kContentTypeNDJSON = "application/x-ndjson";

// The standard reason phrase of a status ("Not Found"), or "" for an unknown one.
using ::ov::http::StatusText;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header fields to send. Changes after the headers are sent have no effect.
  virtual HeaderMap& Header() = 0;
  // Sets the status (200 until set). Ignored once the headers are sent.
  virtual void WriteHeader(int status) = 0;
  // The status set so far (200 when none was set).
  virtual int StatusCode() const = 0;
  // Appends to the body. Fails once the client has gone.
  virtual ov::Status Write(std::string_view data) = 0;
  // Sends the headers (first time) and the body written so far; from blocking handlers
  // only (on an I/O thread it fails without sending: use FlushAsync there).
  virtual ov::Status Flush() = 0;
  // Same as Flush, for coroutines on the I/O thread.
  virtual Task<ov::Status> FlushAsync() = 0;
  // True once the headers have been sent to the client.
  virtual bool HeadersSent() const = 0;
  // Bytes of body written so far; -1 while nothing was written.
  virtual std::int64_t BodySize() const = 0;

  // True when a status was set or body bytes were written (a wrapping writer forwards
  // this to the writer it wraps).
  virtual bool Written() const { return status_set_ || BodySize() >= 0; }

  // Shorthands: status, "Content-Type" and the whole body.
  void String(int status, std::string_view text) { Data(status, kContentTypeText, text); }
  // A JSON answer from text that is already JSON.
  void JSON(int status, std::string_view json) { Data(status, kContentTypeJSON, json); }
  // A JSON answer written by ov::json::Marshal (the form peers expect).
  template <typename J>
    requires std::same_as<J, nlohmann::json> || std::same_as<J, nlohmann::ordered_json>
  void JSON(int status, const J& value) {
    JSON(status, std::string_view(MarshalJSON(value)));
  }
  void Data(int status, std::string_view content_type, std::string_view body);
  // Status (a 3xx) and "Location".
  void Redirect(int status, std::string_view location);

 protected:
  static std::string MarshalJSON(const nlohmann::json& v);
  static std::string MarshalJSON(const nlohmann::ordered_json& v);
  // Set by implementations when WriteHeader is called.
  bool status_set_ = false;
};

// A ResponseWriter that keeps everything in memory: for tests of handlers, and for
// middlewares that must see a whole answer before passing it on. Flushes only mark the
// headers as sent.
class ResponseRecorder final : public ResponseWriter {
 public:
  HeaderMap& Header() override { return headers_; }
  void WriteHeader(int status) override;
  int StatusCode() const override { return status_; }
  ov::Status Write(std::string_view data) override;
  ov::Status Flush() override;
  Task<ov::Status> FlushAsync() override;
  bool HeadersSent() const override { return flushed_; }
  std::int64_t BodySize() const override { return written_ ? std::int64_t(body_.size()) : -1; }

  const std::string& body() const { return body_; }
  const HeaderMap& headers() const { return headers_; }
  // Number of flushes so far.
  int flushes() const { return flushes_; }

 private:
  HeaderMap headers_;
  int status_ = 200;
  std::string body_;
  bool written_ = false;
  bool flushed_ = false;
  int flushes_ = 0;
};

}  // namespace ov::web
