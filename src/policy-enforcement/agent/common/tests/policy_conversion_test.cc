/*
 * Checks GetRulesFromPolicyConfig, which turns a NetworkPolicyConfig into FirewallRule values, two
 * catch-all rules and a map of address sets keyed by converted set id. Most cases copy BasePolicy,
 * apply one change, convert and check the return code. That code is 0 on success, 2 for catch-all
 * problems, 9 for address-set problems and 1 for rule problems, alongside a specific logged error.
 * The remaining tests fix how accepted input is normalised: interface names, comments, state
 * order, ANY subnets, prefix masking and empty address fields.
 */
#include "policy-enforcement/agent/common/tests/policy_builder.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy-enforcement/agent/common/address_set_naming.h"
#include "policy-enforcement/agent/common/tests/ip_literals.h"
#include "policy-enforcement/agent/common/tests/log_capture.h"
#include "policy-enforcement/agent/common/tests/test_firewall_context.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

using namespace test;  // NOLINT: builders of this test only

class PolicyConversionTest : public ::testing::Test {
 protected:
  // Runs once before any fixture is built, so the flag is already cleared when each test's
  // TestFirewallContext is constructed.
  static void SetUpTestSuite() { FLAGS_golden_rule_file = ""; }

  // Loops below call this repeatedly on the same members within one test. The size and emptiness
  // checks on rules_ and sets_ therefore rely on conversion replacing the outputs rather than
  // appending to them.
  int Convert(const pb::NetworkPolicyConfig& policy) {
    return context_.GetRulesFromPolicyConfig(policy, nullptr, &rules_, &ingress_, &egress_,
                                             &sets_);
  }

  TestFirewallContext context_;
  std::vector<FirewallRule> rules_;
  FirewallRule ingress_;
  FirewallRule egress_;
  AddressSetMap sets_;
};

// Shows the mapping of a valid policy. ALLOW becomes "ACCEPT" and DROP stays "DROP". Set keys are
// ConvertAddressSetId of the original id, which is kept in orig_set_id. TCP is stored as protocol
// number 6. All three sets are kept even though the rule names only two.
TEST_F(PolicyConversionTest, ValidPolicy) {
  ASSERT_EQ(Convert(BasePolicy()), 0);
  EXPECT_EQ(ingress_.action, "ACCEPT");
  EXPECT_EQ(ingress_.id, 100u);
  EXPECT_EQ(ingress_.hash_id, "ci");
  EXPECT_EQ(egress_.action, "DROP");
  EXPECT_EQ(egress_.id, 101u);

  ASSERT_EQ(sets_.size(), 3u);
  const std::string web = utils::ConvertAddressSetId("web");
  ASSERT_EQ(sets_.count(web), 1u);
  const AddressSet& set = sets_.at(web);
  EXPECT_EQ(set.orig_set_id, "web");
  EXPECT_EQ(set.set_id, web);
  EXPECT_EQ(set.family, IpAddressFamily::IPv4);
  ASSERT_EQ(set.subnets.size(), 1u);
  EXPECT_TRUE(set.subnets[0].ip_addr.Equal(V4("10.0.0.0")));
  ASSERT_EQ(set.addr_ranges.size(), 1u);
  EXPECT_TRUE(set.addr_ranges[0].end_ip_addr.Equal(V4("10.1.0.9")));
  EXPECT_EQ(sets_.at(utils::ConvertAddressSetId("six")).family, IpAddressFamily::IPv6);

  ASSERT_EQ(rules_.size(), 1u);
  const FirewallRule& r = rules_[0];
  EXPECT_EQ(r.id, 1u);
  EXPECT_EQ(r.hash_id, "hash-1");
  EXPECT_EQ(r.intent_id, "intent-1");
  EXPECT_EQ(r.interface_id, 2u);
  EXPECT_EQ(r.interface_name, "eth0");
  EXPECT_EQ(r.match_set.orig_src_set_id, "web");
  EXPECT_EQ(r.match_set.src_set_id, web);
  EXPECT_EQ(r.match_set.orig_dst_set_id, "db");
  EXPECT_EQ(r.match_set.dst_set_id, utils::ConvertAddressSetId("db"));
  EXPECT_EQ(r.match_set.ip_protocol, 6u);
  EXPECT_EQ(r.match_set.family, IpAddressFamily::IPv4);
  EXPECT_EQ(r.match_set.direction, Direction::INGRESS);
  EXPECT_TRUE(ComparePortRangeVector(r.match_set.dst_ports, {{80, 80}, {8000, 8080}}));
  EXPECT_TRUE(r.match_set.src_ports.empty());
  EXPECT_EQ(r.states, (std::vector<std::string>{"NEW", "ESTABLISHED"}));
  EXPECT_EQ(r.comment, "allow web");
  EXPECT_EQ(r.action, "ACCEPT");
  EXPECT_FALSE(r.error);
  // Counters and the string form start empty; conversion fills only the policy fields.
  EXPECT_EQ(r.total_pkts, 0u);
  EXPECT_EQ(r.string_rep, "");
}

