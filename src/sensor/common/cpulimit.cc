/*
 * Accounts the process's CPU time per wall-clock second against a quota and publishes two flags,
 * near_limit and cpu_limited. One feeding thread calls cpu_limit_addusage or cpu_limit_addusage_at
 * with cumulative CPU microseconds. At each new second the previous second's over- or under-use is
 * carried into an offset, and the limit is recomputed from the quota mode. Other threads only read
 * the flags, or block in cpulimit_wait until cpu_limited clears.
 */
#include "sensor/common/cpulimit.h"

#include <atomic>

#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_os.h"

namespace {

// near_limit is set once this second's usage comes within 30 ms of the limit.
constexpr int64_t kNearMarginUs = 30000;
// Every 16th new second the carried offset is dropped instead of added to.
constexpr uint32_t kOffsetResetSeconds = 16;
constexpr long kWaitStepNs = 100000000;

// Written by the one feeding thread, read by any.
std::atomic<int> near_limit;
std::atomic<int> cpu_limited;

// Feeding thread only.
time_t s_second;
uint32_t s_seconds;
uint64_t s_second_start_us;
int64_t s_offset_us;  // over-use carried forward (negative: under-use credited)
int64_t s_limit_us;

}  // namespace

int cpu_limit_addusage_at(uint64_t total_us, time_t now_sec) {
  uint32_t mode = conf_load(sensor_conf.cpu_quota_mode);
  if (mode == 0) {
    near_limit = 0;
    cpu_limited = 0;
    return 0;
  }
  int64_t t = static_cast<int64_t>(total_us);
  if (now_sec > s_second) {
    s_second = now_sec;
    s_seconds++;
    if (s_seconds % kOffsetResetSeconds != 0) {
      // Worked: limit 500000, second began at 1000000, now 1600000 gives offset += 100000, so the
      // next second is limited after 400000 µs.
      s_offset_us += t - static_cast<int64_t>(s_second_start_us) - s_limit_us;
    } else {
      near_limit = 0;
      s_offset_us = 0;
    }
    s_second_start_us = total_us;
    // In 64 bits: the 32-bit product wraps for large quotas and would give a smaller limit.
    uint64_t quota = conf_load(sensor_conf.cpu_quota_us);
    // Mode 1 scales the quota by nr_cpu; any other nonzero mode uses it as is.
    s_limit_us = static_cast<int64_t>(mode == 1 ? static_cast<uint64_t>(sensor_conf.nr_cpu) * quota : quota);
  }
  int64_t used = t - static_cast<int64_t>(s_second_start_us);
  if (!near_limit && used + kNearMarginUs >= s_limit_us) near_limit = 1;
  if (used + s_offset_us < s_limit_us) {
    cpu_limited = 0;
  } else {
    near_limit = 1;
    cpu_limited = 1;
  }
  return cpu_limited;
}

int cpu_limit_addusage(uint64_t total_us) {
  struct timeval tv;
  gettimeofday_impl(&tv, nullptr);
  return cpu_limit_addusage_at(total_us, tv.tv_sec);
}

int is_cpu_limited(void) { return cpu_limited; }
int near_cpu_limit(void) { return near_limit || cpu_limited; }

void cpulimit_wait(void) {
  while (cpu_limited) {
    struct timespec step = {0, kWaitStepNs};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &step, nullptr);
  }
}

void cpu_limit_reset(void) {
  near_limit = 0;
  cpu_limited = 0;
  s_second = 0;
  s_seconds = 0;
  s_second_start_us = 0;
  s_offset_us = 0;
  s_limit_us = 0;
}
