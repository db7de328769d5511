// "logs": copies of the service's log files modified within the bundle's date range,
// under their path relative to the log directory (so that equal names in different
// folders stay apart), optionally with IP addresses scrubbed. Copies stream through
// small buffers; compressed logs are decompressed and compressed again on the fly.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "commons/pkg/core/format.h"
#include "commons/pkg/supportbundle/files.h"
#include "commons/pkg/supportbundle/parts.h"
#include "commons/pkg/supportbundle/scrub.h"
#include "commons/pkg/utils/osutil.h"

namespace ov::supportbundle::parts {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Read and write buffer size of 64 KiB; Sink flushes once its buffer reaches it.
constexpr std::size_t kChunk = 64 * 1024;
// A line longer than this is written in pieces cut after white space (addresses never
// contain any), so one huge line does not have to be held whole.
constexpr std::size_t kMaxPending = 1 << 20;

// Reads a plain or gzip file in chunks.
class Source {
 public:
  // For gzip, zlib is given a dup of the descriptor, because gzclose closes the descriptor it
  // holds while File keeps and closes its own; if gzdopen fails, the dup is closed here.
  static Result<Source> Open(const std::string& path, bool gzip) {
    OV_ASSIGN_OR_RETURN(File file, OpenForReading(path));
    Source s;
    if (gzip) {
      int fd = ::dup(file.fd());
      s.gz_ = fd < 0 ? nullptr : ::gzdopen(fd, "rb");
      if (s.gz_ == nullptr) {
        if (fd >= 0) ::close(fd);
        return Unexpected(Sprintf("cannot read gzip stream of %s", path));
      }
    }
    s.file_ = std::move(file);
    s.path_ = path;
    return s;
  }
  Source() = default;
  // The moved-from Source gives up its gzip handle, so only one destructor closes it.
  Source(Source&& o) noexcept : file_(std::move(o.file_)), gz_(o.gz_), path_(std::move(o.path_)) {
    o.gz_ = nullptr;
  }
  ~Source() {
    if (gz_ != nullptr) ::gzclose(gz_);
  }

  // Bytes read into buf (0 at the end).
  Result<std::size_t> Read(char* buf, std::size_t size) {
    // gzread returns decompressed bytes, so n bears no relation to bytes on disk; the size fits in
    // unsigned because the only caller passes kChunk.
    if (gz_ != nullptr) {
      int n = ::gzread(gz_, buf, unsigned(size));
      if (n < 0) {
        int err = 0;
        const char* text = ::gzerror(gz_, &err);
        return Unexpected(Sprintf("gzip: %s", text != nullptr ? text : "read error"));
      }
      return std::size_t(n);
    }
    // A plain read is retried when a signal interrupts it (EINTR); any other error is returned
    // together with the path.
    while (true) {
      ssize_t n = ::read(file_.fd(), buf, size);
      if (n >= 0) return std::size_t(n);
      if (errno != EINTR) return Unexpected(osutil::PathError("read", path_, errno));
    }
  }

  // The gzip handle is closed before the file and set to null so the destructor does not close it
  // again; a gzip close error returns before File::Close is reached.
  Status Close() {
    if (gz_ != nullptr) {
      int rc = ::gzclose(gz_);
      gz_ = nullptr;
      if (rc != Z_OK) return Unexpected(Sprintf("gzip: closing %s failed (%d)", path_, rc));
    }
    return file_.Close();
  }

 private:
  File file_;
  gzFile gz_ = nullptr;
  std::string path_;
};

// Writes a plain or gzip file through a buffer.
class Sink {
 public:
  // Duplicates the descriptor in the same way as Source::Open, here for writing a newly created
  // private file.
  static Result<Sink> Create(const std::string& path, bool gzip) {
    OV_ASSIGN_OR_RETURN(File file, CreatePrivateFile(path));
    Sink s;
    if (gzip) {
      int fd = ::dup(file.fd());
      s.gz_ = fd < 0 ? nullptr : ::gzdopen(fd, "wb");
      if (s.gz_ == nullptr) {
        if (fd >= 0) ::close(fd);
        return Unexpected(Sprintf("cannot write gzip stream of %s", path));
      }
    }
    s.file_ = std::move(file);
    s.path_ = path;
    return s;
  }
  Sink() = default;
  Sink(Sink&& o) noexcept
      : file_(std::move(o.file_)), gz_(o.gz_), path_(std::move(o.path_)), buf_(std::move(o.buf_)) {
    o.gz_ = nullptr;
  }
  ~Sink() {
    if (gz_ != nullptr) ::gzclose(gz_);
  }