// With only the catch-alls present the policy is valid and gives no rules and no sets.
TEST_F(PolicyConversionTest, EmptyPolicyWithCatchAlls) {
  pb::NetworkPolicyConfig policy;
  SetCatchAlls(&policy, pb::Action::DROP, pb::Action::ALLOW);
  ASSERT_EQ(Convert(policy), 0);
  EXPECT_TRUE(rules_.empty());
  EXPECT_TRUE(sets_.empty());
}

using Mutation = std::function<void(pb::NetworkPolicyConfig*)>;
// Both accessors assume at least one rule, which BasePolicy guarantees.
pb::NetworkPolicy* FirstRule(pb::NetworkPolicyConfig* p) { return p->mutable_network_policy(0); }
pb::MatchSet* FirstMatch(pb::NetworkPolicyConfig* p) {
  return p->mutable_network_policy(0)->mutable_match_set();
}

TEST_F(PolicyConversionTest, ReasonNumbers) {
  struct Case {
    const char* what;
    Mutation change;
    int reason;
    std::string error;
  } cases[] = {
      // Catch-all rules: 2.
      {"no ingress catch-all", [](auto* p) { p->clear_catch_all_ingress_policy(); }, 2,
       "Unable to find all catch-all rules in the config, policy version: 7"},
      {"no egress catch-all", [](auto* p) { p->clear_catch_all_egress_policy(); }, 2,
       "Unable to find all catch-all rules in the config, policy version: 7"},
      {"ingress catch-all without action",
       [](auto* p) { p->mutable_catch_all_ingress_policy()->clear_action(); }, 2,
       "Invalid catch-all-ingress-rule"},
      {"egress catch-all LOG",
       [](auto* p) {
         // LOG is refused for the egress catch-all, unlike a valid DROP or ALLOW.
         p->mutable_catch_all_egress_policy()->mutable_action()->set_type(pb::Action::LOG);
       },
       2, "Invalid catch-all-engress-rule"},
      // Address sets: 9.
      {"duplicate set id", [](auto* p) { AddSet(p, "web", pb::IPv4); }, 9,
       "Duplicate set_id exists in NPC: " + utils::ConvertAddressSetId("web") +
           "; original set_id: web"},
      {"empty set id", [](auto* p) { AddSet(p, "", pb::IPv4); }, 9, "Invalid empty set_id"},
      {"set family", [](auto* p) { AddSet(p, "x", pb::INVALID); }, 9, "Invalid Address Family: 0"},
      {"range start above end",
       [](auto* p) { AddRange(AddSet(p, "x", pb::IPv4), V4Bytes("10.0.0.9"), V4Bytes("10.0.0.1")); },
       9, "Src range start is greater than src range end:\n"},
      {"range start above end, unsigned order",
       [](auto* p) { AddRange(AddSet(p, "x", pb::IPv4), V4Bytes("200.0.0.1"), V4Bytes("10.0.0.1")); },
       9, "Src range start is greater than src range end:\n"},
      {"ipv4 prefix 33", [](auto* p) { AddSubnet(AddSet(p, "x", pb::IPv4), V4Bytes("10.0.0.0"), 33); },
       9, "Invalid IPv4 prefix length:\n"},
      {"ipv6 prefix 129",
       [](auto* p) { AddSubnet(AddSet(p, "x", pb::IPv6), V6Bytes("2001:db8::"), 129); }, 9,
       "Invalid IPv6 prefix length:\n"},
      {"short ipv4 address", [](auto* p) { AddSubnet(AddSet(p, "x", pb::IPv4), "abc", 24); }, 9,
       "Invalid address length: 3"},
      {"ipv4 bytes in an ipv6 set",
       [](auto* p) { AddRange(AddSet(p, "x", pb::IPv6), V4Bytes("10.0.0.1"), V4Bytes("10.0.0.2")); },
       9, "Invalid address length: 4"},
      {"1001 elements",
       [](auto* p) {
         // Ranges and subnets share one element count; AcceptedEdges passes with 600 + 400 = 1000.
         auto* set = AddSet(p, "big", pb::IPv4);
         for (uint32_t i = 0; i < 600; ++i) AddRange(set, V4Bytes("10.0.0.1"), V4Bytes("10.0.0.2"));
         for (uint32_t i = 0; i < 401; ++i) AddSubnet(set, V4Bytes("10.0.0.0"), 8);
       },
       9, "Total address set size 1001 exceeded threshold of 1000"},
      // Rules: 1.
      {"no match set", [](auto* p) { FirstRule(p)->clear_match_set(); }, 1,
       "Rejecting firewall rule with no match set:\n"},
      {"no action", [](auto* p) { FirstRule(p)->clear_action(); }, 1,
       "Rejecting firewall rule with no action:\n"},
      {"rule family", [](auto* p) { FirstMatch(p)->set_address_family(pb::INVALID); }, 1,
       "Invalid Address Family: 0"},
      {"protocol 256",
       [](auto* p) { FirstMatch(p)->set_ip_protocol(static_cast<pb::IpProtocol>(256)); }, 1,
       "Invalid IP protocol: 256"},
      {"NUL in a comment",
       [](auto* p) { FirstMatch(p)->set_match_comment(std::string("a\0b", 3)); }, 1,
       "Rule comment holds a NUL character"},
      {"negative protocol",
       [](auto* p) { FirstMatch(p)->set_ip_protocol(static_cast<pb::IpProtocol>(-1)); }, 1,
       "Invalid IP protocol: 4294967295"},
      {"direction", [](auto* p) { FirstMatch(p)->set_direction(pb::MatchSet::INVALID); }, 1,
       "Unsupported direction:\n"},
      {"unknown src set", [](auto* p) { FirstMatch(p)->set_src_set_id("nope"); }, 1,
       "Src set_id set in rule but could not be found in map: nope"},
      {"src set family", [](auto* p) { FirstMatch(p)->set_src_set_id("six"); }, 1,
       "Src address set's family is different from match_set"},
      {"unknown dst set", [](auto* p) { FirstMatch(p)->set_dst_set_id("nope"); }, 1,
       "Dst set_id set in rule but could not be found in map: nope"},
      {"dst set family", [](auto* p) { FirstMatch(p)->set_dst_set_id("six"); }, 1,
       "Dst address set's family is different from match_set"},
      {"ports for icmp", [](auto* p) { FirstMatch(p)->set_ip_protocol(pb::ICMP); }, 1,
       "Ports specified for non-supported protocol:1"},
      {"src port range", [](auto* p) { AddPort(FirstMatch(p)->mutable_src_ports(), 9, 8); }, 1,
       "Src port range invalid:\n"},
      {"dst port above 65535",
       [](auto* p) { AddPort(FirstMatch(p)->mutable_dst_ports(), 1, 70000); }, 1,
       "Dst port range invalid:\n"},
      {"LOG action", [](auto* p) { FirstRule(p)->mutable_action()->set_type(pb::Action::LOG); }, 1,
       "LOG action is not yet supported:\n"},
      {"REDIRECT action",
       [](auto* p) { FirstRule(p)->mutable_action()->set_type(pb::Action::REDIRECT); }, 1,
       "REDIRECT action is not yet supported:\n"},
      {"invalid action",
       [](auto* p) { FirstRule(p)->mutable_action()->set_type(pb::Action::INVALID); }, 1,
       "Invalid Action:\n"},
      {"NEW twice", [](auto* p) { FirstRule(p)->add_connection_state(pb::NEW); }, 1,
       "NEW state already exists, invalid policy:\n"},
      {"ESTABLISHED twice", [](auto* p) { FirstRule(p)->add_connection_state(pb::ESTABLISHED); },
       1, "ESTABLISHED state already exists, invalid policy:\n"},
      {"unknown state",
       [](auto* p) { FirstRule(p)->add_connection_state(static_cast<pb::ConnectionState>(5)); }, 1,
       "State not supported:\n"},
      {"bad second rule", [](auto* p) { AddRule(p, 2, pb::Action::INVALID); }, 1,
       "Unable to build filewall rule vector from config, policy version: 7"},
  };
  for (const auto& c : cases) {
    pb::NetworkPolicyConfig policy = BasePolicy();
    c.change(&policy);
    LogCapture logs;
    // Each case starts from a fresh BasePolicy copy, so only the one change differs from the valid
    // policy.
    EXPECT_EQ(Convert(policy), c.reason) << c.what;
    EXPECT_TRUE(logs.HasError(c.error)) << c.what << ": " << c.error;
    EXPECT_TRUE(rules_.empty()) << c.what;
    // Reason 2 cases make no claim about sets_, so a catch-all failure may leave sets behind.
    if (c.reason != 2) {
      EXPECT_TRUE(sets_.empty()) << c.what;
    }
    // Each rule failure logs the generic rule error as well as its own specific message.
    if (c.reason == 1) {
      EXPECT_TRUE(logs.HasError("Unable to build filewall rule from config:\n")) << c.what;
    }
  }
}

