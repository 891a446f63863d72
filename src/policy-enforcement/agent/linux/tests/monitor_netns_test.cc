// Monitor passes over the real iptables, ip6tables and ipset in a private network namespace.
#include "enforcement_control.pb.h"

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy-enforcement/agent/common/golden_rules.h"
#include "policy-enforcement/agent/common/tests/log_capture.h"
#include "policy-enforcement/agent/linux/iptables_context.h"
#include "policy-enforcement/agent/linux/linux_command_executer.h"
#include "policy-enforcement/agent/linux/tests/enforcer_fixture.h"
#include "policy-enforcement/agent/linux/tests/private_netns.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

// The real context with a switch for the firewall's usability, which the host decides.
class SwitchableContext : public IPTablesContext {
 public:
  // The answer comes from enabled alone, so a test can switch the firewall off and on between
  // reports; being atomic, it can be read from another thread while the test sets it.
  bool IsFirewallEnabled() override { return enabled; }
  std::atomic<bool> enabled{true};
};

// Returns the filter table lines that append to chain, in saved order; the blank after the chain
// name keeps QZ_INPUT from also matching a longer name that starts with it.
std::vector<std::string> ChainRules(const std::string& chain) {
  std::string out;
  EXPECT_EQ(ExecuteCommand(Command{{"iptables-save", "-t", "filter"}, ""}, &out), 0) << out;
  std::vector<std::string> rules;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("-A " + chain + " ", 0) == 0) rules.push_back(line);
  }
  return rules;
}

class MonitorNetnsTest : public PolicyEnforcerTest {
 protected:
  void SetUp() override {
    PolicyEnforcerTest::SetUp();
    // The private namespace is entered before any firewall command, so the host's tables are never
    // touched; if it cannot be made, the test is skipped.
    const std::string why = test::EnterPrivateNetns();
    if (!why.empty()) GTEST_SKIP() << why;
    WriteConfig();
    std::filesystem::create_directory("conf");
    FLAGS_golden_rule_file = "conf/golden.proto";
    // Golden rules are generated from the written config for the loopback interface.
    ASSERT_TRUE(utils::GenerateGoldenRuleProto(FLAGS_config_file, FLAGS_golden_rule_file, "lo"));
    // The fixture's fake firewall is dropped; context_ is later handed to StartEnforcer.
    owned_fw_.reset();  // the test context of the fixture gives way to the real one
    fw_ = nullptr;
    context_ = new SwitchableContext();
  }
  SwitchableContext* context_ = nullptr;  // owned by the enforcer
};

TEST_F(MonitorNetnsTest, DeletedRuleComesBackAndStoredPolicyFollowsTheFirewall) {
  StartEnforcer(context_);
  ASSERT_TRUE(enforcer_->ProcessProtobufMessageFromEFE(Enable()));
  ASSERT_TRUE(enforcer_->ProcessProtobufMessageFromEFE(Push(3)));
  const std::vector<std::string> applied = ChainRules("QZ_INPUT");
  ASSERT_EQ(applied.size(), 2u);  // the policy's one ingress rule and the return
  std::string out;
  // Deleting rule 1 by hand makes the live chain differ from the applied policy, which the pass
  // run by the next report must detect and restore.
  ASSERT_EQ(ExecuteCommand(Command{{"iptables", "-D", "QZ_INPUT", "1"}, ""}, &out), 0) << out;
  {
    LogCapture log;
    Report();
    EXPECT_TRUE(log.HasError("Policy deviation detected"));
    EXPECT_TRUE(log.Contains("Successfully reverted firewall to expected policy, version: 3"));
  }
  EXPECT_EQ(ChainRules("QZ_INPUT"), applied);
  PolicyEnforcementProto::AgentStats stats;
  enforcer_->GetEnforcerStats(&stats, time(nullptr));
  EXPECT_EQ(stats.ae_num_policy_deviation_detected(), 1u);

  // While the firewall is reported unusable, error reason 29 is reported, and version 5 with its
  // port range ending at 81 is only stored.
  context_->enabled = false;
  EXPECT_EQ(Report().network_policy_config_status().error_reason(), 29);
  pb::NetworkPolicyConfig next = Policy(5);
  next.mutable_network_policy(0)->mutable_match_set()->mutable_dst_ports(0)->set_end_port(81);
  ASSERT_TRUE(enforcer_->ProcessProtobufMessageFromEFE(Message(nullptr, &next)));
  EXPECT_EQ(ChainRules("QZ_INPUT"), applied);  // stored only
  // Once the firewall is enabled again, the next report applies the stored version 5: the chain
  // still has two rules, the first now for ports 80:81.
  context_->enabled = true;
  const AgentToEFE r = Report();
  EXPECT_EQ(r.network_policy_config_status().current_version(), 5u);
  EXPECT_EQ(r.network_policy_config_status().error_reason(), 0);
  const std::vector<std::string> now = ChainRules("QZ_INPUT");
  ASSERT_EQ(now.size(), 2u);
  EXPECT_NE(now[0].find("80:81"), std::string::npos) << now[0];
}

// Another program's set of another type is said once, not on every read.
TEST(HostIpsetTest, ForeignSetIsSaidOncePerAppearance) {
  const std::string why = test::EnterPrivateNetns();
  if (!why.empty()) GTEST_SKIP() << why;
  std::string out;
  // A hash:ip set is created outside the agent; reading the system ipsets must report skipping its
  // members once for as long as it exists.
  ASSERT_EQ(ExecuteCommand(Command{{"ipset", "create", "foreign", "hash:ip"}, ""}, &out), 0) << out;
  ASSERT_EQ(ExecuteCommand(Command{{"ipset", "add", "foreign", "10.9.9.9"}, ""}, &out), 0) << out;
  FLAGS_golden_rule_file = "";
  IPTablesContext context;
  const std::string said = "Skipping the members of ipset foreign";
  // Reads the sets under a fresh log capture and returns 1 if the skip message was logged, else 0.
  const auto reads_saying = [&] {
    LogCapture log;
    AddressSetMap sets;
    EXPECT_TRUE(context.GetSystemIpset(&sets));
    return log.Contains(said) ? 1 : 0;
  };
  // Three reads in a row log it once in total.
  EXPECT_EQ(reads_saying() + reads_saying() + reads_saying(), 1);
  ASSERT_EQ(ExecuteCommand(Command{{"ipset", "destroy", "foreign"}, ""}, &out), 0) << out;
  // Once the set is destroyed, nothing is said; a set made again under the same name counts as a
  // new appearance and is reported again.
  EXPECT_EQ(reads_saying(), 0);
  ASSERT_EQ(ExecuteCommand(Command{{"ipset", "create", "foreign", "hash:ip"}, ""}, &out), 0) << out;
  ASSERT_EQ(ExecuteCommand(Command{{"ipset", "add", "foreign", "10.9.9.9"}, ""}, &out), 0) << out;
  EXPECT_EQ(reads_saying(), 1);
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
