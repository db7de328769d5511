/*
 * Streams answers without holding them whole. NdjsonWriter sends each record as its own flushed
 * write. SetAttachment builds a quoted Content-Disposition value. ServeFile copies a file in 64
 * KiB pieces, flushing each one.
 */
#include "commons/pkg/web/stream.h"

#include <cstdio>
#include <memory>
#include <string>

namespace ov::web {

NdjsonWriter::NdjsonWriter(ResponseWriter& w, int status) : w_(w) {
  w_.Header().Set("Content-Type", kContentTypeNDJSON);
  w_.WriteHeader(status);
}

ov::Status NdjsonWriter::WriteLine(std::string_view json) {
  OV_RETURN_IF_ERROR(w_.Write(json));
  OV_RETURN_IF_ERROR(w_.Write("\n"));
  return w_.Flush();
}

// Same steps as WriteLine but ends with FlushAsync, because the blocking Flush is refused on an
// I/O thread.
Task<ov::Status> NdjsonWriter::WriteLineAsync(std::string_view json) {
  if (auto s = w_.Write(json); !s) co_return s;
  if (auto s = w_.Write("\n"); !s) co_return s;
  co_return co_await w_.FlushAsync();
}

void SetAttachment(ResponseWriter& w, std::string_view filename) {
  std::string value = "attachment; filename=\"";
  for (char c : filename) {
    // Quote and backslash get a backslash before them and CR/LF are dropped, so a"b becomes a\"b
    // and the value cannot end the header line.
    if (c == '"' || c == '\\') value.push_back('\\');
    if (c == '\r' || c == '\n') continue;
    value.push_back(c);
  }
  value.push_back('"');
  w.Header().Set("Content-Disposition", value);
}

ov::Status ServeFile(const Request& req, ResponseWriter& w, const std::filesystem::path& file,
                     std::string_view content_type) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "rb"), &std::fclose);
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  // The regular-file check also answers 404 for openable paths such as directories.
  if (!f || ec || !std::filesystem::is_regular_file(file, ec)) {
    w.Data(404, "text/plain", "404 page not found");
    return Ok();
  }
  w.Header().Set("Content-Type", content_type);
  w.Header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (req.Method() == "HEAD") return w.Flush();
  std::string buf(64 * 1024, '\0');
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) {
      OV_RETURN_IF_ERROR(w.Write(std::string_view(buf.data(), n)));
      OV_RETURN_IF_ERROR(w.Flush());
    }
    // A short read ends the loop at end of file or on error; ferror tells them apart. A 300 KiB
    // file takes four 64 KiB reads and one of 44 KiB.
    if (n < buf.size()) break;
  }
  if (std::ferror(f.get())) return Unexpected(Error("reading " + file.string() + " failed"));
  return Ok();
}

}  // namespace ov::web