// Accepted names include the empty name and names up to 15 characters using letters, digits and .
// - @ : + _. A 16-character name, spaces, newlines, quotes, tabs, '*', '/' and an embedded NUL are
// each refused with reason 1.
TEST_F(PolicyConversionTest, InterfaceNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"eth0", true},
      {"", true},
      {"eth0.100", true},
      {"br-1a2b3c4d5e6f", true},
      {"veth@if3", true},
      {"a:b+c_d", true},
      {"abcdefghijklmno", true},
      {"abcdefghijklmnop", false},
      {"eth0 -j ACCEPT", false},
      {"eth0\n-A INPUT", false},
      {"eth\"0", false},
      {"eth0\t", false},
      {"*", false},
      {"eth/0", false},
      {std::string("et\0h", 4), false},
  };
  for (const auto& c : cases) {
    pb::NetworkPolicyConfig policy = BasePolicy();
    FirstRule(&policy)->mutable_interface_info()->set_interface_name(c.name);
    LogCapture logs;
    // A refused name makes the whole conversion return 1, not just drop the rule.
    EXPECT_EQ(Convert(policy), c.ok ? 0 : 1) << c.name;
    if (c.ok) {
      ASSERT_EQ(rules_.size(), 1u);
      EXPECT_EQ(rules_[0].interface_name, c.name);
    } else {
      EXPECT_TRUE(logs.HasError("Rejecting firewall rule with invalid interface name:\n")) << c.name;
    }
  }
}

