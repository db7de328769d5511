/*
 * Exercises the bounded Channel: its capacity rules, FIFO order, blocking and non-blocking sends
 * and receives, closing, and the variants that take a Context. Several tests start std::jthread
 * workers inside an inner block, so leaving the block joins them before the results are checked.
 * The order of events between threads is not fixed, so each check must hold whether the worker
 * blocks first or the other side acts first.
 */
#include "commons/pkg/core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace ov {
namespace {

using namespace std::chrono_literals;

// A requested capacity of zero is raised to one, while other sizes are kept as given.
TEST(ChannelTest, CapacityIsAtLeastOne) {
  struct Case {
    std::size_t asked, got;
  };
  // Each case fills exactly the reported number of slots with TrySend, then expects one more send
  // to be refused and size() to equal capacity().
  for (Case tc : {Case{0, 1}, Case{1, 1}, Case{5, 5}}) {
    Channel<int> ch(tc.asked);
    EXPECT_EQ(ch.capacity(), tc.got);
    for (std::size_t i = 0; i < tc.got; ++i) EXPECT_TRUE(ch.TrySend(int(i)));
    EXPECT_FALSE(ch.TrySend(99)) << "capacity " << tc.asked;
    EXPECT_EQ(ch.size(), tc.got);
  }
}

TEST(ChannelTest, FifoAndFailedSendsKeepTheValue) {
  Channel<std::unique_ptr<int>> ch(2);
  EXPECT_FALSE(ch.TryReceive().has_value());
  ASSERT_TRUE(ch.Send(std::make_unique<int>(1)));
  ASSERT_TRUE(ch.TrySend(std::make_unique<int>(2)));
  auto third = std::make_unique<int>(3);
  EXPECT_FALSE(ch.TrySend(std::move(third)));
  ASSERT_NE(third, nullptr) << "a refused value must stay with the caller";
  EXPECT_EQ(**ch.Receive(), 1);
  EXPECT_EQ(**ch.TryReceive(), 2);

  ch.Close();
  // After close, sends fail even though both values were received and the buffer has room again.
  EXPECT_FALSE(ch.Send(std::move(third)));
  EXPECT_FALSE(ch.TrySend(std::move(third)));
  EXPECT_NE(third, nullptr);
}

TEST(ChannelTest, CloseDrainsThenEnds) {
  Channel<int> ch(3);
  ch.Send(1);
  ch.Send(2);
  ch.Close();
  ch.Close();  // twice is fine
  EXPECT_TRUE(ch.closed());
  // Values buffered before the close are still delivered in order, and only then do receives
  // report the end with nullopt.
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.ReceiveFor(1h), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_EQ(ch.ReceiveFor(1h), std::nullopt);
  // A closed, drained channel ends a context-aware receive too, even with a context that never
  // ends.
  EXPECT_EQ(ch.Receive(Background()), std::nullopt);
}

TEST(ChannelTest, ReceiveForTimesOutWhenEmpty) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.ReceiveFor(1ms), std::nullopt);
  EXPECT_FALSE(ch.closed());
}

TEST(ChannelTest, CloseWakesBlockedSendersAndReceivers) {
  Channel<int> full(1);
  full.Send(0);
  Channel<int> empty(1);
  std::atomic<int> send_result{-1};
  std::atomic<bool> receive_ended{false};
  {
    std::jthread sender([&] { send_result = full.Send(1) ? 1 : 0; });
    std::jthread receiver([&] { receive_ended = !empty.Receive().has_value(); });
    // Close may run before or after the workers reach their blocking calls. Either way the send
    // must fail and the receive must end, because both calls act on a closed channel.
    full.Close();
    empty.Close();
  }
  EXPECT_EQ(send_result.load(), 0);
  EXPECT_TRUE(receive_ended);
  EXPECT_EQ(full.Receive(), 0);  // what was buffered before the close is still delivered
}

// With capacity 2, nearly every send and receive has to block and hand off between threads.
TEST(ChannelTest, ManyProducersAndConsumersThroughASmallBuffer) {
  Channel<int> ch(2);
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        while (auto v = ch.Receive()) {
          sum += *v;
          ++count;
        }
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          // Producer p sends p*2000+1 through p*2000+2000, so the four producers together send
          // each of 1..8000 exactly once.
          for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i));
        });
      }
    }
    // The inner block has already joined every producer, so closing here cannot refuse a value.
    // The consumers drain the buffer, see the end, and are joined when the outer block closes.
    ch.Close();
  }
  // kN = 4 * 2000 = 8000. Receiving every value exactly once gives count 8000 and sum 8000 * 8001
  // / 2 = 32004000.
  constexpr long kN = long(kProducers) * kPerProducer;
  EXPECT_EQ(count.load(), kN);
  EXPECT_EQ(sum.load(), kN * (kN + 1) / 2);
}

TEST(ChannelTest, ContextEndsBlockedReceiveAndSend) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithCancel(Background());
  std::optional<int> received = 7;
  bool sent = true;
  {
    // The cancel below may come before or after the receive starts waiting, and both cases must
    // give nullopt.
    std::jthread receiver([&] { received = ch.Receive(ctx); });
    cancel();
  }
  EXPECT_EQ(received, std::nullopt);

  auto [send_ctx, cancel_send] = WithCancel(Background());
  // Fills the single slot so that the following send with send_ctx has to wait.
  ch.Send(1);
  {
    std::jthread sender([&] { sent = ch.Send(send_ctx, 2); });
    cancel_send();
  }
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.size(), 1u);
  // An ended context stops at once, even with values buffered or room to send.
  EXPECT_EQ(ch.Receive(ctx), std::nullopt);
  EXPECT_EQ(ch.TryReceive(), 1);
  // By now the buffer is empty, yet the ended context still refuses the send.
  EXPECT_FALSE(ch.Send(ctx, 3));
  EXPECT_EQ(ch.size(), 0u);
}

TEST(ChannelTest, ContextAwareCallsDeliverWhileRunning) {
  Channel<int> ch(1);
  // WithTimeout with an hour-long limit gives a context that stays live for the whole test.
  auto [ctx, cancel] = WithTimeout(Background(), 1h);
  std::optional<int> received;
  {
    std::jthread receiver([&, ctx = ctx] { received = ch.Receive(ctx); });
    EXPECT_TRUE(ch.Send(ctx, 5));
  }
  EXPECT_EQ(received, 5);
  // Background never ends: a blocked send goes on until there is room.
  ch.Send(1);
  bool sent = false;
  {
    std::jthread sender([&] { sent = ch.Send(Background(), 2); });
    // Taking the buffered 1 makes room, which lets the waiting send of 2 complete.
    EXPECT_EQ(ch.Receive(Background()), 1);
  }
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.TryReceive(), 2);
}

}  // namespace
}  // namespace ov
