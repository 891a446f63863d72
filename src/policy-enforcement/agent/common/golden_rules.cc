/*
 * Reads the agent configuration, derives the firewall rules and address sets that keep the agent's
 * own traffic open, and writes them to disk as a text-format policy message.
 * GenerateGoldenRuleProto first adds loopback accept rules, then calls ConstructServerGoldenRule
 * once per connection list. All those calls share one rule_id counter, so ids stay unique and
 * ascending, and one sets map that gains a set per list. GetProtoFromRules then turns the rule
 * vector, the two catch-all rules and the sets into a NetworkPolicyConfig, which is printed as
 * text and written out. ParseNetworkPolicyConfigFromFile reads such a text file back into the
 * message.
 */
#include "policy-enforcement/agent/common/golden_rules.h"

#include "agent_config.pb.h"

#include <arpa/inet.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <cstdint>

#include <glog/logging.h>

#include "common/read_proto_on_disk.h"
#include "policy-enforcement/agent/common/agent_config.h"
#include "policy-enforcement/agent/common/utils.h"

namespace quorvalis {
namespace enforcement_agent {
namespace utils {

namespace {

constexpr uint32_t kProtocolTcp = 6;
constexpr uint32_t kMaxPort = 65535;
constexpr char kAccept[] = "ACCEPT";
constexpr char kStateNew[] = "NEW";
constexpr char kStateEstablished[] = "ESTABLISHED";

using ConnectionList = google::protobuf::RepeatedPtrField<AgentConfig::EFEConnection>;

// The 32-bit value of an IPv4 dotted address, first octet most significant.
bool ParseIPv4(const std::string& text, uint32_t* value) {
  in_addr address;
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
    return false;
  }
  *value = ntohl(address.s_addr);
  return true;
}

bool ParseAndLogAddress(const std::string& text, uint32_t* value) {
  if (!ParseIPv4(text, value)) {
    // Golden sets and rules are IPv4 only; a host name cannot be put into a set.
    LOG(ERROR) << "Server address is not IPv4 dotted text: " << text;
    return false;
  }
  VLOG(1) << "Server address: " << text << ", " << "Raw IP Address: " << *value;
  return true;
}

// Adds the address set and the two rules for one list of connections. Every address of the
// list takes the port of its first entry.
bool ConstructServerGoldenRule(std::vector<FirewallRule>* rules, AddressSetMap* sets,
                               const std::string& set_name, uint64_t* rule_id,
                               const ConnectionList& connections) {
  if (connections.empty()) {
    // Collectors and configuration servers are optional; the front ends are checked before.
    LOG(INFO) << "There is no connections to generate golden rule";
    return true;
  }
  // Only the first entry's port is read. Later entries' ports are ignored, and a value of 0 or
  // above 65535 refuses the whole list.
  const uint32_t port = StringToNumber<unsigned int>(connections.Get(0).endpoint().port_str());
  if (port < 1 || port > kMaxPort) {
    LOG(ERROR) << "Invalid port number: " << port;
    return false;
  }

  // A bad address refuses only its own entry: the other servers and lists keep their rules.
  std::vector<uint32_t> values;
  for (const auto& connection : connections) {
    uint32_t value;
    if (ParseAndLogAddress(connection.endpoint().address(), &value)) {
      values.push_back(value);
    }
  }
  // Returning true here lets the lists that follow still get their rules. This list adds no set
  // and no rules.
  if (values.empty()) {
    LOG(ERROR) << "No IPv4 server address to generate golden rule for " << set_name;
    return true;
  }

  AddressSet set;
  set.orig_set_id = set_name;
  set.set_id = set_name;
  set.family = IpAddressFamily::IPv4;

  // A range is used only for two or more distinct, consecutive addresses. Example: .3, .1, .2 sort
  // to .1, .2, .3, which gives one range .1 to .3. The pair .1, .3 breaks at .3, and the duplicate
  // pair .1, .1 breaks because .1 is not .1 plus one; both fall back to /32 subnets.
  bool use_range = false;
  std::vector<uint32_t> sorted = values;
  if (sorted.size() >= 2) {
    VLOG(1) << "IP range is supported, check if addresses can be combined";
    std::sort(sorted.begin(), sorted.end());
    use_range = sorted.front() != 0;
    for (size_t i = 1; i < sorted.size(); ++i) {
      VLOG(1) << "Raw IP Address: " << sorted[i];
      // The second test ends a run at the top address, where adding one would wrap to zero.
      if (sorted[i] != sorted[i - 1] + 1 || sorted[i - 1] == UINT32_MAX) {
        use_range = false;
        break;
      }
    }
  }
  if (use_range) {
    VLOG(1) << "Found range, generating range ip-address";
    set.addr_ranges.push_back({IPAddress::FromV4(sorted.front()), IPAddress::FromV4(sorted.back())});
  } else {
    VLOG(1) << "Range not found, generating rule-by-rule";
    // The subnet path keeps the configuration's order, duplicates included, rather than the sorted
    // order.
    for (const uint32_t value : values) {
      AddressWithPrefix prefix;
      prefix.ip_addr = IPAddress::FromV4(value);
      prefix.prefix_length = 32;
      set.subnets.push_back(prefix);
    }
  }
  // std::map::emplace keeps an existing entry, so a second set under the same name would be
  // dropped.
  sets->emplace(set_name, set);

  // The ingress rule admits replies only: TCP from the set's addresses with the server port as
  // source, in state ESTABLISHED.
  FirewallRule ingress((*rule_id)++, "", IpAddressFamily::IPv4, Direction::INGRESS, kAccept);
  ingress.match_set.ip_protocol = kProtocolTcp;
  ingress.match_set.orig_src_set_id = set_name;
  ingress.match_set.src_set_id = set_name;
  ingress.match_set.src_ports.emplace_back(port, port);
  ingress.states = {kStateEstablished};
  rules->push_back(ingress);

  // The egress rule lets the agent open connections to the set on the server port (NEW) and keep
  // them (ESTABLISHED). Its id directly follows the ingress id.
  FirewallRule egress((*rule_id)++, "", IpAddressFamily::IPv4, Direction::EGRESS, kAccept);
  egress.match_set.ip_protocol = kProtocolTcp;
  egress.match_set.orig_dst_set_id = set_name;
  egress.match_set.dst_set_id = set_name;
  egress.match_set.dst_ports.emplace_back(port, port);
  egress.states = {kStateNew, kStateEstablished};
  rules->push_back(egress);
  return true;
}

// Address bytes in network order: 16 for IPv6, 4 for every other family.
std::string AddressBytes(const IPAddress& address, IpAddressFamily family) {
  // ToBytes fills all kSize bytes; for any family other than IPv6, only the first four are
  // returned.
  uint8_t bytes[IPAddress::kSize];
  address.ToBytes(bytes);
  const size_t n = family == IpAddressFamily::IPv6 ? IPAddress::kSize : 4;
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

// Returns false for INVALID or unknown families. Rule conversion then fails, while address sets
// just leave the field unset.
bool SetFamily(IpAddressFamily family, PolicyEnforcementProto::IpAddressFamily* out) {
  switch (family) {
    case IpAddressFamily::IPv4:
      *out = PolicyEnforcementProto::IPv4;
      return true;
    case IpAddressFamily::IPv6:
      *out = PolicyEnforcementProto::IPv6;
      return true;
    default:
      return false;
  }
}

// An unrecognised action string maps to INVALID instead of causing an error.
PolicyEnforcementProto::Action::Type ActionType(const std::string& action) {
  if (action == "ACCEPT") return PolicyEnforcementProto::Action::ALLOW;
  if (action == "DROP") return PolicyEnforcementProto::Action::DROP;
  if (action == "LOG") return PolicyEnforcementProto::Action::LOG;
  if (action == "REDIRECT") return PolicyEnforcementProto::Action::REDIRECT;
  return PolicyEnforcementProto::Action::INVALID;
}

// A catch-all carries only its ids and action. Any action other than ACCEPT or DROP leaves the
// action type unset.
void FillCatchAll(const FirewallRule& rule, PolicyEnforcementProto::NetworkPolicy* policy) {
  policy->set_id(rule.id);
  policy->set_hash_id(rule.hash_id);
  policy->set_intent_id(rule.intent_id);
  if (rule.action == "ACCEPT") {
    policy->mutable_action()->set_type(PolicyEnforcementProto::Action::ALLOW);
  } else if (rule.action == "DROP") {
    policy->mutable_action()->set_type(PolicyEnforcementProto::Action::DROP);
  }
}

}  // namespace

bool GetProtoFromRules(int version, const std::vector<FirewallRule>& rules,
                       const AddressSetMap& sets, const FirewallRule& catch_all_ingress,
                       const FirewallRule& catch_all_egress,
                       PolicyEnforcementProto::NetworkPolicyConfig* policy) {
  if (policy == nullptr) {
    return false;
  }
  // Clearing first means a reused message holds no entries from an earlier call.
  policy->Clear();
  policy->set_version(static_cast<uint64_t>(version));
  for (const auto& rule : rules) {
    auto* entry = policy->add_network_policy();
    entry->set_id(rule.id);
    entry->set_intent_id(rule.intent_id);
    entry->set_hash_id(rule.hash_id);
    // Interface info is written only when a name is set, since an empty name means any interface.
    if (!rule.interface_name.empty()) {
      entry->mutable_interface_info()->set_interface_id(rule.interface_id);
      entry->mutable_interface_info()->set_interface_name(rule.interface_name);
    }
    auto* match = entry->mutable_match_set();
    // The policy-level set ids (orig_*) go into the message, not the derived ipset names.
    match->set_src_set_id(rule.match_set.orig_src_set_id);
    match->set_dst_set_id(rule.match_set.orig_dst_set_id);
    for (const auto& range : rule.match_set.src_ports) {
      auto* port = match->add_src_ports();
      port->set_start_port(range.start_port);
      port->set_end_port(range.end_port);
    }
    for (const auto& range : rule.match_set.dst_ports) {
      auto* port = match->add_dst_ports();
      port->set_start_port(range.start_port);
      port->set_end_port(range.end_port);
    }
    // The protocol number is cast straight to the enum, so 6 stays 6 and 0 stays 0.
    match->set_ip_protocol(static_cast<PolicyEnforcementProto::IpProtocol>(rule.match_set.ip_protocol));
    PolicyEnforcementProto::IpAddressFamily family;
    // A bad family or direction ends the conversion with false. Entries already added remain in
    // the message.
    if (!SetFamily(rule.match_set.family, &family)) {
      LOG(ERROR) << "Invalid address family";
      return false;
    }
    match->set_address_family(family);
    if (rule.match_set.direction == Direction::INGRESS) {
      match->set_direction(PolicyEnforcementProto::MatchSet::INGRESS);
    } else if (rule.match_set.direction == Direction::EGRESS) {
      match->set_direction(PolicyEnforcementProto::MatchSet::EGRESS);
    } else {
      LOG(ERROR) << "Invalid rule direction";
      return false;
    }
    entry->mutable_action()->set_type(ActionType(rule.action));
    // Only NEW and ESTABLISHED are translated; any other state string is skipped.
    for (const auto& state : rule.states) {
      if (state == kStateNew) {
        entry->add_connection_state(PolicyEnforcementProto::NEW);
      } else if (state == kStateEstablished) {
        entry->add_connection_state(PolicyEnforcementProto::ESTABLISHED);
      }
    }
  }
  FillCatchAll(catch_all_ingress, policy->mutable_catch_all_ingress_policy());
  FillCatchAll(catch_all_egress, policy->mutable_catch_all_egress_policy());
  // Sets come out in the map's byte-wise key order. Within a set, subnets are written before
  // ranges.
  for (const auto& [name, set] : sets) {
    auto* entry = policy->add_address_sets();
    entry->set_set_id(set.orig_set_id);
    PolicyEnforcementProto::IpAddressFamily family;
    if (SetFamily(set.family, &family)) {
      entry->set_address_family(family);
    }
    for (const auto& subnet : set.subnets) {
      auto* out = entry->add_subnets();
      out->set_ip_addr(AddressBytes(subnet.ip_addr, set.family));
      out->set_prefix_length(subnet.prefix_length);
    }
    for (const auto& range : set.addr_ranges) {
      auto* out = entry->add_addr_ranges();
      out->set_start_ip_addr(AddressBytes(range.start_ip_addr, set.family));
      out->set_end_ip_addr(AddressBytes(range.end_ip_addr, set.family));
    }
  }
  return true;
}

bool GenerateGoldenRuleProto(const std::string& config_path, const std::string& golden_path,
                             const std::string& loopback_interface) {
  AgentConfig::Config config;
  if (!ParseAndValidateConfig(config_path, &config)) {
    LOG(ERROR) << "Unabled to read config file for golden rule";
    return false;
  }
  LOG(INFO) << "Start generating the golden rule based on config";
  std::vector<FirewallRule> rules;
  AddressSetMap sets;
  // Ids start at 1, and this counter runs through the loopback rules and every server list in
  // turn.
  uint64_t rule_id = 1;

  // Without a loopback interface no loopback rules are made. Otherwise there are four accept rules
  // on that interface, one per family and direction.
  if (!loopback_interface.empty()) {
    const struct {
      IpAddressFamily family;
      Direction direction;
    } loopback_rules[] = {
        {IpAddressFamily::IPv4, Direction::INGRESS},
        {IpAddressFamily::IPv4, Direction::EGRESS},
        {IpAddressFamily::IPv6, Direction::INGRESS},
        {IpAddressFamily::IPv6, Direction::EGRESS},
    };
    for (const auto& r : loopback_rules) {
      rules.emplace_back(rule_id++, loopback_interface, r.family, r.direction, kAccept);
    }
  } else {
    LOG(WARNING) << "Empty loopback interface, skip golden rule";
  }

  // The three lists are processed in this fixed order, which sets their rule ids. A false from one
  // list stops the later ones and fails the whole generation.
  if (!ConstructServerGoldenRule(&rules, &sets, kEfeGoldenSetName, &rule_id,
                                 config.efe_connections()) ||
      !ConstructServerGoldenRule(&rules, &sets, kCollectorGoldenSetName, &rule_id,
                                 config.collectors_connections()) ||
      !ConstructServerGoldenRule(&rules, &sets, kConfigServerGoldenSetName, &rule_id,
                                 config.config_server_connections())) {
    return false;
  }
  DumpRuleVector(rules);

  // The default-constructed catch-alls have id 0 and empty ids, and both accept. The policy is
  // written with version 0.
  FirewallRule catch_all_ingress;
  catch_all_ingress.action = kAccept;
  FirewallRule catch_all_egress;
  catch_all_egress.action = kAccept;
  PolicyEnforcementProto::NetworkPolicyConfig policy;
  if (!GetProtoFromRules(0, rules, sets, catch_all_ingress, catch_all_egress, &policy)) {
    LOG(ERROR) << "Unable to generate NPC from golden rule vector";
    return false;
  }
  std::string text;
  google::protobuf::TextFormat::PrintToString(policy, &text);
  VLOG(3) << "Golden output in string:\n" << text;
  if (!WriteStringToText(text, golden_path)) {
    LOG(ERROR) << "Unable to write golden rule to text file: " << golden_path;
    return false;
  }
  LOG(INFO) << "Successfully generated golden rule proto from agent config";
  return true;
}

bool ParseNetworkPolicyConfigFromFile(const std::string& path,
                                      PolicyEnforcementProto::NetworkPolicyConfig* policy) {
  // An empty path is refused before any read is attempted.
  if (path.empty()) {
    LOG(ERROR) << "Network policy config file empty";
    return false;
  }
  if (!quorvalis::common::ReadProtoOnDisk::FromStringFormat(path, policy)) {
    LOG(ERROR) << "Error in parsing network policy config file: " << path;
    return false;
  }
  return true;
}

}  // namespace utils
}  // namespace enforcement_agent
}  // namespace quorvalis