// Boundary inputs that must convert with 0: SCTP (132) and DCCP (33) with ports, 255 once ports
// are cleared, /128, a one-address range, exactly 1000 elements, address bytes longer than four,
// egress, and the full 0 to 65535 port range.
TEST_F(PolicyConversionTest, AcceptedEdges) {
  struct Case {
    const char* what;
    Mutation change;
  } cases[] = {
      {"sctp with ports",
       [](auto* p) {
         FirstMatch(p)->set_ip_protocol(static_cast<pb::IpProtocol>(132));
         AddPort(FirstMatch(p)->mutable_src_ports(), 1, 65535);
       }},
      {"dccp with ports", [](auto* p) { FirstMatch(p)->set_ip_protocol(static_cast<pb::IpProtocol>(33)); }},
      {"protocol 255 without ports",
       [](auto* p) {
         FirstMatch(p)->set_ip_protocol(pb::RESERVED);
         // BasePolicy's dst ports are removed so this case has no ports for protocol 255.
         FirstMatch(p)->clear_dst_ports();
       }},
      {"ipv6 prefix 128",
       [](auto* p) { AddSubnet(AddSet(p, "x", pb::IPv6), V6Bytes("2001:db8::1"), 128); }},
      {"range start equals end",
       [](auto* p) { AddRange(AddSet(p, "x", pb::IPv4), V4Bytes("10.0.0.1"), V4Bytes("10.0.0.1")); }},
      {"1000 elements",
       [](auto* p) {
         auto* set = AddSet(p, "big", pb::IPv4);
         for (uint32_t i = 0; i < 600; ++i) AddRange(set, V4Bytes("10.0.0.1"), V4Bytes("10.0.0.2"));
         for (uint32_t i = 0; i < 400; ++i) AddSubnet(set, V4Bytes("10.0.0.0"), 8);
       }},
      {"longer address field",
       [](auto* p) { AddSubnet(AddSet(p, "x", pb::IPv4), V4Bytes("10.0.0.0") + "extra", 8); }},
      {"egress rule", [](auto* p) { FirstMatch(p)->set_direction(pb::MatchSet::EGRESS); }},
      {"port 0 to 65535", [](auto* p) { AddPort(FirstMatch(p)->mutable_src_ports(), 0, 65535); }},
  };
  for (const auto& c : cases) {
    pb::NetworkPolicyConfig policy = BasePolicy();
    c.change(&policy);
    EXPECT_EQ(Convert(policy), 0) << c.what;
  }
}

