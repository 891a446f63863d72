/*
 * Runs the batcher end to end. Each case feeds an unbuffered input channel from another thread or
 * from the test itself, and collects batches until the output closes. Records are compared by
 * pointer, so both order and identity are checked. Sized builds records of an exact cost, so the
 * limit arithmetic of each case can be traced by hand. A log sink captures what the batcher
 * prints.
 */
#include "processinfo/batch/batch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "runtime/log.h"

namespace deep::batch {
namespace {

using namespace std::chrono_literals;
using SensorProto::ProcessInfo;

// A record of exactly `cost` bytes with its embedding.
Record Sized(int64_t cost, uint32_t pid = 1) {
  auto r = std::make_shared<ProcessInfo>();
  r->set_process_id(pid);  // 2 bytes for a pid below 128
  // The pid field takes 2 bytes and the string tag and length take 2 more (below 128 characters),
  // then come the characters. A cost of 40 gives 2 + 2 + 32 + 4.
  r->set_command_string(std::string(static_cast<size_t>(cost - kEmbedCost - 2 - 2), 'c'));
  EXPECT_EQ(static_cast<int64_t>(r->ByteSizeLong()) + kEmbedCost, cost);
  return r;
}

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The batcher logs from its own task, so lines are appended under mu_ and read under it too.
    runtime::log::SetSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(l);
    });
  }
  void TearDown() override { runtime::log::SetSink(nullptr); }

  // Feeds `records` and closes the input; every batch, as pid lists.
  std::vector<std::vector<Record>> Batches(std::vector<Record> records, int64_t limit,
                                           runtime::Clock::duration flush = -1ns) {
    auto in = std::make_shared<RecordChan>(0);
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    BatchStream s = batch::Run(ctx, in, limit, flush);
    // Feeding from another thread is needed: with both channels unbuffered, sending and receiving
    // on one thread would block each other.
    std::jthread feeder([in, records] {
      for (const Record& r : records) in->Send(r);
      in->Close();
    });
    std::vector<std::vector<Record>> out;
    while (auto b = s.batches->Recv()) out.push_back((*b)->process_info);
    // The feeder has closed the input by now, because the output closes only after the batcher saw
    // that close.
    s.task.join();
    return out;
  }
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(BatchTest, RecordsFillBatchesInOrder) {
  // 40 + 40 leaves 20 of 100, so c (40) is carried into a second batch.
  Record a = Sized(40, 1), b = Sized(40, 2), c = Sized(40, 3);
  auto out = Batches({a, b, c}, 100);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (std::vector<Record>{a, b}));
  EXPECT_EQ(out[1], (std::vector<Record>{c}));
  // A record costing exactly what remains still goes in.
  Record d = Sized(60, 4);
  out = Batches({a, d, b}, 100);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (std::vector<Record>{a, d}));
}

TEST_F(BatchTest, ClosedInputGivesOneEmptyBatch) {
  // With no timer, the close clears more_, and the empty batch in progress is still sent.
  auto out = Batches({}, 100);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].empty());
}

TEST_F(BatchTest, OversizeRecordIsDroppedAndLogged) {
  Record a = Sized(40, 1), big = Sized(101, 2), c = Sized(40, 3);
  auto out = Batches({a, big, c}, 100);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (std::vector<Record>{a, c}));
  std::lock_guard lock(mu_);
  ASSERT_EQ(logs_.size(), 1u);
  // big costs 101, serializes to 97 and has no sockets. Splitting it against 100 - 4 = 96 fails,
  // so only this log line remains of it.
  EXPECT_NE(logs_[0].find("oversize PI 97 > 96"), std::string::npos) << logs_[0];
}

TEST_F(BatchTest, ThousandSocketsAreSplitIntoRecordsOfTheSameProcess) {
  auto r = std::make_shared<ProcessInfo>();
  r->set_process_id(77);
  r->mutable_key()->set_part1(77);
  r->mutable_key()->set_part2(1234);
  r->add_forensic_events()->set_level(3);
  for (uint32_t i = 0; i < 1000; ++i) {
    auto* s = r->add_net_comm_info();
    s->set_protocol(6);
    s->set_src_address(std::string("\x7f\0\0\x01", 4));
    s->set_src_port(1000 + i);
  }
  const int64_t socket_cost = static_cast<int64_t>(r->net_comm_info(0).ByteSizeLong()) + kEmbedCost;
  // Each part has room for 100 socket costs plus 60 bytes, so no part holds many more than 100 of
  // the 1000 sockets.
  const int64_t limit = 100 * socket_cost + 60;
  auto out = Batches({r}, limit);
  uint32_t next_port = 1000;
  size_t parts = 0;
  for (const auto& b : out) {
    for (const Record& part : b) {
      ++parts;
      EXPECT_LE(static_cast<int64_t>(part->ByteSizeLong()) + kEmbedCost, limit);
      EXPECT_EQ(part->key().part2(), 1234u);
      EXPECT_EQ(part->forensic_events_size(), 1);
      // next_port runs across all parts, so the sockets must arrive in their original order.
      for (const auto& s : part->net_comm_info()) EXPECT_EQ(s.src_port(), next_port++);
    }
  }
  EXPECT_EQ(next_port, 2000u);  // every socket once, in order
  EXPECT_GE(parts, 10u);
  EXPECT_LE(parts, 12u);
}

TEST_F(BatchTest, FlushTimeoutSendsAStartedBatch) {
  auto in = std::make_shared<RecordChan>(0);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  // With limit 1000, more 40-byte records would fit; only the 10ms timer sends the first batch.
  BatchStream s = batch::Run(ctx, in, 1000, 10ms);
  Record a = Sized(40, 1);
  ASSERT_TRUE(in->Send(a));
  auto b = s.batches->Recv();  // sent once the timeout passed, though more would fit
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->process_info, (std::vector<Record>{a}));
  // The flush left more_ set, so the close yields one more, empty, batch before the output closes.
  in->Close();
  auto last = s.batches->Recv();
  ASSERT_TRUE(last);
  EXPECT_TRUE((*last)->process_info.empty());
  EXPECT_FALSE(s.batches->Recv());
  s.task.join();
}

TEST_F(BatchTest, CancelEndsTheTaskAndClosesTheOutput) {
  auto in = std::make_shared<RecordChan>(0);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  BatchStream s = batch::Run(ctx, in, 1000, -1ns);
  ASSERT_TRUE(in->Send(Sized(40)));
  // With the timer off, the batcher waits on ctx_. The cancel makes next() return nullptr, and the
  // record it holds is dropped.
  cancel();
  s.task.join();
  EXPECT_FALSE(s.batches->Recv());
}

}  // namespace
}  // namespace deep::batch
