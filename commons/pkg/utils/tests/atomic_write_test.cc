/*
 * Drives AtomicWriteFileHelper::WriteFile in a temporary directory. Its fsync and rename are
 * replaced through AtomicWriteHooks to record the order of steps, look at files at those moments
 * or inject errno failures. Each test checks some of: the target's content, its permission bits,
 * that no temporary file is left beside it, the error text and the trace lines.
 */
#include "commons/pkg/utils/atomic_write.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "commons/pkg/utils/osutil.h"
#include "commons/pkg/utils/tests/test_dir.h"

namespace ov::osutil {
namespace {

using ::ov::testing::ReadAll;
using ::ov::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // Masks off the file-type bits, keeping the permission bits and the setuid, setgid and sticky
  // bits.
  return st.st_mode & 07777;
}

// Names in the directory other than `keep`: leftover temporary files.
std::vector<std::string> Others(const TempDir& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // An empty result means the write left no temporary file behind.
    if (e.path().filename() != keep) out.push_back(e.path().filename());
  }
  return out;
}

bool IsDirFd(int fd) {
  struct stat st {};
  // Lets an fsync hook tell the directory's sync from a file's.
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

class RecordingLogger : public AtomicWriteLogger {
 public:
  bool IsTraceEnabled() const override { return true; }
  bool IsErrorEnabled() const override { return true; }
  // Trace and error lines go into one list, in the order they were logged.
  void Trace(const Context&, std::string_view m) const override { lines.emplace_back(m); }
  void Error(const Context&, std::string_view m) const override { lines.emplace_back(m); }
  mutable std::vector<std::string> lines;
};

TEST(AtomicWriteTest, ReplacesContentAndSetsBits) {
  struct Case {
    std::string old_content;  // empty: no target yet
    std::string data;
    mode_t perm;
  } cases[] = {
      {"", "fresh", 0600},
      {"old and much longer content", "new", 0644},
      {"short", "a longer replacement text", 0640},
      {"something", "", 0600},  // zero bytes leave an empty target
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string target = dir / "system.yaml";
    // An existing target first gets 0666, so the result's bits can only come from perm.
    if (!c.old_content.empty()) {
      ::ov::testing::WriteAll(target, c.old_content);
      ::chmod(target.c_str(), 0666);
    }
    ASSERT_TRUE(AtomicWriteFileHelper().WriteFile(Background(), target, c.data, c.perm)) << c.data;
    EXPECT_EQ(ReadAll(target), c.data);
    EXPECT_EQ(ModeOf(target), c.perm) << c.data;
    EXPECT_TRUE(Others(dir, "system.yaml").empty());
  }
}

TEST(AtomicWriteTest, TempFileBesideTargetIsSyncedBeforeRenameAndDirectoryAfter) {
  TempDir dir;
  std::string target = dir / "master.key";
  std::vector<std::string> steps;
  std::string temp_seen;
  AtomicWriteHooks hooks;
  hooks.fsync = [&](int fd) {
    steps.push_back(IsDirFd(fd) ? "fsync dir" : "fsync file");
    // Hooks answer 0 on success or the errno, as the system calls report it.
    return ::fsync(fd) == 0 ? 0 : errno;
  };
  hooks.rename = [&](const std::string& from, const std::string& to) {
    steps.push_back("rename");
    temp_seen = from;
    // The temporary file already has the target's bits before it takes its place.
    EXPECT_EQ(ModeOf(from), 0600u);
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  ASSERT_TRUE(AtomicWriteFileHelper(nullptr, hooks).WriteFile(Background(), target, "k", 0600));
  // The temp file is synced before the rename and the directory after it.
  EXPECT_EQ(steps, (std::vector<std::string>{"fsync file", "rename", "fsync dir"}));
  EXPECT_EQ(DirName(temp_seen), dir.path());
  // The temp file sits in the target's own directory, named with the tmp-atomic-write prefix.
  EXPECT_THAT(temp_seen.substr(dir.path().size() + 1), StartsWith("tmp-atomic-write"));
}

TEST(AtomicWriteTest, FailedFsyncOfTempFileLeavesTargetUntouched) {
  TempDir dir;
  std::string target = dir / "f";
  ::ov::testing::WriteAll(target, "old");
  AtomicWriteHooks hooks;
  // Every fsync fails, and the first is the temp file's, so the write stops before any rename.
  hooks.fsync = [](int) { return EIO; };
  bool renamed = false;
  hooks.rename = [&](const std::string&, const std::string&) {
    renamed = true;
    return 0;
  };
  auto st = AtomicWriteFileHelper(nullptr, hooks).WriteFile(Background(), target, "new", 0600);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              StartsWith("failed performing atomic write to file: '" + target +
                         "'; failed syncing temp file '" + dir.path() + "/tmp-atomic-write"));
  EXPECT_THAT(st.error().message(), HasSubstr("input/output error"));
  EXPECT_FALSE(renamed);
  EXPECT_EQ(ReadAll(target), "old");
  EXPECT_TRUE(Others(dir, "f").empty());
}

TEST(AtomicWriteTest, FailedDirectorySyncIsReportedAfterTheRename) {
  TempDir dir;
  std::string target = dir / "f";
  AtomicWriteHooks hooks;
  // Only the directory sync fails, and it comes after the rename.
  hooks.fsync = [](int fd) { return IsDirFd(fd) ? EIO : 0; };
  auto st = AtomicWriteFileHelper(nullptr, hooks).WriteFile(Background(), target, "new", 0600);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("; failed syncing directory '" + dir.path() + "'"));
  EXPECT_EQ(ReadAll(target), "new");  // the content is in place, its durability is not
  EXPECT_TRUE(Others(dir, "f").empty());
}

