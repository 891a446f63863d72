/*
 * Tests for golden-rule generation. Each fixture test writes config text, runs
 * GenerateGoldenRuleProto to produce a golden file, parses that file back, and then checks the
 * numbered rules, the address sets and the captured log lines. Connections builds the text-format
 * server entries. V4Bytes turns dotted text into the raw four-byte form used when comparing set
 * members. The last two tests build FirewallRule and AddressSet values in memory and check how
 * GetProtoFromRules maps each field into the proto.
 */
#include "policy-enforcement/agent/common/golden_rules.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy-enforcement/agent/common/tests/log_capture.h"
#include "policy-enforcement/agent/common/tests/temp_dir.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

namespace pb = PolicyEnforcementProto;

// Emits one text-format entry per address under the given field name. The i-th address takes the
// i-th port, and once the ports run out each later address reuses the last port. For example,
// three addresses with ports {"443", "8443"} get 443, 8443, 8443. Ports must not be empty when
// addresses exist, because back() would then have nothing to return.
std::string Connections(const char* field, const std::vector<std::string>& addresses,
                        const std::vector<std::string>& ports) {
  std::string text;
  for (size_t i = 0; i < addresses.size(); ++i) {
    text += std::string(field) + " { endpoint { address: \"" + addresses[i] + "\" port_str: \"" +
            (i < ports.size() ? ports[i] : ports.back()) + "\" } }\n";
  }
  return text;
}

