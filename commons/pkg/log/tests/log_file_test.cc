/*
 * Tests the log file helpers that decide when to rotate, and that create, open and archive the
 * file. FakeRotatable counts Close and Rotate calls, so RotateLogFile's decision can be seen
 * without a real rotation. The other tests work in a temp dir with FakeFileConfig and read
 * captured stderr, since failures are printed rather than returned. SetUpLogFile's writer is
 * checked end to end: it writes, rotates, and leaves the old content in the archive folder.
 */
#include "commons/pkg/log/log_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commons/pkg/log/tests/test_util.h"

namespace ov::log {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Accepts every Write and counts Close and Rotate calls. Filename returns the given path, which
// RotateLogFile stats to choose what to do.
class FakeRotatable final : public RotatableLogger {
 public:
  explicit FakeRotatable(std::string path) : path_(std::move(path)) {}
  Status Write(std::string_view) override { return Ok(); }
  Status Close() override {
    ++closes;
    return Ok();
  }
  Status Rotate() override {
    ++rotations;
    return Ok();
  }
  const std::string& Filename() const override { return path_; }
  int closes = 0;
  int rotations = 0;

 private:
  std::string path_;
};

// Three passes over one path. A missing file only prints the stat error. An empty file is closed
// but not rotated. A file with content is rotated.
TEST(RotateLogFileTest, RotatesOnlyNonEmptyFiles) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/a.log";
  FakeRotatable file(path);

  ::testing::internal::CaptureStderr();
  RotateLogFile(file);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to get file info for log " + path + ": stat " + path +
                ": no such file or directory\n");

  std::ofstream(path).close();
  RotateLogFile(file);
  EXPECT_EQ(file.closes, 1);
  EXPECT_EQ(file.rotations, 0);

  std::ofstream(path) << "line\n";
  RotateLogFile(file);
  EXPECT_EQ(file.rotations, 1);
}

TEST(RotationIntervalTest, ZeroOrNegativeMeansOneDay) {
  // A positive interval is taken as seconds.
  EXPECT_EQ(RotationInterval(testing::FakeFileConfig("a.log", false, 60)), std::chrono::seconds(60));
  ::testing::internal::CaptureStderr();
  // Zero is replaced with 86400 seconds, and a timestamped warning naming the given value goes to
  // stderr.
  EXPECT_EQ(RotationInterval(testing::FakeFileConfig("a.log", false, 0)), std::chrono::seconds(86400));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::MatchesRegex(
                       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Interval log rotation "
                       "should not be zero or a negative integer\\. Provided : 0\\. Log rotation "
                       "interval has been set to 24 hours\n"));
}

// Cancelling the context ends the task before its hour-long interval elapses. Join waits for that,
// and neither Rotate nor Close was called.
TEST(RotationTaskTest, EndsWithItsContextWithoutRotating) {
  testing::TempDir dir;
  auto file = std::make_shared<FakeRotatable>(dir.path() + "/a.log");
  auto [ctx, cancel] = WithCancel(Background());
  RotationTask task(ctx, std::chrono::hours(1), file);
  cancel();
  task.Join();
  EXPECT_EQ(file->rotations + file->closes, 0);
}

TEST(SetUpLogFileTest, CreatesTheFileAndRotatesIntoTheArchive) {
  testing::TempDir dir;
  testing::FakeFileConfig config("event-service.log");
  auto [ctx, cancel] = WithCancel(Background());
  ::testing::internal::CaptureStderr();
  // The live folder and the archive folder are separate arguments. Both trailing-slash and
  // no-slash forms are accepted.
  LogFile file = SetUpLogFile(ctx, dir.path() + "/logs/", dir.path() + "/logs/archived", config);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Failed to open a logfile"));
  cancel();
  // The writer's filename is the folder joined with the configured name, without a doubled slash.
  EXPECT_EQ(file.writer->Filename(), dir.path() + "/logs/event-service.log");
  // The folder is missing: creating the file fails and is reported; the writer makes
  // the folder on its first write.
  ASSERT_TRUE(file.writer->Write("first\n"));
  EXPECT_EQ(testing::ReadFile(file.writer->Filename()), "first\n");
  // Rotate leaves the live file empty.
  ASSERT_TRUE(file.writer->Rotate());
  EXPECT_EQ(testing::ReadFile(file.writer->Filename()), "");
  int backups = 0;
  // The archive must exist after rotating, because directory_iterator throws on a missing folder.
  // It holds exactly one backup, named with the file stem and a dash, containing the old text.
  for (const auto& entry : fs::directory_iterator(dir.path() + "/logs/archived")) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::StartsWith("event-service-"));
    EXPECT_EQ(testing::ReadFile(entry.path()), "first\n");
    ++backups;
  }
  EXPECT_EQ(backups, 1);
}

// CreateLogFile makes an empty file in an existing folder. It does not create missing folders; it
// prints the open error instead.
TEST(SetUpLogFileTest, CreateLogFileMakesAnEmptyFileOrReports) {
  testing::TempDir dir;
  CreateLogFile(dir.path() + "/x.log");
  EXPECT_TRUE(fs::exists(dir.path() + "/x.log"));
  EXPECT_EQ(fs::file_size(dir.path() + "/x.log"), 0u);
  ::testing::internal::CaptureStderr();
  CreateLogFile(dir.path() + "/missing/x.log");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Failed to open a logfile " + dir.path() + "/missing/x.log: open "));
}

TEST(SetUpLogFileTest, RefusedSettingsGiveAFailingWriter) {
  testing::TempDir dir;
  testing::FakeFileConfig config("a.log");
  // A negative maximum size is refused by BuildLogger.
  config.max_size_mb_ = -1;
  ::testing::internal::CaptureStderr();
  // BuildLogger still returns a writer, and its write fails. The captured stderr is read only to
  // discard it.
  auto writer = BuildLogger(dir.path(), dir.path() + "/archived", config);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(writer->Write("x\n"));
}

}  // namespace
}  // namespace ov::log
