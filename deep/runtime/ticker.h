// Timers read without blocking, that Select can also wait on. A Timer fires once per arming; a
// PollTicker is periodic: Poll is true once per elapsed period, periods missed while nobody
// polled are dropped, and a period below one nanosecond never fires. Each is for one task.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "runtime/chan.h"
#include "runtime/context.h"

namespace deep::runtime {

// Waiters are not needed: Select wakes by itself at ReadyAt.
class TimerBase : public Selectable {
 public:
  bool ReadyToRecv() override {
    auto at = ReadyAt();
    return at && Clock::now() >= *at;
  }
  void AddWaiter(const std::shared_ptr<SelectWaiter>&) override {}
  void RemoveWaiter(const std::shared_ptr<SelectWaiter>&) override {}
};

class Timer final : public TimerBase {
 public:
  // Idle until Reset.
  Timer() = default;
  void Reset(Clock::duration d) { at_ = Clock::now() + d; }
  void Stop() { at_.reset(); }
  // True once when due; the timer is then idle.
  bool Poll() {
    if (!ReadyToRecv()) return false;
    at_.reset();
    return true;
  }
  std::optional<Clock::time_point> ReadyAt() override { return at_; }

 private:
  std::optional<Clock::time_point> at_;
};

class PollTicker final : public TimerBase {
 public:
  explicit PollTicker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}

  bool Poll() {
    if (!ReadyToRecv()) return false;
    const auto now = Clock::now();
    next_ += period_ * ((now - next_) / period_ + 1);
    return true;
  }
  std::optional<Clock::time_point> ReadyAt() override {
    if (period_ < std::chrono::nanoseconds(1)) return std::nullopt;
    return next_;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace deep::runtime
