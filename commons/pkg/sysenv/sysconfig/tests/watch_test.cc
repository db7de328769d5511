/*
 * Drives a holder's file watcher with a fake sleeper and test-chosen modification times, so a poll
 * runs only when the test advances time. Watch loads a holder that watches the given keys every
 * 2s. Edit rewrites the file, and Tick advances one interval and waits for the watcher to sleep
 * again before anything is checked. The cases cover updatable and prefix keys, broken, missing and
 * older files, and stopping with the context.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include "commons/pkg/sysenv/sysconfig/tests/fixture.h"
#include "commons/pkg/utils/panicutil.h"

namespace ov::sysconfig {
namespace {

using namespace std::chrono_literals;
using testing::ConfigTest;

class WatchTest : public ConfigTest {
 protected:
  void SetUp() override { std::tie(ctx_, cancel_) = WithCancel(Background()); }
  void TearDown() override { cancel_(); }

  std::shared_ptr<Holder> Watch(std::vector<std::string> keys, DefaultValues defaults = {}) {
    // The single update listener always fails, so each reload shows both in listener_runs_ and as
    // one error log line.
    auto holder = LoadHolder({WithFileWatcher(ctx_, std::move(keys), 2s), WithSleeper(sleeper_),
                              WithDefaultValues(std::move(defaults)),
                              WithUpdateListeners({[this]() -> Status {
                                ++listener_runs_;
                                return Unexpected("listener failed");
                              }})});
    // Waits until the watcher thread is in its first sleep, so later edits are picked up by a poll
    // rather than by the initial load.
    EXPECT_TRUE(sleeper_->WaitForSleepers(1));
    return holder;
  }

  // Writes the file with a modification time `seconds` after a fixed base.
  void Edit(const std::string& text, int seconds) {
    WriteSystemFile(text);
    SetModTime(seconds);
  }
  void SetModTime(int seconds) {
    // Access and modification times are set alike; the cases below use the modification time alone
    // to decide whether a poll reloads.
    struct timespec times[2] = {{kBase + seconds, 0}, {kBase + seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, SystemFile().c_str(), times, 0), 0);
  }
  // One polling interval: the watcher checks the file and sleeps again.
  void Tick() {
    sleeper_->Advance(2s);
    ASSERT_TRUE(sleeper_->WaitForSleepers(1));
  }

  // Fixed start for modification times, so each edit's time is chosen by the test and does not
  // depend on the wall clock.
  static constexpr time_t kBase = 1700000000;
  std::shared_ptr<jobutil::FakeSleeper> sleeper_ = std::make_shared<jobutil::FakeSleeper>();
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<int> listener_runs_{0};
};

TEST_F(WatchTest, UpdatableKeysFollowTheFile) {
  Edit("router:\n    level: info\n    port: 1\n", 0);
  auto holder = Watch({"router.level"}, {{"shared.level", "default"}});

  Edit("router:\n    level: debug\n    port: 2\n", 10);
  Tick();
  EXPECT_EQ(*holder->GetString("router.level"), "debug");
  // Only keys passed to Watch are updated; port keeps the value from the first load.
  EXPECT_EQ(*holder->GetString("router.port"), "1");  // not updatable: unchanged
  EXPECT_EQ(listener_runs_, 1);
  EXPECT_EQ(log_.sink->Matching("[ERROR] Failed to execute update listener func, err: listener "
                                "failed").size(),
            1u);
  EXPECT_EQ(log_.sink->Matching("[INFO ] Config file " + SystemFile() + " has been changed at ")
                .size(),
            1u);

  Tick();  // no change: nothing happens
  EXPECT_EQ(listener_runs_, 1);
  // Only the time changes, yet the poll reloads and runs the listeners again.
  SetModTime(20);  // touched: the same values again, and the listeners
  Tick();
  EXPECT_EQ(listener_runs_, 2);

  Edit("router:\n    level: [\n", 30);  // broken
  Tick();
  EXPECT_EQ(listener_runs_, 2);
  EXPECT_EQ(log_.sink->Matching("[ERROR] Failed to reload resolvers, err: yaml: ").size(), 1u);
  EXPECT_EQ(*holder->GetString("router.level"), "debug");

  Edit("router:\n    port: 3\n", 40);  // the key removed: the default shows through
  Tick();
  EXPECT_EQ(*holder->GetString("router.level"), "default");
  EXPECT_EQ(listener_runs_, 3);

  // This reload counts: the listener total checked below (4) already includes it.
  Edit("router:\n    level:\n        a: 1\n", 50);  // a mapping counts as removed
  Tick();
  EXPECT_EQ(*holder->GetString("router.level"), "default");

  // 45 is earlier than the last time, 50, so this content is never loaded.
  Edit("router:\n    level: trace\n", 45);  // an older time is no change
  Tick();
  EXPECT_EQ(*holder->GetString("router.level"), "default");
  EXPECT_EQ(listener_runs_, 4);
}

TEST_F(WatchTest, PrefixPatterns) {
  Edit("event:\n    logging:\n        level: info\n        packages:\n            a: debug\n", 0);
  auto holder = Watch({"event.logging.packages.*"});
  Edit("event:\n    logging:\n        level: warn\n        packages:\n            b: trace\n", 10);
  Tick();
  EXPECT_EQ(*holder->GetString("event.logging.packages.b"), "trace");
  // The pattern replaces the whole subtree: a, absent from the new file, is gone from the holder,
  // while level lies outside the pattern and keeps info.
  EXPECT_FALSE(holder->GetString("event.logging.packages.a"));
  EXPECT_EQ(*holder->GetString("event.logging.level"), "info");
}

TEST_F(WatchTest, FileCreatedAfterStart) {
  auto holder = Watch({"router.level"});
  Tick();  // still missing: nothing
  EXPECT_EQ(listener_runs_, 0);
  Edit("router:\n    level: debug\n    port: 2\n", 10);
  Tick();
  EXPECT_EQ(*holder->GetString("router.level"), "debug");
  // The file was missing at load, so only the watched key ever gets a value.
  EXPECT_FALSE(holder->GetString("router.port"));
  EXPECT_EQ(listener_runs_, 1);
}

TEST_F(WatchTest, StopsWithItsContext) {
  Edit("a: 1\n", 0);
  auto holder = Watch({"a"});
  cancel_();
  // The stop line is therefore logged before the check below runs.
  holder.reset();  // joins the watcher
  EXPECT_TRUE(log_.sink->Has("[DEBUG] Watcher config changes stopped gracefully"));
}

TEST(WithFileWatcherTest, EmptyKeysPanic) {
  EXPECT_THROW(WithFileWatcher(Background(), {}, 2s), panicutil::PanicError);
}

}  // namespace
}  // namespace ov::sysconfig
