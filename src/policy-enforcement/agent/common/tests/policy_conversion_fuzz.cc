// Feeds arbitrary bytes through the policy parser and the conversion into the rule model.
#include "network_policy.pb.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "policy-enforcement/agent/common/firewall_rule.h"
#include "policy-enforcement/agent/common/tests/test_firewall_context.h"

using quorvalis::enforcement_agent::AddressSetMap;
using quorvalis::enforcement_agent::FirewallRule;
using quorvalis::enforcement_agent::PortRange;
using quorvalis::enforcement_agent::TestFirewallContext;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and reused for every input. The flags are set before the context
  // exists, with logging limited to fatal so error logs do not flood the run.
  static TestFirewallContext* context = [] {
    FLAGS_golden_rule_file = "";
    FLAGS_minloglevel = google::GLOG_FATAL;
    return new TestFirewallContext();
  }();
  PolicyEnforcementProto::NetworkPolicyConfig policy;
  // Only bytes that parse as a policy reach the conversion. The port-list parser below sees every
  // input as text, and whatever ports it yields are formatted back.
  if (policy.ParseFromArray(data, static_cast<int>(size))) {
    std::vector<FirewallRule> rules;
    FirewallRule ingress;
    FirewallRule egress;
    AddressSetMap sets;
    context->GetRulesFromPolicyConfig(policy, nullptr, &rules, &ingress, &egress, &sets);
  }
  std::vector<PortRange> ports;
  quorvalis::enforcement_agent::ParsePortListFromString(
      std::string(reinterpret_cast<const char*>(data), size), &ports, ':');
  std::string text;
  quorvalis::enforcement_agent::GetPortListString(ports, &text, ':');
  return 0;
}
