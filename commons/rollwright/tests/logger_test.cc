/*
 * Exercises Logger end to end in a fresh temporary directory per test. Make builds each writer
 * with a FakeClock that stands still unless advanced, a FaultyFs whose renames, listings and .gz
 * opens can be made to fail, and a hook that collects reported lines. Tests drive Write, Rotate
 * and Close, and call WaitIdle before inspecting what the mill pruned or compressed. They then
 * compare sorted directory listings, file contents and modes. Since the clock starts at a fixed
 * instant, backup names follow from kStamp0.
 */
#include "commons/rollwright/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "commons/rollwright/posix_file_system.h"

namespace ov::rollwright {
namespace {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::milliseconds;

// FakeClock's default start, 2023-11-14T22:13:20Z, as a backup stamp.
constexpr std::string_view kStamp0 = "2023-11-14T22-13-20.000";

// The real file system, with calls that a test can make fail.
class FaultyFs : public PosixFileSystem {
 public:
  // Atomics, because the flags are flipped on the test thread while the mill thread may be calling
  // in.
  std::atomic<bool> fail_rename{false};
  std::atomic<bool> fail_list{false};
  std::atomic<bool> fail_gz_open{false};

  Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) override {
    // The failure is limited to paths ending in ".gz", so the writer's own file and the backups
    // being read still open normally. Only the creation of compressed output fails.
    if (fail_gz_open && path.ends_with(".gz")) return Unexpected("open " + path + ": No space left on device");
    return PosixFileSystem::Open(path, flags, mode);
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (fail_rename) return Unexpected("rename " + from + " " + to + ": Invalid cross-device link");
    return PosixFileSystem::Rename(from, to);
  }
  Result<std::vector<DirEntry>> List(const std::string& dir) override {
    if (fail_list) return Unexpected("open " + dir + ": Permission denied");
    return PosixFileSystem::List(dir);
  }
};

// Returns the whole file as bytes. A missing file yields an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// A fixed marker stands in for an unopenable file, so the comparison that uses it fails with a
// readable value instead of crashing.
std::string Gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(gz);
  return out;
}

// Sorted names make directory comparisons independent of readdir order.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rollwright-XXXXXX").string();
    // mkdtemp replaces the X's in place, so each test gets a directory of its own.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Defaults the log to <dir>/app.log and wires in the test clock, file system and report
  // collector. The collector locks because the mill thread reports too.
  std::unique_ptr<Logger> Make(Settings s) {
    if (s.filename.empty()) s.filename = (dir_ / "app.log").string();
    auto logger = Logger::Create(std::move(s), Hooks{.clock = &clock_, .fs = &fs_, .report = [this](std::string_view line) {
                                                       std::lock_guard lock(mu_);
                                                       reports_.emplace_back(line);
                                                     }});
    EXPECT_TRUE(logger.has_value());
    return std::move(*logger);
  }

  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  // Backup names are the base name without its extension, a dash, the stamp and the extension, for
  // example "app-2023-11-14T22-13-20.000.log".
  static std::string Backup(std::string_view stamp, std::string_view ext = ".log") {
    return "app-" + std::string(stamp) + std::string(ext);
  }

  fs::path dir_;
  FakeClock clock_;
  FaultyFs fs_;
  std::mutex mu_;
  std::vector<std::string> reports_;
};

TEST_F(LoggerTest, RotatesOnlyWhenTheWriteWouldPassTheLimit) {
  // At 1,048,570 bytes of a 1 MB limit a 6-byte write still fits; a 7-byte one rotates.
  for (size_t len : {6u, 7u}) {
    // The directory is emptied for each length. The previous writer has already been destroyed at
    // the end of its iteration, so no file is still open.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    auto logger = Make({.max_size = 1});
    const std::string first(1048570, 'a');
    ASSERT_EQ(logger->Write(first).value(), first.size());
    const std::string next(len, 'b');
    ASSERT_EQ(logger->Write(next).value(), len);
    if (len == 6) {
      EXPECT_EQ(Names(dir_), std::vector<std::string>{"app.log"});
      // 1,048,570 + 6 = 1,048,576 bytes equals the limit exactly, so the file may end up holding a
      // full megabyte.
      EXPECT_EQ(fs::file_size(dir_ / "app.log"), 1048576u);
    } else {
      // 1,048,570 + 7 = 1,048,577 bytes would pass the limit. The old content is moved aside
      // whole, and the 7 bytes start the new file, so no write is split.
      EXPECT_EQ(Names(dir_), (std::vector<std::string>{Backup(kStamp0), "app.log"}));
      EXPECT_EQ(ReadFile(dir_ / Backup(kStamp0)), first);
      EXPECT_EQ(ReadFile(dir_ / "app.log"), next);
    }
  }
}

