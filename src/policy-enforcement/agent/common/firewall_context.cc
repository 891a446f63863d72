/*
 * Holds the platform-neutral half of the firewall engine: golden rules loaded once at
 * construction, the current policy model, and the previous one kept for reverting. A controller
 * policy is converted and swapped in under rules_mtx_, then pushed to the system through the
 * platform's StageNewRules and Commit. If that push fails, the model and state are rolled back.
 * Parse and enforce outcomes are counted in fw_stats_cache_ under fw_stats_mtx_, which
 * GetFirewallStats hands over and clears. Wherever both locks are held, rules_mtx_ is taken first.
 */
#include "policy-enforcement/agent/common/firewall_context.h"

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "policy-enforcement/agent/common/golden_rules.h"

DEFINE_string(golden_rule_file, "conf/golden.proto", "Path to golden policy file");

namespace quorvalis {
namespace enforcement_agent {

namespace {
// Numeric results returned by the apply and status methods, taken from the status proto's enum.
constexpr int kConfigSuccess = PolicyEnforcementProto::NetworkPolicyConfigStatus::CONFIG_SUCCESS;
constexpr int kFailedToEnforce =
    PolicyEnforcementProto::NetworkPolicyConfigStatus::FAILED_TO_ENFORCE;
constexpr int kFirewallDisabled =
    PolicyEnforcementProto::NetworkPolicyConfigStatus::FIREWALL_DISABLED;
// Namespace label that marks the dump built by DumpIpsetIdMapping.
constexpr char kIpsetIdMappingNamespace[] = "ipset_id_mapping";

// Copies a rule's ids and its packet and byte counters into one stats entry; used for each policy
// rule and both catch-all rules.
void FillRuleStats(const FirewallRule& rule,
                   PolicyEnforcementProto::NetworkPolicyStats::FirewallRuleStats* stats) {
  stats->set_id(rule.id);
  stats->set_hash_id(rule.hash_id);
  stats->set_intent_id(rule.intent_id);
  stats->set_pkt_count(rule.total_pkts);
  stats->set_byte_count(rule.total_bytes);
}
}  // namespace

// Runs during construction, so a golden file that fails to load or convert leaves the golden rules
// and sets empty rather than failing construction.
FirewallContext::FirewallContext() { PopulateGoldenRules(); }

FirewallContext::~FirewallContext() = default;

void FirewallContext::PopulateGoldenRules() {
  // Held across the whole load; the four golden members change only after conversion succeeds, and
  // then all together.
  std::lock_guard<std::mutex> lock(rules_mtx_);
  PolicyEnforcementProto::NetworkPolicyConfig policy;
  if (!utils::ParseNetworkPolicyConfigFromFile(FLAGS_golden_rule_file, &policy)) {
    LOG(ERROR) << "Unable to load golden policy from file: " << FLAGS_golden_rule_file;
    return;
  }
  std::vector<FirewallRule> rules;
  FirewallRule ingress;
  FirewallRule egress;
  AddressSetMap sets;
  // Converted with no golden list to compare against, unlike controller policies, which are
  // converted against golden_rules_.
  if (GetRulesFromPolicyConfig(policy, nullptr, &rules, &ingress, &egress, &sets) !=
      kConfigSuccess) {
    LOG(ERROR) << "There were some errors building golden rules from policy";
    return;
  }
  LOG(INFO) << "Golden rules have been parsed successfully";
  golden_rules_ = std::move(rules);
  golden_address_sets_ = std::move(sets);
  catch_all_ingress_ = std::move(ingress);
  catch_all_egress_ = std::move(egress);
}

int FirewallContext::ApplyPolicyConfigFromController(
    const PolicyEnforcementProto::NetworkPolicyConfig& policy) {
  {
    // Conversion builds into locals, so a policy that fails to convert leaves the live model
    // untouched and only counts a parse error.
    std::lock_guard<std::mutex> lock(rules_mtx_);
    std::vector<FirewallRule> rules;
    FirewallRule ingress;
    FirewallRule egress;
    AddressSetMap sets;
    const int result =
        GetRulesFromPolicyConfig(policy, &golden_rules_, &rules, &ingress, &egress, &sets);
    if (result != kConfigSuccess) {
      LOG(ERROR) << "There were some errors building rules from policy";
      // Stats lock nested inside rules_mtx_, in the declared order.
      std::lock_guard<std::mutex> stats_lock(fw_stats_mtx_);
      fw_stats_cache_.set_fw_policy_config_parse_error(
          fw_stats_cache_.fw_policy_config_parse_error() + 1);
      return result;
    }
    // The current generation becomes the previous one before the new one is installed, so a failed
    // apply below can restore it.
    previous_state_ = state_;
    previous_rules_ = std::move(rules_);
    previous_address_sets_ = std::move(address_sets_);
    previous_catch_all_ingress_ = catch_all_ingress_;
    previous_catch_all_egress_ = catch_all_egress_;
    rules_ = std::move(rules);
    address_sets_ = std::move(sets);
    catch_all_ingress_ = std::move(ingress);
    catch_all_egress_ = std::move(egress);
  }
  // rules_mtx_ was released at the closing brace because ApplyCurrentPolicyConfig takes it again,
  // and a std::mutex cannot be locked twice by one thread.
  LOG(INFO) << "Policy has been validated, applying the policy";
  {
    std::lock_guard<std::mutex> stats_lock(fw_stats_mtx_);
    fw_stats_cache_.set_fw_policy_config_parse_success(
        fw_stats_cache_.fw_policy_config_parse_success() + 1);
  }
  const int result = ApplyCurrentPolicyConfig();
  // Re-locked to restore the model. Copies, not moves, are used so the previous generation stays
  // as it was.
  std::lock_guard<std::mutex> lock(rules_mtx_);
  if (result != kConfigSuccess) {
    LOG(ERROR) << "Failed to apply the new policy, reverting cache to previous rules";
    rules_ = previous_rules_;
    address_sets_ = previous_address_sets_;
    catch_all_ingress_ = previous_catch_all_ingress_;
    catch_all_egress_ = previous_catch_all_egress_;
    // This also overwrites the kFailed state set by ApplyCurrentPolicyConfig: a context that was
    // kEnforced before the call reports kEnforced again.
    state_ = previous_state_;
  }
  return result;
}

int FirewallContext::ApplyCurrentPolicyConfig() {
  // Staging and commit both run with rules_mtx_ held, so the platform overrides see a stable model
  // and must not take rules_mtx_ themselves.
  std::lock_guard<std::mutex> lock(rules_mtx_);
  LOG(INFO) << "Applying all firewall rules to the system firewall";
  state_ = PolicyApplyState::kApplying;
  VLOG(2) << "Existing firewall rules from config:";
  DumpRuleVector(rules_);
  VLOG(2) << "Preparing to perform StateNewRules()";
  bool ok = StageNewRules();
  if (!ok) {
    LOG(ERROR) << "Unable to stage new rules in the policy config";
  } else {
    VLOG(2) << "Preparing to perform Commit()";
    // Commit runs only after staging succeeded; a staging failure goes straight to the failure
    // path.
    ok = Commit();
    if (!ok) {
      LOG(ERROR) << "Unable to commit new rules in the policy config";
    }
  }
  // Taken while rules_mtx_ is still held, in the declared order, so state_ and its counter change
  // together.
  std::lock_guard<std::mutex> stats_lock(fw_stats_mtx_);
  if (ok) {
    VLOG(2) << "Commit() is successful";
    state_ = PolicyApplyState::kEnforced;
    fw_stats_cache_.set_fw_policy_config_enforce_success(
        fw_stats_cache_.fw_policy_config_enforce_success() + 1);
    return kConfigSuccess;
  }
  state_ = PolicyApplyState::kFailed;
  fw_stats_cache_.set_fw_policy_config_enforce_error(
      fw_stats_cache_.fw_policy_config_enforce_error() + 1);
  return kFailedToEnforce;
}

int FirewallContext::PopulatePolicyStatusProto(
    PolicyEnforcementProto::NetworkPolicyConfigStatus* status, bool firewall_enabled) {
  std::lock_guard<std::mutex> lock(rules_mtx_);
  // Before any successful apply, or after a failure, no per-rule entries are added and the result
  // only reflects whether the firewall is on. Example: state kFailed with the firewall disabled
  // gives FIREWALL_DISABLED.
  if (state_ != PolicyApplyState::kEnforced) {
    return firewall_enabled ? kFailedToEnforce : kFirewallDisabled;
  }
  for (const auto& rule : rules_) {
    VLOG(2) << "Setting status for id {" << rule.id << ", " << (rule.error ? 1 : 0) << "}";
    auto* entry = status->add_policy_status();
    entry->set_id(rule.id);
    // The status field carries the rule's error flag.
    entry->set_status(rule.error);
  }
  return kConfigSuccess;
}

bool FirewallContext::PopulatePolicyStatsProto(PolicyEnforcementProto::NetworkPolicyStats* stats) {
  std::lock_guard<std::mutex> lock(rules_mtx_);
  // Platforms without per-rule counters report success with nothing filled; the state check
  // applies only where counters exist.
  if (!IsPerRuleStatsAvailable()) {
    return true;
  }
  if (state_ != PolicyApplyState::kEnforced) {
    LOG(ERROR) << "Current policy could not be enforced, cannot update stats";
    return false;
  }
  for (const auto& rule : rules_) {
    VLOG(2) << "Setting stats for id/intent/hash {" << rule.id << ", " << rule.intent_id << ", "
            << rule.hash_id << "} = {" << rule.total_pkts << ", " << rule.total_bytes << "}";
    FillRuleStats(rule, stats->add_policy_stats());
  }
  VLOG(2) << "Setting catch all stats";
  // The catch-all rules are reported in their own fields, not in the per-rule list.
  FillRuleStats(catch_all_ingress_, stats->mutable_catch_all_ingress_stats());
  FillRuleStats(catch_all_egress_, stats->mutable_catch_all_egress_stats());
  return true;
}

void FirewallContext::GetFirewallStats(PolicyEnforcementProto::AgentStats* stats) {
  std::lock_guard<std::mutex> lock(fw_stats_mtx_);
  VLOG(2) << "Get Agent Stats from Firewall stats cache";
  // Merging then clearing under one lock hands out each count once; counts made after this call go
  // to the next one.
  stats->MergeFrom(fw_stats_cache_);
  VLOG(2) << "Clear Agent Stats from Firewall stats cache";
  fw_stats_cache_.Clear();
}

bool FirewallContext::DumpIpsetIdMapping(FirewallTablesDump* dump) const {
  // False only when neither map has a set; one empty map is fine.
  if (golden_address_sets_.empty() && address_sets_.empty()) {
    LOG(ERROR) << "Both golden and policy address sets are empty?";
    return false;
  }
  std::string text;
  // Golden sets come first, then policy sets; each set gives one line of the form "policy
  // id==ipset name".
  for (const auto* sets : {&golden_address_sets_, &address_sets_}) {
    for (const auto& [name, set] : *sets) {
      text += set.orig_set_id + "==" + set.set_id + "\n";
    }
  }
  VLOG(3) << "Full dump for ipset map\n" << text;
  // The dump belongs to no address family, so it is marked INVALID.
  dump->family = IpAddressFamily::INVALID;
  dump->fw_namespace = kIpsetIdMappingNamespace;
  dump->table_content = std::move(text);
  return true;
}

void FirewallContext::GetAddressSetsForRule(const FirewallRule& rule, bool golden,
                                            const AddressSet** src_set,
                                            const AddressSet** dst_set) const {
  // The golden flag picks which map is searched; a rule's ids resolve only in the map of its own
  // generation.
  const AddressSetMap& sets = golden ? golden_address_sets_ : address_sets_;
  auto find = [&sets](const std::string& id, const AddressSet** out) {
    // A null out-pointer skips that side; otherwise it is reset first, so an empty or unknown id
    // yields null.
    if (out == nullptr) return;
    *out = nullptr;
    if (id.empty()) return;
    const auto it = sets.find(id);
    // Points into the map, so it becomes invalid once that map is reassigned, for example by
    // ApplyPolicyConfigFromController.
    if (it != sets.end()) *out = &it->second;
  };
  find(rule.match_set.src_set_id, src_set);
  find(rule.match_set.dst_set_id, dst_set);
}

void FirewallContext::UpdateControlQrvRulesOnlyFlag(bool value) {
  // A lone atomic flag, readable and writable without either mutex.
  control_qrv_rules_only_.store(value, std::memory_order_seq_cst);
}

bool FirewallContext::GetControlQrvRulesOnlyFlag() const {
  return control_qrv_rules_only_.load(std::memory_order_seq_cst);
}

}  // namespace enforcement_agent
}  // namespace quorvalis
