// Streaming answers: NDJSON records, files and downloads written as they are made.
//
// All of these write through a ResponseWriter and flush as they go, so the client gets
// the first bytes long before the last are ready and the server never holds the whole
// answer. The blocking forms belong in blocking handlers (worker threads); coroutine
// handlers use the Async forms.
#pragma once

#include <filesystem>
#include <string_view>

#include "commons/pkg/core/error.h"
#include "commons/pkg/web/request.h"
#include "commons/pkg/web/response.h"
#include "commons/pkg/web/task.h"

namespace ov::web {

// Writes newline-delimited JSON: one record per line, each sent when written.
class NdjsonWriter {
 public:
  // Sets the status and "Content-Type: application/x-ndjson" (sent with the first line).
  explicit NdjsonWriter(ResponseWriter& w, int status = 200);

  // Writes one record (a JSON text without newlines) and a newline, and flushes.
  ov::Status WriteLine(std::string_view json);
  Task<ov::Status> WriteLineAsync(std::string_view json);

 private:
  ResponseWriter& w_;
};

// Marks the answer as a download named `filename` ("Content-Disposition: attachment").
void SetAttachment(ResponseWriter& w, std::string_view filename);

// Answers with the file's bytes, read and sent in pieces, with its "Content-Length" and
// `content_type`; only the headers for HEAD. A file that cannot be opened answers 404
// "404 page not found". Blocking: call it from blocking handlers.
ov::Status ServeFile(const Request& req, ResponseWriter& w, const std::filesystem::path& file,
                     std::string_view content_type = "application/octet-stream");

}  // namespace ov::web
