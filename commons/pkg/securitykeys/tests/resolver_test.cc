/*
 * Runs Resolve against real key files under a temporary OV_PRODUCT_HOME, with a fake sleeper that
 * records each sleep. Its advance hook receives the elapsed time, so a test can write a key file
 * at a chosen second. Captured log lines check the debug and pending messages.
 */
#include "commons/pkg/securitykeys/resolver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "commons/pkg/sysenv/sysconfig/load.h"
#include "commons/pkg/utils/jobutil/tests/capture_logger.h"
#include "commons/pkg/utils/tests/test_dir.h"

namespace ov::securitykeys {
namespace {

using namespace std::chrono_literals;
using ov::testing::WriteAll;

// 32 hex digits, an even-length text that the holder accepts as a master key.
constexpr char kMasterHex[] = "00112233445566778899aabbccddeeff";

class ResolverTest : public ::testing::Test {
 protected:
  // The holder looks for the key files under OV_PRODUCT_HOME, and the security directory must
  // exist before WriteAll creates files in it.
  ResolverTest() {
    ::setenv("OV_PRODUCT_HOME", dir_.path().c_str(), 1);
    std::filesystem::create_directories(dir_ / "var/etc/security");
  }
  ~ResolverTest() override { ::unsetenv("OV_PRODUCT_HOME"); }

  std::string KeyFile(const std::string& name) { return dir_ / ("var/etc/security/" + name); }
  // Defaults let a test set a key such as shared.multiTenant.enabled without a configuration file.
  std::shared_ptr<sysconfig::Holder> Holder(sysconfig::DefaultValues defaults = {}) {
    return sysconfig::Load(dir_ / "var/etc/system.yaml",
                           {sysconfig::WithLogger(log::NilLogger()),
                            sysconfig::WithDefaultValues(std::move(defaults))});
  }
  // The logger and sleeper come first and `extra` after, so a test can add a time-out or a
  // checker.
  Status Resolve(std::shared_ptr<sysconfig::Holder> holder, std::vector<Option> extra = {}) {
    std::vector<Option> options = {WithLogger(log_.logger), WithSleeper(sleeper_)};
    options.insert(options.end(), extra.begin(), extra.end());
    return NewResolver(options).Resolve(Background(), holder);
  }
  // Only the info-level "Pending for" lines.
  std::vector<std::string> InfoLines() { return log_.sink->Matching("[INFO ]"); }

  ov::testing::TempDir dir_;
  ov::testing::CaptureLogger log_;
  std::shared_ptr<jobutil::FakeSleeper> sleeper_ =
      std::make_shared<jobutil::FakeSleeper>(jobutil::FakeSleeper::Mode::kAutomatic);
};

// Both keys are read by the first attempt, so nothing sleeps and no pending line is logged; "1m0s"
// is the default 60 s as formatted.
TEST_F(ResolverTest, BothKeysPresentResolveAtOnce) {
  WriteAll(KeyFile("master.key"), kMasterHex);
  WriteAll(KeyFile("join.key"), "0a0b");
  ASSERT_TRUE(Resolve(Holder()));
  EXPECT_TRUE(sleeper_->sleeps().empty());
  EXPECT_TRUE(InfoLines().empty());
  EXPECT_TRUE(log_.sink->Has("[DEBUG] Resolving master key with 1m0s timeout"));
  EXPECT_TRUE(log_.sink->Has("[DEBUG] Cluster join: Join key resolved successfully"));
}

// The first call checks that true skips the wait; then "yes" is rejected by ParseBool before any
// key is read.
TEST_F(ResolverTest, MultiTenantSkipsTheWait) {
  ASSERT_TRUE(Resolve(Holder({{"shared.multiTenant.enabled", "true"}})));
  EXPECT_TRUE(log_.sink->Has("[DEBUG] Skipping keys resolution in multi tenant environment"));
  Status bad = Resolve(Holder({{"shared.multiTenant.enabled", "yes"}}));
  EXPECT_EQ(bad.error().message(),
            "failed parsing key shared.multiTenant.enabled: strconv.ParseBool: parsing \"yes\": "
            "invalid syntax");
}

// Attempts at 0 through 6 s miss the master key. The seventh sleep reaches 7 s, the hook writes
// the key, and that attempt succeeds, giving 7 sleeps. Only the 5 s attempt logs a pending line.
TEST_F(ResolverTest, WaitsForAMasterKeyWrittenLater) {
  WriteAll(KeyFile("join.key"), "0a0b");
  sleeper_->SetAdvanceHook([this](std::chrono::nanoseconds elapsed) {
    if (elapsed == 7s) WriteAll(KeyFile("master.key"), kMasterHex);
  });
  ASSERT_TRUE(Resolve(Holder()));
  EXPECT_EQ(sleeper_->sleeps().size(), 7u);
  EXPECT_EQ(InfoLines(),
            (std::vector<std::string>{
                "[INFO ] Master key is missing. Pending for 5 seconds with 1m0s timeout"}));
}

// With a 12 s time-out the pending lines appear at 5 and 10 s. At the deadline the join key is
// still unresolved, and its last not-found error is returned.
TEST_F(ResolverTest, MissingJoinKeyUntilTheDeadline) {
  WriteAll(KeyFile("master.key"), kMasterHex);
  Status st = Resolve(Holder(), {WithTimeout(12s)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Cluster join: Failed resolving join key: failed resolving 'shared.security.joinKey' "
            "key; file does not exist: " + KeyFile("join.key"));
  EXPECT_EQ(InfoLines(),
            (std::vector<std::string>{
                "[INFO ] Cluster join: Join key is missing. Pending for 5 seconds with 12s timeout",
                "[INFO ] Cluster join: Join key is missing. Pending for 10 seconds with 12s "
                "timeout"}));
}

// The checker rejects the key on the first attempt, which marks it resolved with its error, so
// Resolve returns without sleeping.
TEST_F(ResolverTest, CorruptedJoinKeyEndsTheWaitAtOnce) {
  WriteAll(KeyFile("master.key"), kMasterHex);
  WriteAll(KeyFile("join.key"), "zz");
  Status st = Resolve(Holder(), {WithJoinKeyEncodingChecker([](std::string_view) -> Status {
                        return Unexpected("not hexadecimal");
                      })});
  EXPECT_EQ(st.error().message(),
            "Cluster join: Failed resolving join key: Corrupted join key: not hexadecimal");
  EXPECT_TRUE(sleeper_->sleeps().empty());
}

// "abc" is found but has an odd length, so the master key is resolved with the hex error. The same
// holder path is then loaded again with a blank file, which counts as missing until the 3 s
// deadline.
TEST_F(ResolverTest, UnloadableOrEmptyMasterKey) {
  WriteAll(KeyFile("join.key"), "0a0b");
  WriteAll(KeyFile("master.key"), "abc");
  Status bad = Resolve(Holder(), {WithTimeout(3s)});
  EXPECT_EQ(bad.error().message(), "Failed resolving master key: encoding/hex: odd length hex string");

  WriteAll(KeyFile("master.key"), "\n");  // empty: still missing at the deadline
  Status empty = Resolve(Holder(), {WithTimeout(3s)});
  EXPECT_EQ(empty.error().message(),
            "Failed resolving master key: failed resolving 'shared.security.masterKey' key; value "
            "is empty");
}

}  // namespace
}  // namespace ov::securitykeys
