/*
 * Tests of AgentEnforcer over the real shared mailboxes that AgentEnforcerTest sets up. Each test
 * starts the enforcer and then feeds it controller messages, either raw through PlaceRaw or framed
 * through WriteControllerToEnforcer. It checks the reports taken from the enforcer-to-controller
 * mailbox, or the text copies the enforcer writes under proto/. Two tests run the enforcer inside
 * EXPECT_EXIT, so the exit code and message of a fatal stop are checked in a child process rather
 * than ending the test binary.
 */
#include "policy-enforcement/agent/linux/agent_enforcer.h"

#include "enforcement_control.pb.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <filesystem>

#include <gtest/gtest.h>

#include "policy-enforcement/agent/linux/os_impl.h"
#include "policy-enforcement/agent/linux/tests/enforcer_fixture.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

TEST_F(AgentEnforcerTest, ReportsAddUpEveryStatisticsReplyAndSurviveBadLengths) {
  StartEnforcer();
  AgentToEFE first = TakeReport();
  EXPECT_EQ(first.uuid(), "abc");
  // No statistics reply has been placed yet, so the first report carries only the configuration
  // status.
  EXPECT_TRUE(first.has_agent_config_status());
  EXPECT_FALSE(first.has_agent_stats());

  // A negative and an oversized length are counted, never parsed; kind 3 reads as 1. Two replies
  // go in at once after the first report: the first report with statistics is made more than two
  // seconds after it, ample time for both to be handled.
  PlaceRaw(kIpcMsgAgentStats, "", -5);
  PlaceRaw(kIpcMsgEfeMessage, "", static_cast<int32_t>(kMaxMessageLength) + 1);
  const std::string reply = StatsReply(100);
  PlaceRaw(3, reply, static_cast<int32_t>(reply.size()));
  PlaceRaw(kIpcMsgAgentStats, reply, static_cast<int32_t>(reply.size()));
  AgentToEFE with_stats;
  // PlaceRaw waits while the mailbox is still pending, so another reply goes in after each report.
  // Replies keep arriving until a report with statistics is taken, for at most 60 reports.
  for (int i = 0; i < 60 && !with_stats.has_agent_stats(); ++i) {
    with_stats = TakeReport();
    PlaceRaw(kIpcMsgAgentStats, reply, static_cast<int32_t>(reply.size()));
  }
  ASSERT_TRUE(with_stats.has_agent_stats());
  const auto& s = with_stats.agent_stats();
  EXPECT_GE(s.ac_cpu_usage_us(), 200u);  // replies add up instead of replacing each other
  // Each reply adds 100 µs and one received message, so the sum stays a multiple of 100 and the
  // count equals the sum over 100. For example, three replies give 300 and 3.
  EXPECT_EQ(s.ac_cpu_usage_us() % 100, 0u);
  EXPECT_EQ(s.ac_num_msg_e_to_c_rcvd(), s.ac_cpu_usage_us() / 100);
  // The negative and the oversized length each count as one controller-to-enforcer error.
  EXPECT_GE(s.ae_num_msg_c_to_e_error(), 2u);
  EXPECT_EQ(s.total_cpu_usage_us(), s.ac_cpu_usage_us() + s.ae_cpu_usage_us());
  EXPECT_EQ(s.num_system_cpus(), static_cast<uint32_t>(get_num_cpus_impl()));
  EXPECT_GE(s.ae_num_msg_e_to_c_sent(), 1u);
}

TEST_F(AgentEnforcerTest, FrontEndMessageReachesTextCopy) {
  StartEnforcer();
  EFEToAgent m;
  m.set_network_policy_config_version(7);
  const std::string bytes = m.SerializeAsString();
  ASSERT_TRUE(WriteControllerToEnforcer(boxes_.controller_to_enforcer, bytes.data(),
                                        static_cast<int>(bytes.size()), kIpcMsgEfeMessage, true));
  std::string text;
  for (int i = 0; i < 600 && text.find("network_policy_config_version: 7") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    text = ReadFile("proto/latest_e2a_proto_file");
  }
  EXPECT_NE(text.find("network_policy_config_version: 7"), std::string::npos);
}

TEST_F(AgentEnforcerTest, CpuAllowanceIsSmallerOfAllCoresAndPerCoreShare) {
  config_.set_agent_stats_interval(300);
  StartEnforcer();
  const double cpus = static_cast<double>(get_num_cpus_impl());
  // The allowance is the smaller of 270e6 and cpus × 0.25 × 300e6. With 2 CPUs the second term is
  // 150e6, which becomes the allowance. With 4 CPUs it is 300e6, so 270e6 wins.
  EXPECT_EQ(enforcer_->max_cpu_usage_us(),
            static_cast<uint64_t>(std::min(270e6, cpus * 0.25 * 300e6)));
}

TEST_F(AgentEnforcerTest, SilentControllerEndsEnforcerWith255) {
  // With one missed heartbeat allowed and no controller answering, the enforcer must stop by
  // itself.
  config_.set_max_missed_heartbeat_allowed(1);
  WriteConfig();
  EXPECT_EXIT(
      {
        AgentEnforcer e(&boxes_, "LinuxEnforcer", nullptr);
        if (e.Init()) std::this_thread::sleep_for(std::chrono::minutes(1));
        _exit(0);
      },
      ::testing::ExitedWithCode(255), "Missed too many heartbeats from AgentController");
}

TEST_F(AgentEnforcerTest, StartMakesTheDirectoryOfTheMessageCopies) {
  // SetUp already made proto/, so it is removed here; its presence afterwards must come from the
  // enforcer's start.
  std::filesystem::remove_all("proto");
  StartEnforcer();
  EXPECT_TRUE(std::filesystem::is_directory("proto"));
}

TEST_F(AgentEnforcerTest, ExcessCpuEndsEnforcerWithOne) {
  config_.set_enforcer_interval(3600);  // no heartbeat takes the counters meanwhile
  WriteConfig();
  EXPECT_EXIT(
      {
        AgentEnforcer e(&boxes_, "LinuxEnforcer", nullptr);
        if (e.Init()) {
          AgentToEFE m;
          // One microsecond over the allowance, passed in as the controller's statistics.
          // GetEnforcerStats then compares it with the limit and exits with 1.
          m.mutable_agent_stats()->set_ac_cpu_usage_us(e.max_cpu_usage_us() + 1);
          e.ProcessProtobufMessageFromController(m);
          PolicyEnforcementProto::AgentStats s;
          e.GetEnforcerStats(&s, time(nullptr));
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(1), "!!CPU EXCEEDED MAX THRESHOLD!!");
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
