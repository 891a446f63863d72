#include "runtime/spin_chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace deep::runtime {
namespace {

using namespace std::chrono_literals;

TEST(SpinChan, QueuesUpToCapacityAndDrainsAfterClose) {
  SpinChan<int> c(2);
  EXPECT_TRUE(c.Send(1));
  EXPECT_TRUE(c.Send(2));
  SpinChan<int> quit(0);
  quit.Close();
  EXPECT_FALSE(c.Send(3, &quit));  // full, and the abandon queue is closed: dropped at once
  c.Close();
  EXPECT_FALSE(c.Send(4));
  EXPECT_EQ(c.Recv(), 1);
  EXPECT_EQ(c.TryRecv(), 2);
  EXPECT_EQ(c.Recv(), std::nullopt);
  EXPECT_EQ(c.TryRecv(), std::nullopt);
}

TEST(SpinChan, HandOverReturnsOnceTaken) {
  SpinChan<int> c(0);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(c.Send(5));
    sent = true;
  });
  EXPECT_EQ(c.Recv(), 5);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(SpinChan, AbandonedHandOverIsWithdrawn) {
  SpinChan<int> c(0);
  SpinChan<int> quit(0);
  std::thread t([&] { EXPECT_FALSE(c.Send(1, &quit)); });
  // Wait until the offer is there, then give up on it.
  SpinChanBase* const self[] = {&c};
  SpinChanBase::Await(self, [&] { return c.ReadyToRecv(); });
  quit.Close();
  t.join();
  EXPECT_EQ(c.TryRecv(), std::nullopt);
  // Later hand-overs still work.
  std::thread u([&] { EXPECT_TRUE(c.Send(2)); });
  EXPECT_EQ(c.Recv(), 2);
  u.join();
}

TEST(SpinChan, CloseWakesASleepingReceiver) {
  SpinChan<int> c(1);
  std::thread t([&] { EXPECT_EQ(c.Recv(), std::nullopt); });
  std::this_thread::sleep_for(20ms);  // let it poll and sleep; the test holds either way
  c.Close();
  t.join();
}

TEST(SpinChan, ManyValuesInOrderBetweenThreads) {
  for (size_t cap : {0u, 1u, 64u}) {
    SpinChan<int> c(cap);
    std::thread t([&] {
      for (int i = 0; i < 20000; ++i) c.Send(i);
      c.Close();
    });
    int want = 0;
    while (std::optional<int> v = c.Recv()) EXPECT_EQ(*v, want++);
    EXPECT_EQ(want, 20000) << cap;
    t.join();
  }
}

TEST(SelectRecv, RandomAmongReadyAndDeadline) {
  SpinChan<int> a(1000);
  SpinChan<int> b(1000);
  for (int i = 0; i < 1000; ++i) {
    a.Send(i);
    b.Send(i);
  }
  SpinChanBase* const both[] = {&a, &b};
  std::minstd_rand rng(1);
  int first = 0;
  for (int i = 0; i < 1000; ++i) {
    const int k = SelectRecv(both, rng);
    first += k == 0;
    (k == 0 ? a : b).TryRecv();
  }
  EXPECT_GT(first, 400);
  EXPECT_LT(first, 600);

  SpinChan<int> empty(1);
  SpinChanBase* const one[] = {&empty};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SelectRecv(one, rng, start + 30ms), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  empty.Close();
  EXPECT_EQ(SelectRecv(one, rng), 0);
}

}  // namespace
}  // namespace deep::runtime
