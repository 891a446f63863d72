/*
 * Test builders for NetworkPolicyConfig protos. Address text is turned into the raw network-order
 * bytes the proto fields carry. Helpers append address sets, subnets, ranges, rules and ports, and
 * those that create a parent element return it so callers can keep adding to it. BasePolicy
 * returns a valid policy that tests copy and then change one field at a time. Every helper
 * appends, so calling one twice with the same id gives two entries instead of replacing the first.
 */
#ifndef QRV_ENFORCEMENT_AGENT_COMMON_TESTS_POLICY_BUILDER_H_
#define QRV_ENFORCEMENT_AGENT_COMMON_TESTS_POLICY_BUILDER_H_

#include "network_policy.pb.h"

#include <arpa/inet.h>

#include <cstdint>
#include <string>

namespace quorvalis {
namespace enforcement_agent {
namespace test {

namespace pb = PolicyEnforcementProto;

// Returns the four address bytes in network order, the form the proto's ip_addr fields hold.
inline std::string V4Bytes(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

// Returns the sixteen IPv6 address bytes in network order.
inline std::string V6Bytes(const char* text) {
  in6_addr a;
  inet_pton(AF_INET6, text, &a);
  return std::string(reinterpret_cast<const char*>(&a), 16);
}

// The set is returned so AddSubnet and AddRange can fill it. The id is stored as given; conversion
// later maps it through ConvertAddressSetId.
inline pb::AddressSet* AddSet(pb::NetworkPolicyConfig* policy, const std::string& id,
                              pb::IpAddressFamily family) {
  auto* set = policy->add_address_sets();
  set->set_set_id(id);
  set->set_address_family(family);
  return set;
}

// bytes is stored unchecked, so tests can pass short, empty or over-long strings to exercise the
// converter's length handling.
inline void AddSubnet(pb::AddressSet* set, const std::string& bytes, uint32_t length) {
  auto* s = set->add_subnets();
  s->set_ip_addr(bytes);
  s->set_prefix_length(length);
}

inline void AddRange(pb::AddressSet* set, const std::string& start, const std::string& end) {
  auto* r = set->add_addr_ranges();
  r->set_start_ip_addr(start);
  r->set_end_ip_addr(end);
}

// The rule defaults to IPv4, ingress and TCP, with no set ids. hash_id and intent_id come from id,
// so id 2 gives "hash-2" and "intent-2".
inline pb::NetworkPolicy* AddRule(pb::NetworkPolicyConfig* policy, uint64_t id,
                                  pb::Action::Type action = pb::Action::ALLOW) {
  auto* rule = policy->add_network_policy();
  rule->set_id(id);
  rule->set_hash_id("hash-" + std::to_string(id));
  rule->set_intent_id("intent-" + std::to_string(id));
  rule->mutable_action()->set_type(action);
  auto* match = rule->mutable_match_set();
  match->set_address_family(pb::IPv4);
  match->set_direction(pb::MatchSet::INGRESS);
  match->set_ip_protocol(pb::TCP);
  return rule;
}

// Takes the repeated field itself so one helper serves both src_ports and dst_ports.
inline void AddPort(google::protobuf::RepeatedPtrField<pb::PortRange>* ports, uint32_t start,
                    uint32_t end) {
  auto* p = ports->Add();
  p->set_start_port(start);
  p->set_end_port(end);
}

// Both catch-alls must be present for conversion to succeed. The tests expect ingress id 100 with
// hash "ci" and egress id 101 with no hash set.
inline void SetCatchAlls(pb::NetworkPolicyConfig* policy, pb::Action::Type ingress,
                         pb::Action::Type egress) {
  policy->mutable_catch_all_ingress_policy()->set_id(100);
  policy->mutable_catch_all_ingress_policy()->set_hash_id("ci");
  policy->mutable_catch_all_ingress_policy()->mutable_action()->set_type(ingress);
  policy->mutable_catch_all_egress_policy()->set_id(101);
  policy->mutable_catch_all_egress_policy()->mutable_action()->set_type(egress);
}

// A valid policy: two sets, one rule that names both of them, both catch-alls.
inline pb::NetworkPolicyConfig BasePolicy() {
  pb::NetworkPolicyConfig policy;
  // Version 7 appears in the top-level error messages the conversion tests match.
  policy.set_version(7);
  SetCatchAlls(&policy, pb::Action::ALLOW, pb::Action::DROP);
  auto* web = AddSet(&policy, "web", pb::IPv4);
  AddSubnet(web, V4Bytes("10.0.0.0"), 24);
  AddRange(web, V4Bytes("10.1.0.1"), V4Bytes("10.1.0.9"));
  auto* db = AddSet(&policy, "db", pb::IPv4);
  AddSubnet(db, V4Bytes("10.2.0.5"), 32);
  // The rule never names "six"; tests point the rule at this IPv6 set to provoke a family mismatch
  // with the IPv4 match set.
  auto* six = AddSet(&policy, "six", pb::IPv6);
  AddSubnet(six, V6Bytes("2001:db8::"), 32);
  auto* rule = AddRule(&policy, 1);
  rule->mutable_interface_info()->set_interface_name("eth0");
  rule->mutable_interface_info()->set_interface_id(2);
  rule->mutable_match_set()->set_src_set_id("web");
  rule->mutable_match_set()->set_dst_set_id("db");
  rule->mutable_match_set()->set_match_comment("allow web");
  // Ports are accepted here because the protocol is TCP; switching the protocol to ICMP makes
  // these same ports an error.
  AddPort(rule->mutable_match_set()->mutable_dst_ports(), 80, 80);
  AddPort(rule->mutable_match_set()->mutable_dst_ports(), 8000, 8080);
  rule->add_connection_state(pb::NEW);
  rule->add_connection_state(pb::ESTABLISHED);
  return policy;
}

}  // namespace test
}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_COMMON_TESTS_POLICY_BUILDER_H_
