/*
 * Exercises the firewall context through TestFirewallContext, whose stage and commit steps are
 * driven by test switches, call counters and a hook. Golden rules are generated from a
 * two-connection config into conf/golden.proto and loaded when the context is built; tests that
 * skip WriteGolden run with no golden file. An apply converts the policy, stages it, then commits
 * it. The tests check return codes, states, which rule generation stays live on failure, and the
 * counters GetFirewallStats hands out. Further tests cover per-rule stats, the ipset name mapping
 * dump, and that reading stats does not wait for an apply stuck in stage.
 */
#include "policy-enforcement/agent/common/tests/policy_builder.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "policy-enforcement/agent/common/address_set_naming.h"
#include "policy-enforcement/agent/common/golden_rules.h"
#include "policy-enforcement/agent/common/tests/log_capture.h"
#include "policy-enforcement/agent/common/tests/temp_dir.h"
#include "policy-enforcement/agent/common/tests/test_firewall_context.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

using namespace test;  // NOLINT: builders of this test only

// Two connections, from which golden generation produces the golden rules and the EFE address set.
constexpr char kConfig[] =
    "efe_connections { endpoint { address: \"10.5.0.1\" port_str: \"443\" } }\n"
    "efe_connections { endpoint { address: \"10.5.0.2\" port_str: \"443\" } }\n";

// A policy of n rules with ids base+1..base+n and no address sets.
pb::NetworkPolicyConfig Policy(int n, uint64_t base, pb::Action::Type catch_all = pb::Action::DROP) {
  // version is set to base, and rule ids run from base+1 to base+n, so Policy(2, 20) gives ids 21
  // and 22. Both catch-alls get the same action.
  pb::NetworkPolicyConfig policy;
  policy.set_version(base);
  SetCatchAlls(&policy, catch_all, catch_all);
  for (int i = 1; i <= n; ++i) {
    AddRule(&policy, base + i);
  }
  return policy;
}

// Reduces rules to their ids so generations compare as plain vectors.
std::vector<uint64_t> Ids(const std::vector<FirewallRule>& rules) {
  std::vector<uint64_t> ids;
  for (const auto& r : rules) ids.push_back(r.id);
  return ids;
}

class FirewallContextTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Points golden loading into the temporary directory; the file does not exist until
    // WriteGolden runs.
    FLAGS_golden_rule_file = "conf/golden.proto";
  }
  void WriteGolden() {
    WriteFile("conf/enforcer.cfg", kConfig);
    // The interface name given here ends up on the golden rules.
    ASSERT_TRUE(utils::GenerateGoldenRuleProto("conf/enforcer.cfg", "conf/golden.proto", "lo"));
  }
};

TEST_F(FirewallContextTest, LoadsGoldenRules) {
  WriteGolden();
  LogCapture logs;
  // Golden rules are loaded by the constructor, so the log is checked right after it.
  TestFirewallContext context;
  EXPECT_TRUE(logs.Contains("Golden rules have been parsed successfully"));
  ASSERT_EQ(context.golden_rules_.size(), 6u);
  EXPECT_EQ(context.golden_rules_[0].interface_name, "lo");
  const std::string efe = utils::ConvertAddressSetId("qrv-efe-golden-set");
  // Index 4 matches on the EFE set: src_set_id holds the converted name and orig_src_set_id holds
  // the id as written.
  EXPECT_EQ(context.golden_rules_[4].match_set.src_set_id, efe);
  EXPECT_EQ(context.golden_rules_[4].match_set.orig_src_set_id, "qrv-efe-golden-set");
  ASSERT_EQ(context.golden_address_sets_.count(efe), 1u);
  EXPECT_EQ(context.golden_address_sets_.at(efe).addr_ranges.size(), 1u);
  EXPECT_EQ(context.catch_all_ingress_.action, "ACCEPT");
  // Golden rules alone give ACCEPT catch-alls, an empty policy rule list and the kNotApplied
  // state.
  EXPECT_EQ(context.catch_all_egress_.action, "ACCEPT");
  EXPECT_TRUE(context.rules_.empty());
  EXPECT_EQ(context.state_, PolicyApplyState::kNotApplied);
}