  // Data is gathered until 64 KiB or more are held, so the many small writes of scrubbed lines
  // reach the file in large pieces.
  Status Write(std::string_view data) {
    buf_.append(data);
    if (buf_.size() >= kChunk) return Flush();
    return Ok();
  }

  // Flushes, then closes the gzip stream, then the file; the file is closed even after an earlier
  // error, and the first error is the one returned.
  Status Close() {
    Status st = Flush();
    if (gz_ != nullptr) {
      int rc = ::gzclose(gz_);
      gz_ = nullptr;
      if (st && rc != Z_OK) st = Unexpected(Sprintf("gzip: closing %s failed (%d)", path_, rc));
    }
    Status closed = file_.Close();
    return st ? closed : st;
  }

 private:
  // gzwrite takes an unsigned length and returns an int count, so data goes in pieces of at most 1
  // GiB and a short count is an error; the buffer is cleared only after all of it was written.
  Status Flush() {
    std::string_view data = buf_;
    if (gz_ != nullptr) {
      while (!data.empty()) {
        unsigned n = unsigned(std::min<std::size_t>(data.size(), 1u << 30));
        if (::gzwrite(gz_, data.data(), n) != int(n)) {
          int err = 0;
          const char* text = ::gzerror(gz_, &err);
          return Unexpected(Sprintf("gzip: %s", text != nullptr ? text : "write error"));
        }
        data.remove_prefix(n);
      }
    } else {
      OV_RETURN_IF_ERROR(file_.Write(data));
    }
    buf_.clear();
    return Ok();
  }

  File file_;
  gzFile gz_ = nullptr;
  std::string path_;
  std::string buf_;
};

// Copies one log file to its relative path under the bundle directory.
class LogDescriptor final : public AggregationDescriptor {
 public:
  LogDescriptor(std::string source, std::string relative, std::shared_ptr<const IpScrubKey> key,
                log::ErrorLogger logger)
      : source_(std::move(source)),
        relative_(std::move(relative)),
        key_(std::move(key)),
        logger_(std::move(logger)) {}

  Status WriteToFile(const Context& ctx, const std::string& dir, const Bundle& bundle) override {
    // A failed copy, cancelled ones included, is logged and reported as success, so the bundle
    // goes on with the other files.
    if (Status st = Copy(ctx, dir); !st) {
      logger_.Errorfc(ctx, "Failed writing '%s' log for support bundle id '%s'; error: %+v",
                      relative_, bundle.id, st.error());
    }
    return Ok();
  }

 private:
  Status Copy(const Context& ctx, const std::string& dir) {
    std::string target = osutil::JoinPath(dir, relative_);
    OV_RETURN_IF_ERROR(MakeDirs(osutil::DirName(target)));
    bool scrub = key_ != nullptr;
    // Compressed logs are decoded only when they are scrubbed; without scrubbing, a .gz file is
    // copied byte for byte and stays compressed.
    bool gzip = scrub && source_.ends_with(".gz");
    OV_ASSIGN_OR_RETURN(Source in, Source::Open(source_, gzip));
    OV_ASSIGN_OR_RETURN(Sink out, Sink::Create(target, gzip));
    std::string chunk(kChunk, '\0');
    std::string pending;
    // Each file gets its own scrubber, and every scrubber is built on the bundle's shared key.
    LineScrubber scrubber(key_);
    while (true) {
      // Cancellation is checked once per 64 KiB chunk.
      if (ctx.IsDone()) return Unexpected(Wrap(ctx.Err().value_or(ErrCanceled()), "copy stopped"));
      OV_ASSIGN_OR_RETURN(std::size_t n, in.Read(chunk.data(), chunk.size()));
      if (n == 0) break;
      std::string_view data(chunk.data(), n);
      if (!scrub) {
        OV_RETURN_IF_ERROR(out.Write(data));
        continue;
      }
      // Splits the chunk into lines; the start of a line held in pending is joined with its rest
      // from the next chunk, so a line cut between two chunks is scrubbed whole.
      while (!data.empty()) {
        std::size_t lf = data.find('\n');
        if (lf == std::string_view::npos) {
          pending.append(data);
          break;
        }
        pending.append(data.substr(0, lf));
        data.remove_prefix(lf + 1);
        // A CRLF ending loses its CR, so every output line ends in LF only.
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        OV_RETURN_IF_ERROR(out.Write(scrubber.Scrub(pending)));
        OV_RETURN_IF_ERROR(out.Write("\n"));
        pending.clear();
      }
      // Example: a 1.5 MiB line whose last space is at 1.2 MiB writes its first 1.2 MiB and keeps
      // the rest; a line with no space or tab keeps growing until its newline arrives.
      if (pending.size() > kMaxPending) {
        std::size_t cut = pending.find_last_of(" \t");
        if (cut != std::string::npos) {
          OV_RETURN_IF_ERROR(out.Write(scrubber.Scrub(std::string_view(pending).substr(0, cut + 1))));
          pending.erase(0, cut + 1);
        }
      }
    }
    // A final line without a newline is scrubbed and given one.
    if (scrub && !pending.empty()) {
      if (pending.back() == '\r') pending.pop_back();
      OV_RETURN_IF_ERROR(out.Write(scrubber.Scrub(pending)));
      OV_RETURN_IF_ERROR(out.Write("\n"));
    }
    OV_RETURN_IF_ERROR(in.Close());
    return out.Close();
  }

