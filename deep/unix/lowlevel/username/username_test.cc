/*
 * Tests the direct lookup for root and for an unused id. It then checks a Cache with a zero
 * interval, which never flushes, and one of 20 ms, which flushes after a sleep.
 */
#include "unix/lowlevel/username/username.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <thread>

namespace deep::username {
namespace {

using namespace std::chrono_literals;

// An id with no account on this host.
uint32_t UnusedUid() {
  // Starts high and steps up until getpwuid finds no account, so the result depends on the host's
  // user database.
  uint32_t uid = 3999999;
  while (getpwuid(uid) != nullptr) ++uid;
  return uid;
}

TEST(Username, LookupOfAccountsAndOfIdsWithout) {
  EXPECT_EQ(Lookup(0), std::make_pair(std::string("root"), true));
  const uint32_t none = UnusedUid();
  EXPECT_EQ(Lookup(none), std::make_pair(std::to_string(none), false));
}

TEST(Username, CacheKeepsFoundNamesUntilItsInterval) {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
  Cache never(0ns);
  EXPECT_EQ(never.Lookup(nobody->pw_uid).first, "nobody");
  never.PollFlush();
  EXPECT_EQ(never.Lookup(nobody->pw_uid).first, "nobody");
  const uint32_t none = UnusedUid();
  EXPECT_FALSE(never.Lookup(none).second);
  EXPECT_FALSE(never.Lookup(none).second);

  Cache c(20ms);
  EXPECT_TRUE(c.Lookup(0).second);
  c.PollFlush();  // not due yet
  // The 30 ms sleep exceeds the 20 ms interval, so the next PollFlush empties the map.
  std::this_thread::sleep_for(30ms);
  c.PollFlush();
  EXPECT_TRUE(c.Lookup(0).second);  // looked up again after the flush
}

}  // namespace
}  // namespace deep::username
