#include "runtime/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace deep::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BufferedKeepsOrderAndBlocksWhenFull) {
  Chan<int> ch(2);
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(ch.TrySend(a));
  EXPECT_TRUE(ch.TrySend(b));
  EXPECT_FALSE(ch.TrySend(c));
  EXPECT_EQ(c, 3);
  std::atomic<bool> sent{false};
  std::jthread t([&] {
    sent = ch.Send(3);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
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
  EXPECT_FALSE(ch.Finished());
  EXPECT_EQ(ch.Recv(), "x");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_TRUE(ch.Finished());
}

TEST(Chan, CloseWakesBlockedReceiverAndSender) {
  Chan<int> full(1);
  ASSERT_TRUE(full.Send(0));
  Chan<int> empty(1);
  std::optional<int> got = 7;
  bool sent = true;
  std::jthread r([&] { got = empty.Recv(); });
  std::jthread s([&] { sent = full.Send(1); });
  std::this_thread::sleep_for(20ms);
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
  std::jthread r([&] { got = ch.Recv(src.get_token()); });
  std::this_thread::sleep_for(10ms);
  src.request_stop();
  r.join();
  EXPECT_EQ(got, std::nullopt);
  ASSERT_TRUE(ch.Send(5));
  EXPECT_FALSE(ch.Send(6, src.get_token()));
  EXPECT_EQ(ch.Recv(), 5);
}

TEST(Chan, UnbufferedSendWaitsForReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> done{false};
  std::jthread s([&] {
    EXPECT_TRUE(ch.Send(42));
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(ch.Recv(), 42);
  s.join();
  EXPECT_TRUE(done.load());
}

TEST(Chan, UnbufferedSendStoppedWithdrawsItem) {
  Chan<int> ch(0);
  std::stop_source src;
  bool ok = true;
  std::jthread s([&] { ok = ch.Send(1, src.get_token()); });
  std::this_thread::sleep_for(10ms);
  src.request_stop();
  s.join();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(ch.TryRecv());
}

TEST(Chan, SelectReturnsTheReadyChannel) {
  Chan<int> a(1);
  Chan<std::string> b(1);
  std::stop_source src;
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    b.Send("hi");
  });
  EXPECT_EQ(Select(src.get_token(), {&a, &b}), 1);
  EXPECT_EQ(b.TryRecv(), "hi");
  a.Close();
  EXPECT_EQ(Select(src.get_token(), {&a, &b}), 0);
}

TEST(Chan, SelectTakesEveryReadyChannelInTurn) {
  Chan<int> a(1), b(1);
  ASSERT_TRUE(a.Send(1));
  ASSERT_TRUE(b.Send(2));
  int seen[2] = {0, 0};
  for (int i = 0; i < 200; ++i) ++seen[Select({}, {&a, &b})];
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
}

TEST(Chan, SelectStops) {
  Chan<int> a(1);
  std::stop_source src;
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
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
      std::vector<std::jthread> producers;
      for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&] {
          for (int i = 1; i <= kPer; ++i) ch.Send(i);
        });
      }
    }
    ch.Close();
  }
  EXPECT_EQ(count.load(), 3 * kPer);
  EXPECT_EQ(sum.load(), 3L * kPer * (kPer + 1) / 2);
}

}  // namespace
}  // namespace deep::runtime
