// multipart/form-data request bodies.
//
// MultipartBuilder collects form fields and files and turns them into a BodyReader of
// known length, so large files (log uploads) are streamed from disk instead of being
// held in memory. The wire form: each part opens with "--boundary", carries a
// Content-Disposition header (and "Content-Type: application/octet-stream" for files),
// and the body closes with "--boundary--".
//
// Thread-safety: a builder and its reader belong to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commons/pkg/core/error.h"
#include "commons/pkg/httpclient/client.h"

namespace ov::httpclient {

namespace multipart_internal {
// A file part's content: read from `path`, `size` bytes.
struct FilePart {
  std::string path;
  std::uint64_t size = 0;
};
using Segment = std::variant<std::string, FilePart>;
}  // namespace multipart_internal

class MultipartBuilder {
 public:
  // A builder with a random boundary.
  MultipartBuilder();
  // A builder with the given boundary (1 to 70 characters that never occur in the parts).
  explicit MultipartBuilder(std::string boundary);

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=<boundary>", for the Content-Type header.
  std::string ContentType() const;

  // Adds a form field.
  void AddField(std::string_view name, std::string_view value);
  // Adds a file part held in memory.
  void AddFile(std::string_view field, std::string_view filename, std::string content);
  // Adds a file part read from `path` while the body is sent. Its length is taken now;
  // a file that shrinks before it is sent fails the request, one that grows is sent
  // with its first bytes only.
  Status AddFileFromPath(std::string_view field, std::string_view filename, std::string path);

  // The finished body. The builder is empty afterwards.
  std::unique_ptr<BodyReader> Build();

 private:
  // Opens a part: boundary line and headers.
  void BeginPart(std::string_view field, const std::string* filename);

  std::string boundary_;
  std::vector<multipart_internal::Segment> segments_;
  bool has_parts_ = false;
};

}  // namespace ov::httpclient