  std::string source_;
  std::string relative_;
  std::shared_ptr<const IpScrubKey> key_;  // null: no scrubbing
  log::ErrorLogger logger_;
};

// Collects the files under dir that pass the filter and whose modification time lies in [start,
// end], with both ends included.
class LogsPart final : public PartAggregator {
 public:
  LogsPart(std::string dir, TimePoint start, TimePoint end, bool scrub, FilenameFilterFunc filter,
           log::ErrorLogger logger)
      : dir_(std::move(dir)),
        start_(start),
        end_(end),
        scrub_(scrub),
        filter_(std::move(filter)),
        logger_(std::move(logger)) {}

  std::string DirName() const override { return "logs"; }

  Result<std::vector<std::unique_ptr<AggregationDescriptor>>> Descriptors() override {
    std::vector<std::pair<std::string, std::string>> files;  // source, relative
    // The walk runs when the descriptors are requested, so files are chosen at that moment.
    OV_RETURN_IF_ERROR(Walk(dir_, "", files));
    // One key per bundle: the same address gives the same token in every copied file.
    auto key = scrub_ ? std::make_shared<const IpScrubKey>() : nullptr;
    std::vector<std::unique_ptr<AggregationDescriptor>> out;
    for (auto& [source, relative] : files) {
      out.push_back(std::make_unique<LogDescriptor>(std::move(source), std::move(relative), key,
                                                    logger_));
    }
    return out;
  }

 private:
  // Recursive, in sorted name order at each level; rel is the path below the log directory, e.g.
  // "a/b/c.log", and becomes the path of the copy.
  Status Walk(const std::string& dir, const std::string& relative,
              std::vector<std::pair<std::string, std::string>>& out) const {
    OV_ASSIGN_OR_RETURN(std::vector<std::string> names, SortedNames(dir));
    for (const auto& name : names) {
      std::string path = osutil::JoinPath(dir, name);
      std::string rel = relative.empty() ? name : relative + "/" + name;
      struct stat st {};
      // lstat does not follow links, so a symlink to a directory is neither descended into nor
      // copied; any lstat failure stops the whole walk with an error.
      if (::lstat(path.c_str(), &st) != 0) {
        return Unexpected(Errorf("error getting file info of %q: %w", path,
                                 osutil::PathError("lstat", path, errno)));
      }
      if (S_ISDIR(st.st_mode)) {
        OV_RETURN_IF_ERROR(Walk(path, rel, out));
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;  // links and devices are not log files
      // The filter sees only the base name, never the relative path.
      if (filter_ && !filter_(name)) continue;
      // The modification time is taken with its nanoseconds and converted to the system clock's
      // resolution so it can be compared with the range.
      TimePoint mtime{std::chrono::duration_cast<TimePoint::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
      if (mtime < start_ || mtime > end_) continue;
      out.emplace_back(path, rel);
    }
    return Ok();
  }

  std::string dir_;
  TimePoint start_;
  TimePoint end_;
  bool scrub_;
  FilenameFilterFunc filter_;
  log::ErrorLogger logger_;
};

}  // namespace

std::unique_ptr<PartAggregator> NewLogsPart(std::string logs_dir, TimePoint start, TimePoint end,
                                            bool scrub_ips, FilenameFilterFunc filter,
                                            log::ErrorLogger logger) {
  return std::make_unique<LogsPart>(std::move(logs_dir), start, end, scrub_ips, std::move(filter),
                                    std::move(logger));
}

}  // namespace ov::supportbundle::parts
