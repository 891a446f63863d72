/*
 * Measures the process's CPU use and throttles work against a quota. ReadProcessCPU returns
 * cumulative user plus system time. Each interval, the limiter's task turns the growth since the
 * last reading into a windowed average and stores it as a fraction of the quota. It also calls
 * `kill` once the overage window's average passes its bound. Loads block on the limiter's
 * condition variable until that fraction drops below their share. GRunWithKill validates the
 * configuration, starts the process-wide limiter and runs a follower task that applies dynamic
 * quota changes.
 */
#include "cpulimit/cpulimit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "config/config.h"
#include "config/dynamic/notify.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/stackdump.h"
#include "runtime/strings.h"
#include "sensorstats/stats.h"

namespace deep::cpulimit {

bool ReadProcessCPU(int64_t& ns) {
  rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) {
    runtime::log::Print("getrusage: " + runtime::Error::FromErrno(errno).Text());
    ns = 0;
    return false;
  }
  // Seconds and microseconds are added before scaling, for example 1 s user, 0 s system and 500000
  // plus 250000 µs gives 1,750,000,000 ns.
  ns = (static_cast<int64_t>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000000000LL +
       (static_cast<int64_t>(ru.ru_utime.tv_usec) + ru.ru_stime.tv_usec) * 1000LL;
  return true;
}

class load final : public Load {
 public:
  load(std::shared_ptr<limiter> l, float fraction) : l_(std::move(l)), quota_fraction_(fraction) {}

  bool IsRunnable() override {
    qrv::MutexLock lock(l_->mu_);
    // Strict comparison, so a load whose fraction equals the used quota (1.0 against 1.0) is held.
    return quota_fraction_ > l_->quota_used_;
  }

  runtime::Error Wait(const runtime::Context& ctx) override {
    if (WaitUntilRunnable(ctx.Token())) return runtime::Error();
    return ctx.Err();
  }

  // A default stop_token can never be stopped, so this waits only for quota.
  void WaitNoCtx() override { WaitUntilRunnable(std::stop_token()); }

 private:
  // False when `st` stopped the wait first.
  bool WaitUntilRunnable(std::stop_token st) {
    qrv::MutexLock lock(l_->mu_);
    while (!(quota_fraction_ > l_->quota_used_)) {
      sensorstats::Current.CPULimitLoadThrottled.fetch_add(1, std::memory_order_relaxed);
      const uint64_t gen = l_->wake_gen_;
      // Waiters wake only when the generation changes, which update does only when the used quota
      // falls. A fall that still leaves the load over its share repeats the loop and counts
      // another throttled pass.
      l_->cond_.wait(lock, st, [&]() QRV_REQUIRES(l_->mu_) { return l_->wake_gen_ != gen; });
      // Returns false when stopped, even if quota fell at the same moment.
      if (st.stop_requested()) return false;
    }
    return true;
  }

