/*
 * Tests FormatDuration against Go-style texts, the exact field order and spelling of a zero
 * record, large counts and float fractions, the reporter's pacing, and that Run starts nothing for
 * an interval below one second. Lines keeps each Write as one string under a mutex, because the
 * reporter writes from its own thread.
 */
#include "sensorstats/stats.h"

#include <gtest/gtest.h>

#include <mutex>
// GCC 12 with sanitizers warns falsely inside <regex>'s std::function members.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include "config/config.h"

namespace deep::sensorstats {
namespace {

using namespace std::chrono_literals;

// One entry per Write call. The reporter passes each line in a single call, so entries are whole
// lines.
class Lines final : public runtime::Writer {
 public:
  runtime::IoResult Write(std::span<const std::byte> p) override {
    std::lock_guard lock(mu);
    lines.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    // Reports every byte as written, with no error.
    return {p.size(), runtime::Error()};
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The cases cover each unit below a second, a zero second part, zero minutes kept between hours
// and seconds, trailing zeros dropped from fractions, and a negative value.
TEST(FormatDuration, LikeGo) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5\xC2\xB5s"},
      {1200000, "1.2ms"},
      {1000000000, "1s"},
      {2000000000, "2s"},
      {3600000512000, "1h0m0.000512s"},
      {7201000000000, "2h0m1s"},
      {61500000000, "1m1.5s"},
      {-1500000000, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ns), c.want) << c.ns;
}

// Changing a name or the order of fields in Format means changing this text as well.
TEST(Format, IdleRecordHasEveryFieldInOrder) {
  Stats s;
  const std::string line = Format(s);
  const std::string want =
      "{SensorUptime:0s ArbiterForensicsExportEvents:0 ArbiterForensicsExportProcesses:0 "
      "ArbiterLogsWithoutPI:0 ArbiterWriteRequests:0 ArbiterWrites:0 ArbiterWriteBytes:0 "
      "ArbiterParentAdoptions:0 ArbiterParentPatchedByTree:0 ArbiterParentPatchedByAdoption:0 "
      "ArbiterParentPatchFailMissingPPID:0 ArbiterParentPatchFailParentNotInTree:0 "
      "ArbiterParentPatchFailParentTooYoung:0 ArbiterRealTimeEvents:0 "
      "ArbiterRealTimeForkProcExisted:0 ArbiterRealTimeForkDropped:0 ArbiterRealTimeExecCreated:0 "
      "ArbiterRealTimeExecDropped:0 ArbiterRealTimeUIDDropped:0 ArbiterRealTimeExitDropped:0 "
      "ArbiterSnapshots:0 ArbiterSnapshotProcesses:0 ArbiterForensicEventsDropped:0 CPULimitLoadThrottled:0 "
      "CPUQuotaFraction:0 "
      "CPUOverageFraction:0 Platform:{ProcEvents:0 ProcEventSocketErrors:0 "
      "ProcEventOverflowDiscards:0 ProcEventLostSequence:0 ProcEventStaleDiscard:0 "
      "ProcEventDeferred:0 ProcEventFork:0 ProcEventForkDroppedThread:0 "
      "ProcEventForkDroppedNoStat:0 ProcEventExec:0 ProcEventUID:0 ProcEventUIDDroppedThread:0 "
      "ProcEventExit:0 ProcEventExitDroppedThread:0 ProcFileAttrGet:0 ProcFileAttrCacheHit:0 "
      "ProcFileAttrHashCompute:0 ProcFileAttrLinkChanged:0}}";
  EXPECT_EQ(line, want);
}

TEST(Format, ValuesAndFractions) {
  Stats s;
  s.SensorUptime = 7201000000000;
  // The value is larger than 32 bits, which checks that the full 64-bit count is printed.
  s.ArbiterWriteBytes = 123456789012;
  // 0.37f has exponent -1 and prints plainly, while 1.2e-05f has exponent -5, below -4, and keeps
  // the exponent form.
  s.CPUQuotaFraction = 0.37f;
  s.CPUOverageFraction = 1.2e-05f;
  s.Platform.ProcFileAttrLinkChanged = 3;
  const std::string line = Format(s);
  // rfind from position 0 returns 0 only when the line starts with the prefix.
  EXPECT_EQ(line.rfind("{SensorUptime:2h0m1s ", 0), 0u);
  EXPECT_NE(line.find(" ArbiterWriteBytes:123456789012 "), std::string::npos);
  EXPECT_NE(line.find(" CPUQuotaFraction:0.37 CPUOverageFraction:1.2e-05 Platform:{"), std::string::npos);
  EXPECT_NE(line.find(" ProcFileAttrLinkChanged:3}}"), std::string::npos);
}

TEST(Reporter, WritesOneLinePerInterval) {
  Lines out;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  const auto start = runtime::Clock::now();
  runtime::Task t = RunEvery(ctx, out, 50ms);
  // Waits up to one minute for the first line, then cancels and joins the reporter.
  for (const auto deadline = start + 1min; runtime::Clock::now() < deadline;) {
    if (std::lock_guard lock(out.mu); !out.lines.empty()) break;
    std::this_thread::sleep_for(1ms);
  }
  cancel();
  t.join();
  // One line per interval that really passed, however late the reporter ran.
  const auto ran = runtime::Clock::now() - start;
  std::lock_guard lock(out.mu);
  ASSERT_GE(out.lines.size(), 1u);
  // There can be at most one line per full 50 ms since the start, so a 120 ms run allows two.
  ASSERT_LE(out.lines.size(), static_cast<size_t>(ran / 50ms))
      << std::chrono::duration_cast<std::chrono::milliseconds>(ran).count() << " ms";
  // The first uptime is about one interval, so it is printed in milliseconds.
  std::regex first(R"(^\{SensorUptime:(\d+(\.\d+)?ms) ArbiterForensicsExportEvents:)");
  EXPECT_TRUE(std::regex_search(out.lines[0], first)) << out.lines[0];
  EXPECT_EQ(out.lines[0].back(), '\n');
}

TEST(Reporter, OffBelowOneSecond) {
  // Changes the process-wide configuration. EXPECT does not return early, so the value is always
  // set back afterward.
  config::Current.StatsReportIntervalSec = 0;
  Lines out;
  runtime::Task t = sensorstats::Run(runtime::Context::Background(), out);
  // An interval of 0 gives an empty, non-joinable task.
  EXPECT_FALSE(t.joinable());
  config::Current.StatsReportIntervalSec = 3600;
}

}  // namespace
}  // namespace deep::sensorstats
