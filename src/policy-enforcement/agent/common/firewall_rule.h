#ifndef QRV_ENFORCEMENT_AGENT_COMMON_FIREWALL_RULE_H_
#define QRV_ENFORCEMENT_AGENT_COMMON_FIREWALL_RULE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "policy-enforcement/agent/common/ip_address.h"

namespace quorvalis {
namespace enforcement_agent {

// The longest rule comment iptables keeps.
constexpr size_t kMaxCommentLength = 255;

struct AddressWithRange {
  IPAddress start_ip_addr;
  IPAddress end_ip_addr;  // inclusive

  bool Equal(const AddressWithRange& other) const;
  bool operator==(const AddressWithRange& other) const { return Equal(other); }
};

struct AddressWithPrefix {
  IPAddress ip_addr;
  uint32_t prefix_length = 0;

  bool Equal(const AddressWithPrefix& other) const;
  bool operator==(const AddressWithPrefix& other) const { return Equal(other); }
  // Order of every ordered set of prefixes: by address, then the longer prefix first.
  bool operator<(const AddressWithPrefix& other) const;
  bool IsAny() const { return ip_addr.IsEmpty() && prefix_length == 0; }
};

struct PortRange {
  uint32_t start_port = 0;
  uint32_t end_port = 0;  // inclusive

  PortRange() = default;
  PortRange(uint32_t start, uint32_t end) : start_port(start), end_port(end) {}
  bool Equal(const PortRange& other) const {
    return start_port == other.start_port && end_port == other.end_port;
  }
};

// The agent's own address set; set_id is the ipset name derived from orig_set_id.
struct AddressSet {
  std::string orig_set_id;
  std::string set_id;
  std::vector<AddressWithRange> addr_ranges;
  std::vector<AddressWithPrefix> subnets;
  IpAddressFamily family = IpAddressFamily::INVALID;

  AddressSet() = default;
  AddressSet(const std::string& policy_set_id, IpAddressFamily set_family);

  bool Equal(const AddressSet& other) const;
  bool operator==(const AddressSet& other) const { return Equal(other); }
  // An empty set matches any address.
  bool IsEmpty() const { return addr_ranges.empty() && subnets.empty(); }
  void Dump() const;
};

struct MatchSet {
  std::string orig_src_set_id;
  std::string src_set_id;  // empty: any source address
  std::string orig_dst_set_id;
  std::string dst_set_id;  // empty: any destination address
  std::vector<PortRange> src_ports;  // empty: any port
  std::vector<PortRange> dst_ports;
  uint32_t ip_protocol = 0;
  IpAddressFamily family = IpAddressFamily::INVALID;
  Direction direction = Direction::INVALID;

  bool Equal(const MatchSet& other) const;
  void Dump() const;
};

class FirewallRule {
 public:
  FirewallRule() = default;
  FirewallRule(uint64_t rule_id, const std::string& interface, IpAddressFamily family,
               Direction direction, const std::string& rule_action);
  FirewallRule(const FirewallRule&) = default;
  FirewallRule& operator=(const FirewallRule&) = default;
  FirewallRule(FirewallRule&&) = default;
  FirewallRule& operator=(FirewallRule&&) = default;
  virtual ~FirewallRule() = default;

  bool Equal(const FirewallRule& other, bool compare_stats, bool compare_states) const;
  bool operator==(const FirewallRule& other) const;
  bool StringEqual(const FirewallRule& other) const { return string_rep == other.string_rep; }
  bool StringAndFamilyEqual(const FirewallRule& other) const {
    return string_rep == other.string_rep && match_set.family == other.match_set.family;
  }
  void Dump() const;

  uint64_t id = 0;
  std::string hash_id;
  std::string intent_id;
  uint32_t interface_id = 0;
  std::string interface_name;  // empty: any interface
  MatchSet match_set;
  std::vector<std::string> states;  // "NEW", "ESTABLISHED"; empty: any state
  std::string comment;
  std::string action;  // "ACCEPT" or "DROP"
  bool error = false;
  uint64_t total_pkts = 0;
  uint64_t total_bytes = 0;
  std::string string_rep;  // the rule as iptables-save prints it, once learned
};

struct StringRepRule {
  std::string string_rep;
  IpAddressFamily family = IpAddressFamily::INVALID;
};

struct FirewallRuleStats {
  uint64_t pkt_count = 0;
  uint64_t byte_count = 0;
};

struct FirewallTablesDump {
  IpAddressFamily family = IpAddressFamily::INVALID;
  std::string fw_namespace;
  std::string table_content;
};

// Address sets keyed by their ipset name (byte-wise order).
using AddressSetMap = std::map<std::string, AddressSet>;

bool AddressWithRangeCmp(const AddressWithRange& a, const AddressWithRange& b);
// Sort order of lists: by address, then the shorter prefix first.
bool AddressWithPrefixCmp(const AddressWithPrefix& a, const AddressWithPrefix& b);
bool CompareAddressSet(const AddressSet& a, const AddressSet& b);
bool PortSupportedForProtocol(uint32_t protocol);
// The port text of a multiport match ("80,8000:8080"); false when it needs over 15 slots.
bool GetPortListString(const std::vector<PortRange>& ranges, std::string* out, char separator);
void ParsePortListFromString(const std::string& text, std::vector<PortRange>* out, char separator);
void DumpRuleVector(const std::vector<FirewallRule>& rules);
bool CheckRuleStringPopulated(const std::vector<FirewallRule>& rules);
bool CompareAddressWithPrefixSet(std::set<AddressWithPrefix> a, std::set<AddressWithPrefix> b);
bool ComparePortRangeVector(const std::vector<PortRange>& a, const std::vector<PortRange>& b);
void FindUpdateRuleString(std::vector<FirewallRule>* rules, const FirewallRule& rule,
                          bool compare_states);
bool CompareRuleVectors(const std::vector<FirewallRule>& a1, const std::vector<FirewallRule>& a2,
                        IpAddressFamily family, Direction direction, bool ordered, bool by_string,
                        bool compare_stats, bool compare_states);
void SortAddressWithRangeVector(std::vector<AddressWithRange>* ranges);
void SortAddressWithPrefixVector(std::vector<AddressWithPrefix>* prefixes);

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_COMMON_FIREWALL_RULE_H_
