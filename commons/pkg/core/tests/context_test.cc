/*
 * Tests Context: value lookup along the parent chain, cancellation spreading down a tree of
 * contexts, deadlines, OnCancel callbacks and their registrations, and WithoutCancel. A context is
 * built from Background() or from another context with WithValue, WithCancel, WithTimeout or
 * WithDeadline. The derived constructors return the context paired with a CancelFunc. Tests that
 * depend on timing wait on Done() with the kGenerous bound, or use Channel to receive reports from
 * callbacks.
 */
#include "commons/pkg/core/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commons/pkg/core/channel.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits on something that must happen promptly; never reached when the
// code is right, so it costs nothing on a green run.
constexpr auto kGenerous = 10s;

// Two typed keys that share one name, plus a key of another value type. The tests below use them
// to show that lookup matches a key object and not its name.
const ContextKey<int> kCountKey{"count"};
const ContextKey<int> kOtherCountKey{"count"};  // same name, different key
const ContextKey<std::string> kNameKey{"name"};

TEST(ContextValueTest, LookupWalksTheChainAndInnermostWins) {
  Context root = Background();
  Context a = WithValue(root, "k", std::string("outer"));
  Context b = WithValue(a, kCountKey, 1);
  // Reuses the text key "k" with an int. Lookups through c must see the int and no longer see the
  // outer string.
  Context c = WithValue(b, "k", 42);  // shadows "k" with another type
  Context d = WithValue(c, kCountKey, 2);

  // Each case lists the expected value for the three lookups, with nullptr meaning the lookup must
  // find nothing.
  struct Case {
    const char* name;
    const Context& ctx;
    const std::string* k_as_string;
    const int* k_as_int;
    const int* count;
  };
  const std::string outer = "outer";
  const int forty_two = 42, one = 1, two = 2;
  const Case cases[] = {
      {"root", root, nullptr, nullptr, nullptr},
      {"text value", a, &outer, nullptr, nullptr},
      {"typed value below text", b, &outer, nullptr, &one},
      {"shadowed by another type", c, nullptr, &forty_two, &one},
      {"typed shadowed", d, nullptr, &forty_two, &two},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string* s = tc.ctx.ValueAs<std::string>("k");
    // First the presence of a value must match the expectation, and only then is the value
    // compared.
    ASSERT_EQ(s == nullptr, tc.k_as_string == nullptr);
    if (s) {
      EXPECT_EQ(*s, *tc.k_as_string);
    }
    const int* i = tc.ctx.ValueAs<int>("k");
    ASSERT_EQ(i == nullptr, tc.k_as_int == nullptr);
    if (i) {
      EXPECT_EQ(*i, *tc.k_as_int);
    }
    const int* n = tc.ctx.Value(kCountKey);
    ASSERT_EQ(n == nullptr, tc.count == nullptr);
    if (n) {
      EXPECT_EQ(*n, *tc.count);
    }
  }
  // Typed keys are told apart by identity, not by name, and never match a text key.
  EXPECT_EQ(d.Value(kOtherCountKey), nullptr);
  EXPECT_EQ(d.Value("count"), nullptr);
  // A text key "name" does not satisfy the typed key kNameKey, even though the two names are the
  // same.
  EXPECT_EQ(WithValue(root, "name", std::string("x")).Value(kNameKey), nullptr);
  // A typed value is converted to the key's type.
  EXPECT_EQ(*WithValue(root, kNameKey, "literal").Value(kNameKey), "literal");
}

TEST(ContextValueTest, DerivedContextsKeepValues) {
  Context base = WithValue(Background(), "k", std::string("v"));
  auto [cancelled, cancel] = WithCancel(base);
  auto [timed, cancel_timed] = WithTimeout(base, 1h);
  // Built before the cancel below, so it shows that a detached context still reaches values
  // through a parent that has since ended.
  Context detached = WithoutCancel(cancelled);
  cancel();
  for (const Context* ctx : {&cancelled, &timed, &detached}) {
    ASSERT_NE(ctx->ValueAs<std::string>("k"), nullptr);
    EXPECT_EQ(*ctx->ValueAs<std::string>("k"), "v");
  }
  // The parent never sees the values of its children.
  EXPECT_EQ(base.Value(kCountKey), nullptr);
  // The string value "v" is still reachable below an added typed value, and its size is 1.
  EXPECT_EQ(WithValue(timed, kCountKey, 3).ValueAs<std::string>("k")->size(), 1u);
}

