#include "runtime/context.h"
#include "runtime/ticker.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace deep::runtime {
namespace {

using namespace std::chrono_literals;

bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.WaitFor(5ms));
  EXPECT_FALSE(bg.Deadline());
}

TEST(Context, CancelEndsChildAndGrandchildButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  int fd = grandchild.WakeFd();
  EXPECT_FALSE(Readable(fd, 0));
  cancel_child();
  cancel_child();  // idempotent
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(Canceled()));
  EXPECT_TRUE(grandchild.Token().stop_requested());
  EXPECT_TRUE(Readable(fd, 0));
  EXPECT_FALSE(parent.Done());
  cancel_parent();
  (void)cancel_gc;
}

TEST(Context, ChildOfDoneParentStartsDone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  // The wake fd is readable even when created after the cancellation.
  EXPECT_TRUE(Readable(child.WakeFd(), 0));
  (void)cancel_child;
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  ctx.Wait();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(ctx.Err().Is(Canceled()));
}

TEST(Context, DeadlinePassesAndChildInheritsIt) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(child.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));
  EXPECT_TRUE(child.Err().Is(DeadlineExceeded()));
  EXPECT_TRUE(Readable(child.WakeFd(), 0));
  (void)cancel;
  (void)cancel_child;
}

TEST(Context, CancelBeforeDeadlineWins) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  cancel();
  EXPECT_TRUE(ctx.Err().Is(Canceled()));
}

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Deadlines share one timer: many pending deadlines add no threads, fire in deadline order
// whatever the order they were made in, and contexts dropped or cancelled early leave the queue.
TEST(Context, ManyDeadlinesShareOneTimer) {
  { auto warm = WithTimeout(Context::Background(), 1ms); }  // the timer's thread starts once
  const int before = ThreadCount();
  std::vector<std::pair<Context, CancelFunc>> ctxs;
  const auto base = Clock::now();
  // Later deadlines first, so each new one goes to the front of the queue. The first, cancelled
  // below, is an hour off: however long making the rest takes, its cancel comes first.
  ctxs.push_back(WithDeadline(Context::Background(), base + 1h));
  for (int i = 1; i < 500; ++i) {
    ctxs.push_back(WithDeadline(Context::Background(), base + 2s + (500 - i) * 100us));
  }
  for (int i = 0; i < 300; ++i) {
    auto gone = WithTimeout(Context::Background(), 1h);  // dropped at once
  }
  EXPECT_EQ(ThreadCount(), before);
  ctxs[0].second();  // cancelled before its deadline
  ASSERT_TRUE(ctxs.front().first.WaitFor(1min));
  EXPECT_TRUE(ctxs.front().first.Err().Is(Canceled()));
  for (size_t i = 1; i < ctxs.size(); ++i) {
    ASSERT_TRUE(ctxs[i].first.WaitFor(1min)) << i;
    EXPECT_TRUE(ctxs[i].first.Err().Is(DeadlineExceeded())) << i;
  }
  EXPECT_GE(Clock::now() - base, 2s);
}

TEST(Context, DeadlineContextsEndOnTheirOwnThreadsAndFromTheTimer) {
  // Contexts made, cancelled and dropped on several threads while the timer fires others.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::microseconds(i % 7 * 50));
        auto [child, cancel_child] = WithTimeout(ctx, 1h);
        if (i % 2 == 0) cancel();
        EXPECT_TRUE(child.WaitFor(1min));
        (void)cancel_child;
      }
    });
  }
}

TEST(Context, ParentCancelledWhileADeadlineChildIsMade) {
  // The parent's cancel reaches the child as soon as it is linked, before WithTimeout returns.
  for (int i = 0; i < 200; ++i) {
    auto [parent, cancel] = WithCancel(Context::Background());
    std::jthread canceller([cancel = cancel] { cancel(); });
    auto [child, cancel_child] = WithTimeout(parent, 1h);
    EXPECT_TRUE(child.WaitFor(1min));
    EXPECT_TRUE(child.Err().Is(Canceled()));
    (void)cancel_child;
  }
}

TEST(PollTicker, FiresOncePerElapsedPeriodAndNeverWithoutOne) {
  PollTicker never(0ns);
  PollTicker t(20ms);
  const auto start = Clock::now();
  const bool early = t.Poll();
  EXPECT_TRUE(!early || Clock::now() - start >= 20ms);
  std::this_thread::sleep_for(70ms);  // three periods, one tick
  EXPECT_TRUE(t.Poll());
  EXPECT_TRUE(!t.Poll() || Clock::now() - start >= 80ms);
  EXPECT_FALSE(never.Poll());
}

TEST(Timer, SelectWakesForTheEarliestTimerAndIdleTimersNever) {
  Timer idle, soon, later;
  const auto start = Clock::now();
  soon.Reset(30ms);
  later.Reset(1h);
  PollTicker never(0ns);
  Chan<int> ch(1);
  EXPECT_EQ(Select({}, {&idle, &ch, &later, &never, &soon}), 4);
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_TRUE(soon.Poll());
  EXPECT_FALSE(soon.Poll());  // one shot
  // A channel item comes before a timer that is not due.
  ASSERT_TRUE(ch.Send(1));
  EXPECT_EQ(Select({}, {&idle, &later, &ch}), 2);
  later.Stop();
  EXPECT_FALSE(later.ReadyAt());
  // A stop ends a wait on timers alone.
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_EQ(Select(stop.get_token(), {&idle, &later}), -1);
  stopper.join();
}

// Whether a thread of this process has the name `name` (`running`) or not, within a minute.
bool ThreadNamed(const std::string& name, bool running) {
  for (const auto end = Clock::now() + 1min; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
    bool found = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string line;
      found |= std::getline(comm, line) && line == name;
    }
    if (found == running) return true;
  }
  return false;
}

// In a process of its own: the timer's task runs while a deadline is set and is gone once the
// program's end stopped it. The exit handler, registered before the timer was made, runs after
// the timer's owner is destroyed.
[[noreturn]] void DeadlineTaskEndsAtExit() {
  std::atexit([] { std::_Exit(ThreadNamed("deadlines", false) ? 0 : 1); });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  if (!ThreadNamed("deadlines", true)) std::_Exit(2);
  cancel();
  std::exit(0);
}

TEST(Context, DeadlineTaskEndsWithTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DeadlineTaskEndsAtExit(), ::testing::ExitedWithCode(0), "");
}

TEST(Context, CancelAfterContextIsGoneIsHarmless) {
  CancelFunc cancel;
  {
    auto [ctx, c] = WithCancel(Context::Background());
    cancel = c;
  }
  cancel();
}

}  // namespace
}  // namespace deep::runtime
