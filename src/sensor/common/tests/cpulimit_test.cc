// The CPU limiter fed with series of (wall second, cumulative CPU µs), as the 100 ms feeding loop
// would give them; each step says what the two flags must be afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sensor/common/cpulimit.h"
#include "sensor/common/sensor_config.h"

namespace {

struct Step {
  time_t second;
  uint64_t total_us;
  int limited;
  int near;
};

struct Series {
  std::string name;
  uint32_t mode;
  uint32_t nr_cpu;
  uint32_t quota_us;
  std::vector<Step> steps;
};

constexpr time_t T = 1765700000;

// The first call of each series starts at 0 µs, so no start-up use is carried; each new second
// adds what the last one used over its limit (or credits what it left) to the offset.
const std::vector<Series> kSeries = {
    {"mode 0 never limits",
     0, 4, 30000,
     {{T, 0, 0, 0}, {T, 5000000, 0, 0}, {T + 1, 90000000, 0, 0}}},
    {"150 ms in a second of 4 x 30 ms is limited and carries 30 ms",
     1, 4, 30000,
     // First second: start-up use 0, limit 120000.
     {{T, 0, 0, 0},
      {T, 50000, 0, 0},
      {T, 89999, 0, 0},   // 89999 + 30000 < 120000: not near yet
      {T, 90000, 0, 1},   // within 30 ms of the limit
      {T, 150000, 1, 1},  // over it
      // Next second: offset 150000 - 0 - 120000 = +30000; 89999 used + 30000 is below 120000.
      {T + 1, 150000, 0, 1},
      {T + 1, 150000 + 89999, 0, 1},
      {T + 1, 150000 + 90000, 1, 1}}},
    {"mode 2 uses the quota alone",
     2, 8, 100000,
     {{T, 0, 0, 0}, {T, 69999, 0, 0}, {T, 70000, 0, 1}, {T, 100000, 1, 1}}},
    {"under-use is credited to the next second",
     1, 1, 100000,
     {{T, 0, 0, 0},
      {T, 10000, 0, 0},
      // offset 10000 - 100000 = -90000: 189999 may be used
      {T + 1, 10000, 0, 0},
      {T + 1, 10000 + 189999, 0, 1},
      {T + 1, 10000 + 190000, 1, 1}}},
    {"every 16th accounting second clears the offset and near_limit",
     1, 1, 100000,
     {{T, 0, 0, 0},
      {T, 500000, 1, 1},  // 400 ms over: carried into the next seconds
      {T + 1, 500000, 1, 1},
      {T + 2, 500000, 1, 1},
      {T + 3, 500000, 1, 1},
      {T + 4, 500000, 1, 1},   // 100 ms still owed: not below the limit
      {T + 5, 500000, 0, 1},   // paid back; near_limit stays
      {T + 6, 10000000, 1, 1},  // 9.4 s over
      {T + 7, 10000000, 1, 1}, {T + 8, 10000000, 1, 1}, {T + 9, 10000000, 1, 1}, {T + 10, 10000000, 1, 1},
      {T + 11, 10000000, 1, 1}, {T + 12, 10000000, 1, 1}, {T + 13, 10000000, 1, 1}, {T + 14, 10000000, 1, 1},
      {T + 15, 10000000, 0, 0},  // the 16th second: the over-use forgotten, both flags cleared
      {T + 15, 10000000 + 69999, 0, 0},
      {T + 16, 20000000, 1, 1}}},
    {"a quota whose product passes 32 bits gives a larger limit, not a wrapped one",
     1, 2, 4294967295u,
     {{T, 0, 0, 0}, {T, 5000000000ull, 0, 0}, {T + 1, 5000000000ull, 0, 0}, {T + 1, 13000000000ull, 0, 0}, {T + 1, 13600000000ull, 0, 1}}},
    {"a second seen late still starts a new accounting second",
     1, 1, 100000,
     {{T, 0, 0, 0}, {T, 99999, 0, 1}, {T + 5, 99999, 0, 1}, {T + 5, 99999 + 99999, 0, 1},
      {T + 5, 99999 + 100000, 0, 1}, {T + 5, 99999 + 100001, 1, 1}}},
};

TEST(CpuLimit, FedSeries) {
  for (const Series &s : kSeries) {
    SCOPED_TRACE(s.name);
    cpu_limit_reset();
    sensor_conf.cpu_quota_mode = s.mode;
    sensor_conf.nr_cpu = s.nr_cpu;
    sensor_conf.cpu_quota_us = s.quota_us;
    for (size_t i = 0; i < s.steps.size(); i++) {
      const Step &st = s.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      EXPECT_EQ(cpu_limit_addusage_at(st.total_us, st.second), st.limited);
      EXPECT_EQ(is_cpu_limited(), st.limited);
      EXPECT_EQ(near_cpu_limit(), st.near);
    }
  }
  cpu_limit_reset();
}

TEST(CpuLimit, WaitReturnsAtOnceWhenNotLimited) {
  cpu_limit_reset();
  cpulimit_wait();
  EXPECT_EQ(is_cpu_limited(), 0);
}

}  // namespace