TEST(ContextCancelTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.IsDone());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  bool ran = false;
  // The registration is kept alive so the callback stays registered. It must still never run,
  // because Background never ends.
  CancelRegistration reg = bg.OnCancel([&] { ran = true; });
  // WaitFor returns false when the wait times out without the context ending.
  EXPECT_FALSE(bg.Done().WaitFor(1ms));
  EXPECT_FALSE(ran);
}

TEST(ContextCancelTest, CancelEndsTheSubtreeOnly) {
  auto [root, cancel_root] = WithCancel(Background());
  auto [left, cancel_left] = WithCancel(root);
  // A WithValue layer in the middle does not stop cancellation from reaching left_child.
  auto [left_child, cancel_left_child] = WithCancel(WithValue(left, "k", 1));
  auto [right, cancel_right] = WithCancel(root);

  cancel_left();
  EXPECT_TRUE(left.IsDone());
  EXPECT_TRUE(left_child.IsDone());
  EXPECT_FALSE(root.IsDone());
  EXPECT_FALSE(right.IsDone());

  cancel_root();
  for (const Context* ctx : {&root, &left, &left_child, &right}) {
    ASSERT_TRUE(ctx->Err().has_value());
    EXPECT_EQ(ctx->Err()->kind(), ErrorKind::kCanceled);
    // Every context in the tree reports the same kind and text, including those ended through a
    // parent.
    EXPECT_EQ(ctx->Err()->message(), "context canceled");
  }
  cancel_root();  // again: nothing changes
  EXPECT_EQ(root.Err()->kind(), ErrorKind::kCanceled);
}

TEST(ContextCancelTest, ChildOfEndedParentIsEndedAtOnceWithParentsError) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  auto [timed, cancel_timed] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(timed.IsDone());
  EXPECT_EQ(child.Err()->kind(), ErrorKind::kCanceled);
  EXPECT_EQ(timed.Err()->kind(), ErrorKind::kCanceled);

  // The deadline is the current time, so the context is already past it when it is used.
  auto [expired, cancel_expired] = WithDeadline(Background(), std::chrono::steady_clock::now());
  auto [late_child, cancel_late] = WithCancel(expired);
  // A child of an expired parent takes the parent's deadline error, not kCanceled.
  EXPECT_EQ(late_child.Err()->kind(), ErrorKind::kDeadlineExceeded);
  EXPECT_EQ(late_child.Err()->message(), "context deadline exceeded");
}

// The context is destroyed at the end of the inner block while a copy of its CancelFunc lives on,
// and calling that copy afterwards must do nothing.
TEST(ContextCancelTest, CancelFuncDoesNotKeepTheContextAlive) {
  CancelFunc cancel;
  {
    auto [ctx, c] = WithCancel(Background());
    cancel = c;
  }
  cancel();  // nothing left to end; must not crash
}

TEST(ContextCancelTest, WaitersWakeUpOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<std::jthread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, ctx = ctx] {
      ctx.Done().Wait();
      woke.fetch_add(1);
    });
  }
  cancel();
  // Destroying the jthreads joins them, so all four waiters have returned from Wait before woke is
  // read.
  waiters.clear();  // joins
  EXPECT_EQ(woke.load(), 4);
  // On an ended context, a wait whose limit has already passed still returns true.
  EXPECT_TRUE(ctx.Done().WaitUntil(std::chrono::steady_clock::now()));
}

TEST(ContextDeadlineTest, TimeoutEndsTheContext) {
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // A plain WithCancel child reports the same deadline as its parent.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  // Waiting on the child shows that the parent's timer ending also ends the child.
  ASSERT_TRUE(child.Done().WaitFor(kGenerous));
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_EQ(ctx.Err()->kind(), ErrorKind::kDeadlineExceeded);
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  EXPECT_EQ(child.Err()->kind(), ErrorKind::kDeadlineExceeded);
  cancel();  // after the deadline: the error stays
  EXPECT_EQ(ctx.Err()->kind(), ErrorKind::kDeadlineExceeded);
}

