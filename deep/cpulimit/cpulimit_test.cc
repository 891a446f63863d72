#include "cpulimit/cpulimit.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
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

void Spin(int64_t ns) {
  const int64_t end = ThreadCPU() + ns;
  while (ThreadCPU() < end) {
  }
}

// The threads of this process named `name`: how many, and for the last one found whether it
// sleeps and how often it went to sleep.
struct Threads {
  int count = 0;
  bool asleep = false;
  int64_t sleeps = 0;
};

Threads Named(const std::string& name) {
  Threads t;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (!std::getline(comm, got) || got != name) continue;
    ++t.count;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');
    t.asleep = end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
    std::ifstream status(task.path() / "status");
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.sleeps = std::stoll(line.substr(24));
    }
  }
  return t;
}

// Waits up to a minute for `done`.
template <class F>
bool WaitFor(F done) {
  const auto deadline = runtime::Clock::now() + 1min;
  while (!done()) {
    if (runtime::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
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
  const int64_t passes = sensorstats::Current.CPULimitLoadThrottled.load();
  std::jthread waiter([&] {
    half->WaitNoCtx();
    released = true;
  });
  // The waiter is held once it counted its first pass.
  ASSERT_TRUE(WaitFor([&] { return sensorstats::Current.CPULimitLoadThrottled.load() > passes; }));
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
  auto passes = [&] { return sensorstats::Current.CPULimitLoadThrottled.load() - before; };
  std::jthread c([&, cancel = cancel] {
    if (WaitFor([&] { return passes() == 1; })) {
      l->update(1700);  // falls to 0.8: a wake-up that does not release
      WaitFor([&] { return passes() == 2; });
    }
    cancel();
  });
  runtime::Error err = load->Wait(ctx);
  EXPECT_TRUE(err.Is(runtime::Canceled()));
  EXPECT_EQ(passes(), 2);
  // A runnable load returns at once, even with a cancelled context.
  l->update(1700);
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
  // A sampling loop without a clock would never sleep; this one sleeps without a reading.
  ASSERT_TRUE(WaitFor([] { return Named("cpulimit").asleep; }));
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

TEST(Limiter, LoadOverItsQuotaIsHeldBackAndReleased) {
  // 0.2 ms of CPU per sample, far less than even a busy machine gives the load. The test samples
  // the CPU time of the load's chunks of work; a chunk and a sample never overlap, so each chunk
  // counts against the decision it started under.
  constexpr int64_t kChunk = 100000;
  auto l = NewLimiter(0ns, 200us, 10, 1s, 10);
  std::mutex turn;
  int64_t spent = 0;
  int chunks = 0;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  auto load = l->NewLoad(1.0f);
  std::jthread spinner([&, c = ctx] {
    while (!load->Wait(c) && !c.Done()) {
      std::lock_guard lock(turn);
      const int64_t start = ThreadCPU();
      Spin(kChunk);
      spent += ThreadCPU() - start;
      ++chunks;
    }
  });
  // Over its quota the load finishes the chunk that passed its wait before the decision, then
  // waits; below it the load runs again. The bound counts chunks, not their CPU time: on a VM a
  // chunk's thread clock also runs while the host holds the vCPU, so one chunk can read as several.
  // A load that is not held runs a chunk per 0.1 ms of the 10 ms between samples.
  int held = 0;
  int ran_after_held = 0;
  int chunks_before = 0;
  float used = 0;  // the decision in force since the sample before
  for (int k = 0; k < 300; ++k) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(turn);
    const int ran = chunks - chunks_before;
    if (used >= 1.0f) {
      ++held;
      EXPECT_LE(ran, 2) << "sample " << k << " with quota used " << used;
    } else if (held > 0 && ran > 0) {
      ++ran_after_held;
    }
    chunks_before = chunks;
    l->update(spent);
    used = l->QuotaUsed();
  }
  cancel();
  spinner.join();
  EXPECT_GT(held, 0);
  EXPECT_GT(ran_after_held, 0);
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
  // The follower of this test alone (earlier tests' followers end with their contexts) has
  // handled the next change once it went back to sleep.
  ASSERT_TRUE(WaitFor([] { return Named("cpulimit-config").count == 1 && Named("cpulimit-config").asleep; }));
  const int64_t sleeps = Named("cpulimit-config").sleeps;
  config::StoreDynamic(config::Current.CPUQuotaPerSampleUsec, int64_t{-1});
  dynamic::indicateChanges();
  ASSERT_TRUE(WaitFor([&] {
    const Threads follower = Named("cpulimit-config");
    return follower.sleeps > sleeps && follower.asleep;
  }));
  EXPECT_EQ(GLimiter->QuotaPerSample(), 5000us);
}

}  // namespace
}  // namespace deep::cpulimit
