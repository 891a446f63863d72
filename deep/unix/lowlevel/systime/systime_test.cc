#include "unix/lowlevel/systime/systime.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <time.h>

#include "unix/lowlevel/arch/arch.h"

namespace deep::systime {
namespace {

TEST(Systime, TickPeriodFromTheVector) {
  EXPECT_EQ(TickPeriodOf({}), 10000000);
  EXPECT_EQ(TickPeriodOf({{17, 250}}), 4000000);
  EXPECT_EQ(TickPeriodOf({{17, 100}, {6, 4096}}), 10000000);
  EXPECT_EQ(TickPeriodOf({{17, 0}}), 10000000);  // a zero rate would divide by zero
}

TEST(Systime, BootTimeFromTheUptime) {
  arch::Init();
  ASSERT_FALSE(auxv::Init());
  ASSERT_FALSE(Init());
  EXPECT_EQ(tickPeriod, 10000000);  // the x86-64 kernel's 100 Hz
  timespec boot;
  ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &boot), 0);
  const auto want = std::chrono::system_clock::now() - std::chrono::seconds(boot.tv_sec);
  EXPECT_LE(std::chrono::abs(startTime - want), std::chrono::seconds(2));
  int64_t up = 0;
  ASSERT_FALSE(GetUptimeSecs(up));
  EXPECT_LE(std::abs(up - boot.tv_sec), 1);
}

// The uptime is sysinfo's to the second, a started second counted whole: between two sysinfo
// readings, every time.
TEST(Systime, UptimeAsSysinfoGivesIt) {
  for (int i = 0; i < 1000; ++i) {
    struct sysinfo before, after;
    int64_t up = 0;
    ASSERT_EQ(::sysinfo(&before), 0);
    ASSERT_FALSE(GetUptimeSecs(up));
    ASSERT_EQ(::sysinfo(&after), 0);
    ASSERT_LE(before.uptime, up);
    ASSERT_LE(up, after.uptime);
  }
}

}  // namespace
}  // namespace deep::systime
