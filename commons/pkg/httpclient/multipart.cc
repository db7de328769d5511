/*
 * Builds a multipart/form-data body as a list of segments. Text segments hold delimiters, part
 * headers and in-memory content, and file segments hold a path plus the size seen by stat. The
 * builder methods append segments, with BeginPart writing each part's delimiter and headers. Build
 * adds the closing delimiter and hands the list to a reader that streams it in order, opening each
 * file only when its turn comes. The total size is therefore known before any byte is read.
 */
#include "commons/pkg/httpclient/multipart.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "commons/pkg/core/encoding.h"
#include "commons/pkg/core/ids.h"
#include "commons/pkg/httpclient/text.h"

namespace ov::httpclient {
namespace {

// Quotes in form names and file names are escaped with a backslash.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Backslashes are escaped too, so an escaped quote cannot be read back as the end of the
    // string.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

using multipart_internal::FilePart;
using multipart_internal::Segment;

class MultipartReader final : public BodyReader {
 public:
  explicit MultipartReader(std::vector<Segment> segments) : segments_(std::move(segments)) {
    for (const Segment& s : segments_) {
      // File sizes are the ones recorded when the file was added, so Size can be reported before
      // reading.
      size_ += std::holds_alternative<std::string>(s) ? std::get<std::string>(s).size()
                                                      : std::get<FilePart>(s).size;
    }
  }

  std::optional<std::uint64_t> Size() const override { return size_; }

  Result<std::size_t> Read(std::span<char> out) override {
    while (index_ < segments_.size()) {
      Segment& seg = segments_[index_];
      if (auto* text = std::get_if<std::string>(&seg)) {
        std::size_t n = std::min(out.size(), text->size() - offset_);
        std::memcpy(out.data(), text->data() + offset_, n);
        offset_ += n;
        if (offset_ == text->size()) Next();
        // An empty text segment yields 0 bytes. The loop moves on to the next segment instead of
        // returning 0, which would signal end of body.
        if (n > 0) return n;
        continue;
      }
      const auto& [path, size] = std::get<FilePart>(seg);
      // Files are opened lazily and one at a time. Next closes each file before the next one
      // opens.
      if (!file_) {
        file_.reset(std::fopen(path.c_str(), "rb"));
        if (!file_) return Unexpected("open " + path + ": " + internal::ErrnoText(errno));
      }
      // Capped at the recorded size, so bytes appended after stat are not sent. For example, size
      // 10, offset 8 and a 4096-byte buffer give want 2.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size - offset_));
      if (want == 0) {
        Next();
        continue;
      }
      std::size_t n = std::fread(out.data(), 1, want, file_.get());
      // A zero read without an error means the file ended before its recorded size.
      if (n == 0) {
        if (std::ferror(file_.get())) return Unexpected("read " + path + ": " + internal::ErrnoText(errno));
        return Unexpected("multipart: " + path + " shrank while it was being sent");
      }
      offset_ += n;
      return n;
    }
    // Zero bytes once all segments are done marks the end of the body.
    return std::size_t{0};
  }

 private:
  void Next() {
    ++index_;
    offset_ = 0;
    file_.reset();
  }

  std::vector<Segment> segments_;
  std::uint64_t size_ = 0;
  std::size_t index_ = 0;
  std::uint64_t offset_ = 0;
  std::unique_ptr<std::FILE, FileCloser> file_;
};

}  // namespace

// 30 random bytes give a 60-character hex boundary, which never needs quoting.
MultipartBuilder::MultipartBuilder() : boundary_(HexEncode(RandomBytes(30))) {}

MultipartBuilder::MultipartBuilder(std::string boundary) : boundary_(std::move(boundary)) {}

std::string MultipartBuilder::ContentType() const {
  // Boundaries with characters special in a header parameter are quoted.
  bool quote = boundary_.find_first_of("()<>@,;:\\\"/[]?= ") != std::string::npos;
  return "multipart/form-data; boundary=" + (quote ? "\"" + boundary_ + "\"" : boundary_);
}

void MultipartBuilder::BeginPart(std::string_view field, const std::string* filename) {
  // Later delimiters start with CRLF, which ends the previous part's content. The first part has
  // no content before it.
  std::string head = has_parts_ ? "\r\n--" + boundary_ + "\r\n" : "--" + boundary_ + "\r\n";
  head += "Content-Disposition: form-data; name=\"" + EscapeQuotes(field) + "\"";
  if (filename != nullptr) {
    head += "; filename=\"" + EscapeQuotes(*filename) + "\"\r\nContent-Type: application/octet-stream";
  }
  head += "\r\n\r\n";
  has_parts_ = true;
  segments_.emplace_back(std::move(head));
}

void MultipartBuilder::AddField(std::string_view name, std::string_view value) {
  BeginPart(name, nullptr);
  // The field value shares the header's segment rather than adding one.
  std::get<std::string>(segments_.back()).append(value);
}

void MultipartBuilder::AddFile(std::string_view field, std::string_view filename, std::string content) {
  std::string name(filename);
  BeginPart(field, &name);
  segments_.emplace_back(std::move(content));
}

Status MultipartBuilder::AddFileFromPath(std::string_view field, std::string_view filename,
                                         std::string path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    return Unexpected("stat " + path + ": " + internal::ErrnoText(errno));
  }
  // Only regular files are accepted, because the part length is taken from st_size.
  if (!S_ISREG(st.st_mode)) return Unexpected("multipart: " + path + " is not a regular file");
  std::string name(filename);
  BeginPart(field, &name);
  segments_.emplace_back(FilePart{std::move(path), static_cast<std::uint64_t>(st.st_size)});
  return Ok();
}

std::unique_ptr<BodyReader> MultipartBuilder::Build() {
  // With no parts, the body is just the closing delimiter.
  std::string tail = has_parts_ ? "\r\n--" + boundary_ + "--\r\n" : "--" + boundary_ + "--\r\n";
  segments_.emplace_back(std::move(tail));
  // Resetting lets the builder start a new body with the same boundary.
  has_parts_ = false;
  return std::make_unique<MultipartReader>(std::exchange(segments_, {}));
}

}  // namespace ov::httpclient
