// These system headers define many upper-case macros (LOG_*, TIME_*, T_*, C_*,
// QUERY, STATUS, ...). The generated headers must still compile after them and
// every enumeration value must keep its meaning.
#include <syslog.h>
#include <sys/timex.h>
#include <arpa/nameser.h>

#include "agent_config.pb.h"
#include "enforcement_control.pb.h"
#include "network_policy.pb.h"

#include <gtest/gtest.h>

namespace pep = PolicyEnforcementProto;

namespace {

TEST(SystemMacros, GeneratedHeadersCompileAfterSystemHeaders) {
  // The macros are really there...
  EXPECT_EQ(LOG_INFO, 6);
  EXPECT_EQ(TIME_OK, 0);
  EXPECT_EQ(C_IN, 1);
  // ...and the enumeration values that look like them are untouched.
  EXPECT_EQ(pep::Action::LOG, 3);
  EXPECT_EQ(pep::Action_Type_REDIRECT, 4);
  EXPECT_EQ(pep::NONE, 59);
  EXPECT_EQ(pep::ANY, 0);
  EXPECT_EQ(pep::RESERVED, 255);
  EXPECT_EQ(pep::IP, 0);
  EXPECT_EQ(pep::INVALID, 0);
  EXPECT_EQ(pep::NetworkPolicyConfigStatus::FIREWALL_DISABLED, 29);
  EXPECT_EQ(AgentConfig::EFEConnection::SSL, 0);
  pep::RegistrationResponse r;
  r.set_status(true);
  EXPECT_TRUE(r.status());
}

}  // namespace