// The comment is kept as iptables keeps it, so that the rule read back is the rule applied.
TEST_F(PolicyConversionTest, CommentsAsIptablesKeepsThem) {
  // Text such as "-A" is kept literally, CR and LF are removed ("two\r\nlines" becomes
  // "twolines"), and anything past kMaxCommentLength is cut, so 300 characters keep the first
  // kMaxCommentLength.
  const struct {
    std::string given;
    std::string kept;
  } cases[] = {
      {"see -A INPUT", "see -A INPUT"},
      {"two\r\nlines", "twolines"},
      {std::string(kMaxCommentLength, 'c'), std::string(kMaxCommentLength, 'c')},
      {std::string(300, 'c'), std::string(kMaxCommentLength, 'c')},
  };
  for (const auto& c : cases) {
    pb::NetworkPolicyConfig policy = BasePolicy();
    FirstMatch(&policy)->set_match_comment(c.given);
    ASSERT_EQ(Convert(policy), 0);
    EXPECT_EQ(rules_[0].comment, c.kept);
  }
}

// States keep the order given and ANY is dropped, so {ANY, NEW, ANY} is stored as {"NEW"} and
// {ANY} alone as an empty list.
TEST_F(PolicyConversionTest, StatesInOrder) {
  struct Case {
    std::vector<pb::ConnectionState> states;
    std::vector<std::string> stored;
  } cases[] = {
      {{pb::ANY}, {}},
      {{pb::ESTABLISHED, pb::NEW}, {"ESTABLISHED", "NEW"}},
      {{pb::ANY, pb::NEW, pb::ANY}, {"NEW"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    pb::NetworkPolicyConfig policy = BasePolicy();
    // Cleared first because BasePolicy already holds NEW and ESTABLISHED, and adding NEW again
    // would be a duplicate-state error.
    FirstRule(&policy)->clear_connection_state();
    for (auto s : c.states) FirstRule(&policy)->add_connection_state(s);
    ASSERT_EQ(Convert(policy), 0);
    EXPECT_EQ(rules_[0].states, c.stored);
  }
}

TEST_F(PolicyConversionTest, AnySubnetEmptiesTheSet) {
  // Two addresses show that prefix 0 alone makes the subnet ANY, whatever its address bits.
  for (const char* address : {"0.0.0.0", "10.9.9.9"}) {
    pb::NetworkPolicyConfig policy = BasePolicy();
    auto* any = AddSet(&policy, "any", pb::IPv4);
    AddRange(any, V4Bytes("10.0.0.1"), V4Bytes("10.0.0.2"));
    // From this ANY subnet on the set is emptied, so the earlier range is dropped and the
    // malformed subnet that follows is never checked.
    AddSubnet(any, V4Bytes(address), 0);
    AddSubnet(any, "bad", 99);  // not read after the any subnet
    FirstMatch(&policy)->set_src_set_id("any");
    LogCapture logs;
    ASSERT_EQ(Convert(policy), 0) << address;
    EXPECT_TRUE(logs.Contains("any contains ANY subnets, set to empty"));
    const AddressSet& set = sets_.at(utils::ConvertAddressSetId("any"));
    EXPECT_TRUE(set.IsEmpty());
    // The rule loses both its converted and original source id, so it no longer restricts the
    // source.
    EXPECT_EQ(rules_[0].match_set.src_set_id, "") << "an empty set means any source";
    EXPECT_EQ(rules_[0].match_set.orig_src_set_id, "");
    EXPECT_TRUE(logs.Contains("Source set: " + set.set_id + " is empty, skipped"));
  }
}

TEST_F(PolicyConversionTest, SubnetsAreMaskedToTheirPrefix) {
  pb::NetworkPolicyConfig policy = BasePolicy();
  auto* set = AddSet(&policy, "masked", pb::IPv4);
  AddSubnet(set, V4Bytes("10.0.0.1"), 24);
  AddSubnet(set, V4Bytes("172.31.255.255"), 12);
  auto* six = AddSet(&policy, "masked6", pb::IPv6);
  AddSubnet(six, V6Bytes("2001:db8::1"), 64);
  ASSERT_EQ(Convert(policy), 0);
  const AddressSet& v4 = sets_.at(utils::ConvertAddressSetId("masked"));
  EXPECT_TRUE(v4.subnets[0].ip_addr.Equal(V4("10.0.0.0")));
  EXPECT_EQ(v4.subnets[0].prefix_length, 24u);
  EXPECT_TRUE(v4.subnets[1].ip_addr.Equal(V4("172.16.0.0")));
  const AddressSet& v6 = sets_.at(utils::ConvertAddressSetId("masked6"));
  const std::string expected = V6Bytes("2001:db8::");
  EXPECT_TRUE(v6.subnets[0].ip_addr.Equal(IPAddress::FromBytes(expected.data(), 16)));
}

// An empty address field reads as the zero address instead of failing the length check. A
// three-byte field is refused, while a field longer than the family's size is accepted.
TEST_F(PolicyConversionTest, EmptyAddressFieldIsZero) {
  pb::NetworkPolicyConfig policy = BasePolicy();
  auto* set = AddSet(&policy, "zero", pb::IPv6);
  AddRange(set, "", V6Bytes("::5"));
  ASSERT_EQ(Convert(policy), 0);
  EXPECT_TRUE(sets_.at(utils::ConvertAddressSetId("zero")).addr_ranges[0].start_ip_addr.IsEmpty());
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
