#include "packageinfo/batch/batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace deep::batch {
namespace {

using namespace std::chrono_literals;
using Records = runtime::Chan<SensorProto::PackageInfo>;

// A record whose serialized size is exactly `size` bytes (size >= 3 and below 130).
SensorProto::PackageInfo Record(size_t size, char tag) {
  SensorProto::PackageInfo p;
  p.set_name(std::string(size - 2, tag));
  return p;
}

std::vector<std::string> Drain(Batches& b) {
  std::vector<std::string> out;
  while (std::optional<SensorProto::MachineInfo> m = b.out->Recv()) {
    std::string names;
    for (const auto& p : m->package_info()) names += p.name().substr(0, 1);
    out.push_back(names);
  }
  b.task.join();
  return out;
}

TEST(Batch, PacksWithinTheBudget) {
  struct Case {
    std::string name;
    std::vector<std::pair<size_t, char>> records;
    int64_t maxSize;
    std::vector<std::string> want;
  } cases[] = {
      // 100-byte records cost 104: two fit in 210, the third opens the next batch.
      {"pairs", {{100, 'a'}, {100, 'b'}, {100, 'c'}, {100, 'd'}, {100, 'e'}, {100, 'f'}, {100, 'g'}},
       210, {"ab", "cd", "ef", "g"}},
      {"exact fit", {{100, 'a'}, {100, 'b'}, {100, 'c'}}, 208, {"ab", "c"}},
      // A record that can never fit is dropped; the others go on.
      {"too big", {{50, 'a'}, {120, 'X'}, {50, 'b'}}, 120, {"ab"}},
      {"no records", {}, 1000, {""}},
      {"nothing fits", {{120, 'X'}}, 100, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = std::make_shared<Records>(0);
    Batches b = batch::Run(runtime::Context::Background(), records, c.maxSize, -1ms);
    runtime::Task feed = runtime::Go("feed", [&] {
      for (auto [size, tag] : c.records) records->Send(Record(size, tag));
      records->Close();
    });
    EXPECT_EQ(Drain(b), c.want);
  }
}

// With a batch delay, a batch closes when its time is up although the input goes on.
TEST(Batch, DelayClosesAWaitingBatch) {
  auto records = std::make_shared<Records>(0);
  Batches b = batch::Run(runtime::Context::Background(), records, 1000, 20ms);
  ASSERT_TRUE(records->Send(Record(10, 'a')));
  std::optional<SensorProto::MachineInfo> first = b.out->Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->package_info_size(), 1);
  ASSERT_TRUE(records->Send(Record(10, 'b')));
  records->Close();
  // b's batch closes by its deadline or by the end of the input, whichever comes first; a
  // deadline first leaves one more, empty, batch for the end.
  std::string rest;
  for (const std::string& names : Drain(b)) rest += names;
  EXPECT_EQ(rest, "b");
}

TEST(Batch, CancelEndsWithoutTheOpenBatch) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  auto records = std::make_shared<Records>(0);
  Batches b = batch::Run(ctx, records, 1000, -1ms);
  ASSERT_TRUE(records->Send(Record(10, 'a')));
  cancel();
  EXPECT_TRUE(Drain(b).empty());
}

}  // namespace
}  // namespace deep::batch