// A missing file, unparsable text, and a parsable policy whose rules cannot be built each leave
// the golden rules, sets and catch-alls empty.
TEST_F(FirewallContextTest, BadGoldenFileLeavesGoldenEmpty) {
  struct Case {
    const char* content;  // null: no file
    const char* error;
  } cases[] = {
      {nullptr, "Unable to load golden policy from file: conf/golden.proto"},
      {"network_policy { nonsense: 1 }", "Unable to load golden policy from file: conf/golden.proto"},
      {"network_policy { id: 1 }", "There were some errors building golden rules from policy"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove("conf/golden.proto");
    if (c.content != nullptr) WriteFile("conf/golden.proto", c.content);
    LogCapture logs;
    TestFirewallContext context;
    EXPECT_TRUE(logs.HasError(c.error)) << c.error;
    EXPECT_TRUE(context.golden_rules_.empty());
    EXPECT_TRUE(context.golden_address_sets_.empty());
    EXPECT_EQ(context.catch_all_ingress_.action, "");
  }
}

TEST_F(FirewallContextTest, GoldenRulesSurviveARoundTrip) {
  WriteGolden();
  TestFirewallContext context;
  // Write the converted golden model out again and convert it once more.
  pb::NetworkPolicyConfig again;
  // Converts the golden model back to a proto and then to rules again. Equality is checked per
  // direction because CompareRuleVectors looks at one family and direction per call.
  ASSERT_TRUE(utils::GetProtoFromRules(0, context.golden_rules_, context.golden_address_sets_,
                                       context.catch_all_ingress_, context.catch_all_egress_,
                                       &again));
  std::vector<FirewallRule> rules;
  FirewallRule in;
  FirewallRule out;
  AddressSetMap sets;
  ASSERT_EQ(context.GetRulesFromPolicyConfig(again, nullptr, &rules, &in, &out, &sets), 0);
  EXPECT_TRUE(CompareRuleVectors(rules, context.golden_rules_, IpAddressFamily::IPv4,
                                 Direction::INGRESS, true, false, false, true));
  EXPECT_TRUE(CompareRuleVectors(rules, context.golden_rules_, IpAddressFamily::IPv4,
                                 Direction::EGRESS, true, false, false, true));
  ASSERT_EQ(sets.size(), context.golden_address_sets_.size());
  for (const auto& [name, set] : sets) {
    // AddressSet == ignores orig_set_id, so this checks ids, family and contents.
    EXPECT_TRUE(set == context.golden_address_sets_.at(name));
  }
}

TEST_F(FirewallContextTest, FailedStageRightAfterStart) {
  WriteGolden();
  TestFirewallContext context;
  context.stage_ok = false;
  LogCapture logs;
  // Stage fails on the first apply, so 4 is returned and commit never runs. The state reads
  // kApplying during stage and returns to kNotApplied, and the golden catch-alls are restored.
  EXPECT_EQ(context.ApplyPolicyConfigFromController(Policy(2, 0)), 4);
  EXPECT_EQ(context.stage_calls, 1);
  EXPECT_EQ(context.commit_calls, 0);
  EXPECT_EQ(context.state_seen_in_stage, PolicyApplyState::kApplying);
  EXPECT_TRUE(logs.HasError("Unable to stage new rules in the policy config"));
  EXPECT_TRUE(logs.HasError("Failed to apply the new policy, reverting cache to previous rules"));
  EXPECT_EQ(context.state_, PolicyApplyState::kNotApplied);
  EXPECT_TRUE(context.rules_.empty());
  EXPECT_EQ(context.catch_all_ingress_.action, "ACCEPT") << "the golden catch-alls come back";
  pb::NetworkPolicyConfigStatus status;
  // The returned code follows the flag: 4 with true, which matches the apply result, and 29 with
  // false. No per-rule entries are written.
  EXPECT_EQ(context.PopulatePolicyStatusProto(&status, true), 4);
  EXPECT_EQ(context.PopulatePolicyStatusProto(&status, false), 29);
  EXPECT_EQ(status.policy_status_size(), 0);
  pb::AgentStats stats;
  context.GetFirewallStats(&stats);
  // Conversion succeeded before stage failed, so parse success and enforce error each count once.
  EXPECT_EQ(stats.fw_policy_config_parse_success(), 1u);
  EXPECT_EQ(stats.fw_policy_config_enforce_error(), 1u);
  EXPECT_EQ(stats.fw_policy_config_enforce_success(), 0u);
}

TEST_F(FirewallContextTest, GenerationsAndRevert) {
  TestFirewallContext context;
  ASSERT_EQ(context.ApplyPolicyConfigFromController(Policy(1, 10)), 0);
  EXPECT_EQ(context.state_, PolicyApplyState::kEnforced);
  ASSERT_EQ(context.ApplyPolicyConfigFromController(Policy(2, 20, pb::Action::ALLOW)), 0);
  // After the second apply, the first generation (id 11) becomes previous_rules_ and
  // previous_state_ records kEnforced.
  EXPECT_EQ(Ids(context.previous_rules_), (std::vector<uint64_t>{11}));
  EXPECT_EQ(Ids(context.rules_), (std::vector<uint64_t>{21, 22}));
  EXPECT_EQ(context.previous_state_, PolicyApplyState::kEnforced);

  context.commit_ok = false;
  LogCapture logs;
  // A failed commit returns 4 and falls back to the live generation. That means rules 21 and 22
  // and their catch-all, where ALLOW shows as action ACCEPT with id 100.
  EXPECT_EQ(context.ApplyPolicyConfigFromController(Policy(3, 30)), 4);
  EXPECT_TRUE(logs.HasError("Unable to commit new rules in the policy config"));
  EXPECT_EQ(Ids(context.rules_), (std::vector<uint64_t>{21, 22}));
  EXPECT_EQ(context.catch_all_ingress_.action, "ACCEPT");
  EXPECT_EQ(context.catch_all_ingress_.id, 100u);
  EXPECT_EQ(context.state_, PolicyApplyState::kEnforced) << "the previous policy is still live";
  EXPECT_EQ(Ids(context.previous_rules_), (std::vector<uint64_t>{21, 22}))
      << "the previous generation does not change on revert";

  pb::NetworkPolicyConfigStatus status;
  // Status lists the live rules, each with status false after the failed commit.
  EXPECT_EQ(context.PopulatePolicyStatusProto(&status, true), 0);
  ASSERT_EQ(status.policy_status_size(), 2);
  EXPECT_EQ(status.policy_status(0).id(), 21u);
  EXPECT_FALSE(status.policy_status(0).status());

  // Re-applying the current model goes through stage and commit again.
  context.commit_ok = true;
  // Re-applies rules_ with commit allowed again, which returns the state to kEnforced.
  EXPECT_EQ(context.ApplyCurrentPolicyConfig(), 0);
  EXPECT_EQ(context.state_, PolicyApplyState::kEnforced);
}

TEST_F(FirewallContextTest, ConversionFailureChangesNothing) {
  TestFirewallContext context;
  ASSERT_EQ(context.ApplyPolicyConfigFromController(Policy(1, 10)), 0);
  pb::NetworkPolicyConfig bad = Policy(2, 20);
  bad.clear_catch_all_egress_policy();
  pb::NetworkPolicyConfig bad_set = Policy(1, 30);
  AddSet(&bad_set, "", pb::IPv4);
  pb::NetworkPolicyConfig bad_rule = Policy(1, 40);
  bad_rule.mutable_network_policy(0)->clear_action();
  LogCapture logs;
  // Each bad policy is refused during conversion with its own code: a missing egress catch-all
  // gives 2, an empty set id gives 9 and a rule without an action gives 1. Stage is never reached,
  // so stage_calls keeps the 1 from the first good apply, nothing moves into previous_rules_, and
  // three parse errors are counted.
  EXPECT_EQ(context.ApplyPolicyConfigFromController(bad), 2);
  EXPECT_EQ(context.ApplyPolicyConfigFromController(bad_set), 9);
  EXPECT_EQ(context.ApplyPolicyConfigFromController(bad_rule), 1);
  EXPECT_TRUE(logs.HasError("There were some errors building rules from policy"));
  EXPECT_EQ(context.stage_calls, 1);
  EXPECT_EQ(Ids(context.rules_), (std::vector<uint64_t>{11}));
  EXPECT_TRUE(context.previous_rules_.empty());
  EXPECT_EQ(context.state_, PolicyApplyState::kEnforced);
  pb::AgentStats stats;
  context.GetFirewallStats(&stats);
  EXPECT_EQ(stats.fw_policy_config_parse_error(), 3u);
  EXPECT_EQ(stats.fw_policy_config_parse_success(), 1u);
}

TEST_F(FirewallContextTest, StatsAreHandedOverOnce) {
  TestFirewallContext context;
  ASSERT_EQ(context.ApplyPolicyConfigFromController(Policy(1, 0)), 0);
  pb::AgentStats first;
  first.set_ae_num_msg_e_to_c_sent(9);
  // The first read hands over the counters and zeroes them. Fields the context does not own, such
  // as ae_num_msg_e_to_c_sent, keep their value.
  context.GetFirewallStats(&first);
  EXPECT_EQ(first.fw_policy_config_enforce_success(), 1u);
  EXPECT_EQ(first.fw_policy_config_parse_success(), 1u);
  EXPECT_EQ(first.ae_num_msg_e_to_c_sent(), 9u) << "other counters are left alone";
  pb::AgentStats second;
  second.set_fw_policy_config_enforce_success(77);
  context.GetFirewallStats(&second);
  // After the handover the counters are zero, and a zero is not written over a value already in
  // the proto.
  EXPECT_EQ(second.fw_policy_config_enforce_success(), 77u) << "zero counters do not overwrite";
  EXPECT_EQ(second.fw_policy_config_parse_success(), 0u);
}

TEST_F(FirewallContextTest, PolicyStats) {
  TestFirewallContext context;
  pb::NetworkPolicyStats stats;
  {
    LogCapture logs;
    // Nothing is enforced before any apply, so stats are refused.
    EXPECT_FALSE(context.PopulatePolicyStatsProto(&stats));
    EXPECT_TRUE(logs.HasError("Current policy could not be enforced, cannot update stats"));
  }
  context.per_rule_stats = false;
  // With per-rule stats off, the call succeeds without filling in catch-all stats.
  EXPECT_TRUE(context.PopulatePolicyStatsProto(&stats));
  EXPECT_FALSE(stats.has_catch_all_ingress_stats());
  context.per_rule_stats = true;

  ASSERT_EQ(context.ApplyPolicyConfigFromController(Policy(2, 0)), 0);
  // Policy(2, 0) holds ids 1 and 2, so rules_[1] is id 2. Its counters and the egress catch-all's
  // counters carry into the proto.
  context.rules_[1].total_pkts = 5;
  context.rules_[1].total_bytes = 500;
  context.catch_all_egress_.total_pkts = 3;
  ASSERT_TRUE(context.PopulatePolicyStatsProto(&stats));
  ASSERT_EQ(stats.policy_stats_size(), 2);
  EXPECT_EQ(stats.policy_stats(1).id(), 2u);
  EXPECT_EQ(stats.policy_stats(1).hash_id(), "hash-2");
  EXPECT_EQ(stats.policy_stats(1).intent_id(), "intent-2");
  EXPECT_EQ(stats.policy_stats(1).pkt_count(), 5u);
  EXPECT_EQ(stats.policy_stats(1).byte_count(), 500u);
  EXPECT_EQ(stats.catch_all_ingress_stats().id(), 100u);
  EXPECT_EQ(stats.catch_all_ingress_stats().hash_id(), "ci");
  EXPECT_EQ(stats.catch_all_egress_stats().pkt_count(), 3u);
}

TEST_F(FirewallContextTest, IpsetIdMapping) {
  {
    TestFirewallContext context;
    ASSERT_EQ(context.ApplyPolicyConfigFromController(Policy(1, 0)), 0);
    FirewallTablesDump dump;
    dump.fw_namespace = "untouched";
    LogCapture logs;
    // With no golden file and no address sets, the dump is refused and left untouched.
    EXPECT_FALSE(context.DumpIpsetIdMapping(&dump));
    EXPECT_TRUE(logs.HasError("Both golden and policy address sets are empty?"));
    EXPECT_EQ(dump.fw_namespace, "untouched");
  }
  // One golden set and one policy set whose ipset name sorts before the golden one.
  WriteFile("conf/enforcer.cfg", kConfig);
  // The interface name is empty this time; only the EFE set matters here.
  ASSERT_TRUE(utils::GenerateGoldenRuleProto("conf/enforcer.cfg", "conf/golden.proto", ""));
  std::string policy_id;
  const std::string golden_name = utils::ConvertAddressSetId("qrv-efe-golden-set");
  // Tries set-0, set-1 and so on, and stops at the first id whose converted name sorts below the
  // golden one.
  for (int i = 0; policy_id.empty(); ++i) {
    const std::string id = "set-" + std::to_string(i);
    if (utils::ConvertAddressSetId(id) < golden_name) policy_id = id;
  }
  TestFirewallContext context;
  pb::NetworkPolicyConfig policy = Policy(1, 0);
  AddSubnet(AddSet(&policy, policy_id, pb::IPv4), V4Bytes("10.0.0.0"), 8);
  ASSERT_EQ(context.ApplyPolicyConfigFromController(policy), 0);
  FirewallTablesDump dump;
  ASSERT_TRUE(context.DumpIpsetIdMapping(&dump));
  EXPECT_EQ(dump.family, IpAddressFamily::INVALID);
  EXPECT_EQ(dump.fw_namespace, "ipset_id_mapping");
  // The golden line comes first even though the policy set's converted name sorts earlier, so the
  // dump is not in converted-name order. Each line is the original id, "==", then the converted
  // name.
  EXPECT_EQ(dump.table_content, "qrv-efe-golden-set==" + golden_name + "\n" + policy_id + "==" +
                                    utils::ConvertAddressSetId(policy_id) + "\n");
}

TEST_F(FirewallContextTest, AddressSetsForRule) {
  WriteGolden();
  TestFirewallContext context;
  pb::NetworkPolicyConfig policy = BasePolicy();
  ASSERT_EQ(context.ApplyPolicyConfigFromController(policy), 0);
  // Non-null sentinels show that the call writes both outputs, including nullptr; the test
  // dereferences them only after checking for null.
  const AddressSet* src = reinterpret_cast<const AddressSet*>(1);
  const AddressSet* dst = reinterpret_cast<const AddressSet*>(1);
  context.GetAddressSetsForRule(context.rules_[0], false, &src, &dst);
  ASSERT_NE(src, nullptr);
  ASSERT_NE(dst, nullptr);
  EXPECT_EQ(src->orig_set_id, "web");
  EXPECT_EQ(dst->orig_set_id, "db");
  // With the flag set, lookups go to the golden sets. The policy rule's sets are not found there,
  // while golden rule 4 finds the EFE set, and a null dst pointer is accepted.
  context.GetAddressSetsForRule(context.rules_[0], true, &src, &dst);
  EXPECT_EQ(src, nullptr);
  EXPECT_EQ(dst, nullptr);
  context.GetAddressSetsForRule(context.golden_rules_[4], true, &src, nullptr);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->orig_set_id, "qrv-efe-golden-set");
}

