// Converting a whole policy into the rule model: the work done for every policy push.
#include "network_policy.pb.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "policy-enforcement/agent/common/firewall_context.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

namespace pb = PolicyEnforcementProto;

// Each platform hook returns success without touching the system, and the conflict check returns
// false, so only the conversion in FirewallContext is measured.
class NullPlatformContext : public FirewallContext {
 public:
  bool Init() override { return true; }
  bool StageNewRules() override { return true; }
  bool Commit() override { return true; }
  bool Rollback() override { return true; }
  bool GetSystemFirewallState(std::vector<FirewallRule>*, bool*,
                              std::vector<StringRepRule>*) override {
    return true;
  }
  bool IsPerRuleStatsAvailable() override { return true; }
  bool UpdatePolicyStatsFromSystem(const std::vector<FirewallRule>&, const FirewallRuleStats&,
                                   const FirewallRuleStats&) override {
    return true;
  }
  bool GetFirewallTablesContent(std::vector<FirewallTablesDump>*) override { return true; }
  bool IsFirewallEnabled() override { return true; }
  bool CheckForConflictsWithNPC(const pb::NetworkPolicyConfig&) const override { return false; }
};

// htonl puts the value in network byte order, so the four bytes read in address order: 0x0a000001
// gives 10.0.0.1.
std::string V4(uint32_t value) {
  const uint32_t n = htonl(value);
  return std::string(reinterpret_cast<const char*>(&n), 4);
}

// rules rules over sets address sets of 4 subnets and 1 range each; every rule names a
// source and a destination set, two port ranges and two states.
pb::NetworkPolicyConfig MakePolicy(int rules, int sets) {
  pb::NetworkPolicyConfig policy;
  policy.set_version(1);
  policy.mutable_catch_all_ingress_policy()->mutable_action()->set_type(pb::Action::DROP);
  policy.mutable_catch_all_egress_policy()->mutable_action()->set_type(pb::Action::ALLOW);
  for (int s = 0; s < sets; ++s) {
    auto* set = policy.add_address_sets();
    set->set_set_id("workspace-0001/cluster/app-" + std::to_string(s));
    set->set_address_family(pb::IPv4);
    for (uint32_t k = 0; k < 4; ++k) {
      auto* subnet = set->add_subnets();
      subnet->set_ip_addr(V4(0x0a000000u + (static_cast<uint32_t>(s) << 8) + k * 16));
      subnet->set_prefix_length(28);
    }
    auto* range = set->add_addr_ranges();
    range->set_start_ip_addr(V4(0xac100000u + static_cast<uint32_t>(s) * 64));
    range->set_end_ip_addr(V4(0xac100000u + static_cast<uint32_t>(s) * 64 + 20));
  }
  for (int r = 0; r < rules; ++r) {
    auto* rule = policy.add_network_policy();
    rule->set_id(static_cast<uint64_t>(r) + 1);
    rule->set_hash_id("hash-" + std::to_string(r));
    rule->set_intent_id("intent-" + std::to_string(r));
    rule->mutable_action()->set_type(r % 3 == 0 ? pb::Action::DROP : pb::Action::ALLOW);
    rule->add_connection_state(pb::NEW);
    rule->add_connection_state(pb::ESTABLISHED);
    auto* match = rule->mutable_match_set();
    match->set_address_family(pb::IPv4);
    match->set_direction(r % 2 == 0 ? pb::MatchSet::INGRESS : pb::MatchSet::EGRESS);
    match->set_ip_protocol(pb::TCP);
    match->set_src_set_id("workspace-0001/cluster/app-" + std::to_string(r % sets));
    // With 100 sets, rule 15 takes source app-15 and destination app-6, since 15·7+1 = 106, which
    // is 6 mod 100.
    match->set_dst_set_id("workspace-0001/cluster/app-" + std::to_string((r * 7 + 1) % sets));
    auto* p1 = match->add_dst_ports();
    p1->set_start_port(443);
    p1->set_end_port(443);
    auto* p2 = match->add_dst_ports();
    p2->set_start_port(8000);
    p2->set_end_port(8100);
  }
  return policy;
}

void BM_ConvertPolicy(benchmark::State& state) {
  FLAGS_golden_rule_file = "";
  // Made once, never deleted, and shared by every argument pair; rules, ingress, egress and sets
  // are reused across iterations.
  static NullPlatformContext* context = new NullPlatformContext();
  const pb::NetworkPolicyConfig policy =
      MakePolicy(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<FirewallRule> rules;
  FirewallRule ingress;
  FirewallRule egress;
  AddressSetMap sets;
  for (auto _ : state) {
    const int result =
        context->GetRulesFromPolicyConfig(policy, nullptr, &rules, &ingress, &egress, &sets);
    // A failed conversion marks the run as errored and leaves the loop.
    if (result != 0) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(rules.data());
  }
  // Counters come from the last conversion's output.
  state.counters["rules"] = static_cast<double>(rules.size());
  state.counters["sets"] = static_cast<double>(sets.size());
}
// The first two pairs differ only in set count, and the last two only in rule count.
BENCHMARK(BM_ConvertPolicy)
    ->Args({1000, 100})
    ->Args({1000, 1000})
    ->Args({10000, 1000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
