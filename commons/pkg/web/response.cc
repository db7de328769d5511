/*
 * Implements ResponseWriter's shorthands through its virtual methods, and ResponseRecorder, which
 * keeps the status and body in memory and only counts flushes. Data sets the header before
 * WriteHeader so the header is in place before anything can be sent.
 */
#include "commons/pkg/web/response.h"

#include <string>

#include <nlohmann/json.hpp>

#include "commons/pkg/core/json.h"

namespace ov::web {

void ResponseWriter::Data(int status, std::string_view content_type, std::string_view body) {
  Header().Set("Content-Type", content_type);
  WriteHeader(status);
  (void)Write(body);
}

std::string ResponseWriter::MarshalJSON(const nlohmann::json& v) { return json::Marshal(v); }
std::string ResponseWriter::MarshalJSON(const nlohmann::ordered_json& v) { return json::Marshal(v); }

void ResponseWriter::Redirect(int status, std::string_view location) {
  Header().Set("Location", location);
  WriteHeader(status);
}

void ResponseRecorder::WriteHeader(int status) {
  // After a flush the status is frozen, just as a real writer ignores it once the headers are
  // sent.
  if (flushed_) return;
  status_ = status;
  status_set_ = true;
}

ov::Status ResponseRecorder::Write(std::string_view data) {
  written_ = true;
  body_.append(data);
  return Ok();
}

ov::Status ResponseRecorder::Flush() {
  flushed_ = true;
  ++flushes_;
  return Ok();
}

Task<ov::Status> ResponseRecorder::FlushAsync() { co_return Flush(); }

}  // namespace ov::web
