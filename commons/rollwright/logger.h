// The rotating log-file writer.
//
// A Logger appends whatever it is given to one current log file. When a write would make
// the file larger than the size limit, or when Rotate() is called, the file is moved into
// the backup directory under a time-stamped name (see file_stamp.h) and a new, empty file
// takes its place. A background mill then removes the backups beyond the count or older
// than the age and gzips the rest, leaving the newest ones uncompressed when so configured.
// The writer knows nothing of lines: each write is stored whole in one write(2), and a write
// never straddles two files.
//
// Problems with the file never stop a service: the writer returns them as errors and also
// reports them on standard error (through Hooks::report). When the file cannot be moved
// aside, the writer keeps appending to it rather than losing lines.
//
// Thread-safety: Write, Close and Rotate are serialised by one mutex per writer, so one
// writer can be shared by every logger and task that writes to the file. The mill runs on
// its own thread, outside that mutex, and touches only backups, never the current file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/error.h"
#include "commons/rollwright/file_stamp.h"
#include "commons/rollwright/file_system.h"

namespace ov::rollwright {

class MillTask;

// Settings of one writer. Every field has a default when left at its zero value.
struct Settings {
  // Path of the current log file. Empty: $TMPDIR (or /tmp) joined with the program's base
  // name followed by "-rollwright.log".
  std::string filename = {};
  // Size limit of the current file in megabytes; 0 means 100. Negative values are refused.
  int max_size = 0;
  // Backups whose stamp lies more than this many days in the past are removed; 0 or
  // negative: no age limit.
  int max_age = 0;
  // Number of backups kept; 0 or negative: no count limit.
  int max_backups = 0;
  // Stamps in backup names are local time instead of UTC.
  bool local_time = false;
  // Backups are gzipped, with ".gz" appended to their names.
  bool compress = false;
  // With compress: this many of the newest backups stay uncompressed.
  int keep_last_decompressed = 0;
  // Layout of the stamp in backup names (see file_stamp.h); empty: the default layout.
  std::string time_format = {};
  // Directory of the backups; empty: the directory of the current file.
  std::string backup_dir = {};
};

// What the writer needs from its surroundings; tests replace them.
struct Hooks {
  const Clock* clock = nullptr;  // nullptr: SystemClock()
  FileSystem* fs = nullptr;      // nullptr: LocalFileSystem()
  // Receives one line (without its newline) for each problem worth an operator's eye;
  // called from writing threads (under the writer's mutex: it must not write to this
  // writer) and from the mill, so it must be thread-safe.
  // Empty: the line goes to standard error in one write.
  std::function<void(std::string_view)> report = {};
};

inline constexpr int64_t kMegabyte = 1024 * 1024;

class Logger {
 public:
  // Checks the settings (a negative max_size is refused) and returns a writer with no open
  // file; nothing is touched on disk until the first Write or Rotate.
  static Result<std::unique_ptr<Logger>> Create(Settings settings, Hooks hooks = {});

  // Closes the current file, stops the mill (a run in progress ends after its current step)
  // and joins its thread.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Appends `p` to the current file, opening the file (or rotating it first) as needed.
  // Returns the bytes written. A `p` longer than the size limit fails with
  // "write length %d exceeds maximum file size %d" and writes nothing.
  Result<size_t> Write(std::string_view p);
  // Closes the current file. The writer stays usable: the next Write reopens the file.
  Status Close();
  // Moves the current file (or an existing file at the path, when none is open) to a backup,
  // opens a new empty file and asks the mill to run. When the move fails the error is
  // returned and the writer goes on appending to the old file.
  Status Rotate();
  // Waits until the mill has no run pending or in progress.
  void WaitIdle();

  // The path of the current file, with the default applied.
  const std::string& filename() const { return filename_; }
  const Settings& settings() const { return settings_; }
  // The size limit in bytes.
  int64_t max_bytes() const { return max_bytes_; }

 private:
  Logger(Settings settings, Hooks hooks);

  struct Backup;

  Status OpenExistingOrNewLocked(size_t write_len);
  Status OpenNewLocked();
  Status KeepCurrentFileLocked(const Error& move_error, int64_t size);
  Result<std::string> BackupNameLocked();
  Status RotateLocked();
  void ReportWriteFailureLocked(const Error& err);
  void Mill();
  Status MillRunOnce(const std::stop_token& stop);
  Result<std::vector<Backup>> OldLogFiles();
  void Report(std::string_view what);

  const Settings settings_;
  const std::string filename_;
  const std::string dir_;
  const std::string backup_dir_;
  const NameParts name_parts_;
  const StampLayout layout_;
  const int64_t max_bytes_;
  const Clock& clock_;
  FileSystem& fs_;
  const std::function<void(std::string_view)> report_;

  std::mutex mu_;
  UniqueFd file_;       // guarded by mu_
  int64_t size_ = 0;    // guarded by mu_: bytes in the current file as far as we know
  // Guarded by mu_: the size past which a write rotates. max_bytes_, raised after a failed
  // move so that the next attempt comes after another max_bytes_ of lines rather than at
  // every write.
  int64_t rotate_at_ = 0;
  bool move_failure_reported_ = false;   // guarded by mu_; cleared by a successful move
  bool write_failure_reported_ = false;  // guarded by mu_; cleared by a successful write

  std::unique_ptr<MillTask> mill_;  // last: its thread uses the members above
};

}  // namespace ov::rollwright
