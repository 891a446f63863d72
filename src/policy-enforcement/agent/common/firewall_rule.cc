/*
 * Implements the value types of the rule model and the helpers that compare, order, print and
 * convert them. AddressSet names itself from its policy id through the SHA-256 naming. MatchSet
 * and FirewallRule compare field by field and dump both sides at verbosity 4 on a mismatch. Port
 * lists are turned into, and read back from, the comma-separated text of iptables' multiport
 * match, bounded by its slot limit. CompareRuleVectors picks out the rules of one family and
 * direction from two vectors and compares them either in order or as unordered groups.
 */
#include "policy-enforcement/agent/common/firewall_rule.h"

#include <algorithm>

#include <glog/logging.h>

#include "policy-enforcement/agent/common/address_set_naming.h"
#include "policy-enforcement/agent/common/utils.h"

namespace quorvalis {
namespace enforcement_agent {

namespace {

// iptables' multiport match takes at most 15 ports, a range counting as two.
constexpr size_t kMaxMultiportSlots = 15;
// IP protocol numbers of the four protocols for which PortSupportedForProtocol accepts port
// matches.
constexpr uint32_t kProtocolTcp = 6;
constexpr uint32_t kProtocolUdp = 17;
constexpr uint32_t kProtocolDccp = 33;
constexpr uint32_t kProtocolSctp = 132;

// Text for logs only; any value other than the two directions prints "INVALID".
const char* DirectionText(Direction direction) {
  switch (direction) {
    case Direction::INGRESS:
      return "Ingress";
    case Direction::EGRESS:
      return "Egress";
    default:
      return "INVALID";
  }
}

const char* FamilyText(IpAddressFamily family) {
  switch (family) {
    case IpAddressFamily::IPv4:
      return "IPv4";
    case IpAddressFamily::IPv6:
      return "IPv6";
    default:
      return "INVALID";
  }
}

}  // namespace

bool AddressWithRange::Equal(const AddressWithRange& other) const {
  return start_ip_addr.Equal(other.start_ip_addr) && end_ip_addr.Equal(other.end_ip_addr);
}

bool AddressWithPrefix::Equal(const AddressWithPrefix& other) const {
  return ip_addr.Equal(other.ip_addr) && prefix_length == other.prefix_length;
}

bool AddressWithPrefix::operator<(const AddressWithPrefix& other) const {
  if (ip_addr.Smaller(other.ip_addr)) {
    return true;
  }
  return ip_addr.Equal(other.ip_addr) && prefix_length > other.prefix_length;
}

// set_id is derived from the policy id, so equal ids always give equal ipset names; orig_set_id is
// kept for the id mapping dump.
AddressSet::AddressSet(const std::string& policy_set_id, IpAddressFamily set_family)
    : orig_set_id(policy_set_id),
      set_id(utils::ConvertAddressSetId(policy_set_id)),
      family(set_family) {}

// Compares the hashed name, not orig_set_id, and compares the vectors position by position. The
// same addresses in a different order are therefore unequal unless both sides were sorted first.
bool AddressSet::Equal(const AddressSet& other) const {
  return set_id == other.set_id && addr_ranges == other.addr_ranges && subnets == other.subnets &&
         family == other.family;
}

void AddressSet::Dump() const {
  // Checked once up front so nothing is formatted when verbosity 4 is off; the other Dump methods
  // follow the same pattern.
  if (!VLOG_IS_ON(4)) {
    return;
  }
  VLOG(4) << " - OrigSetID: " << orig_set_id;
  VLOG(4) << " - SetID: " << set_id;
  VLOG(4) << " - Family: " << (family == IpAddressFamily::IPv4 ? "IPv4" : "IPv6");
  for (const auto& subnet : subnets) {
    VLOG(4) << " -- Subnet: " << subnet.ip_addr.ToString(family) << "/" << subnet.prefix_length;
  }
  for (const auto& range : addr_ranges) {
    VLOG(4) << " -- Range start: " << range.start_ip_addr.ToString(family);
    VLOG(4) << " -- Range end: " << range.end_ip_addr.ToString(family);
  }
}

bool MatchSet::Equal(const MatchSet& other) const {
  // Collects every difference instead of returning at the first one, so each differing field is
  // logged before both sides are dumped.
  bool equal = true;
  // Only the hashed set ids are compared; orig_src_set_id and orig_dst_set_id play no part.
  if (src_set_id != other.src_set_id) {
    VLOG(4) << "Different source set id";
    equal = false;
  }
  if (dst_set_id != other.dst_set_id) {
    VLOG(4) << "Different dst set id";
    equal = false;
  }
  // Port lists compare in order, so {80, 443} and {443, 80} differ.
  if (!ComparePortRangeVector(src_ports, other.src_ports)) {
    VLOG(4) << "Different source ports";
    equal = false;
  }
  if (!ComparePortRangeVector(dst_ports, other.dst_ports)) {
    VLOG(4) << "Different dst ports";
    equal = false;
  }
  if (ip_protocol != other.ip_protocol) {
    VLOG(4) << "Different IP protocol";
    equal = false;
  }
  if (family != other.family) {
    VLOG(4) << "Different AF";
    equal = false;
  }
  if (direction != other.direction) {
    VLOG(4) << "Different direction";
    equal = false;
  }
  if (!equal) {
    VLOG(2) << "MatchSet comparison detected mismatch:";
    Dump();
    other.Dump();
  }
  return equal;
}

void MatchSet::Dump() const {
  if (!VLOG_IS_ON(4)) {
    return;
  }
  std::string src_text;
  std::string dst_text;
  // Ranges print as start:end, for example "1000:2000"; a list over the slot limit prints empty.
  GetPortListString(src_ports, &src_text, ':');
  GetPortListString(dst_ports, &dst_text, ':');
  VLOG(4) << "  -MatchSet: ";
  VLOG(4) << "    +Orig src id: " << orig_src_set_id;
  VLOG(4) << "    +     src id: " << src_set_id;
  VLOG(4) << "    +Orig dst id: " << orig_dst_set_id;
  VLOG(4) << "    +     dst id: " << dst_set_id;
  VLOG(4) << "    +IP Protocol: " << ip_protocol;
  VLOG(4) << "    +Src ports: " << src_text;
  VLOG(4) << "    +Dst ports: " << dst_text;
  VLOG(4) << "    +Direction: " << DirectionText(direction);
  VLOG(4) << "    +AF: " << FamilyText(family);
}

// The rule's family and direction live in its match set, which is where comparisons and
// CompareRuleVectors read them.
FirewallRule::FirewallRule(uint64_t rule_id, const std::string& interface, IpAddressFamily family,
                           Direction direction, const std::string& rule_action)
    : id(rule_id), interface_name(interface), action(rule_action) {
  match_set.family = family;
  match_set.direction = direction;
}

bool FirewallRule::Equal(const FirewallRule& other, bool compare_stats,
                         bool compare_states) const {
  // id, hash_id, intent_id, string_rep and error never take part, so rules from different sources
  // with the same match and action compare equal.
  if (interface_name != other.interface_name || !match_set.Equal(other.match_set) ||
      action != other.action) {
    return false;
  }
  // Counters and connection states are compared only when asked for.
  if (compare_stats && (total_pkts != other.total_pkts || total_bytes != other.total_bytes)) {
    return false;
  }
  if (compare_states && !utils::CompareStringVector(states, other.states)) {
    return false;
  }
  return true;
}

bool FirewallRule::operator==(const FirewallRule& other) const {
  // As operator==, equality covers match, interface and action only; counters and states are
  // ignored.
  if (Equal(other, false, false)) {
    return true;
  }
  VLOG(2) << "Rules comparison detected mismatch:";
  Dump();
  other.Dump();
  return false;
}

void FirewallRule::Dump() const {
  if (!VLOG_IS_ON(4)) {
    return;
  }
  VLOG(4) << " ----ID: " << id;
  VLOG(4) << "  -Hash ID: " << hash_id;
  VLOG(4) << "  -Intent ID: " << intent_id;
  VLOG(4) << "  -Interface Name: " << interface_name;
  match_set.Dump();
  for (const auto& state : states) {
    VLOG(4) << "  -State: " << state;
  }
  VLOG(4) << "  -Action: " << action;
  VLOG(4) << "  -(Stats) Total_pkts: " << total_pkts;
  VLOG(4) << "  -(Stats) Total_bytes: " << total_bytes;
  VLOG(4) << "  -String: \"" << string_rep << "\"";
  VLOG(4) << "  -Error: " << (error ? 1 : 0);
}

// Strict weak order for std::sort: by start address, then by end address.
bool AddressWithRangeCmp(const AddressWithRange& a, const AddressWithRange& b) {
  if (a.start_ip_addr.Smaller(b.start_ip_addr)) {
    return true;
  }
  return a.start_ip_addr.Equal(b.start_ip_addr) && a.end_ip_addr.Smaller(b.end_ip_addr);
}

// Unlike operator<, ties on address put the shorter prefix first, so /16 sorts before /24.
bool AddressWithPrefixCmp(const AddressWithPrefix& a, const AddressWithPrefix& b) {
  if (a.ip_addr.Smaller(b.ip_addr)) {
    return true;
  }
  return a.ip_addr.Equal(b.ip_addr) && a.prefix_length < b.prefix_length;
}

// Ignores set ids entirely and compares family, then contents position by position. Both sets need
// the same order, for example from the sort helpers below, for equal contents to match.
bool CompareAddressSet(const AddressSet& a, const AddressSet& b) {
  if (a.family != b.family) {
    VLOG(3) << "Different addr family: " << ToNumber(a.family) << " vs. " << ToNumber(b.family);
    return false;
  }
  if (a.addr_ranges.size() != b.addr_ranges.size() || a.subnets.size() != b.subnets.size()) {
    VLOG(3) << "Different addr_ranges or subnets size: " << a.addr_ranges.size() << " vs. "
            << b.addr_ranges.size() << " ; " << a.subnets.size() << " vs. " << b.subnets.size();
    return false;
  }
  for (size_t i = 0; i < a.addr_ranges.size(); ++i) {
    if (!a.addr_ranges[i].Equal(b.addr_ranges[i])) {
      VLOG(3) << "Address ranges not matching, position " << i;
      return false;
    }
  }
  for (size_t i = 0; i < a.subnets.size(); ++i) {
    if (!a.subnets[i].Equal(b.subnets[i])) {
      VLOG(3) << "Address subnets not matching, position " << i;
      return false;
    }
  }
  return true;
}

// Only these protocols get port matches; any other number, including 0, does not.
bool PortSupportedForProtocol(uint32_t protocol) {
  return protocol == kProtocolTcp || protocol == kProtocolUdp || protocol == kProtocolSctp ||
         protocol == kProtocolDccp;
}

bool GetPortListString(const std::vector<PortRange>& ranges, std::string* out, char separator) {
  std::string text;
  size_t slots = 0;
  for (const auto& range : ranges) {
    // Ranges that utils rejects are left out of both the text and the slot count.
    if (!utils::IsPortRangeApplicable(range.start_port, range.end_port)) {
      continue;
    }
    if (!text.empty()) {
      text += ",";
    }
    // A single port costs one multiport slot and a range costs two. Example: {80}, {1000-2000},
    // {443} with ':' gives "80,1000:2000,443" and 4 slots.
    if (range.start_port == range.end_port) {
      text += std::to_string(range.start_port);
      slots += 1;
    } else {
      text += std::to_string(range.start_port);
      text += separator;
      text += std::to_string(range.end_port);
      slots += 2;
    }
  }
  // Over 15 slots, the whole list is rejected and out is emptied rather than truncated. An empty
  // or fully skipped list gives "" and true.
  if (slots > kMaxMultiportSlots) {
    LOG(ERROR) << "Port range vector has too many elements, cannot support";
    out->clear();
    return false;
  }
  *out = std::move(text);
  return true;
}

void ParsePortListFromString(const std::string& text, std::vector<PortRange>* out,
                             char separator) {
  // Empty text and "*" mean any port and return without touching out, so entries already in it
  // remain; any other text replaces its contents.
  if (text.empty() || text == "*") {
    return;
  }
  out->clear();
  VLOG(4) << "Port string: " << text;
  std::vector<std::string> pieces;
  utils::SplitStringByChar(text, &pieces, ',');
  for (const auto& piece : pieces) {
    std::vector<std::string> tokens;
    utils::SplitStringByChar(piece, &tokens, separator);
    // Example with ':': "22,8000:8080" gives {22, 22} and {8000, 8080}.
    if (tokens.size() == 1) {
      const auto port = utils::StringToNumber<unsigned int>(tokens[0]);
      VLOG(4) << "Got single port: " << port;
      out->emplace_back(port, port);
    } else if (tokens.size() == 2) {
      const auto start = utils::StringToNumber<unsigned int>(tokens[0]);
      const auto end = utils::StringToNumber<unsigned int>(tokens[1]);
      VLOG(4) << "Got two ports: " << start << ":" << end;
      if (end >= start) {
        out->emplace_back(start, end);
      }
    }
  }
  VLOG(4) << "Port vector size: " << out->size();
}

void DumpRuleVector(const std::vector<FirewallRule>& rules) {
  if (!VLOG_IS_ON(2)) {
    return;
  }
  VLOG(2) << "Number of rules: " << rules.size();
  for (const auto& rule : rules) {
    rule.Dump();
  }
}

// Stops at the first rule without a string form, dumps it and returns false; an empty vector gives
// true.
bool CheckRuleStringPopulated(const std::vector<FirewallRule>& rules) {
  for (const auto& rule : rules) {
    if (rule.string_rep.empty()) {
      VLOG(3) << "Rule cannot be populated with string: " << rule.id;
      rule.Dump();
      return false;
    }
  }
  return true;
}

bool CompareAddressWithPrefixSet(std::set<AddressWithPrefix> a, std::set<AddressWithPrefix> b) {
  if (a.size() != b.size()) {
    VLOG(3) << "Size different: " << a.size() << " vs. " << b.size();
    return false;
  }
  // Both sets are ordered by operator< and the sizes match, so walking them in step compares equal
  // positions and ib never runs past its end.
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (!ia->Equal(*ib)) {
      VLOG(3) << "Content is different: ";
      return false;
    }
  }
  return true;
}

// Order-sensitive, element by element; only a size mismatch is logged.
bool ComparePortRangeVector(const std::vector<PortRange>& a, const std::vector<PortRange>& b) {
  if (a.size() != b.size()) {
    VLOG(3) << "Size different: " << a.size() << " vs. " << b.size();
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].Equal(b[i])) {
      return false;
    }
  }
  return true;
}

