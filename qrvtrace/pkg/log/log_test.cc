/*
 * Checks that verbosity gates each named level against the configured threshold, and that Fatal
 * writes its message and exits with status 255.
 */
#include "pkg/log/log.h"

#include <gtest/gtest.h>

namespace qrvtrace::log {
namespace {

TEST(LogTest, VerbosityGatesLevels) {
  SetVerbosity(2);
  EXPECT_TRUE(V(kSetup));
  EXPECT_TRUE(V(kPerEvent));
  EXPECT_FALSE(V(kTrace));
  SetVerbosity(0);
  EXPECT_FALSE(V(kSetup));
}

TEST(LogDeathTest, FatalExitsWith255) {
  EXPECT_EXIT(Fatal("host state unusable"), testing::ExitedWithCode(255), "host state unusable");
}

}  // namespace
}  // namespace qrvtrace::log
