#include "unix/lowlevel/systime/systime.h"

#include <gtest/gtest.h>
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

}  // namespace
}  // namespace deep::systime
