#include "runtime/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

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
