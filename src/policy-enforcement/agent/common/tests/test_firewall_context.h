#ifndef QRV_ENFORCEMENT_AGENT_COMMON_TESTS_TEST_FIREWALL_CONTEXT_H_
#define QRV_ENFORCEMENT_AGENT_COMMON_TESTS_TEST_FIREWALL_CONTEXT_H_

#include <atomic>
#include <functional>
#include <new>
#include <vector>

#include "policy-enforcement/agent/common/firewall_context.h"

namespace quorvalis {
namespace enforcement_agent {

// A firewall context without a platform: staging and commit succeed or fail on demand, and
// the model is open to the tests.
class TestFirewallContext : public FirewallContext {
 public:
  bool Init() override { return true; }
  bool StageNewRules() override {
    ++stage_calls;
    state_seen_in_stage = state_;
    if (on_stage) on_stage();
    return stage_ok;
  }
  bool Commit() override {
    ++commit_calls;
    return commit_ok;
  }
  bool Rollback() override { return true; }
  bool GetSystemFirewallState(std::vector<FirewallRule>*, bool* deviation,
                              std::vector<StringRepRule>*) override {
    ++state_reads;
    if (failing_reads > 0) {
      --failing_reads;
      throw std::bad_alloc();
    }
    *deviation = live_deviation;
    return !live_deviation;
  }
  bool IsPerRuleStatsAvailable() override { return per_rule_stats; }
  bool UpdatePolicyStatsFromSystem(const std::vector<FirewallRule>&, const FirewallRuleStats&,
                                   const FirewallRuleStats&) override {
    return true;
  }
  bool GetFirewallTablesContent(std::vector<FirewallTablesDump>* out) override {
    *out = dumps;
    return true;
  }
  bool IsFirewallEnabled() override { return firewall_enabled; }
  bool CheckForConflictsWithNPC(const PolicyEnforcementProto::NetworkPolicyConfig&) const override {
    return false;
  }

  using FirewallContext::address_sets_;
  using FirewallContext::catch_all_egress_;
  using FirewallContext::catch_all_ingress_;
  using FirewallContext::golden_address_sets_;
  using FirewallContext::golden_rules_;
  using FirewallContext::previous_address_sets_;
  using FirewallContext::previous_rules_;
  using FirewallContext::previous_state_;
  using FirewallContext::rules_;
  using FirewallContext::state_;

  bool stage_ok = true;
  bool commit_ok = true;
  bool per_rule_stats = true;
  // Seen by the monitor: a switched-off firewall, live rules off the policy, the dumps.
  std::atomic<bool> firewall_enabled{true};
  std::atomic<bool> live_deviation{false};
  std::vector<FirewallTablesDump> dumps;
  std::atomic<int> state_reads{0};
  // Reads that fail as one did after a very large policy.
  std::atomic<int> failing_reads{0};
  std::atomic<int> stage_calls{0};
  std::atomic<int> commit_calls{0};
  PolicyApplyState state_seen_in_stage = PolicyApplyState::kNotApplied;
  std::function<void()> on_stage;
};

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_COMMON_TESTS_TEST_FIREWALL_CONTEXT_H_
