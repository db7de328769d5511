/*
 * Compresses a rotated log into a gzip file beside it. CompressLogFile opens the source and stats
 * it, creates the target with the source's mode and ownership, and hands both raw descriptors to
 * GzipStream, which pumps fixed-size chunks through zlib's deflate. The source is removed only
 * after the stream and both closes succeed; a failure after the target exists removes the target
 * instead.
 */
#include "commons/rollwright/compress.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>

namespace ov::rollwright {
namespace {

constexpr size_t kChunk = 64 * 1024;

// Prefixes the cause's message with `what` and keeps the cause and its kind.
Error Failed(std::string_view what, const Error& cause) {
  return Error(std::string(what) + ": " + cause.message(), cause, cause.kind());
}

// Streams all of `in` through deflate into `out` as one gzip member.
Status GzipStream(int in, int out) {
  z_stream zs{};
  // 15 window bits + 16 selects the gzip wrapper; zlib's default header carries no name
  // and a zero modification time.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Unexpected("deflate initialisation failed");
  }
  // deflateEnd runs on every return below, the early error returns included.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, &deflateEnd);
  auto in_buf = std::make_unique<unsigned char[]>(kChunk);
  auto out_buf = std::make_unique<unsigned char[]>(kChunk);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    ssize_t n = ::read(in, in_buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(std::string("read: ") + strerrordesc_np(errno));
    }
    // A zero-byte read is end of file: the last, possibly empty, block goes to deflate with
    // Z_FINISH, which also ends the outer loop.
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = in_buf.get();
    zs.avail_in = static_cast<uInt>(n);
    // A completely filled output buffer means deflate may still hold output, so it is called again
    // until it leaves space free.
    do {
      zs.next_out = out_buf.get();
      zs.avail_out = kChunk;
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return Unexpected("deflate failed");
      size_t have = kChunk - zs.avail_out;
      size_t written = 0;
      OV_RETURN_IF_ERROR(WriteFull(out, {reinterpret_cast<const char*>(out_buf.get()), have}, &written));
    } while (zs.avail_out == 0);
  }
  return Ok();
}

}  // namespace

Status CompressLogFile(FileSystem& fs, const std::string& src, const std::string& dst) {
  auto in = fs.Open(src, O_RDONLY, 0);
  if (!in) return Unexpected(Failed("failed to open log file", in.error()));
  auto info = fs.Stat(src);
  if (!info) return Unexpected(Failed("failed to stat log file", info.error()));
  // The target is opened only after Stat, so it is created with the source's permission bits.
  auto out = fs.Open(dst, O_WRONLY | O_CREAT | O_TRUNC, info->mode);
  if (!out) return Unexpected(Failed("failed to open compressed log file", out.error()));
  if (auto st = CopyOwnership(fs, dst, *info); !st) {
    (void)out->Close();
    (void)fs.Remove(dst);
    return Unexpected(Failed("failed to chown compressed log file", st.error()));
  }
  Status st = GzipStream(in->get(), out->get());
  // Each step runs only if all earlier ones succeeded, so the source is removed last.
  if (st) st = out->Close();
  if (st) st = in->Close();
  if (st) st = fs.Remove(src);
  // Closing again is harmless if the close above already ran: an empty UniqueFd closes as Ok.
  if (!st) {
    (void)out->Close();
    (void)fs.Remove(dst);
    return Unexpected(Failed("failed to compress log file", st.error()));
  }
  return Ok();
}

}  // namespace ov::rollwright
