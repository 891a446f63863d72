// A periodic timer read without blocking: Poll is true once per elapsed period; periods missed
// while nobody polled are dropped. A period below one nanosecond never fires.
#pragma once

#include <chrono>

#include "runtime/context.h"

namespace deep::runtime {

class PollTicker {
 public:
  explicit PollTicker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}

  bool Poll() {
    if (period_ < std::chrono::nanoseconds(1)) return false;
    const auto now = Clock::now();
    if (now < next_) return false;
    next_ += period_ * ((now - next_) / period_ + 1);
    return true;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace deep::runtime