void FindUpdateRuleString(std::vector<FirewallRule>* rules, const FirewallRule& rule,
                          bool compare_states) {
  // Gives the string form to the first equal rule that still lacks one, then stops. Repeated calls
  // with equal rules therefore fill equal candidates one by one. Counters never count toward the
  // match.
  for (auto& candidate : *rules) {
    candidate.Dump();
    if (candidate.string_rep.empty() && candidate.Equal(rule, false, compare_states)) {
      VLOG(3) << "Updating rule id #" << candidate.id << " string rep to: " << rule.string_rep;
      candidate.string_rep = rule.string_rep;
      return;
    }
  }
}

bool CompareRuleVectors(const std::vector<FirewallRule>& a1, const std::vector<FirewallRule>& a2,
                        IpAddressFamily family, Direction direction, bool ordered, bool by_string,
                        bool compare_stats, bool compare_states) {
  VLOG(4) << "Matching family: " << ToNumber(family) << " and " << "direction: "
          << ToNumber(direction);
  // Keeps pointers into a1 and a2, which stay valid because neither vector changes during this
  // call.
  auto select = [&](const std::vector<FirewallRule>& all, const char* found_text) {
    std::vector<const FirewallRule*> selected;
    for (const auto& rule : all) {
      if (rule.match_set.family == family && rule.match_set.direction == direction) {
        VLOG(4) << found_text;
        rule.Dump();
        selected.push_back(&rule);
      }
    }
    return selected;
  };
  const auto first = select(a1, "Found rule for a1");
  const auto second = select(a2, "Found rule for a2");
  if (VLOG_IS_ON(4)) {
    VLOG(4) << "First sub rule vector a1";
    VLOG(2) << "Number of rules: " << first.size();
    for (const auto* rule : first) rule->Dump();
    VLOG(4) << "Second sub rule vector a2";
    VLOG(2) << "Number of rules: " << second.size();
    for (const auto* rule : second) rule->Dump();
  }
  // Sizes are compared after filtering, so rules of other families and directions never affect the
  // result.
  if (first.size() != second.size()) {
    LOG(ERROR) << "Two vector sizes are different: " << first.size() << " vs. " << second.size();
    return false;
  }
  // Two empty selections count as equal.
  if (first.empty()) {
    VLOG(1) << "Both vectors have zero rules, considered OK";
    return true;
  }
  // by_string compares through StringAndFamilyEqual; otherwise Equal is used with the caller's
  // counter and state choices.
  auto same = [&](const FirewallRule& x, const FirewallRule& y) {
    return by_string ? x.StringAndFamilyEqual(y) : x.Equal(y, compare_stats, compare_states);
  };
  // Ordered mode pairs rules by their position within the filtered lists.
  if (ordered) {
    for (size_t i = 0; i < first.size(); ++i) {
      if (!same(*first[i], *second[i])) {
        return false;
      }
    }
    return true;
  }
  // Unordered mode needs each rule on either side to match some rule on the other. Matches are not
  // used up, so this checks membership each way rather than pairing rules one to one.
  auto all_found = [&](const std::vector<const FirewallRule*>& xs,
                       const std::vector<const FirewallRule*>& ys) {
    for (const auto* x : xs) {
      bool found = false;
      for (const auto* y : ys) {
        if (same(*x, *y)) {
          found = true;
          break;
        }
      }
      if (!found) {
        return false;
      }
    }
    return true;
  };
  return all_found(first, second) && all_found(second, first);
}

// Puts ranges in AddressWithRangeCmp order, so positional comparisons of two sorted lists do not
// depend on input order.
void SortAddressWithRangeVector(std::vector<AddressWithRange>* ranges) {
  std::sort(ranges->begin(), ranges->end(), AddressWithRangeCmp);
}

// Ascending prefix length on equal addresses, the reverse of operator<.
void SortAddressWithPrefixVector(std::vector<AddressWithPrefix>* prefixes) {
  std::sort(prefixes->begin(), prefixes->end(), AddressWithPrefixCmp);
}

}  // namespace enforcement_agent
}  // namespace quorvalis