TEST_F(LoggerTest, ReopeningAFileAtTheLimitRotatesFirst) {
  // On reopening, reaching the limit is enough (greater or equal).
  WriteFile(dir_ / "app.log", std::string(1048570, 'a'));
  auto logger = Make({.max_size = 1});
  // 1,048,570 + 6 reaches 1,048,576. During a steady write that would still fit, but at reopening
  // it is enough to move the existing file aside first.
  ASSERT_TRUE(logger->Write("123456").has_value());
  EXPECT_EQ(fs::file_size(dir_ / Backup(kStamp0)), 1048570u);
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "123456");
}

TEST_F(LoggerTest, ReopensAnExistingFileForAppendingAndAfterClose) {
  WriteFile(dir_ / "app.log", "old\n");
  auto logger = Make({});
  ASSERT_TRUE(logger->Write("one\n").has_value());
  ASSERT_TRUE(logger->Close().has_value());
  ASSERT_TRUE(logger->Write("two\n").has_value());
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "old\none\ntwo\n");
  // A max_size of 0 falls back to 100 MB.
  EXPECT_EQ(logger->max_bytes(), 100 * kMegabyte);
}

TEST_F(LoggerTest, WriteLongerThanTheLimitFailsAndIsReported) {
  auto logger = Make({.max_size = 1});
  ASSERT_TRUE(logger->Write("kept\n").has_value());
  // 2,097,152 bytes is twice the 1 MB limit. No rotation could make room, so the write is refused
  // without touching the file.
  auto r = logger->Write(std::string(2097152, 'x'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "write length 2097152 exceeds maximum file size 1048576");
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "kept\n");
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_NE(Reports()[0].find("write length 2097152 exceeds maximum file size 1048576"),
            std::string::npos);
}

TEST_F(LoggerTest, NegativeMaxSizeIsRefused) {
  // No hooks are given, but nothing reaches the file system: the settings are checked before any
  // file is opened.
  auto logger = Logger::Create({.filename = (dir_ / "app.log").string(), .max_size = -1});
  ASSERT_FALSE(logger.has_value());
  EXPECT_TRUE(logger.error().Is(ErrorKind::kInvalidArgument));
  EXPECT_FALSE(fs::exists(dir_ / "app.log"));
}

TEST_F(LoggerTest, EmptyFilenameLiesInTmpdir) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", dir_.c_str(), 1);
  auto logger = Logger::Create({});
  // TMPDIR is restored before any assertion, so a failure cannot leave it changed for later tests.
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_TRUE(logger.has_value());
  EXPECT_EQ((*logger)->filename(),
            (dir_ / (std::string(program_invocation_short_name) + "-rollwright.log")).string());
}

TEST_F(LoggerTest, RotateMovesAnExistingFileIntoTheBackupDirectory) {
  WriteFile(dir_ / "app.log", "before\n");
  chmod((dir_ / "app.log").c_str(), 0640);
  // The backup directory and its missing parent are created on the way.
  auto logger = Make({.backup_dir = (dir_ / "archive" / "deep").string()});
  ASSERT_TRUE(logger->Rotate().has_value());
  EXPECT_EQ(ReadFile(dir_ / "archive" / "deep" / Backup(kStamp0)), "before\n");
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "");
  // The new file keeps the mode of the one it replaces.
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LoggerTest, FirstFileIsCreatedWith0666UnderTheUmask) {
  auto logger = Make({.filename = (dir_ / "logs" / "app.log").string()});
  ASSERT_TRUE(logger->Write("x").has_value());
  // umask can only be read by setting it, so it is set and immediately restored.
  mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "logs" / "app.log").c_str(), &st), 0);
  // The log is opened with 0666 and its new parent directory with 0755, both reduced by the umask.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  ASSERT_EQ(stat((dir_ / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
}

TEST_F(LoggerTest, NameWithoutExtension) {
  auto logger = Make({.filename = (dir_ / "service").string(), .compress = true});
  ASSERT_TRUE(logger->Write("a").has_value());
  ASSERT_TRUE(logger->Rotate().has_value());
  logger->WaitIdle();
  // With an empty extension, the stamp ends the name and ".gz" follows it directly.
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"service", "service-" + std::string(kStamp0) + ".gz"}));
}

