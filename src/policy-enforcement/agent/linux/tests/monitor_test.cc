/*
 * Drives the enforcer's monitor pass against the fixture's fake firewall. The tests set its fields
 * to cause deviations, disabled firewalls, dumps and failed reads, and read its counters of
 * commits and state reads. Each test starts the enforcer, enables it and pushes a policy through
 * ProcessProtobufMessageFromEFE. It then calls Report and checks the returned AgentToEFE and the
 * log. Tests that depend on the stats or dump intervals wait whole seconds of wall-clock time.
 */
#include "enforcement_control.pb.h"

#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "policy-enforcement/agent/common/tests/log_capture.h"
#include "policy-enforcement/agent/linux/tests/enforcer_fixture.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

using MonitorTest = PolicyEnforcerTest;

TEST_F(MonitorTest, DeviationIsRepairedAndCounted) {
  Start();
  ASSERT_TRUE(enforcer_->ProcessProtobufMessageFromEFE(Enable()));
  ASSERT_TRUE(enforcer_->ProcessProtobufMessageFromEFE(Push(3)));
  // Pushing version 3 commits once.
  ASSERT_EQ(fw_->commit_calls, 1);
  // The next pass sees live rules that differ from version 3 and reverts them, which is a second
  // commit.
  fw_->live_deviation = true;
  {
    LogCapture log;
    Report();
    EXPECT_TRUE(log.HasError("Policy deviation detected"));
    EXPECT_TRUE(log.Contains("Successfully reverted firewall to expected policy, version: 3"));
  }
  EXPECT_EQ(fw_->commit_calls, 2);
  fw_->live_deviation = false;
  const AgentToEFE r = Report();
  // Without a deviation, a pass commits nothing more.
  EXPECT_EQ(fw_->commit_calls, 2);
  EXPECT_EQ(r.network_policy_config_status().current_version(), 3u);
  EXPECT_EQ(r.network_policy_config_status().error_reason(), 0);
  PolicyEnforcementProto::AgentStats stats;
  enforcer_->GetEnforcerStats(&stats, time(nullptr));
  EXPECT_EQ(stats.ae_num_policy_deviation_detected(), 1u);
}

TEST_F(MonitorTest, DisabledFirewallAndItsReturnWithANewerStoredPolicy) {
  Start();
  ASSERT_TRUE(enforcer_->ProcessProtobufMessageFromEFE(Enable()));
  ASSERT_TRUE(enforcer_->ProcessProtobufMessageFromEFE(Push(3)));
  // A disabled firewall gives error reason 29 with the deprecated error flag set, and its rules
  // are not read.
  fw_->firewall_enabled = false;
  {
    LogCapture log;
    const AgentToEFE r = Report();
    EXPECT_EQ(r.network_policy_config_status().error_reason(), 29);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_TRUE(r.network_policy_config_status().error());
#pragma GCC diagnostic pop
    EXPECT_TRUE(log.Contains("Firewall disabled!!!"));
    EXPECT_EQ(fw_->state_reads, 0);  // an unusable firewall is not read
  }
  ASSERT_TRUE(enforcer_->ProcessProtobufMessageFromEFE(Push(5)));
  EXPECT_EQ(fw_->commit_calls, 1);  // stored, not applied
  fw_->firewall_enabled = true;
  LogCapture log;
  const AgentToEFE r = Report();
  // The first "Firewall enabled" line in the log is the one with "!!!", so it comes before the
  // line about enforcing version 5.
  EXPECT_EQ(log.Find("Firewall enabled!!!"), log.Find("Firewall enabled"));
  EXPECT_TRUE(log.Contains("Firewall enabled, enforcing the latest network policy config, version: 5"));
  EXPECT_EQ(fw_->commit_calls, 2);
  EXPECT_EQ(r.network_policy_config_status().current_version(), 5u);
  EXPECT_EQ(r.network_policy_config_status().error_reason(), 0);
}

TEST_F(MonitorTest, FirstCountersComeOneStatsIntervalAfterTheFirstPass) {
  // Stats are due every 2 s, so the report right after the push carries no counters yet.
  config_.set_stats_interval(2);
  Start();
  ASSERT_TRUE(enforcer_->ProcessProtobufMessageFromEFE(Enable()));
  ASSERT_TRUE(enforcer_->ProcessProtobufMessageFromEFE(Push(3)));
  EXPECT_FALSE(Report().has_network_policy_stats());
  // The first pass took its time no later than this; a slow pass must not shorten the wait.
  const time_t first = time(nullptr);
  while (time(nullptr) < first + 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const AgentToEFE r = Report();
  ASSERT_TRUE(r.has_network_policy_stats());
  const auto& s = r.network_policy_stats();
  EXPECT_EQ(s.agent_uuid(), "abc");
  EXPECT_EQ(s.current_version(), 3u);
  EXPECT_TRUE(s.enforcement_enabled());
  // The interval covers at least the 2 s waited.
  EXPECT_GE(s.interval_end_time_sec() - s.interval_start_time_sec(), 2u);
  EXPECT_EQ(s.policy_stats_size(), 1);
  // Counters go out with one report only.
  AgentToEFE next;
  enforcer_->PopulateAtoEProtobuf(&next);
  EXPECT_FALSE(next.has_network_policy_stats());
  EXPECT_TRUE(next.has_network_policy_config_status());
}

TEST_F(MonitorTest, DumpsFollowEnforcementOrTheAlwaysSetting) {
  // The loop runs once with send_firewall_dump_always off and once with it on, re-creating the
  // fixture for the second run. Enforcement is never enabled, so the status reads disabled and no
  // rules are read. Only the always setting sends the dump.
  for (const bool always : {false, true}) {
    SCOPED_TRACE(always);
    if (always) {
      TearDown();
      SetUp();
    }
    config_.set_firewall_dump_interval(1);
    config_.set_send_firewall_dump_always(always);
    fw_->dumps = {{IpAddressFamily::IPv4, "default", "*filter\nCOMMIT\n"}};
    Start();
    Report();
    const time_t first = time(nullptr);  // no earlier than the first pass's time
    while (time(nullptr) < first + 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const AgentToEFE r = Report();
    EXPECT_TRUE(r.network_policy_config_status().disabled());
    EXPECT_EQ(r.network_policy_config_status().error_reason(), 0);
    EXPECT_EQ(fw_->state_reads, 0);
    EXPECT_EQ(r.has_full_state_dump(), always);
    if (always) {
      ASSERT_EQ(r.full_state_dump().firewall_tables_size(), 1);
      EXPECT_EQ(r.full_state_dump().firewall_tables(0).table_content(), "*filter\nCOMMIT\n");
    }
  }
}

TEST_F(MonitorTest, FailedPassIsFollowedByAWorkingOneAtTheNextInterval) {
  config_.set_enforcer_interval(1);
  // The first state read fails; the loop waits up to 60 s for a second read, which shows that the
  // next pass ran.
  fw_->failing_reads = 1;
  Start();
  ASSERT_TRUE(enforcer_->ProcessProtobufMessageFromEFE(Enable()));
  ASSERT_TRUE(enforcer_->ProcessProtobufMessageFromEFE(Push(3)));
  for (int i = 0; i < 600 && fw_->state_reads < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(fw_->failing_reads, 0);
  EXPECT_GE(fw_->state_reads, 2);
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
