/*
 * Tests a channel with a fixed buffer, and unbuffered when the capacity is 0: blocking and try
 * sends and receives, close, stop tokens and Select over several channels. A test that needs a
 * call to be blocked starts a thread that publishes its kernel thread id and then makes the call.
 * The main thread waits in Asleep until the kernel shows that thread sleeping, and only then acts
 * on the channel. The checks after that act show that the act is what released the call.
 */
#include "runtime/chan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace deep::runtime {
namespace {

using namespace std::chrono_literals;

// Whether the thread `tid` (0 until it has told it) comes to sleep in the kernel within a minute.
// The threads here do nothing after telling but call the channel, which sleeps only in its wait:
// a sleeping one is blocked in the call, however slow the machine.
bool Asleep(const std::atomic<pid_t>& tid) {
  for (const auto end = std::chrono::steady_clock::now() + 1min; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms)) {
    // A tid of 0 means the thread has not yet published its id, so there is no stat file to read.
    if (tid.load() == 0) continue;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The thread name sits in parentheses and may itself hold ") ", so the state letter is found
    // after the last ") " in the line.
    const size_t name_end = line.rfind(") ");
    if (name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S') return true;
  }
  return false;
}

TEST(Chan, BufferedKeepsOrderAndBlocksWhenFull) {
  Chan<int> ch(2);
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(ch.TrySend(a));
  EXPECT_TRUE(ch.TrySend(b));
  // The buffer of 2 already holds a and b, so the third try fails at once instead of blocking.
  EXPECT_FALSE(ch.TrySend(c));
  // A failed TrySend leaves its argument as it was.
  EXPECT_EQ(c, 3);
  std::atomic<bool> sent{false};
  std::atomic<pid_t> tid{0};
  std::jthread t([&] {
    tid = gettid();
    sent = ch.Send(3);
  });
  ASSERT_TRUE(Asleep(tid));
  EXPECT_FALSE(sent.load());
  // A sender blocked on a full buffer does not count in Size: it stays at the capacity of 2.
  EXPECT_EQ(ch.Size(), 2u);
  // Taking one item frees a slot, which lets the blocked Send finish. The join waits for it, so 3
  // lands behind 2.
  EXPECT_EQ(ch.Recv(), 1);
  t.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_FALSE(ch.TryRecv());
}

TEST(Chan, CloseDrainsThenEnds) {
  Chan<std::string> ch(4);
  ASSERT_TRUE(ch.Send("x"));
  ch.Close();
  EXPECT_FALSE(ch.Send("y"));
  // After Close the channel is not finished while a buffered item remains to be drained.
  EXPECT_FALSE(ch.Finished());
  EXPECT_EQ(ch.Recv(), "x");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_TRUE(ch.Finished());
}

TEST(Chan, CloseWakesBlockedReceiverAndSender) {
  Chan<int> full(1);
  ASSERT_TRUE(full.Send(0));
  Chan<int> empty(1);
  // Both values start opposite to the expected results, so the checks prove that the calls
  // overwrote them.
  std::optional<int> got = 7;
  bool sent = true;
  std::atomic<pid_t> r_tid{0}, s_tid{0};
  std::jthread r([&] {
    r_tid = gettid();
    got = empty.Recv();
  });
  std::jthread s([&] {
    s_tid = gettid();
    sent = full.Send(1);
  });
  ASSERT_TRUE(Asleep(r_tid));
  ASSERT_TRUE(Asleep(s_tid));
  empty.Close();
  full.Close();
  r.join();
  s.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(sent);
}

TEST(Chan, StopTokenReleasesBlockedCalls) {
  Chan<int> ch(1);
  std::stop_source src;
  std::optional<int> got = 1;
  std::atomic<pid_t> tid{0};
  std::jthread r([&] {
    tid = gettid();
    got = ch.Recv(src.get_token());
  });
  ASSERT_TRUE(Asleep(tid));
  src.request_stop();
  r.join();
  EXPECT_EQ(got, std::nullopt);
  ASSERT_TRUE(ch.Send(5));
  // The buffer of 1 is full and the token is already stopped, so this Send returns false instead
  // of blocking.
  EXPECT_FALSE(ch.Send(6, src.get_token()));
  EXPECT_EQ(ch.Recv(), 5);
}

TEST(Chan, UnbufferedSendWaitsForReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> done{false};
  std::atomic<pid_t> tid{0};
  std::jthread s([&] {
    tid = gettid();
    EXPECT_TRUE(ch.Send(42));
    done = true;
  });
  ASSERT_TRUE(Asleep(tid));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(ch.Size(), 1u);  // offered, waiting to be taken
  EXPECT_EQ(ch.Recv(), 42);
  s.join();
  EXPECT_TRUE(done.load());
}

// The sender does not wait for a receiver already waiting to run: that receiver returns the
// item even when its own wait is stopped right after the send.
TEST(Chan, HandOverToAWaitingReceiverStands) {
  Chan<int> ch(0);
  std::stop_source src;
  std::optional<int> got;
  std::atomic<pid_t> tid{0};
  std::jthread r([&] {
    tid = gettid();
    got = ch.Recv(src.get_token());
  });
  ASSERT_TRUE(Asleep(tid));
  EXPECT_TRUE(ch.Send(7));
  src.request_stop();
  r.join();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(Chan, UnbufferedSendStoppedWithdrawsItem) {
  Chan<int> ch(0);
  std::stop_source src;
  bool ok = true;
  std::atomic<pid_t> tid{0};
  std::jthread s([&] {
    tid = gettid();
    ok = ch.Send(1, src.get_token());
  });
  ASSERT_TRUE(Asleep(tid));
  // The offered item is counted while the sender waits; the stop withdraws it, so nothing is left
  // to receive.
  EXPECT_EQ(ch.Size(), 1u);
  src.request_stop();
  s.join();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(ch.TryRecv());
}

TEST(Chan, SelectReturnsTheReadyChannel) {
  Chan<int> a(1);
  Chan<std::string> b(1);
  std::stop_source src;
  // The test's own thread id, so the helper can watch the main thread block inside Select.
  const std::atomic<pid_t> self{gettid()};
  std::jthread t([&] {
    EXPECT_TRUE(Asleep(self));  // the receiver waits in Select
    b.Send("hi");
  });
  // Select returns the index of the ready channel in the list, here 1 for b.
  EXPECT_EQ(Select(src.get_token(), {&a, &b}), 1);
  EXPECT_EQ(b.TryRecv(), "hi");
  a.Close();
  // A closed channel counts as ready.
  EXPECT_EQ(Select(src.get_token(), {&a, &b}), 0);
}

TEST(Chan, SelectTakesEveryReadyChannelInTurn) {
  Chan<int> a(1), b(1);
  ASSERT_TRUE(a.Send(1));
  ASSERT_TRUE(b.Send(2));
  int seen[2] = {0, 0};
  // Select leaves the items in place, so both channels stay ready for all 200 rounds. Each index
  // must still win at least once.
  for (int i = 0; i < 200; ++i) ++seen[Select({}, {&a, &b})];
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
}

TEST(Chan, SelectStops) {
  Chan<int> a(1);
  std::stop_source src;
  const std::atomic<pid_t> self{gettid()};
  std::jthread t([&] {
    EXPECT_TRUE(Asleep(self));
    src.request_stop();
  });
  EXPECT_EQ(Select(src.get_token(), {&a}), -1);
}

TEST(Chan, ManyProducersManyConsumersLoseNothing) {
  Chan<int> ch(8);
  constexpr int kPer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> consumers;
    for (int i = 0; i < 3; ++i) {
      consumers.emplace_back([&] {
        while (auto v = ch.Recv()) {
          sum += *v;
          ++count;
        }
      });
    }
    {
      // Destroying this vector joins every producer, so Close below comes only after the last
      // Send.
      std::vector<std::jthread> producers;
      for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&] {
          for (int i = 1; i <= kPer; ++i) ch.Send(i);
        });
      }
    }
    // Consumers end when Recv returns nullopt after the drain and are joined at the closing brace.
    ch.Close();
  }
  EXPECT_EQ(count.load(), 3 * kPer);
  // Each producer sends 1..2000, which sums to 2001000, so three producers give 6003000.
  EXPECT_EQ(sum.load(), 3L * kPer * (kPer + 1) / 2);
}

}  // namespace
}  // namespace deep::runtime