TEST_F(LoggerTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  // The clock stands still: the second and third backups take the next free milliseconds.
  auto logger = Make({});
  for (std::string_view line : {"one\n", "two\n", "three\n"}) {
    ASSERT_TRUE(logger->Write(line).has_value());
    ASSERT_TRUE(logger->Rotate().has_value());
  }
  // Each name that is already taken moves the stamp on by one millisecond, the default layout's
  // resolution, so no backup overwrites another.
  EXPECT_EQ(ReadFile(dir_ / Backup("2023-11-14T22-13-20.000")), "one\n");
  EXPECT_EQ(ReadFile(dir_ / Backup("2023-11-14T22-13-20.001")), "two\n");
  EXPECT_EQ(ReadFile(dir_ / Backup("2023-11-14T22-13-20.002")), "three\n");
}

TEST_F(LoggerTest, BumpedBackupNamesAreStillPrunedAndCompressed) {
  // A compressed twin also occupies its stamp.
  WriteFile(dir_ / Backup(kStamp0, ".log.gz"), "");
  auto logger = Make({.max_backups = 2, .compress = true});
  for (std::string_view line : {"one\n", "two\n", "three\n"}) {
    ASSERT_TRUE(logger->Write(line).has_value());
    ASSERT_TRUE(logger->Rotate().has_value());
  }
  logger->WaitIdle();
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{Backup("2023-11-14T22-13-20.002", ".log.gz"),
                                                   Backup("2023-11-14T22-13-20.003", ".log.gz"),
                                                   "app.log"}));
  EXPECT_EQ(Gunzip(dir_ / Backup("2023-11-14T22-13-20.003", ".log.gz")), "three\n");
}

TEST_F(LoggerTest, PrunesByCountWithCompressedTwinsCountingOnce) {
  const std::string b1 = Backup("2024-01-01T00-00-00.000"), b2 = Backup("2024-01-02T00-00-00.000"),
                    b3 = Backup("2024-01-03T00-00-00.000"), b4 = Backup("2024-01-04T00-00-00.000");
  // Each file holds its own name, so the content shows which file survived. b3 exists both plain
  // and gzipped, and that pair counts as one backup.
  for (const std::string& name : {b1, b2, b3, b3 + ".gz", b4}) WriteFile(dir_ / name, name);
  // Never touched: other names, a directory with a backup's name, another log's backups.
  fs::create_directory(dir_ / Backup("2023-01-01T00-00-00.000"));
  for (std::string_view other : {"notes.txt", "app-request.log", "other-2023-01-01T00-00-00.000.log"}) {
    WriteFile(dir_ / other, "x");
  }
  auto logger = Make({.max_backups = 2});
  ASSERT_TRUE(logger->Rotate().has_value());  // no current file: nothing to move, the mill runs
  logger->WaitIdle();
  // With max_backups 2, the kept backups are b4 and b3 (both copies), and b1 and b2 are removed.
  // The Rotate found no file to move, so app.log is the new empty file.
  EXPECT_EQ(Names(dir_),
            (std::vector<std::string>{Backup("2023-01-01T00-00-00.000"), b3, b3 + ".gz", b4,
                                      "app-request.log", "app.log", "notes.txt",
                                      "other-2023-01-01T00-00-00.000.log"}));
}

TEST_F(LoggerTest, PrunesByAge) {
  auto logger = Make({.max_age = 2});
  ASSERT_TRUE(logger->Write("first\n").has_value());
  ASSERT_TRUE(logger->Rotate().has_value());  // stamp t0
  clock_.Advance(days(1));
  ASSERT_TRUE(logger->Write("second\n").has_value());
  ASSERT_TRUE(logger->Rotate().has_value());  // stamp t0 + 1 day
  logger->WaitIdle();
  // Two backups plus the current file. At this point the first backup is one day old, within the
  // two-day limit.
  EXPECT_EQ(Names(dir_).size(), 3u);

  clock_.Advance(days(1) + hours(1));  // the first backup is now 2 days and 1 hour old
  ASSERT_TRUE(logger->Write("third\n").has_value());
  ASSERT_TRUE(logger->Rotate().has_value());
  logger->WaitIdle();
  // Now the clock is t0 + 2 days 1 hour. The t0 backup is past the limit and removed, the t0 + 1
  // day backup is 1 day 1 hour old and stays, and the newest carries the current time.
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{Backup("2023-11-15T22-13-20.000"),
                                                   Backup("2023-11-16T23-13-20.000"), "app.log"}));
}

