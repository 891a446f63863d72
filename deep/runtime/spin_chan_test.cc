#include "runtime/spin_chan.h"

#include <gtest/gtest.h>
#include <sched.h>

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

// The calling thread's CPUs, and a set of only the first of them.
struct Cpus {
  Cpus() {
    CPU_ZERO(&all);
    EXPECT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&first);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &all)) continue;
      CPU_SET(c, &first);
      break;
    }
  }
  cpu_set_t all;
  cpu_set_t first;
};

// One value at a time or in batches that are larger or smaller than the queue, taken one at a
// time or several at once: every value arrives once, in order. Also with both threads on one
// CPU, where neither polls and every wait sleeps until the other wakes it.
TEST(SpinChan, ManyValuesInOrderBetweenThreads) {
  const struct {
    size_t cap, offer, send, take;
  } cases[] = {{0, 1, 1, 1}, {1, 1, 1, 1}, {64, 1, 1, 1}, {0, 4, 7, 1}, {0, 4, 3, 5},
               {1, 1, 5, 3},  {3, 1, 7, 2}, {64, 1, 100, 1}, {64, 1, 10, 64}};
  const Cpus cpus;
  for (const bool oneCpu : {false, true}) {
    ASSERT_EQ(sched_setaffinity(0, sizeof(cpu_set_t), oneCpu ? &cpus.first : &cpus.all), 0);
    for (const auto& c : cases) {
      SpinChan<int> ch(c.cap, c.offer);
      std::thread t([&] {  // a new thread takes the affinity of the one that makes it
        std::vector<int> batch;
        for (int i = 0; i < 20000; ++i) {
          batch.push_back(i);
          if (batch.size() == c.send || i == 19999) {
            EXPECT_TRUE(ch.SendBatch(batch));
            batch.clear();
          }
        }
        ch.Close();
      });
      int want = 0;
      std::vector<int> got;
      SpinChanBase* const self[] = {&ch};
      while (true) {
        SpinChanBase::Await(self, [&] { return ch.ReadyToRecv(); });
        got.clear();
        const bool closed = ch.Closed();
        if (ch.TryRecvBatch(got, c.take) == 0 && closed) break;
        EXPECT_LE(got.size(), c.take);
        for (int v : got) EXPECT_EQ(v, want++);
      }
      EXPECT_EQ(want, 20000) << c.cap << " " << c.send << " " << c.take << (oneCpu ? " on one CPU" : "");
      t.join();
    }
  }
  EXPECT_EQ(sched_setaffinity(0, sizeof(cpu_set_t), &cpus.all), 0);
}

// A hand-over of several values offers them at once and returns once the last is taken.
TEST(SpinChan, BatchHandOverReturnsOnceAllAreTaken) {
  SpinChan<int> c(0, 4);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    std::vector<int> vs = {1, 2, 3};
    EXPECT_TRUE(c.SendBatch(vs));
    sent = true;
  });
  EXPECT_EQ(c.Recv(), 1);
  std::vector<int> got;
  EXPECT_EQ(c.TryRecvBatch(got, 1), 1u);  // offered with the first
  EXPECT_EQ(got, std::vector<int>{2});
  EXPECT_FALSE(sent);
  EXPECT_EQ(c.Recv(), 3);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(SpinChan, AbandonedBatchHandOverWithdrawsTheRest) {
  SpinChan<int> c(0, 4);
  SpinChan<int> quit(0);
  std::thread t([&] {
    std::vector<int> vs = {1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(c.SendBatch(vs, &quit));
  });
  EXPECT_EQ(c.Recv(), 1);
  quit.Close();
  t.join();
  // The rest of the first offer is gone and the second was never made.
  EXPECT_EQ(c.TryRecv(), std::nullopt);
  std::thread u([&] { EXPECT_TRUE(c.Send(7)); });
  EXPECT_EQ(c.Recv(), 7);
  u.join();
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