TEST(ContextDeadlineTest, ChildNeverOutlivesParentsDeadline) {
  auto now = std::chrono::steady_clock::now();
  auto [parent, cancel_parent] = WithDeadline(Background(), now + 1h);
  // The child asks for 2h but is capped at the parent's 1h, while a sooner deadline of 30min is
  // kept as given.
  auto [later, cancel_later] = WithDeadline(parent, now + 2h);
  auto [sooner, cancel_sooner] = WithDeadline(parent, now + 30min);
  EXPECT_EQ(later.Deadline(), now + 1h);
  EXPECT_EQ(sooner.Deadline(), now + 30min);
  // Ending a child leaves its parent running.
  cancel_sooner();
  EXPECT_FALSE(parent.IsDone());
  EXPECT_EQ(sooner.Err()->kind(), ErrorKind::kCanceled);
  cancel_parent();
  // The later child is ended by its parent's cancel, so its kind is kCanceled, not
  // kDeadlineExceeded.
  EXPECT_EQ(later.Err()->kind(), ErrorKind::kCanceled);
}

TEST(ContextDeadlineTest, CancelBeforeDeadlineWins) {
  auto [ctx, cancel] = WithTimeout(Background(), 1h);
  cancel();
  EXPECT_EQ(ctx.Err()->kind(), ErrorKind::kCanceled);
  // A negative timeout gives a context that is past its deadline from the start.
  auto [expired, cancel_expired] = WithTimeout(Background(), -1s);
  EXPECT_EQ(expired.Err()->kind(), ErrorKind::kDeadlineExceeded);
}

// The shared timer fires scopes in deadline order, including after other scopes were
// cancelled or destroyed in the middle of its heap.
TEST(ContextDeadlineTest, TimerFiresInDeadlineOrderAroundRemovedEntries) {
  constexpr int kCount = 20;
  // A context is done before its callbacks run, so the callbacks report through a
  // channel rather than being checked once the contexts are done.
  Channel<int> fired(kCount);
  std::vector<Context> keep;
  std::vector<CancelRegistration> regs;
  std::vector<CancelFunc> cancels;
  std::vector<int> order(kCount);
  for (int i = 0; i < kCount; ++i) order[i] = i;
  // The fixed seed 7 makes the creation order differ from the deadline order, and the same order
  // is used on every run.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  // Starting 20ms ahead gives time to register all contexts before the first one fires. Their
  // deadlines are start+0ms through start+19ms.
  auto start = std::chrono::steady_clock::now() + 20ms;
  for (int i : order) {
    // Interleave long-lived entries that leave the heap early.
    auto [gone, cancel_gone] = WithTimeout(Background(), 1h + std::chrono::minutes(i));
    if (i % 2 == 0) cancel_gone();
    auto [ctx, cancel] = WithDeadline(Background(), start + std::chrono::milliseconds(i));
    // The channel holds kCount values and each callback sends once, so TrySend always has room.
    regs.push_back(ctx.OnCancel([&fired, i] { fired.TrySend(i); }));
    keep.push_back(ctx);
    cancels.push_back(cancel);
  }
  std::vector<int> got;
  for (int i = 0; i < kCount; ++i) {
    std::optional<int> v = fired.ReceiveFor(kGenerous);
    ASSERT_TRUE(v.has_value());
    got.push_back(*v);
  }
  // Deadlines in milliseconds match the values i, so sorted reports mean the contexts fired in
  // deadline order.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  for (const Context& ctx : keep) EXPECT_EQ(ctx.Err()->kind(), ErrorKind::kDeadlineExceeded);
}