TEST_F(FirewallContextTest, OwnChainsFlag) {
  TestFirewallContext context;
  // Defaults to false and follows the last update.
  EXPECT_FALSE(context.GetControlQrvRulesOnlyFlag());
  context.UpdateControlQrvRulesOnlyFlag(true);
  EXPECT_TRUE(context.GetControlQrvRulesOnlyFlag());
  context.UpdateControlQrvRulesOnlyFlag(false);
  EXPECT_FALSE(context.GetControlQrvRulesOnlyFlag());
}

TEST_F(FirewallContextTest, StatsDoNotWaitForAnApply) {
  TestFirewallContext context;
  std::promise<void> in_stage;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The hook signals that the apply is inside stage, then blocks until released.
  context.on_stage = [&] {
    in_stage.set_value();
    released.wait();
  };
  auto apply = std::async(std::launch::async,
                          [&] { return context.ApplyPolicyConfigFromController(Policy(1, 0)); });
  // Waits for the apply to reach stage so the stats call overlaps it.
  in_stage.get_future().wait();
  auto stats = std::async(std::launch::async, [&] {
    pb::AgentStats s;
    context.GetFirewallStats(&s);
    return s.fw_policy_config_parse_success();
  });
  // Released before the verdict: stats that do wait for the apply end then, and fail the test
  // instead of holding it.
  const std::future_status waited = stats.wait_for(std::chrono::minutes(1));
  release.set_value();
  EXPECT_EQ(waited, std::future_status::ready);
  // Parse success was counted before stage, so it is visible while the apply is still blocked.
  EXPECT_EQ(stats.get(), 1u);
  EXPECT_EQ(apply.get(), 0);
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