  std::shared_ptr<limiter> l_;
  const float quota_fraction_;
};

limiter::limiter(Nanos sampleInterval, Nanos quotaPerSample, int64_t quotaWindow,
                 Nanos overagePerSample, int64_t overageWindow)
    : sample_interval_(sampleInterval),
      overage_per_sample_(overagePerSample.count()),
      usage_window_(static_cast<size_t>(quotaWindow > 0 ? quotaWindow : 1)),
      overage_window_(static_cast<size_t>(overageWindow > 0 ? overageWindow : 1)),
      usage_(ReadProcessCPU),
      quota_per_sample_(quotaPerSample.count()) {
  // The overage window starts full of zeros, so early samples are averaged over the whole window.
  // The usage window is not filled, so its average covers only the samples taken so far.
  overage_window_.Fill(0);
}

// Cancels the sampling task and waits for it, so no sample runs against a destroyed limiter.
limiter::~limiter() {
  if (stop_) stop_();
  if (task_.joinable()) task_.join();
}

std::shared_ptr<limiter> NewLimiter(Nanos sampleInterval, Nanos quotaPerSample, int64_t quotaWindow,
                                    Nanos overagePerSample, int64_t overageWindow) {
  return std::make_shared<limiter>(sampleInterval, quotaPerSample, quotaWindow, overagePerSample,
                                   overageWindow);
}

std::shared_ptr<Load> limiter::NewLoad(float quotaFraction) {
  // shared_from_this requires the limiter to be owned by a shared_ptr, as NewLimiter makes it;
  // each load keeps the limiter alive.
  return std::make_shared<load>(shared_from_this(), quotaFraction);
}

void limiter::update(int64_t now) {
  // prev_usage_ starts at 0, so the first delta is the whole CPU time used so far.
  const int64_t delta = now - prev_usage_;
  prev_usage_ = now;
  float used_before;
  {
    qrv::MutexLock lock(mu_);
    used_before = quota_used_;
  }
  // Uses the decision from before this sample. With quota 1000, an overage window of 3 and deltas
  // of 2000, the first sample adds 0 (used was 0) and the next two add 2000 each.
  overage_window_.Add(used_before > 1.0f ? delta : 0);
  usage_window_.Add(delta);
  const int64_t avg = usage_window_.Avg();
  float used;
  {
    qrv::MutexLock lock(mu_);
    // With window 1 and quota 1000, a delta of 700 gives 0.7.
    used = static_cast<float>(avg) / static_cast<float>(quota_per_sample_);
    // Only a fall can make a held load runnable, so waiters are woken only then.
    if (used < quota_used_) {
      ++wake_gen_;
      cond_.notify_all();
    }
    quota_used_ = used;
  }
  sensorstats::Current.CPUQuotaFraction.store(used, std::memory_order_relaxed);
}

void limiter::checkOverage(const std::function<void()>& kill) {
  const int64_t avg = overage_window_.Avg();
  // With those deltas the window becomes {0, 2000, 2000}, which averages 1333 and is over a bound
  // of 1000.
  if (avg > overage_per_sample_) kill();
  sensorstats::Current.CPUOverageFraction.store(
      static_cast<float>(avg) / static_cast<float>(overage_per_sample_), std::memory_order_relaxed);
}

void limiter::sample(const std::function<void()>& kill) {
  int64_t now = 0;
  usage_(now);  // a failed reading counts as 0
  update(now);
  checkOverage(kill);
}

void limiter::SetQuotaPerSample(Nanos q) {
  qrv::MutexLock lock(mu_);
  quota_per_sample_ = q.count();
}

Nanos limiter::QuotaPerSample() {
  qrv::MutexLock lock(mu_);
  return Nanos(quota_per_sample_);
}

float limiter::QuotaUsed() {
  qrv::MutexLock lock(mu_);
  return quota_used_;
}

void limiter::Run(runtime::Context ctx, std::function<void()> kill) {
  auto [run_ctx, cancel] = runtime::WithCancel(ctx);
  stop_ = cancel;
  task_ = runtime::Go("cpulimit", [this, c = run_ctx, kill = std::move(kill)] {
    // A non-positive interval never samples, so quota_used_ stays 0 and every load stays runnable.
    if (sample_interval_ <= Nanos(0)) {
      c.Wait();  // a clock that never ticks
      return;
    }
    auto next = runtime::Clock::now() + sample_interval_;
    for (;;) {
      auto now = runtime::Clock::now();
      // Returns when the context ends during the wait.
      if (next > now && c.WaitFor(next - now)) return;
      // Catches cancellation when the tick was already due and no wait took place.
      if (c.Done()) return;
      sample(kill);
      // The schedule advances from the previous tick, not from the end of the sample, so sampling
      // time does not shift later ticks.
      next += sample_interval_;
      // After a stall, tick on from now instead of sampling in a burst.
      if (next < runtime::Clock::now()) next = runtime::Clock::now() + sample_interval_;
    }
  });
}

std::shared_ptr<limiter> GLimiter;

void KillSwitch() {
  runtime::log::Print("cpu overage exceeded limits for too long");
  runtime::DumpAllStacks(STDERR_FILENO);
  // _Exit ends the process without running destructors or exit handlers.
  std::_Exit(2);
}

runtime::Task GRun(runtime::Context ctx) { return GRunWithKill(std::move(ctx), [] { KillSwitch(); }); }

namespace {
// Samples a window may hold: a day at one sample per second. The windows are allocated whole.
constexpr int64_t kMaxWindow = 86400;
}  // namespace

runtime::Task GRunWithKill(runtime::Context ctx, std::function<void()> kill) {
  if (GLimiter) {
    runtime::log::Print("redundant call to GRun");
    std::abort();
  }
  const config::Config& cur = config::Current;
  const config::Config& def = config::BaseDefaults;
  const Nanos interval = std::chrono::microseconds(cur.CPUSampleIntervalUsec);
  // The value is in microseconds, so a configured -2 becomes -2000 ns in the log line.
  Nanos quota = std::chrono::microseconds(config::LoadDynamic(config::Current.CPUQuotaPerSampleUsec));
  if (quota <= Nanos(0)) {
    runtime::log::Print(runtime::Sprintf("invalid CPU Quota Per Sample [%lld], using default",
                                         static_cast<long long>(quota.count())));
    quota = std::chrono::microseconds(def.CPUQuotaPerSampleUsec);
  }
  int64_t quota_window = cur.CPUQuotaWindow;
  // Windows are limited to 1 through kMaxWindow samples.
  if (quota_window < 1 || quota_window > kMaxWindow) {
    runtime::log::Print(runtime::Sprintf("invalid CPU Smoothing Window [%lld], using default",
                                         static_cast<long long>(quota_window)));
    quota_window = def.CPUQuotaWindow;
  }
  Nanos overage = std::chrono::microseconds(cur.CPUOveragePerSampleUsec);
  if (overage <= Nanos(0)) {
    runtime::log::Print(runtime::Sprintf("invalid CPU Overage Per Sample [%lld], using default",
                                         static_cast<long long>(overage.count())));
    overage = std::chrono::microseconds(def.CPUOveragePerSampleUsec);
  }
  int64_t overage_window = cur.CPUOverageWindow;
  if (overage_window < 1 || overage_window > kMaxWindow) {
    runtime::log::Print(runtime::Sprintf("invalid CPU Overage Window [%lld], using default",
                                         static_cast<long long>(overage_window)));
    overage_window = def.CPUOverageWindow;
  }
  GLimiter = NewLimiter(interval, quota, quota_window, overage, overage_window);
  GLimiter->Run(ctx, std::move(kill));

  // Capacity 1 merges several notifications into one pending Change. The follower rereads the
  // current value, so no change is lost.
  auto changes = std::make_shared<dynamic::ChangeChan>(1);
  std::shared_ptr<limiter> lim = GLimiter;
  dynamic::Subscribe(changes);
  // Ends with the worker's context, or when its owner stops it.
  return runtime::Go("cpulimit-config", [ctx, changes, lim](std::stop_token st) {
    // Joins the context's and the owner's stop requests into one token for Recv. The callbacks
    // live until the loop ends.
    std::stop_source either;
    std::stop_callback byContext(ctx.Token(), [&either] { either.request_stop(); });
    std::stop_callback byOwner(st, [&either] { either.request_stop(); });
    while (changes->Recv(either.get_token())) {
      // Converts microseconds to nanoseconds; a non-positive value leaves the previous quota in
      // place.
      const int64_t q = config::LoadDynamic(config::Current.CPUQuotaPerSampleUsec) * 1000;
      if (q > 0) lim->SetQuotaPerSample(Nanos(q));
    }
  });
}

}  // namespace deep::cpulimit
