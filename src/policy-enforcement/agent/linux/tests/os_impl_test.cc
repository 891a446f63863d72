/*
 * Tests the Linux helpers for address text, process CPU time and CPU count, comparing them with
 * what libc and the scheduler report.
 */
#include "policy-enforcement/agent/linux/os_impl.h"

#include <arpa/inet.h>
#include <sched.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace quorvalis {
namespace enforcement_agent {
namespace {

TEST(OsImplTest, InetNtopRefusesNullAndRendersBothFamilies) {
  char buffer[INET6_ADDRSTRLEN];
  memset(buffer, 'z', sizeof(buffer));
  const uint8_t v4[4] = {10, 1, 2, 3};
  // A null source or a null buffer returns false without writing anything, as the untouched 'z'
  // fill shows.
  EXPECT_FALSE(inet_ntop_impl(AF_INET, nullptr, buffer, sizeof(buffer)));
  EXPECT_FALSE(inet_ntop_impl(AF_INET, v4, nullptr, sizeof(buffer)));
  EXPECT_EQ(buffer[0], 'z');
  ASSERT_TRUE(inet_ntop_impl(AF_INET, v4, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "10.1.2.3");
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  ASSERT_TRUE(inet_ntop_impl(AF_INET6, v6, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "2001:db8::1");
  // A 4-byte buffer cannot hold the IPv6 text, so the call fails.
  EXPECT_FALSE(inet_ntop_impl(AF_INET6, v6, buffer, 4));
}

TEST(OsImplTest, CpuTimeGrowsWithWork) {
  const int64_t before = get_cpu_stats_impl();
  volatile uint64_t sink = 0;
  while (get_cpu_stats_impl() - before < 20000) sink = sink + 1;
  EXPECT_GE(get_cpu_stats_impl() - before, 20000);
}

TEST(OsImplTest, OnlineCpusAtLeastAffinity) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  // The affinity mask may be narrower than the set of online CPUs, so the count must be at least
  // the mask's size.
  EXPECT_GE(get_num_cpus_impl(), CPU_COUNT(&set));
  EXPECT_GE(get_num_cpus_impl(), 1);
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
