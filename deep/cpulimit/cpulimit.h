// CPU limiter: samples the process's CPU time at a fixed interval, keeps a moving average per
// sample against a quota, holds back loads while the average is over their share, and calls a
// kill operation when the overage persists.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>

#include "movingavg/window.h"
#include "qrv/thread_annotations.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/task.h"

namespace deep::cpulimit {

class Load {
 public:
  virtual ~Load() = default;
  // True when the limiter's used quota is below this load's fraction.
  virtual bool IsRunnable() = 0;
  // Returns at once when runnable; otherwise waits for quota or for the end of `ctx` (its error).
  virtual runtime::Error Wait(const runtime::Context& ctx) = 0;
  virtual void WaitNoCtx() = 0;
};

class Limiter {
 public:
  virtual ~Limiter() = default;
  virtual std::shared_ptr<Load> NewLoad(float quotaFraction) = 0;
  // Starts the sampling task; `kill` is called on sustained overage.
  virtual void Run(runtime::Context ctx, std::function<void()> kill) = 0;
};

using Nanos = std::chrono::nanoseconds;
// Process CPU time in nanoseconds, and whether it could be read.
using UsageFunc = std::function<bool(int64_t& ns)>;

// The limiter. Its windows, prevUsage and the sampling belong to the limiter task.
class limiter final : public Limiter, public std::enable_shared_from_this<limiter> {
 public:
  limiter(Nanos sampleInterval, Nanos quotaPerSample, int64_t quotaWindow, Nanos overagePerSample,
          int64_t overageWindow);
  ~limiter() override;

  std::shared_ptr<Load> NewLoad(float quotaFraction) override;
  void Run(runtime::Context ctx, std::function<void()> kill) override;

  // One sample with the process CPU time `now`, then the overage check.
  void update(int64_t now);
  void checkOverage(const std::function<void()>& kill);

  void SetQuotaPerSample(Nanos q);
  Nanos QuotaPerSample();
  float QuotaUsed();
  // Replaces the CPU-time reading (tests).
  void SetUsageFunc(UsageFunc f) { usage_ = std::move(f); }

 private:
  friend class load;
  void sample(const std::function<void()>& kill);

  const Nanos sample_interval_;
  const int64_t overage_per_sample_;
  movingavg::WindowInt64 usage_window_;
  movingavg::WindowInt64 overage_window_;
  int64_t prev_usage_ = 0;
  UsageFunc usage_;

  qrv::Mutex mu_;
  std::condition_variable_any cond_;
  uint64_t wake_gen_ QRV_GUARDED_BY(mu_) = 0;  // bumped when quotaUsed falls
  int64_t quota_per_sample_ QRV_GUARDED_BY(mu_);
  float quota_used_ QRV_GUARDED_BY(mu_) = 0;

  runtime::CancelFunc stop_;
  runtime::Task task_;
};

std::shared_ptr<limiter> NewLimiter(Nanos sampleInterval, Nanos quotaPerSample, int64_t quotaWindow,
                                    Nanos overagePerSample, int64_t overageWindow);

// Reads the process's user and system CPU time.
bool ReadProcessCPU(int64_t& ns);

// The worker's one limiter, set by GRun.
extern std::shared_ptr<limiter> GLimiter;

// Builds GLimiter from the current configuration (invalid values replaced by the defaults),
// starts it with KillSwitch, and returns the task that follows quota changes of the dynamic
// configuration.
[[nodiscard]] runtime::Task GRun(runtime::Context ctx);
// The same with another kill operation (tests).
[[nodiscard]] runtime::Task GRunWithKill(runtime::Context ctx, std::function<void()> kill);

// Ends the process: message and every thread's stack on standard error, status 2.
[[noreturn]] void KillSwitch();

}  // namespace deep::cpulimit