TEST(AtomicWriteTest, RefusedRenameCopiesWithoutTruncatingFirst) {
  TempDir dir;
  std::string target = dir / "mounted.yaml";
  const std::string old_content = "0123456789abcdefghij";
  ::ov::testing::WriteAll(target, old_content);
  ::chmod(target.c_str(), 0640);
  AtomicWriteHooks hooks;
  // EBUSY refuses the rename, so WriteFile copies the data into the target in place.
  hooks.rename = [](const std::string&, const std::string&) { return EBUSY; };
  std::vector<std::string> seen_at_sync;
  hooks.fsync = [&](int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    // Records the target's content at each sync of a non-empty regular file, which includes the
    // temp file's sync as well as the target's.
    if (!S_ISDIR(st.st_mode) && st.st_size > 0) seen_at_sync.push_back(ReadAll(target));
    return 0;
  };
  RecordingLogger logger;
  ASSERT_TRUE(AtomicWriteFileHelper(&logger, hooks).WriteFile(Background(), target, "NEW", 0600));
  EXPECT_EQ(ReadAll(target), "NEW");
  EXPECT_EQ(ModeOf(target), 0640u);  // no permission change after a copy
  EXPECT_TRUE(Others(dir, "mounted.yaml").empty());
  // The new bytes were on disk over the old content before the old tail was dropped.
  ASSERT_GE(seen_at_sync.size(), 2u);
  // The old content is 20 bytes: "NEW" overwrote bytes 0 to 2, and bytes 3 to 19 were still
  // present at that sync.
  EXPECT_EQ(seen_at_sync[seen_at_sync.size() - 2], "NEW3456789abcdefghij");
  EXPECT_THAT(logger.lines,
              ::testing::Contains(StartsWith("Failed performing cross-device rename")));
}

TEST(AtomicWriteTest, FailedCopyAfterRefusedRenameKeepsOldContent) {
  TempDir dir;
  std::string target = dir / "f";
  ::ov::testing::WriteAll(target, "old content that must survive");
  AtomicWriteHooks hooks;
  hooks.rename = [](const std::string&, const std::string&) { return EXDEV; };
  hooks.fsync = [&](int fd) {
    struct stat tst {
    }, st{};
    ::stat(target.c_str(), &tst);
    ::fstat(fd, &st);
    // Comparing inodes picks out the target's own descriptor, so only the in-place copy's sync
    // fails while the temp file's sync succeeds.
    return st.st_ino == tst.st_ino ? EIO : 0;  // the target's own sync fails
  };
  auto st = AtomicWriteFileHelper(nullptr, hooks).WriteFile(Background(), target, "new", 0600);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("; failed renaming file '"));
  // The copy's failure is reported under the renaming step, with the sync error naming the target.
  EXPECT_THAT(st.error().message(), HasSubstr("' to '" + target + "'. error: sync " + target));
  // Never truncated: the old bytes past the new content are still there.
  EXPECT_EQ(ReadAll(target), "new content that must survive");
  EXPECT_TRUE(Others(dir, "f").empty());
}

TEST(AtomicWriteTest, TargetThatIsADirectoryFailsWithRenamingMessage) {
  TempDir dir;
  std::string target = dir / "sub";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  // Renaming a file over a directory fails, so the error comes from the rename step and the temp
  // file is removed.
  auto st = AtomicWriteFileHelper().WriteFile(Background(), target, "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("; failed renaming file '"));
  EXPECT_THAT(st.error().message(), HasSubstr("is a directory"));
  EXPECT_TRUE(Others(dir, "sub").empty());
}

TEST(AtomicWriteTest, MissingDirectoryFailsCreatingTempFile) {
  TempDir dir;
  std::string target = dir / "missing/f";
  // The temp file would be created in the target's missing directory, so the very first step
  // fails.
  auto st = AtomicWriteFileHelper().WriteFile(Background(), target, "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              StartsWith("failed performing atomic write to file: '" + target +
                         "'; failed creating temp file 'tmp-atomic-write'; error: open "));
  EXPECT_THAT(st.error().message(), HasSubstr("no such file or directory"));
}

TEST(AtomicWriteTest, TracesTheSteps) {
  TempDir dir;
  std::string target = dir / "f";
  RecordingLogger logger;
  ASSERT_TRUE(AtomicWriteFileHelper(&logger).WriteFile(Background(), target, "x", 0600));
  // A successful write traces exactly three lines: the temp file's creation, the rename and the
  // completion.
  ASSERT_EQ(logger.lines.size(), 3u);
  EXPECT_THAT(logger.lines[0],
              StartsWith("Created temp file: " + dir.path() + "/tmp-atomic-write"));
  EXPECT_THAT(logger.lines[1], StartsWith("Renaming file '"));
  EXPECT_EQ(logger.lines[2], "Successfully performed atomic write to file: " + target);
}

}  // namespace
}  // namespace ov::osutil
