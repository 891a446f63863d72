#ifndef QRV_ENFORCEMENT_AGENT_COMMON_GOLDEN_RULES_H_
#define QRV_ENFORCEMENT_AGENT_COMMON_GOLDEN_RULES_H_

#include "network_policy.pb.h"

#include <string>
#include <vector>

#include "policy-enforcement/agent/common/firewall_rule.h"

namespace quorvalis {
namespace enforcement_agent {
namespace utils {

// Golden rule set names, one per connection list of the configuration.
inline constexpr char kEfeGoldenSetName[] = "qrv-efe-golden-set";
inline constexpr char kCollectorGoldenSetName[] = "qrv-collector-golden-set";
inline constexpr char kConfigServerGoldenSetName[] = "qrv-config-server-golden-set";

// Derives the rules that keep the agent's own traffic flowing from the configuration file and
// writes them as a text-format NetworkPolicyConfig to golden_path.
[[nodiscard]] bool GenerateGoldenRuleProto(const std::string& config_path, const std::string& golden_path,
                             const std::string& loopback_interface);

// Builds the policy message of rules, sets and the two catch-all rules.
[[nodiscard]] bool GetProtoFromRules(int version, const std::vector<FirewallRule>& rules,
                       const AddressSetMap& sets, const FirewallRule& catch_all_ingress,
                       const FirewallRule& catch_all_egress,
                       PolicyEnforcementProto::NetworkPolicyConfig* policy);

[[nodiscard]] bool ParseNetworkPolicyConfigFromFile(const std::string& path,
                                      PolicyEnforcementProto::NetworkPolicyConfig* policy);

}  // namespace utils
}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_COMMON_GOLDEN_RULES_H_
