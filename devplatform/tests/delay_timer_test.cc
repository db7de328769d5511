// DelayTimer in fake time (order, cancellation, callbacks that schedule) and in real
// time (callbacks run on the timer's own thread).
#include "devplatform/delay_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace ov::devplatform {
namespace {

using namespace std::chrono_literals;

TEST(DelayTimerTest, FakeTimeRunsDueCallbacksInOrderOnAdvance) {
  FakeClock clock;
  DelayTimer timer(clock);
  std::vector<std::string> ran;
  timer.Schedule(3s, [&] { ran.push_back("3s"); });
  timer.Schedule(1s, [&] {
    ran.push_back("1s");
    // Scheduled from a callback: runs within the same Advance when due by its end.
    timer.Schedule(500ms, [&] { ran.push_back("1.5s"); });
  });
  auto dropped = timer.Schedule(2s, [&] { ran.push_back("2s"); });
  timer.Schedule(0s, [&] { ran.push_back("0s"); });
  EXPECT_TRUE(ran.empty());  // never inline, even without delay
  timer.Cancel(dropped);
  EXPECT_EQ(timer.Pending(), 3u);

  timer.Advance(2s);
  EXPECT_EQ(ran, (std::vector<std::string>{"0s", "1s", "1.5s"}));
  timer.Advance(999ms);
  EXPECT_EQ(ran.size(), 3u);
  timer.Advance(1ms);
  EXPECT_EQ(ran.back(), "3s");
  EXPECT_EQ(timer.Pending(), 0u);
}

TEST(DelayTimerTest, RealTimeRunsCallbacksOnItsOwnThread) {
  DelayTimer timer;
  std::promise<std::thread::id> ran_on;
  timer.Schedule(0s, [&] { ran_on.set_value(std::this_thread::get_id()); });
  auto future = ran_on.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  // A callback far in the future is dropped with the timer, not run.
  timer.Schedule(1h, [] { ADD_FAILURE() << "ran after the timer was destroyed"; });
}

}  // namespace
}  // namespace ov::devplatform