TEST_F(LoggerTest, CompressesBackupsToGzipThatDecompressesToTheOriginal) {
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + " of the service log\n";
  WriteFile(dir_ / "app.log", content);
  chmod((dir_ / "app.log").c_str(), 0640);
  auto logger = Make({.compress = true});
  ASSERT_TRUE(logger->Rotate().has_value());
  logger->WaitIdle();
  const fs::path gz = dir_ / Backup(kStamp0, ".log.gz");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{gz.filename(), "app.log"}));
  // The repetitive content compresses far below a quarter of its size, which shows real gzip
  // output rather than a copy.
  EXPECT_LT(fs::file_size(gz), content.size() / 4);
  EXPECT_EQ(Gunzip(gz), content);
  struct stat st {};
  ASSERT_EQ(stat(gz.c_str(), &st), 0);
  // The compressed file keeps the mode of the backup it replaces.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LoggerTest, KeepsTheNewestBackupsUncompressed) {
  struct Case {
    std::string name;
    std::vector<std::string> before;  // oldest first
    std::vector<std::string> after;   // sorted
  };
  const std::string b1 = Backup("2024-01-01T00-00-00.000"), b2 = Backup("2024-01-02T00-00-00.000"),
                    b3 = Backup("2024-01-03T00-00-00.000"), b4 = Backup("2024-01-04T00-00-00.000");
  const std::vector<Case> cases = {
      {"the two newest stay", {b1, b2, b3, b4}, {b1 + ".gz", b2 + ".gz", b3, b4}},
      // Positions count compressed backups too: only one uncompressed backup is left.
      {"a compressed newest counts", {b1, b2, b3, b4 + ".gz"}, {b1 + ".gz", b2 + ".gz", b3, b4 + ".gz"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const std::string& name : c.before) WriteFile(dir_ / name, name);
    auto logger = Make({.compress = true, .keep_last_decompressed = 2});
    ASSERT_TRUE(logger->Rotate().has_value());
    logger->WaitIdle();
    std::vector<std::string> expected = c.after;
    expected.push_back("app.log");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir_), expected) << c.name;
    // In both cases the oldest backup is compressed, and it decompresses to its own name, the
    // content it was written with.
    EXPECT_EQ(Gunzip(dir_ / (b1 + ".gz")), b1) << c.name;
  }
}

TEST_F(LoggerTest, FailedMoveKeepsWritingToTheCurrentFileAndReportsOnce) {
  fs_.fail_rename = true;
  auto logger = Make({.max_size = 1});
  const std::string big(1048570, 'a');
  ASSERT_TRUE(logger->Write(big).has_value());
  // These writes would each rotate; the move fails, and the lines stay in the current file.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(logger->Write("line\n").value(), 5u);
  // 1,048,570 + 15 bytes stays in the file, past the 1 MB limit, because the move aside failed.
  // Repeated failures produce only the first report.
  EXPECT_EQ(fs::file_size(dir_ / "app.log"), big.size() + 15);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_NE(Reports()[0].find("can't rename log file"), std::string::npos) << Reports()[0];

  // An explicit rotation still tells its caller, and the file stays usable.
  auto st = logger->Rotate();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("can't rename log file"), std::string::npos);
  ASSERT_TRUE(logger->Write("after\n").has_value());
  // The flag that suppresses reports stays set, so the failed explicit Rotate and the write after
  // it add no report.
  EXPECT_EQ(Reports().size(), 1u);

  // Once moves work again, the next rotation archives everything written meanwhile, and a
  // later failure is reported anew.
  fs_.fail_rename = false;
  ASSERT_TRUE(logger->Rotate().has_value());
  // The backup holds the big block, the three "line\n" writes (15 bytes) and "after\n" (6 bytes):
  // big.size() + 21.
  EXPECT_EQ(fs::file_size(dir_ / Backup(kStamp0)), big.size() + 21);
  fs_.fail_rename = true;
  clock_.Advance(milliseconds(5));
  EXPECT_FALSE(logger->Rotate().has_value());
  // The successful move cleared the reported flag, so this failure is reported again.
  EXPECT_EQ(Reports().size(), 2u);
}

