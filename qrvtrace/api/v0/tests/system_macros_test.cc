// These system headers define many upper-case macros (LOG_*, TIME_*, T_*, C_*,
// QUERY, STATUS, ...). The generated headers must still compile after them and
// every enumeration value must keep its meaning.
#include <syslog.h>
#include <sys/timex.h>
#include <arpa/nameser.h>

#include "vespid77/api/v0/expression.pb.h"
#include "vespid77/api/v0/subscription.pb.h"
#include "vespid77/api/v0/telemetry_event.pb.h"
#include "vespid77/api/v0/telemetry_service.pb.h"
#include "vespid77/api/v0/types.pb.h"

#include <gtest/gtest.h>

namespace v0 = vespid77::api::v0;

namespace {

TEST(SystemMacros, GeneratedHeadersCompileAfterSystemHeaders) {
  EXPECT_EQ(LOG_INFO, 6);
  EXPECT_EQ(TIME_OK, 0);
  EXPECT_EQ(T_A, 1);
  EXPECT_EQ(v0::STRING, 1);
  EXPECT_EQ(v0::BOOL, 10);
  EXPECT_EQ(v0::DOUBLE, 11);
  EXPECT_EQ(v0::TIMESTAMP, 12);
  EXPECT_EQ(v0::Expression::EQ, 20);
  EXPECT_EQ(v0::Expression::VALUE, 2);
  EXPECT_EQ(v0::KernelFunctionCallEvent::UNKNOWN, 0);
  EXPECT_EQ(v0::KernelFunctionCallEvent::BYTES, 1);
  EXPECT_EQ(v0::ThrottleModifier::SECOND, 1);
  EXPECT_EQ(v0::FULL, 1);
  v0::GetEventsRequest req;
  req.mutable_subscription()->mutable_modifier()->mutable_limit()->set_limit(1);
  EXPECT_TRUE(req.has_subscription());
}

}  // namespace