std::string V4Bytes(const char* text) {
  in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

// Drives generation through files written by WriteFile from TempDirTest, so each test sees only
// the files it writes.
class GoldenRulesTest : public TempDirTest {
 protected:
  // Generates from a configuration text and reads the golden file back.
  bool Generate(const std::string& config, pb::NetworkPolicyConfig* golden,
                const std::string& loopback = "lo") {
    WriteFile("conf/enforcer.cfg", config);
    // If generation fails, the parse step is skipped and golden is left as it was.
    if (!utils::GenerateGoldenRuleProto("conf/enforcer.cfg", "conf/golden.proto", loopback)) {
      return false;
    }
    // True only when both generation and parsing succeeded.
    return utils::ParseNetworkPolicyConfigFromFile("conf/golden.proto", golden);
  }
  // Linear search by set_id that returns nullptr when no set matches. It is used where the order
  // of the sets is not what the test checks.
  static const pb::AddressSet* FindSet(const pb::NetworkPolicyConfig& golden, const char* name) {
    for (const auto& set : golden.address_sets()) {
      if (set.set_id() == name) return &set;
    }
    return nullptr;
  }
};

TEST_F(GoldenRulesTest, FullTable) {
  // Every EFE address gets 443 or 8443, but the expected rules below carry only 443: the first
  // port serves the whole list.
  const std::string config =
      Connections("efe_connections", {"10.1.1.12", "10.1.1.10", "10.1.1.11"}, {"443", "8443"}) +
      Connections("collectors_connections", {"10.2.0.1"}, {"5640"}) +
      Connections("config_server_connections", {"10.3.0.9", "10.3.0.7"}, {"9000"});
  pb::NetworkPolicyConfig golden;
  // The capture must exist before Generate runs, or the lines logged during generation would be
  // missed.
  LogCapture logs;
  ASSERT_TRUE(Generate(config, &golden));
  EXPECT_TRUE(logs.Contains("Start generating the golden rule based on config"));
  EXPECT_TRUE(logs.Contains("Successfully generated golden rule proto from agent config"));
  EXPECT_TRUE(logs.Contains("Golden output in string:\n"));

  EXPECT_EQ(golden.version(), 0u);
  // The version stays at its default: it parses as 0 and the word never appears in the written
  // text.
  EXPECT_EQ(ReadFile("conf/golden.proto").find("version"), std::string::npos);
  // Ten rules are four loopback rules (IPv4 and IPv6, each ingress and egress) plus an ingress and
  // egress pair for each of the three server lists.
  ASSERT_EQ(golden.network_policy_size(), 10);
  // Expected rule in output order. An empty interface means no interface_info, a port of 0 means
  // no port range, and states are listed in the order they are written.
  struct Row {
    const char* interface;
    pb::IpAddressFamily family;
    pb::MatchSet::Direction direction;
    int protocol;
    const char* src_set;
    const char* dst_set;
    int src_port;
    int dst_port;
    std::vector<pb::ConnectionState> states;
  } rows[] = {
      {"lo", pb::IPv4, pb::MatchSet::INGRESS, 0, "", "", 0, 0, {}},
      {"lo", pb::IPv4, pb::MatchSet::EGRESS, 0, "", "", 0, 0, {}},
      {"lo", pb::IPv6, pb::MatchSet::INGRESS, 0, "", "", 0, 0, {}},
      {"lo", pb::IPv6, pb::MatchSet::EGRESS, 0, "", "", 0, 0, {}},
      {"", pb::IPv4, pb::MatchSet::INGRESS, 6, "qrv-efe-golden-set", "", 443, 0, {pb::ESTABLISHED}},
      {"", pb::IPv4, pb::MatchSet::EGRESS, 6, "", "qrv-efe-golden-set", 0, 443,
       {pb::NEW, pb::ESTABLISHED}},
      {"", pb::IPv4, pb::MatchSet::INGRESS, 6, "qrv-collector-golden-set", "", 5640, 0,
       {pb::ESTABLISHED}},
      {"", pb::IPv4, pb::MatchSet::EGRESS, 6, "", "qrv-collector-golden-set", 0, 5640,
       {pb::NEW, pb::ESTABLISHED}},
      {"", pb::IPv4, pb::MatchSet::INGRESS, 6, "qrv-config-server-golden-set", "", 9000, 0,
       {pb::ESTABLISHED}},
      {"", pb::IPv4, pb::MatchSet::EGRESS, 6, "", "qrv-config-server-golden-set", 0, 9000,
       {pb::NEW, pb::ESTABLISHED}},
  };
  for (int i = 0; i < 10; ++i) {
    const auto& p = golden.network_policy(i);
    const auto& r = rows[i];
    SCOPED_TRACE("rule " + std::to_string(i + 1));
    // Rule ids run from 1 in output order, so row i carries id i + 1.
    EXPECT_EQ(p.id(), static_cast<uint64_t>(i + 1));
    // Server rules carry no interface_info at all, while loopback rules name the loopback
    // interface.
    EXPECT_EQ(p.has_interface_info(), r.interface[0] != '\0');
    EXPECT_EQ(p.interface_info().interface_name(), r.interface);
    EXPECT_EQ(p.match_set().address_family(), r.family);
    EXPECT_EQ(p.match_set().direction(), r.direction);
    EXPECT_EQ(p.match_set().ip_protocol(), r.protocol);
    EXPECT_EQ(p.match_set().src_set_id(), r.src_set);
    EXPECT_EQ(p.match_set().dst_set_id(), r.dst_set);
    // A port appears as a single range whose start and end are both that port.
    EXPECT_EQ(p.match_set().src_ports_size(), r.src_port ? 1 : 0);
    EXPECT_EQ(p.match_set().dst_ports_size(), r.dst_port ? 1 : 0);
    if (r.src_port) {
      EXPECT_EQ(p.match_set().src_ports(0).start_port(), static_cast<uint32_t>(r.src_port));
      EXPECT_EQ(p.match_set().src_ports(0).end_port(), static_cast<uint32_t>(r.src_port));
    }
    if (r.dst_port) {
      EXPECT_EQ(p.match_set().dst_ports(0).start_port(), static_cast<uint32_t>(r.dst_port));
      EXPECT_EQ(p.match_set().dst_ports(0).end_port(), static_cast<uint32_t>(r.dst_port));
    }
    ASSERT_EQ(p.connection_state_size(), static_cast<int>(r.states.size()));
    for (size_t s = 0; s < r.states.size(); ++s) {
      EXPECT_EQ(p.connection_state(static_cast<int>(s)), r.states[s]);
    }
    EXPECT_EQ(p.action().type(), pb::Action::ALLOW);
  }
  // Both catch-all policies are expected to allow everything, and the ingress one keeps id 0,
  // outside the numbered rules.
  EXPECT_TRUE(golden.has_catch_all_ingress_policy());
  EXPECT_EQ(golden.catch_all_ingress_policy().action().type(), pb::Action::ALLOW);
  EXPECT_EQ(golden.catch_all_ingress_policy().id(), 0u);
  EXPECT_EQ(golden.catch_all_egress_policy().action().type(), pb::Action::ALLOW);

  // Sets in key order; consecutive EFEs in any order become one range.
  ASSERT_EQ(golden.address_sets_size(), 3);
  // Sets come out sorted by name, so collector sorts before config-server, which sorts before efe,
  // whatever order the lists had in the config.
  EXPECT_EQ(golden.address_sets(0).set_id(), "qrv-collector-golden-set");
  EXPECT_EQ(golden.address_sets(1).set_id(), "qrv-config-server-golden-set");
  EXPECT_EQ(golden.address_sets(2).set_id(), "qrv-efe-golden-set");
  const pb::AddressSet* efe = FindSet(golden, "qrv-efe-golden-set");
  ASSERT_NE(efe, nullptr);
  EXPECT_EQ(efe->address_family(), pb::IPv4);
  ASSERT_EQ(efe->addr_ranges_size(), 1);
  EXPECT_EQ(efe->subnets_size(), 0);
  EXPECT_EQ(efe->addr_ranges(0).start_ip_addr(), V4Bytes("10.1.1.10"));
  EXPECT_EQ(efe->addr_ranges(0).end_ip_addr(), V4Bytes("10.1.1.12"));
  const pb::AddressSet* servers = FindSet(golden, "qrv-config-server-golden-set");
  ASSERT_EQ(servers->subnets_size(), 2);
  EXPECT_EQ(servers->subnets(0).ip_addr(), V4Bytes("10.3.0.9"));
  EXPECT_EQ(servers->subnets(0).prefix_length(), 32u);
  EXPECT_EQ(servers->subnets(1).ip_addr(), V4Bytes("10.3.0.7"));
}

TEST_F(GoldenRulesTest, RangeOrPrefixes) {
  struct Case {
    std::vector<std::string> addresses;
    std::vector<std::pair<std::string, std::string>> ranges;
    std::vector<std::string> prefixes;
  } cases[] = {
      {{"10.0.0.12", "10.0.0.10", "10.0.0.11"}, {{"10.0.0.10", "10.0.0.12"}}, {}},
      {{"10.0.0.255", "10.0.1.0"}, {{"10.0.0.255", "10.0.1.0"}}, {}},
      {{"10.0.0.10", "10.0.0.12"}, {}, {"10.0.0.10", "10.0.0.12"}},
      {{"10.0.0.10", "10.0.0.10"}, {}, {"10.0.0.10", "10.0.0.10"}},
      {{"10.0.0.10"}, {}, {"10.0.0.10"}},
      {{"0.0.0.0", "0.0.0.1"}, {}, {"0.0.0.0", "0.0.0.1"}},
      {{"255.255.255.254", "255.255.255.255"}, {{"255.255.255.254", "255.255.255.255"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addresses[0] + " and " + std::to_string(c.addresses.size() - 1) + " more");
    pb::NetworkPolicyConfig golden;
    ASSERT_TRUE(Generate(Connections("efe_connections", c.addresses, {"443"}), &golden));
    ASSERT_EQ(golden.address_sets_size(), 1);
    const auto& set = golden.address_sets(0);
    ASSERT_EQ(set.addr_ranges_size(), static_cast<int>(c.ranges.size()));
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(set.addr_ranges(static_cast<int>(i)).start_ip_addr(), V4Bytes(c.ranges[i].first.c_str()));
      EXPECT_EQ(set.addr_ranges(static_cast<int>(i)).end_ip_addr(), V4Bytes(c.ranges[i].second.c_str()));
    }
    ASSERT_EQ(set.subnets_size(), static_cast<int>(c.prefixes.size()));
    for (size_t i = 0; i < c.prefixes.size(); ++i) {
      EXPECT_EQ(set.subnets(static_cast<int>(i)).ip_addr(), V4Bytes(c.prefixes[i].c_str()));
      EXPECT_EQ(set.subnets(static_cast<int>(i)).prefix_length(), 32u);
    }
  }
}

// Only the first port of a list is checked and used. Values from 1 to 65535 pass, while 0, 65536,
// a negative number or non-numeric text fail. "443", "0" passes because the second port is never
// looked at, and "80x" is accepted.
TEST_F(GoldenRulesTest, FirstPortServesTheList) {
  struct Case {
    std::vector<std::string> ports;
    bool ok;
  } cases[] = {
      {{"0"}, false},    {{"65536"}, false}, {{"-1"}, false}, {{"abc"}, false},
      {{"65535"}, true}, {{"1"}, true},      {{"443", "0"}, true}, {{"80x"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ports[0]);
    // Removing the previous case's output makes the exists check below reflect this case alone.
    std::filesystem::remove("conf/golden.proto");
    pb::NetworkPolicyConfig golden;
    LogCapture logs;
    const bool ok = Generate(Connections("efe_connections", {"10.0.0.1", "10.0.0.5"}, c.ports),
                             &golden);
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) {
      EXPECT_TRUE(logs.HasError("Invalid port number: "));
      // A rejected port leaves no golden file behind.
      EXPECT_FALSE(std::filesystem::exists("conf/golden.proto"));
      continue;
    }
    // stoul stops at the first non-digit, so "80x" gives 80, the port the generated rules are
    // expected to carry.
    const uint32_t port = static_cast<uint32_t>(std::stoul(c.ports[0]));
    // Four loopback rules plus the EFE pair, so indices 4 and 5 are the EFE ingress and egress
    // rules.
    ASSERT_EQ(golden.network_policy_size(), 6);
    EXPECT_EQ(golden.network_policy(4).match_set().src_ports(0).start_port(), port);
    EXPECT_EQ(golden.network_policy(5).match_set().dst_ports(0).end_port(), port);
  }
}

// An empty loopback name drops all four loopback rules. A list missing from the config is logged
// but not as an error, and the other lists are still generated.
TEST_F(GoldenRulesTest, EmptyListsAndLoopback) {
  pb::NetworkPolicyConfig golden;
  LogCapture logs;
  ASSERT_TRUE(Generate(Connections("efe_connections", {"10.0.0.1"}, {"443"}) +
                           Connections("config_server_connections", {"10.0.0.2"}, {"80"}),
                       &golden, ""));
  EXPECT_TRUE(logs.Contains("Empty loopback interface, skip golden rule"));
  EXPECT_TRUE(logs.Contains("There is no connections to generate golden rule"));
  EXPECT_FALSE(logs.HasError("There is no connections"));  // an optional list
  // Without loopback rules and without a collector list, the ids still start at 1 and run on with
  // no gap: EFE gets 1 and 2, config server gets 3 and 4.
  ASSERT_EQ(golden.network_policy_size(), 4);
  EXPECT_EQ(golden.network_policy(0).id(), 1u);
  EXPECT_EQ(golden.network_policy(0).match_set().src_set_id(), "qrv-efe-golden-set");
  EXPECT_EQ(golden.network_policy(2).id(), 3u);
  EXPECT_EQ(golden.network_policy(2).match_set().src_set_id(), "qrv-config-server-golden-set");
  EXPECT_EQ(golden.address_sets_size(), 2);
  EXPECT_EQ(FindSet(golden, "qrv-collector-golden-set"), nullptr);
}

// A failed generation must not overwrite an existing golden file, shown by a file holding "old"
// surviving each failure. A config without efe_connections is refused. A bad collector port fails
// the whole run even though the EFE entries are valid.
TEST_F(GoldenRulesTest, FailuresLeaveFileUntouched) {
  struct Case {
    const char* what;
    std::string config;
    const char* error;
  } cases[] = {
      {"no efe", "stats_interval: 1", "Unabled to read config file for golden rule"},
      {"bad collector port",
       Connections("efe_connections", {"10.0.0.1"}, {"443"}) +
           Connections("collectors_connections", {"10.0.0.2"}, {"0"}),
       "Invalid port number: 0"},
  };
  for (const auto& c : cases) {
    WriteFile("conf/golden.proto", "old");
    pb::NetworkPolicyConfig golden;
    LogCapture logs;
    EXPECT_FALSE(Generate(c.config, &golden)) << c.what;
    EXPECT_TRUE(logs.HasError(c.error)) << c.what;
    EXPECT_EQ(ReadFile("conf/golden.proto"), "old") << c.what;
  }
}

// A server address that is not IPv4 text costs only its own entry; the loopback rules and the
// other lists stay, so a fresh install keeps its way to the front end.
TEST_F(GoldenRulesTest, BadAddressRefusesOnlyThatEntry) {
  // The rule count is four loopback rules plus two for each set that keeps at least one address. A
  // list whose only entry is rejected yields no set and no rules.
  struct Case {
    const char* what;
    std::string config;
    std::vector<const char*> errors;
    int rules;  // loopback rules included
    std::vector<std::pair<const char*, std::vector<const char*>>> sets;  // name, /32 members
  } cases[] = {
      {"host name alone",
       Connections("efe_connections", {"efe.example"}, {"443"}) +
           Connections("collectors_connections", {"10.2.0.1"}, {"5640"}),
       {"Server address is not IPv4 dotted text: efe.example",
        "No IPv4 server address to generate golden rule for qrv-efe-golden-set"},
       6,
       {{"qrv-collector-golden-set", {"10.2.0.1"}}}},
      {"ipv6 in list",
       Connections("efe_connections", {"10.0.0.1", "::1", "10.0.0.9"}, {"443"}),
       {"Server address is not IPv4 dotted text: ::1"},
       6,
       {{"qrv-efe-golden-set", {"10.0.0.1", "10.0.0.9"}}}},
      {"empty text among servers",
       Connections("efe_connections", {"10.0.0.1"}, {"443"}) +
           Connections("config_server_connections", {"10.3.0.1 ", "10.3.0.2"}, {"9000"}),
       {"Server address is not IPv4 dotted text: 10.3.0.1 "},
       8,
       {{"qrv-efe-golden-set", {"10.0.0.1"}}, {"qrv-config-server-golden-set", {"10.3.0.2"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pb::NetworkPolicyConfig golden;
    LogCapture logs;
    // Generation still succeeds; the rejected addresses appear only as error lines.
    ASSERT_TRUE(Generate(c.config, &golden));
    for (const char* error : c.errors) {
      EXPECT_TRUE(logs.HasError(error)) << error;
    }
    EXPECT_EQ(golden.network_policy_size(), c.rules);
    // Loopback rules stay first in the output despite the rejected entries.
    EXPECT_EQ(golden.network_policy(0).interface_info().interface_name(), "lo");
    ASSERT_EQ(golden.address_sets_size(), static_cast<int>(c.sets.size()));
    for (const auto& [name, members] : c.sets) {
      const pb::AddressSet* set = FindSet(golden, name);
      ASSERT_NE(set, nullptr) << name;
      ASSERT_EQ(set->subnets_size(), static_cast<int>(members.size())) << name;
      for (size_t i = 0; i < members.size(); ++i) {
        // Remaining members are expected in config order, with the rejected entry simply skipped.
        EXPECT_EQ(set->subnets(static_cast<int>(i)).ip_addr(), V4Bytes(members[i]));
      }
    }
  }
}

// An empty output path is accepted by the generator, which still returns true. Parsing refuses an
// empty path with its own error, and refuses a missing file with a parse error that names it.
TEST_F(GoldenRulesTest, EmptyGoldenPath) {
  WriteFile("conf/enforcer.cfg", Connections("efe_connections", {"10.0.0.1"}, {"443"}));
  EXPECT_TRUE(utils::GenerateGoldenRuleProto("conf/enforcer.cfg", "", "lo"));
  pb::NetworkPolicyConfig golden;
  LogCapture logs;
  EXPECT_FALSE(utils::ParseNetworkPolicyConfigFromFile("", &golden));
  EXPECT_TRUE(logs.HasError("Network policy config file empty"));
  EXPECT_FALSE(utils::ParseNetworkPolicyConfigFromFile("nothing.proto", &golden));
  EXPECT_TRUE(logs.HasError("Error in parsing network policy config file: nothing.proto"));
}

// Maps a base rule plus four copies that differ only in action, checking how each field and each
// action string carry into the proto.
TEST(GetProtoFromRulesTest, FieldMapping) {
  FirewallRule rule(9, "eth0", IpAddressFamily::IPv6, Direction::EGRESS, "DROP");
  rule.interface_id = 4;
  rule.hash_id = "h";
  rule.intent_id = "i";
  rule.match_set.orig_src_set_id = "policy-src";
  // The hashed src_set_id is set alongside orig_src_set_id, and the output is expected to carry
  // the original id.
  rule.match_set.src_set_id = "qz_hashed";
  rule.match_set.ip_protocol = 17;
  rule.match_set.dst_ports = {{53, 53}, {1000, 2000}};
  // RELATED is expected to be dropped from the output, which keeps ESTABLISHED then NEW.
  rule.states = {"ESTABLISHED", "RELATED", "NEW"};
  std::vector<FirewallRule> rules = {rule};
  // ACCEPT is expected to map to ALLOW, LOG to LOG and REDIRECT to REDIRECT, while an unknown
  // string maps to INVALID; the base rule's DROP stays DROP.
  for (const char* action : {"ACCEPT", "LOG", "REDIRECT", "bogus"}) {
    FirewallRule r = rule;
    r.action = action;
    rules.push_back(r);
  }
  AddressSetMap sets;
  AddressSet v6("six", IpAddressFamily::IPv6);
  in6_addr a6;
  inet_pton(AF_INET6, "2001:db8::1", &a6);
  v6.subnets.push_back({IPAddress::FromBytes(&a6, 16), 64});
  v6.addr_ranges.push_back({IPAddress::FromBytes(&a6, 16), IPAddress::FromBytes(&a6, 16)});
  sets[v6.set_id] = v6;
  // A set with family INVALID holding a 16-byte address is expected to be written with a 4-byte
  // ip_addr.
  AddressSet odd("odd", IpAddressFamily::INVALID);
  odd.subnets.push_back({IPAddress::FromBytes(&a6, 16), 8});
  sets[odd.set_id] = odd;
  FirewallRule in_rule;
  in_rule.id = 5;
  in_rule.action = "DROP";
  FirewallRule out_rule;
  out_rule.action = "LOG";

  pb::NetworkPolicyConfig policy;
  // A field set before the call must come back empty, which shows the output is cleared before it
  // is filled.
  policy.set_agent_uuid("stale");
  ASSERT_TRUE(utils::GetProtoFromRules(3, rules, sets, in_rule, out_rule, &policy));
  EXPECT_EQ(policy.version(), 3u);
  EXPECT_EQ(policy.agent_uuid(), "") << "the output is cleared first";
  const auto& p = policy.network_policy(0);
  EXPECT_EQ(p.id(), 9u);
  EXPECT_EQ(p.interface_info().interface_id(), 4u);
  EXPECT_EQ(p.interface_info().interface_name(), "eth0");
  EXPECT_EQ(p.hash_id(), "h");
  EXPECT_EQ(p.match_set().src_set_id(), "policy-src") << "the unhashed id is written";
  EXPECT_EQ(p.match_set().address_family(), pb::IPv6);
  EXPECT_EQ(p.match_set().direction(), pb::MatchSet::EGRESS);
  EXPECT_EQ(p.match_set().ip_protocol(), 17);
  ASSERT_EQ(p.match_set().dst_ports_size(), 2);
  EXPECT_EQ(p.match_set().dst_ports(1).end_port(), 2000u);
  ASSERT_EQ(p.connection_state_size(), 2);
  EXPECT_EQ(p.connection_state(0), pb::ESTABLISHED);
  EXPECT_EQ(p.connection_state(1), pb::NEW);
  EXPECT_EQ(p.action().type(), pb::Action::DROP);
  EXPECT_EQ(policy.network_policy(1).action().type(), pb::Action::ALLOW);
  EXPECT_EQ(policy.network_policy(2).action().type(), pb::Action::LOG);
  EXPECT_EQ(policy.network_policy(3).action().type(), pb::Action::REDIRECT);
  EXPECT_EQ(policy.network_policy(4).action().type(), pb::Action::INVALID);
  EXPECT_EQ(policy.catch_all_ingress_policy().id(), 5u);
  EXPECT_EQ(policy.catch_all_ingress_policy().action().type(), pb::Action::DROP);
  EXPECT_TRUE(policy.has_catch_all_egress_policy());
  EXPECT_FALSE(policy.catch_all_egress_policy().has_action());

  // The sets are kept in a map, so this loop accepts them in either order.
  ASSERT_EQ(policy.address_sets_size(), 2);
  for (const auto& set : policy.address_sets()) {
    if (set.set_id() == "six") {
      EXPECT_EQ(set.address_family(), pb::IPv6);
      EXPECT_EQ(set.subnets(0).ip_addr().size(), 16u);
      EXPECT_EQ(set.subnets(0).prefix_length(), 64u);
      EXPECT_EQ(set.addr_ranges(0).end_ip_addr().size(), 16u);
    } else {
      EXPECT_EQ(set.set_id(), "odd");
      EXPECT_EQ(set.address_family(), pb::INVALID);
      EXPECT_EQ(set.subnets(0).ip_addr().size(), 4u);
    }
  }
}

TEST(GetProtoFromRulesTest, Refusals) {
  FirewallRule good(1, "", IpAddressFamily::IPv4, Direction::INGRESS, "ACCEPT");
  FirewallRule bad_family(2, "", IpAddressFamily::INVALID, Direction::INGRESS, "ACCEPT");
  FirewallRule bad_direction(3, "", IpAddressFamily::IPv4, Direction::INVALID, "ACCEPT");
  FirewallRule catch_all;
  pb::NetworkPolicyConfig policy;
  LogCapture logs;
  // A rule with an invalid family makes the call fail. The good rule before it has already been
  // written, so the output is left holding a partial result.
  EXPECT_FALSE(utils::GetProtoFromRules(0, {good, bad_family}, {}, catch_all, catch_all, &policy));
  EXPECT_TRUE(logs.HasError("Invalid address family"));
  EXPECT_GE(policy.network_policy_size(), 1);
  EXPECT_EQ(policy.network_policy(0).id(), 1u);
  EXPECT_FALSE(utils::GetProtoFromRules(0, {bad_direction}, {}, catch_all, catch_all, &policy));
  EXPECT_TRUE(logs.HasError("Invalid rule direction"));
  // A null output pointer is refused with false.
  EXPECT_FALSE(utils::GetProtoFromRules(0, {good}, {}, catch_all, catch_all, nullptr));
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
