#include "cpulimit/cpulimit.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/dynamic/notify.h"
#include "runtime/log.h"
#include "sensorstats/stats.h"

namespace deep::cpulimit {
namespace {

using namespace std::chrono_literals;

int64_t ThreadCPU() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Nanoseconds this thread has waited on a run queue for a CPU.
int64_t RunQueueWait() {
  std::ifstream in("/proc/self/task/" + std::to_string(gettid()) + "/schedstat");
  int64_t on_cpu = 0, waited = 0;
  in >> on_cpu >> waited;
  return waited;
}

void Spin(int64_t ns) {
  const int64_t end = ThreadCPU() + ns;
  while (ThreadCPU() < end) {
  }
}

// A limiter whose samples are fed by hand: quota 1000 ns per sample, window 1.
std::shared_ptr<limiter> Manual(int64_t window = 1) {
  return NewLimiter(0ns, 1000ns, window, 1000ns, 3);
}

TEST(Limiter, LoadsRunBelowTheirShare) {
  auto l = Manual();
  auto half = l->NewLoad(0.5f);
  auto full = l->NewLoad(1.0f);
  EXPECT_TRUE(half->IsRunnable());  // nothing sampled yet
  l->update(700);
  EXPECT_FLOAT_EQ(l->QuotaUsed(), 0.7f);
  EXPECT_FALSE(half->IsRunnable());
  EXPECT_TRUE(full->IsRunnable());
  std::atomic<bool> released{false};
  std::jthread waiter([&] {
    half->WaitNoCtx();
    released = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(released.load());
  l->update(700 + 400);  // used falls to 0.4
  waiter.join();
  EXPECT_TRUE(released.load());
  EXPECT_TRUE(half->IsRunnable());
}

TEST(Limiter, ExactlyAtQuotaWaits) {
  auto l = Manual();
  auto full = l->NewLoad(1.0f);
  l->update(1000);
  EXPECT_FALSE(full->IsRunnable());
}

TEST(Limiter, WaitReturnsContextErrorAndCountsPasses) {
  auto l = Manual();
  auto load = l->NewLoad(0.5f);
  l->update(900);
  const int64_t before = sensorstats::Current.CPULimitLoadThrottled.load();
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  std::jthread c([&, cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    l->update(1800);  // still 0.9: a wake-up that does not release
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  runtime::Error err = load->Wait(ctx);
  EXPECT_TRUE(err.Is(runtime::Canceled()));
  EXPECT_GE(sensorstats::Current.CPULimitLoadThrottled.load() - before, 1);
  // A runnable load returns at once, even with a cancelled context.
  l->update(1800);
  EXPECT_FALSE(load->Wait(ctx));
}

TEST(Limiter, QuotaUsedIsWindowAverage) {
  auto l = Manual(3);
  int64_t cum = 0;
  for (int64_t d : {3000, 6000}) l->update(cum += d);
  EXPECT_FLOAT_EQ(l->QuotaUsed(), 4.5f);  // (3000+6000)/2 over 1000
  for (int64_t d : {9000, 12000}) l->update(cum += d);
  EXPECT_FLOAT_EQ(l->QuotaUsed(), 9.0f);
  EXPECT_FLOAT_EQ(sensorstats::Current.CPUQuotaFraction.load(), 9.0f);
}

TEST(Limiter, OverageCountsOnlySamplesAfterAnOverQuotaSample) {
  // Quota 1000 per sample, overage allowed 1000 on average over 3 samples.
  auto l = NewLimiter(0ns, 1000ns, 1, 1000ns, 3);
  int kills = 0;
  auto kill = [&] { ++kills; };
  int64_t cum = 0;
  l->update(cum += 2000);  // first sample: used becomes 2, overage 0 (used was 0)
  l->checkOverage(kill);
  EXPECT_EQ(kills, 0);
  l->update(cum += 2000);  // overage window {0,0,2000}: avg 666
  l->checkOverage(kill);
  EXPECT_EQ(kills, 0);
  EXPECT_FLOAT_EQ(sensorstats::Current.CPUOverageFraction.load(), 0.666f);
  l->update(cum += 2000);  // {0,2000,2000}: avg 1333 > 1000
  l->checkOverage(kill);
  EXPECT_EQ(kills, 1);
}

TEST(Limiter, ZeroIntervalNeverSamples) {
  auto l = NewLimiter(0ns, 1000ns, 1, 1000ns, 1);
  std::atomic<int> reads{0};
  l->SetUsageFunc([&](int64_t& ns) {
    ++reads;
    ns = 0;
    return true;
  });
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  l->Run(ctx, [] { FAIL() << "kill switch"; });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(reads.load(), 0);
  EXPECT_TRUE(l->NewLoad(0.01f)->IsRunnable());
  cancel();
}

TEST(Limiter, SamplesOnTheClockAndStopsWithContext) {
  auto l = NewLimiter(5ms, 1000ns, 1, 1000000ns, 1);
  std::atomic<int> reads{0};
  l->SetUsageFunc([&](int64_t& ns) {
    ns = 500LL * ++reads;
    return true;
  });
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  const auto start = runtime::Clock::now();
  l->Run(ctx, [] {});
  const auto deadline = start + 1min;
  while (reads.load() < 2 && runtime::Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  cancel();
  // At most one read per interval of the time that really ran (and one under way at the end).
  const auto ran = runtime::Clock::now() - start;
  EXPECT_FLOAT_EQ(l->QuotaUsed(), 0.5f);
  l.reset();  // joins the sampling task: no read after this
  const int n = reads.load();
  EXPECT_GE(n, 2);
  EXPECT_LE(n, ran / 5ms + 2)
      << std::chrono::duration_cast<std::chrono::milliseconds>(ran).count() << " ms";
}

TEST(Limiter, CpuBoundLoadStaysNearItsQuota) {
  // 2 ms of CPU per 10 ms sample: a fifth of one CPU.
  auto l = NewLimiter(10ms, 2ms, 10, 1s, 10);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  l->Run(ctx, [] {});
  auto load = l->NewLoad(1.0f);
  std::this_thread::sleep_for(50ms);
  const auto start = runtime::Clock::now();
  const int64_t cpu0 = ThreadCPU();
  const int64_t wait0 = RunQueueWait();
  while (runtime::Clock::now() - start < 1500ms) {
    load->WaitNoCtx();
    Spin(200000);
  }
  const double wall = std::chrono::duration<double>(runtime::Clock::now() - start).count();
  const double cpu = (ThreadCPU() - cpu0) / 1e9;
  // A busy machine keeps the thread waiting for a CPU: judge against the time it could run.
  const double could_run = wall - (RunQueueWait() - wait0) / 1e9;
  cancel();
  EXPECT_LT(cpu / wall, 0.30);
  EXPECT_GT(cpu / could_run, 0.08) << "cpu " << cpu << " s, wall " << wall << " s, could run " << could_run << " s";
}

// Configuration of GRun and its dynamic quota. GLimiter is process-wide: reset between tests.
class GRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Current = config::BaseDefaults;
    runtime::log::SetSink([this](std::string_view l) { logs_.emplace_back(l); });
  }
  void TearDown() override {
    runtime::log::SetSink(nullptr);
    cancel_();
    GLimiter.reset();
    config::Current = config::BaseDefaults;
  }
  bool Logged(const std::string& s) {
    for (auto& l : logs_) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> logs_;
  std::pair<runtime::Context, runtime::CancelFunc> ctx_ = runtime::WithCancel(runtime::Context::Background());
  runtime::CancelFunc& cancel_ = ctx_.second;
};

TEST_F(GRunTest, InvalidValuesFallBackWithLogLines) {
  config::Current.CPUQuotaWindow = 0;
  config::Current.CPUQuotaPerSampleUsec = -2;
  config::Current.CPUOveragePerSampleUsec = 0;
  config::Current.CPUOverageWindow = -1;
  runtime::Task t = GRunWithKill(ctx_.first, [] {});
  EXPECT_TRUE(Logged("invalid CPU Smoothing Window [0], using default"));
  EXPECT_TRUE(Logged("invalid CPU Quota Per Sample [-2000], using default"));
  EXPECT_TRUE(Logged("invalid CPU Overage Per Sample [0], using default"));
  EXPECT_TRUE(Logged("invalid CPU Overage Window [-1], using default"));
  EXPECT_EQ(GLimiter->QuotaPerSample(), std::chrono::microseconds(config::UsableCPUs() * 3000));
}

TEST_F(GRunTest, WindowsBeyondADayOfSamplesFallBack) {
  config::Current.CPUQuotaWindow = 4000000000;
  config::Current.CPUOverageWindow = 86401;
  runtime::Task t = GRunWithKill(ctx_.first, [] {});
  EXPECT_TRUE(Logged("invalid CPU Smoothing Window [4000000000], using default"));
  EXPECT_TRUE(Logged("invalid CPU Overage Window [86401], using default"));
}

TEST_F(GRunTest, DynamicQuotaReplacesQuotaAndNonPositiveIsIgnored) {
  runtime::Task t = GRunWithKill(ctx_.first, [] {});
  config::StoreDynamic(config::Current.CPUQuotaPerSampleUsec, int64_t{5000});
  dynamic::indicateChanges();
  const auto deadline = runtime::Clock::now() + 1min;
  while (GLimiter->QuotaPerSample() != 5000us && runtime::Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(GLimiter->QuotaPerSample(), 5000us);
  config::StoreDynamic(config::Current.CPUQuotaPerSampleUsec, int64_t{-1});
  dynamic::indicateChanges();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(GLimiter->QuotaPerSample(), 5000us);
}

}  // namespace
}  // namespace deep::cpulimit
