#ifndef QRV_ENFORCEMENT_AGENT_COMMON_FIREWALL_CONTEXT_H_
#define QRV_ENFORCEMENT_AGENT_COMMON_FIREWALL_CONTEXT_H_

#include "network_policy.pb.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "policy-enforcement/agent/common/firewall_rule.h"

DECLARE_string(golden_rule_file);

namespace quorvalis {
namespace enforcement_agent {

enum class PolicyApplyState {
  kNotApplied = 0,  // nothing applied since start
  kApplying = 1,    // staging or commit under way
  kEnforced = 2,    // the current policy is live
  kFailed = 3,      // the last staging or commit failed
};

// The platform-neutral firewall engine: golden, current and previous generations of the rule
// model, applied through the platform's stage and commit, with status and counters.
class FirewallContext {
 public:
  // Loads the golden rules from the file named by --golden_rule_file.
  FirewallContext();
  FirewallContext(const FirewallContext&) = delete;
  FirewallContext& operator=(const FirewallContext&) = delete;
  virtual ~FirewallContext();

  virtual bool Init() = 0;
  virtual bool StageNewRules() = 0;
  virtual bool Commit() = 0;
  virtual bool Rollback() = 0;
  virtual bool GetSystemFirewallState(std::vector<FirewallRule>* system_rules, bool* deviation,
                                      std::vector<StringRepRule>* string_rules) = 0;
  virtual bool IsPerRuleStatsAvailable() = 0;
  virtual bool UpdatePolicyStatsFromSystem(const std::vector<FirewallRule>& system_rules,
                                           const FirewallRuleStats& ingress_stats,
                                           const FirewallRuleStats& egress_stats) = 0;
  virtual bool GetFirewallTablesContent(std::vector<FirewallTablesDump>* dumps) = 0;
  virtual bool IsFirewallEnabled() = 0;
  // Applies the current model; a PolicyErrorReason number (0 or 4).
  virtual int ApplyCurrentPolicyConfig();
  // Hands over the firewall counters counted since the previous call.
  virtual void GetFirewallStats(PolicyEnforcementProto::AgentStats* stats);
  virtual void UpdateControlQrvRulesOnlyFlag(bool value);
  virtual bool GetControlQrvRulesOnlyFlag() const;
  virtual bool CheckForConflictsWithNPC(
      const PolicyEnforcementProto::NetworkPolicyConfig& policy) const = 0;

  // Converts, installs and applies a policy; a PolicyErrorReason number (0 on success).
  int ApplyPolicyConfigFromController(const PolicyEnforcementProto::NetworkPolicyConfig& policy);
  int PopulatePolicyStatusProto(PolicyEnforcementProto::NetworkPolicyConfigStatus* status,
                                bool firewall_enabled);
  bool PopulatePolicyStatsProto(PolicyEnforcementProto::NetworkPolicyStats* stats);
  // The policy-id to ipset-name mapping of every set. Must not run during a policy apply.
  bool DumpIpsetIdMapping(FirewallTablesDump* dump) const;
  // Finds the sets a rule names; the pointers stay valid until the map changes.
  void GetAddressSetsForRule(const FirewallRule& rule, bool golden, const AddressSet** src_set,
                             const AddressSet** dst_set) const;

  // Policy conversion. The result of GetRulesFromPolicyConfig is a PolicyErrorReason number.
  int GetRulesFromPolicyConfig(const PolicyEnforcementProto::NetworkPolicyConfig& policy,
                               const std::vector<FirewallRule>* golden_rules,
                               std::vector<FirewallRule>* rules, FirewallRule* catch_all_ingress,
                               FirewallRule* catch_all_egress, AddressSetMap* address_sets) const;
  bool FindCatchAllRules(const PolicyEnforcementProto::NetworkPolicyConfig& policy,
                         FirewallRule* catch_all_ingress, FirewallRule* catch_all_egress) const;
  bool GetAddressSetFromPolicyConfig(const PolicyEnforcementProto::NetworkPolicyConfig& policy,
                                     AddressSetMap* address_sets) const;
  bool BuildRulesVectorFromPolicyConfig(const PolicyEnforcementProto::NetworkPolicyConfig& policy,
                                        std::vector<FirewallRule>* rules,
                                        const AddressSetMap& address_sets) const;
  bool BuildRuleFromPolicy(const PolicyEnforcementProto::NetworkPolicy& policy,
                           FirewallRule* rule, const AddressSetMap& address_sets) const;
  bool CompareWithGoldenRules(const std::vector<FirewallRule>& golden_rules,
                              const std::vector<FirewallRule>& rules) const;
  bool CompareRuleWithGoldenRules(const std::vector<FirewallRule>& golden_rules,
                                  const FirewallRule& rule) const;

 protected:
  void PopulateGoldenRules();

  PolicyApplyState state_ = PolicyApplyState::kNotApplied;
  PolicyApplyState previous_state_ = PolicyApplyState::kNotApplied;
  FirewallRule catch_all_ingress_;
  FirewallRule catch_all_egress_;
  FirewallRule previous_catch_all_ingress_;
  FirewallRule previous_catch_all_egress_;
  std::vector<FirewallRule> golden_rules_;
  std::vector<FirewallRule> rules_;
  std::vector<FirewallRule> previous_rules_;
  AddressSetMap golden_address_sets_;
  AddressSetMap address_sets_;
  AddressSetMap previous_address_sets_;
  // Lock order: rules_mtx_ before fw_stats_mtx_.
  mutable std::mutex rules_mtx_;
  std::mutex fw_stats_mtx_;
  PolicyEnforcementProto::AgentStats fw_stats_cache_;
  std::atomic<bool> control_qrv_rules_only_{false};
};

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_COMMON_FIREWALL_CONTEXT_H_