TEST(ContextOnCancelTest, RunsOnceInRegistrationOrder) {
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<std::string> calls;
  // The child created between a and b counts in the registration order, so its callback runs
  // between theirs.
  CancelRegistration a = ctx.OnCancel([&] { calls.push_back("a"); });
  CancelRegistration dropped = ctx.OnCancel([&] { calls.push_back("dropped"); });
  auto [child, cancel_child] = WithCancel(ctx);
  CancelRegistration on_child = child.OnCancel([&] { calls.push_back("child"); });
  CancelRegistration b = ctx.OnCancel([&] { calls.push_back("b"); });
  // A reset registration is removed before the cancel and never runs.
  dropped.Reset();
  cancel();
  cancel();
  cancel_child();
  // The repeated cancel and the later cancel_child add nothing, because each callback runs only
  // once.
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "child", "b"}));

  // Registering on an ended context runs the callback at once, on this thread.
  std::thread::id ran_on;
  CancelRegistration late = ctx.OnCancel([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(ContextOnCancelTest, DestroyedRegistrationNeverRuns) {
  auto [ctx, cancel] = WithCancel(Background());
  bool ran = false;
  { CancelRegistration reg = ctx.OnCancel([&] { ran = true; }); }
  CancelRegistration moved_from = ctx.OnCancel([&] { ran = true; });
  CancelRegistration moved_to = std::move(moved_from);
  // Moving leaves moved_from empty, and assigning an empty registration over moved_to drops the
  // callback it held.
  moved_to = CancelRegistration();
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextOnCancelTest, CallbackMayDestroyItsOwnRegistration) {
  auto [ctx, cancel] = WithCancel(Background());
  auto reg = std::make_unique<CancelRegistration>();
  int after = 0;
  *reg = ctx.OnCancel([&] { reg.reset(); });
  CancelRegistration next = ctx.OnCancel([&] { ++after; });
  cancel();
  EXPECT_EQ(reg, nullptr);
  EXPECT_EQ(after, 1);
}

// Unregistering while the callback runs on another thread waits for it to finish.
TEST(ContextOnCancelTest, UnregisterWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> started{false}, release{false}, finished{false};
  CancelRegistration reg = ctx.OnCancel([&] {
    started = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  // The canceller thread runs the callback, which spins until release is set.
  std::jthread canceller([&cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  std::atomic<bool> finished_when_unregistered{false};
  // Reset is called while the callback may still be spinning on the other thread. It must not
  // return until the callback has finished, so finished has to be true when it is read after
  // Reset.
  std::jthread unregisterer([&] {
    reg.Reset();
    finished_when_unregistered = finished.load();
  });
  release = true;
  unregisterer.join();
  EXPECT_TRUE(finished_when_unregistered);
}

TEST(ContextDetachTest, WithoutCancelKeepsValuesDropsCancellation) {
  // The parent has both a value and a deadline, so the test can check that the detached context
  // keeps the first and drops the second.
  auto [parent, cancel] = WithTimeout(WithValue(Background(), kCountKey, 7), 1h);
  Context detached = WithoutCancel(parent);
  auto [child, cancel_child] = WithCancel(detached);
  cancel();
  EXPECT_TRUE(parent.IsDone());
  EXPECT_FALSE(detached.IsDone());
  EXPECT_FALSE(detached.Err().has_value());
  EXPECT_FALSE(detached.Deadline().has_value());
  // A child of the detached context is not ended by the original parent, but it still obeys its
  // own CancelFunc.
  EXPECT_FALSE(child.IsDone());
  EXPECT_EQ(*detached.Value(kCountKey), 7);
  cancel_child();
  EXPECT_TRUE(child.IsDone());
}

// Many threads cancel, derive and register on one tree at once: every callback runs
// exactly once and every descendant ends. Run under the asan preset for races and leaks.
TEST(ContextConcurrencyTest, ConcurrentCancelDeriveAndRegister) {
  // Twenty rounds give the thread interleavings more chances to vary.
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root] = WithCancel(Background());
    constexpr int kThreads = 8;
    constexpr int kPerThread = 50;
    std::atomic<int> runs{0};
    std::vector<std::vector<Context>> children(kThreads);
    std::vector<std::vector<CancelRegistration>> regs(kThreads);
    std::atomic<bool> go{false};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          while (!go) std::this_thread::yield();
          for (int i = 0; i < kPerThread; ++i) {
            auto [child, cancel_child] = WithCancel(root);
            regs[t].push_back(child.OnCancel([&runs] { runs.fetch_add(1); }));
            // Children with i divisible by 3 (17 of the 50 per thread) end on their own before the
            // root does.
            if (i % 3 == 0) cancel_child();  // ends by itself: leaves the parent
            if (i % 5 == 0) {
              // Both the timed context and its CancelFunc are dropped right away, which removes a
              // timer entry while other threads work on the same tree.
              auto [dropped, unused] = WithTimeout(child, 1h);  // destroyed at once
            }
            children[t].push_back(child);
            // Even threads (4 of the 8) end the root at i == 25, so the children they make
            // afterwards come from an ended root and must end at once.
            if (i == kPerThread / 2 && t % 2 == 0) cancel_root();
          }
        });
      }
      go = true;
    }
    // Thread 0 has already ended the root by this point, so this is a repeated call and changes
    // nothing.
    cancel_root();
    // 8 * 50 = 400. Each registration's callback ran exactly once, whether its child ended by
    // itself, through the root, or was registered after the root had ended.
    EXPECT_EQ(runs.load(), kThreads * kPerThread);
    for (const auto& list : children) {
      for (const Context& c : list) ASSERT_TRUE(c.IsDone());
    }
  }
}

}  // namespace
}  // namespace ov