TEST_F(LoggerTest, FailedMoveRetriesAfterAnotherLimitOfLines) {
  fs_.fail_rename = true;
  auto logger = Make({.max_size = 1});
  // A write of exactly the limit fills the file without rotating. The 1-byte "b" then needs a
  // move, which fails.
  ASSERT_TRUE(logger->Write(std::string(1048576, 'a')).has_value());
  ASSERT_TRUE(logger->Write("b").has_value());  // first failed move
  fs_.fail_rename = false;
  // After a failed move, the rotation threshold is raised by another limit, so "c" takes no new
  // attempt even though renames work again.
  ASSERT_TRUE(logger->Write("c").has_value());  // no retry at every write
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"app.log"});
  ASSERT_TRUE(logger->Write(std::string(1048576, 'd')).has_value());
  // 1,048,578 bytes plus another 1,048,576 passes the raised threshold. The retry then moves the
  // full megabyte, "b" and "c" aside, and the 'd' block starts the new file.
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{Backup(kStamp0), "app.log"}));
  EXPECT_EQ(fs::file_size(dir_ / Backup(kStamp0)), 1048578u);
}

TEST_F(LoggerTest, MillFailuresAreReported) {
  fs_.fail_list = true;
  auto logger = Make({.max_backups = 1});
  ASSERT_TRUE(logger->Write("x").has_value());
  // The first Write leads to a mill run. Listing the directory fails there, and the failure
  // reaches the hook exactly once.
  logger->WaitIdle();
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_NE(Reports()[0].find("can't read log file directory"), std::string::npos) << Reports()[0];
}

TEST_F(LoggerTest, MissingArchiveFolderIsNotAFailure) {
  auto logger = Make({.max_backups = 1, .backup_dir = (dir_ / "archived").string()});
  ASSERT_TRUE(logger->Write("x").has_value());
  logger->WaitIdle();
  // The backup directory does not exist yet. Finding no backups there is not reported.
  EXPECT_TRUE(Reports().empty()) << Reports()[0];
}

TEST_F(LoggerTest, FailedCompressionLeavesTheBackupAndGoesOnWithTheOthers) {
  const std::string b1 = Backup("2024-01-01T00-00-00.000"), b2 = Backup("2024-01-02T00-00-00.000");
  for (const std::string& name : {b1, b2}) WriteFile(dir_ / name, name);
  fs_.fail_gz_open = true;
  auto logger = Make({.compress = true});
  ASSERT_TRUE(logger->Rotate().has_value());
  logger->WaitIdle();
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{b1, b2, "app.log"}));
  // Both compressions fail, but a run reports only its first error. The uncompressed backups are
  // left in place.
  ASSERT_EQ(Reports().size(), 1u);  // the first error of the run
  EXPECT_NE(Reports()[0].find("failed to open compressed log file"), std::string::npos) << Reports()[0];

  fs_.fail_gz_open = false;
  ASSERT_TRUE(logger->Rotate().has_value());
  logger->WaitIdle();
  // The second rotation also archived the (empty) current file.
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{Backup(kStamp0, ".log.gz"), b1 + ".gz", b2 + ".gz",
                                                   "app.log"}));
  EXPECT_EQ(Gunzip(dir_ / (b2 + ".gz")), b2);
}

// Eight threads write 4,000 lines of 100 characters plus a newline each (3,232,000 bytes) into a 1
// MB writer, while another thread rotates 20 times. Each line is later checked to appear whole and
// exactly once.
TEST_F(LoggerTest, ConcurrentWritersLoseAndTearNoLine) {
  constexpr int kThreads = 8;
  constexpr int kLines = 4000;
  auto logger = Make({.max_size = 1});
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = "writer " + std::to_string(t) + " line " + std::to_string(i) + " ";
        // Padding with dots makes every line exactly 100 characters, so a torn or merged line
        // shows up as a wrong length.
        line.append(100 - line.size(), '.');
        line += '\n';
        ASSERT_TRUE(logger->Write(line).has_value());
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(logger->Rotate().has_value());
  });
  // Clearing the vector joins every jthread. Resetting the logger then closes the file and stops
  // and joins the mill before the files are read.
  threads.clear();
  logger.reset();

  std::map<std::string, int> seen;
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++files;
    // No file passes the limit, because renames succeed here and a write is never split across
    // files.
    EXPECT_LE(fs::file_size(e.path()), static_cast<uintmax_t>(kMegabyte));
    std::istringstream in(ReadFile(e.path()));
    for (std::string line; std::getline(in, line);) {
      ASSERT_EQ(line.size(), 100u) << line;
      // The key is "writer T line I", cut at the space after the line number. A count of 1 per key
      // means no line was lost or duplicated.
      ++seen[line.substr(0, line.find(" ", line.find("line ") + 5))];
    }
  }
  EXPECT_GE(files, 5u);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key;
}

}  // namespace
}  // namespace ov::rollwright
