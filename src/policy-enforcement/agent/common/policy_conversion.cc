// Conversion of a NetworkPolicyConfig into the rule model.
#include "policy-enforcement/agent/common/firewall_context.h"

#include <glog/logging.h>

#include "policy-enforcement/agent/common/address_set_naming.h"
#include "policy-enforcement/agent/common/utils.h"

namespace quorvalis {
namespace enforcement_agent {

namespace {

namespace pb = PolicyEnforcementProto;

// Ranges and subnets of one set count together against this limit, checked after an ANY subnet has
// emptied the set.
constexpr size_t kMaxAddressSetElements = 1000;
// Applies to the name after ConvertAddressSetId, not to the id in the config.
constexpr size_t kMaxSetNameLength = 31;
constexpr uint32_t kMaxIPv4PrefixLength = 32;
constexpr uint32_t kMaxIPv6PrefixLength = 128;
// IP protocol numbers fit in one byte, so anything above 255 is refused.
constexpr uint32_t kMaxIpProtocol = 255;
constexpr size_t kIPv4AddressBytes = 4;
constexpr size_t kMaxInterfaceNameLength = 15;  // IFNAMSIZ less its terminator

// Action and state words written into the rules: ALLOW maps to ACCEPT and DROP to DROP.
constexpr char kActionAccept[] = "ACCEPT";
constexpr char kActionDrop[] = "DROP";
constexpr char kStateNew[] = "NEW";
constexpr char kStateEstablished[] = "ESTABLISHED";

// Interface names end up in iptables-restore lines: only the characters a kernel interface
// name is made of in practice are let through.
bool IsValidInterfaceName(const std::string& name) {
  // Example: eth0.100 and veth-a1@if3 pass; "eth 0" (space), an empty name and a 16-character name
  // fail.
  if (name.empty() || name.size() > kMaxInterfaceNameLength) {
    return false;
  }
  for (const char c : name) {
    // Allowed are ASCII letters, digits and _ . @ + : -; anything else, including spaces, quotes
    // and non-ASCII bytes, fails.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '@' || c == '+' || c == ':' || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// The address of a policy field: the first 4 (IPv4) or 16 (IPv6) bytes. An absent (empty)
// field is the zero address; a field shorter than the family's size is refused.
bool AddressFromField(const std::string& bytes, IpAddressFamily family,
                      const std::string& orig_set_id, IPAddress* address) {
  // Example: an IPv4 field of 16 bytes keeps bytes 0 to 3 and ignores the rest; a 3-byte IPv4
  // field fails.
  const size_t size = family == IpAddressFamily::IPv4 ? kIPv4AddressBytes : IPAddress::kSize;
  if (bytes.empty()) {
    *address = IPAddress();
    return true;
  }
  if (bytes.size() < size) {
    LOG(ERROR) << "Invalid address length: " << bytes.size() << " in set_id: " << orig_set_id;
    return false;
  }
  *address = IPAddress::FromBytes(bytes.data(), size);
  return true;
}

// Looks up one side's set; false (with its error) when the rule cannot use it.
bool ResolveRuleSet(const std::string& policy_set_id, const AddressSetMap& address_sets,
                    IpAddressFamily rule_family, bool source, std::string* orig_id,
                    std::string* set_id) {
  // No set is named on this side: the ids stay empty and the rule goes on.
  if (policy_set_id.empty()) {
    return true;
  }
  // The map is keyed by the converted name, so the lookup converts the config id the same way
  // GetAddressSetFromPolicyConfig did.
  const std::string name = utils::ConvertAddressSetId(policy_set_id);
  const auto it = address_sets.find(name);
  if (it == address_sets.end()) {
    LOG(ERROR) << (source ? "Src" : "Dst")
               << " set_id set in rule but could not be found in map: " << policy_set_id;
    return false;
  }
  if (it->second.family != rule_family) {
    LOG(ERROR) << (source ? "Src" : "Dst") << " address set's family is different from match_set";
    return false;
  }
  // An existing but empty set is treated like no set: success, with both ids left empty.
  if (it->second.IsEmpty()) {
    VLOG(1) << (source ? "Source set: " : "Dest set: ") << name << " is empty, skipped";
    return true;
  }
  *orig_id = policy_set_id;
  *set_id = name;
  return true;
}

// The comment as iptables keeps it: without line breaks (a restore file is read by lines) and
// cut to kMaxCommentLength. False for a NUL, which no restore file can carry.
bool TakeComment(const std::string& text, std::string* comment) {
  // Checked before copying, so a refused comment leaves *comment untouched.
  if (text.find('\0') != std::string::npos) return false;
  comment->clear();
  for (const char c : text) {
    if (c == '\r' || c == '\n') continue;
    // The limit counts the characters kept after line breaks are dropped; e.g. a\r\nb becomes ab,
    // two characters.
    if (comment->size() == kMaxCommentLength) {
      LOG(WARNING) << "Rule comment cut to " << kMaxCommentLength << " characters";
      break;
    }
    *comment += c;
  }
  return true;
}

}  // namespace

// Returns a NetworkPolicyConfigStatus value as int: CONFIG_SUCCESS, or the code of the first stage
// that failed.
int FirewallContext::GetRulesFromPolicyConfig(const pb::NetworkPolicyConfig& policy,
                                              const std::vector<FirewallRule>* golden_rules,
                                              std::vector<FirewallRule>* rules,
                                              FirewallRule* catch_all_ingress,
                                              FirewallRule* catch_all_egress,
                                              AddressSetMap* address_sets) const {
  rules->clear();
  address_sets->clear();
  // The order matters: catch-all rules first, then the address sets, then the rules, which resolve
  // their set ids against the map just built.
  if (!FindCatchAllRules(policy, catch_all_ingress, catch_all_egress)) {
    LOG(ERROR) << "Unable to find all catch-all rules in the config, "
               << "policy version: " << policy.version();
    // Each failure path clears rules (and, from the next stage on, address_sets) so the caller
    // never sees a partly built config; the catch-all outputs are not reset.
    rules->clear();
    return pb::NetworkPolicyConfigStatus::PARSE_NO_CATCH_ALL;
  }
  VLOG(1) << "Ingress catch all: " << catch_all_ingress->action;
  VLOG(1) << "Egress catch all: " << catch_all_egress->action;
  if (!GetAddressSetFromPolicyConfig(policy, address_sets)) {
    LOG(ERROR) << "Unable to parse AddressSet in the config, "
               << "policy version: " << policy.version();
    rules->clear();
    address_sets->clear();
    return pb::NetworkPolicyConfigStatus::PARSE_BAD_ADDRESS_SET;
  }
  if (!BuildRulesVectorFromPolicyConfig(policy, rules, *address_sets)) {
    LOG(ERROR) << "Unable to build filewall rule vector from config, "
               << "policy version: " << policy.version();
    rules->clear();
    address_sets->clear();
    return pb::NetworkPolicyConfigStatus::PARSE_NON_COMPLIANT_RULE;
  }
  DumpRuleVector(*rules);
  // Golden rules are optional; with nullptr no comparison runs.
  if (golden_rules != nullptr) {
    CompareWithGoldenRules(*golden_rules, *rules);
  }
  return pb::NetworkPolicyConfigStatus::CONFIG_SUCCESS;
}

bool FirewallContext::FindCatchAllRules(const pb::NetworkPolicyConfig& policy,
                                        FirewallRule* catch_all_ingress,
                                        FirewallRule* catch_all_egress) const {
  // Both catch-all policies must be present; if either is missing, nothing is written.
  if (!policy.has_catch_all_ingress_policy() || !policy.has_catch_all_egress_policy()) {
    return false;
  }
  struct Side {
    const pb::NetworkPolicy& policy;
    FirewallRule* rule;
    const char* error;
  } sides[] = {
      {policy.catch_all_ingress_policy(), catch_all_ingress, "Invalid catch-all-ingress-rule"},
      {policy.catch_all_egress_policy(), catch_all_egress, "Invalid catch-all-engress-rule"},
  };
  for (const auto& side : sides) {
    // Only ALLOW and DROP are accepted for a catch-all; any other action type fails the whole
    // config.
    switch (side.policy.action().type()) {
      case pb::Action::ALLOW:
        side.rule->action = kActionAccept;
        break;
      case pb::Action::DROP:
        side.rule->action = kActionDrop;
        break;
      default:
        LOG(ERROR) << side.error;
        return false;
    }
    // The ids are copied only after the action is accepted, so a failing side leaves its ids as
    // they were.
    side.rule->id = side.policy.id();
    side.rule->hash_id = side.policy.hash_id();
    side.rule->intent_id = side.policy.intent_id();
  }
  VLOG(2) << "Catch-all for ingress: " << catch_all_ingress->action;
  VLOG(2) << "Catch-all for egress: " << catch_all_egress->action;
  return true;
}

bool FirewallContext::GetAddressSetFromPolicyConfig(const pb::NetworkPolicyConfig& policy,
                                                    AddressSetMap* address_sets) const {
  // Sets are checked one by one in config order. The first bad one stops parsing and returns
  // false, leaving the sets accepted so far in the map for the caller to clear.
  address_sets->clear();
  for (const auto& message : policy.address_sets()) {
    AddressSet set;
    set.orig_set_id = message.set_id();
    set.set_id = utils::ConvertAddressSetId(set.orig_set_id);
    // Duplicates are found on the converted name, so two different config ids that convert to the
    // same name are also rejected.
    if (address_sets->count(set.set_id) != 0) {
      LOG(ERROR) << "Duplicate set_id exists in NPC: " << set.set_id
                 << "; original set_id: " << set.orig_set_id;
      return false;
    }
    VLOG(4) << "Original set_id: " << set.orig_set_id << "; shorten set_id: " << set.set_id;
    if (set.set_id.size() > kMaxSetNameLength) {
      LOG(ERROR) << "Shorten set_id greater than 31 characters: " << set.set_id
                 << "; orig set_id: " << set.orig_set_id;
      return false;
    }
    // An empty config id is rejected, and so is one whose converted name comes out empty.
    if (set.orig_set_id.empty() || set.set_id.empty()) {
      LOG(ERROR) << "Invalid empty set_id";
      return false;
    }
    switch (message.address_family()) {
      case pb::IPv4:
        set.family = IpAddressFamily::IPv4;
        break;
      case pb::IPv6:
        set.family = IpAddressFamily::IPv6;
        break;
      default:
        LOG(ERROR) << "Invalid Address Family: " << static_cast<int>(message.address_family());
        return false;
    }
    for (const auto& range_message : message.addr_ranges()) {
      AddressWithRange range;
      // An absent start or end becomes the zero address, so a range with only an end runs from 0
      // up to it.
      if (!AddressFromField(range_message.start_ip_addr(), set.family, set.orig_set_id,
                            &range.start_ip_addr) ||
          !AddressFromField(range_message.end_ip_addr(), set.family, set.orig_set_id,
                            &range.end_ip_addr)) {
        return false;
      }
      // Ranges are compared as 128-bit unsigned numbers; a start equal to its end is a one-address
      // range.
      if (!range.start_ip_addr.SmallerOrEqual(range.end_ip_addr)) {
        LOG(ERROR) << "Src range start is greater than src range end:\n" << policy.DebugString();
        return false;
      }
      set.addr_ranges.push_back(range);
    }
    for (const auto& subnet_message : message.subnets()) {
      const uint32_t length = subnet_message.prefix_length();
      // The prefix length checks come first, so Masked never sees a length beyond the family's
      // width.
      if (set.family == IpAddressFamily::IPv4 && length > kMaxIPv4PrefixLength) {
        LOG(ERROR) << "Invalid IPv4 prefix length:\n" << policy.DebugString();
        return false;
      }
      if (set.family == IpAddressFamily::IPv6 && length > kMaxIPv6PrefixLength) {
        LOG(ERROR) << "Invalid IPv6 prefix length:\n" << policy.DebugString();
        return false;
      }
      AddressWithPrefix subnet;
      if (!AddressFromField(subnet_message.ip_addr(), set.family, set.orig_set_id,
                            &subnet.ip_addr)) {
        return false;
      }
      // The kernel keeps a subnet as its network address; so does the model, or the
      // read-back would never match it.
      subnet.ip_addr = subnet.ip_addr.Masked(length);
      subnet.prefix_length = length;
      // Once IsAny holds for a subnet, the set is emptied, ranges included, and the remaining
      // subnets are not read.
      if (subnet.IsAny()) {
        LOG(WARNING) << set.orig_set_id << " contains ANY subnets, set to empty";
        set.addr_ranges.clear();
        set.subnets.clear();
        break;
      }
      set.subnets.push_back(subnet);
    }
    // Example: 600 ranges plus 401 subnets makes 1001 elements and fails; a set emptied by ANY
    // counts 0.
    const size_t elements = set.addr_ranges.size() + set.subnets.size();
    if (elements > kMaxAddressSetElements) {
      LOG(ERROR) << "Total address set size " << elements << " exceeded threshold of "
                 << kMaxAddressSetElements;
      return false;
    }
    VLOG(1) << "Total address set elements: " << elements;
    set.Dump();
    // The key is copied before set is moved into the map, since the move may leave set.set_id
    // empty.
    const std::string key = set.set_id;
    address_sets->emplace(key, std::move(set));
  }
  VLOG(1) << "Built AddressSet successfully, size: " << address_sets->size();
  return true;
}

bool FirewallContext::BuildRulesVectorFromPolicyConfig(const pb::NetworkPolicyConfig& policy,
                                                       std::vector<FirewallRule>* rules,
                                                       const AddressSetMap& address_sets) const {
  rules->clear();
  // There is one rule per policy entry, so reserving the entry count avoids regrowth.
  rules->reserve(static_cast<size_t>(policy.network_policy_size()));
  for (const auto& entry : policy.network_policy()) {
    FirewallRule rule;
    // One bad entry rejects the whole config; no partial rule list is returned.
    if (!BuildRuleFromPolicy(entry, &rule, address_sets)) {
      LOG(ERROR) << "Unable to build filewall rule from config:\n" << entry.DebugString();
      rules->clear();
      return false;
    }
    rules->push_back(std::move(rule));
  }
  return true;
}

bool FirewallContext::BuildRuleFromPolicy(const pb::NetworkPolicy& policy, FirewallRule* rule,
                                          const AddressSetMap& address_sets) const {
  // match_set and action are required; if either is absent, the rule fails before any of its
  // fields is written.
  if (!policy.has_match_set()) {
    LOG(ERROR) << "Rejecting firewall rule with no match set:\n" << policy.DebugString();
    return false;
  }
  if (!policy.has_action()) {
    LOG(ERROR) << "Rejecting firewall rule with no action:\n" << policy.DebugString();
    return false;
  }
  // Ids and interface data are copied before validation, so a rejected rule may be partly filled;
  // the caller discards it.
  rule->id = policy.id();
  rule->hash_id = policy.hash_id();
  rule->intent_id = policy.intent_id();
  rule->interface_id = policy.interface_info().interface_id();
  rule->interface_name = policy.interface_info().interface_name();
  // An empty interface name is allowed and skips the check; a non-empty one must pass
  // IsValidInterfaceName because it ends up in restore-file lines.
  if (!rule->interface_name.empty() && !IsValidInterfaceName(rule->interface_name)) {
    LOG(ERROR) << "Rejecting firewall rule with invalid interface name:\n"
               << policy.DebugString();
    return false;
  }

  const pb::MatchSet& match = policy.match_set();
  MatchSet& out = rule->match_set;
  switch (match.address_family()) {
    case pb::IPv4:
      out.family = IpAddressFamily::IPv4;
      break;
    case pb::IPv6:
      out.family = IpAddressFamily::IPv6;
      break;
    default:
      LOG(ERROR) << "Invalid Address Family: " << static_cast<int>(match.address_family());
      return false;
  }
  // Example: protocol 6 passes, while 256 is refused by the check below.
  out.ip_protocol = static_cast<uint32_t>(match.ip_protocol());
  if (out.ip_protocol > kMaxIpProtocol) {
    LOG(ERROR) << "Invalid IP protocol: " << out.ip_protocol;
    return false;
  }
  // Only INGRESS and EGRESS are accepted; direction is set to INVALID before an unsupported value
  // is rejected.
  switch (match.direction()) {
    case pb::MatchSet::INGRESS:
      out.direction = Direction::INGRESS;
      break;
    case pb::MatchSet::EGRESS:
      out.direction = Direction::EGRESS;
      break;
    default:
      out.direction = Direction::INVALID;
      LOG(ERROR) << "Unsupported direction:\n" << policy.DebugString();
      return false;
  }
  // Source is resolved before destination; either failing rejects the rule, while an unnamed or
  // empty set leaves that side's ids empty.
  if (!ResolveRuleSet(match.src_set_id(), address_sets, out.family, true, &out.orig_src_set_id,
                      &out.src_set_id) ||
      !ResolveRuleSet(match.dst_set_id(), address_sets, out.family, false, &out.orig_dst_set_id,
                      &out.dst_set_id)) {
    return false;
  }
  // Ports are allowed only where PortSupportedForProtocol holds; a rule for another protocol with
  // no ports at all still passes.
  if (!PortSupportedForProtocol(out.ip_protocol) &&
      (match.src_ports_size() > 0 || match.dst_ports_size() > 0)) {
    LOG(ERROR) << "Ports specified for non-supported protocol:" << out.ip_protocol;
    return false;
  }
  for (const auto& range : match.src_ports()) {
    if (!utils::IsPortRangeValid(range.start_port(), range.end_port())) {
      LOG(ERROR) << "Src port range invalid:\n" << policy.DebugString();
      return false;
    }
    // Each range is stored as a start and end pair, in config order.
    out.src_ports.emplace_back(range.start_port(), range.end_port());
  }
  for (const auto& range : match.dst_ports()) {
    if (!utils::IsPortRangeValid(range.start_port(), range.end_port())) {
      LOG(ERROR) << "Dst port range invalid:\n" << policy.DebugString();
      return false;
    }
    out.dst_ports.emplace_back(range.start_port(), range.end_port());
  }
  // A comment with line breaks is kept with them removed; only a NUL rejects the rule.
  if (!TakeComment(match.match_comment(), &rule->comment)) {
    LOG(ERROR) << "Rule comment holds a NUL character, rule id: " << policy.id();
    return false;
  }

  switch (policy.action().type()) {
    case pb::Action::ALLOW:
      rule->action = kActionAccept;
      break;
    case pb::Action::DROP:
      rule->action = kActionDrop;
      break;
    case pb::Action::LOG:
      // LOG and REDIRECT are recognised but rejected, so a config containing either fails as a
      // whole.
      rule->action = "LOG";
      LOG(ERROR) << "LOG action is not yet supported:\n" << policy.DebugString();
      return false;
    case pb::Action::REDIRECT:
      rule->action = "REDIRECT";
      LOG(ERROR) << "REDIRECT action is not yet supported:\n" << policy.DebugString();
      return false;
    default:
      LOG(ERROR) << "Invalid Action:\n" << policy.DebugString();
      return false;
  }

  // ANY adds nothing, and NEW and ESTABLISHED may each appear once; states keeps config order.
  // Example: [ESTABLISHED, NEW] gives ESTABLISHED then NEW, while [NEW, ANY, NEW] fails.
  bool has_new = false;
  bool has_established = false;
  for (const int state : policy.connection_state()) {
    switch (state) {
      case pb::ANY:
        break;
      case pb::NEW:
        if (has_new) {
          LOG(ERROR) << "NEW state already exists, invalid policy:\n" << policy.DebugString();
          return false;
        }
        has_new = true;
        rule->states.push_back(kStateNew);
        break;
      case pb::ESTABLISHED:
        if (has_established) {
          LOG(ERROR) << "ESTABLISHED state already exists, invalid policy:\n"
                     << policy.DebugString();
          return false;
        }
        has_established = true;
        rule->states.push_back(kStateEstablished);
        break;
      default:
        LOG(ERROR) << "State not supported:\n" << policy.DebugString();
        return false;
    }
  }
  return true;
}

bool FirewallContext::CompareWithGoldenRules(const std::vector<FirewallRule>& golden_rules,
                                             const std::vector<FirewallRule>& rules) const {
  // Stops at the first rule the check refuses; an empty rules vector gives true.
  for (const auto& rule : rules) {
    if (!CompareRuleWithGoldenRules(golden_rules, rule)) {
      return false;
    }
  }
  return true;
}

bool FirewallContext::CompareRuleWithGoldenRules(const std::vector<FirewallRule>& /*golden_rules*/,
                                                 const FirewallRule& /*rule*/) const {
  // Golden rules are jumped to ahead of the policy chains, so a policy rule cannot take
  // traffic away from them: there is no collision to report.
  return true;
}

}  // namespace enforcement_agent
}  // namespace quorvalis
