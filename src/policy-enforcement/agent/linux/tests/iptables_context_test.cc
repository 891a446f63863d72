/*
 * Checks the iptables-backed firewall context in two layers. The first layer is its pure text
 * work: rendering rules into iptables lines, writing staged restore and ipset files, parsing saved
 * lines and recognising its own set names. The second layer runs whole applies against the real
 * iptables, ip6tables and ipset tools inside a private network namespace per test. A policy goes
 * in through ApplyPolicyConfigFromController or ApplyCurrentPolicyConfig, is written to staged
 * files and loaded by the restore tools, then read back through QueryIptablesAndPopulateRules or
 * GetSystemFirewallState and compared with the context's rules_, golden_rules_ and address sets,
 * which TestContext exposes. Golden rules come from conf/golden.proto, so a test that wants them
 * runs WriteGolden before it constructs its context. Flags a test changes are put back by the
 * fixture's FlagSaver, and relative file names land in the fixture's directory dir_.
 */
#include "policy-enforcement/agent/linux/iptables_context.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>
// PCRE2 takes its code unit width from this macro, which must be set before the header; 8 selects
// the byte-string API that pcre2_compile and pcre2_substring_number_from_name resolve to below,
// matching the std::string patterns.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "policy-enforcement/agent/common/address_set_naming.h"
#include "policy-enforcement/agent/common/golden_rules.h"
#include "policy-enforcement/agent/common/tests/ip_literals.h"
#include "policy-enforcement/agent/common/tests/log_capture.h"
#include "policy-enforcement/agent/common/tests/policy_builder.h"
#include "policy-enforcement/agent/common/tests/temp_dir.h"
#include "policy-enforcement/agent/linux/linux_command_executer.h"
#include "policy-enforcement/agent/linux/tests/private_netns.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

namespace pb = PolicyEnforcementProto;
using test::AddPort;
using test::AddRange;
using test::AddRule;
using test::AddSet;
using test::AddSubnet;
using test::V4Bytes;
using test::V6Bytes;

// Opens the context's lists and generations to the tests.
class TestContext : public IPTablesContext {
 public:
  using FirewallContext::address_sets_;
  using FirewallContext::catch_all_egress_;
  using FirewallContext::catch_all_ingress_;
  using FirewallContext::golden_address_sets_;
  using FirewallContext::golden_rules_;
  using FirewallContext::rules_;
  using IPTablesContext::delete_lines_v4_;
  using IPTablesContext::delete_lines_v6_;
  using IPTablesContext::internal_rules_;
};

// Builds a minimal rule that varies only in direction, protocol, action and family; the two
// leading constructor arguments are the same for every rule made here, so a case's rendered line
// depends only on the fields that case then sets.
FirewallRule Rule(Direction direction, uint32_t protocol, const std::string& action = "ACCEPT",
                  IpAddressFamily family = IpAddressFamily::IPv4) {
  FirewallRule rule(7, "", family, direction, action);
  rule.match_set.ip_protocol = protocol;
  return rule;
}

// Splits text on newlines without keeping them: a, newline, b, newline gives the two lines a and
// b, a doubled newline keeps an empty line between, and an empty text gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t pos; (pos = text.find('\n', start)) != std::string::npos; start = pos + 1) {
    lines.push_back(text.substr(start, pos - start));
  }
  // A last piece with no trailing newline still counts as a line; when the text ends in a newline,
  // start equals the size here and no empty line is added.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Runs argv through the agent's own command executer with an empty second Command field and
// returns whatever the command printed; the exit status reaches the caller only when status is
// given, so setup commands whose failure a test tolerates can pass nothing.
std::string Tool(const std::vector<std::string>& argv, int* status = nullptr) {
  std::string out;
  const int s = ExecuteCommand(Command{argv, ""}, &out);
  if (status != nullptr) *status = s;
  return out;
}

// Base fixture for every test here: it runs inside TempDirTest's directory and turns test_mode
// off, so the context really executes commands unless a test turns the flag back on, as
// TestModeOnlyPrints does.
class IptablesContextTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    FLAGS_test_mode = false;
    // A relative path: the golden proto is read from the temporary directory, where WriteGolden or
    // a test's own GenerateGoldenRuleProto call writes it; once the file is removed, as in the
    // Dumps test, a new context has no golden sets to map.
    FLAGS_golden_rule_file = "conf/golden.proto";
  }

 private:
  // Every flag a test sets goes back when it ends, also when an assertion ends it early.
  gflags::FlagSaver flags_;
};

// Each case renders one rule into a single line, the direction choosing QZ_INPUT or QZ_OUTPUT; an
// empty expected line means ConstructCommand must refuse the rule. ICMP drops its port list,
// protocol 0 drops -p, 253 prints as a number and 300 is refused; a comment keeps quotes and
// backslashes escaped but loses its newline and carriage return, so now, newline, and becomes
// nowand; an interface holding a blank, the LOG and REDIRECT actions and a missing direction are
// all refused.
TEST_F(IptablesContextTest, RenderingEdgeCases) {
  TestContext context;
  FirewallRule ports = Rule(Direction::EGRESS, 6);
  ports.match_set.dst_ports = {{80, 80}, {8000, 8080}, {443, 443}};
  FirewallRule icmp_ports = Rule(Direction::INGRESS, 1);
  icmp_ports.match_set.dst_ports = {{80, 80}};
  FirewallRule states = Rule(Direction::INGRESS, 6);
  states.states = {"NEW", "ESTABLISHED"};
  FirewallRule comment = Rule(Direction::INGRESS, 0);
  comment.comment = "say \"hi\"\\ now\nand\r COMMIT";
  FirewallRule any_mixed = Rule(Direction::INGRESS, 17);
  // An any-port range anywhere in the list, here 0 to 65535 beside 53, and a lone 0 to 0 range
  // both leave the rendered line with no port match at all, as this case's expected line shows.
  any_mixed.match_set.src_ports = {{53, 53}, {0, 65535}};
  any_mixed.match_set.dst_ports = {{0, 0}};
  FirewallRule sets = Rule(Direction::EGRESS, 6);
  sets.match_set.src_set_id = "qz_a";
  sets.match_set.dst_set_id = "qz_b";
  FirewallRule iface = Rule(Direction::INGRESS, 6);
  iface.interface_name = "eth0.100";
  FirewallRule iface_out = Rule(Direction::EGRESS, 0);
  iface_out.interface_name = "veth-a.1";
  FirewallRule bad_iface = Rule(Direction::INGRESS, 6);
  bad_iface.interface_name = "eth0 -j DROP";
  FirewallRule too_many = Rule(Direction::INGRESS, 6);
  // Sixteen one-port entries, 1 to 16, one more than the fifteen entries iptables' multiport match
  // takes, so the case expects a refusal.
  for (uint32_t p = 1; p <= 16; ++p) too_many.match_set.dst_ports.emplace_back(p, p);
  // One expected outcome per rule; what names the case in failure messages.
  struct Case {
    const char* what;
    FirewallRule rule;
    std::string line;  // empty: refused
  } cases[] = {
      {"udp plain", Rule(Direction::INGRESS, 17), "-A QZ_INPUT -p udp -j ACCEPT"},
      {"ports", ports, "-A QZ_OUTPUT -p tcp -m multiport --dports 80,8000:8080,443 -j ACCEPT"},
      {"icmp ignores ports", icmp_ports, "-A QZ_INPUT -p icmp -j ACCEPT"},
      {"protocol 0", Rule(Direction::INGRESS, 0, "DROP"), "-A QZ_INPUT -j DROP"},
      {"protocol 253", Rule(Direction::INGRESS, 253), "-A QZ_INPUT -p 253 -j ACCEPT"},
      {"protocol 300", Rule(Direction::INGRESS, 300), ""},
      {"states", states, "-A QZ_INPUT -p tcp -m conntrack --ctstate NEW,ESTABLISHED -j ACCEPT"},
      {"comment", comment,
       "-A QZ_INPUT -m comment --comment \"say \\\"hi\\\"\\\\ nowand COMMIT\" -j ACCEPT"},
      {"any among ranges", any_mixed, "-A QZ_INPUT -p udp -j ACCEPT"},
      {"sets", sets,
       "-A QZ_OUTPUT -p tcp -m set --match-set qz_a src -m set --match-set qz_b dst -j ACCEPT"},
      {"interface in", iface, "-A QZ_INPUT -i eth0.100 -p tcp -j ACCEPT"},
      {"interface out", iface_out, "-A QZ_OUTPUT -o veth-a.1 -j ACCEPT"},
      {"interface with blank", bad_iface, ""},
      {"LOG", Rule(Direction::INGRESS, 6, "LOG"), ""},
      {"REDIRECT", Rule(Direction::INGRESS, 6, "REDIRECT"), ""},
      {"no direction", Rule(Direction::INVALID, 6), ""},
      {"16 port slots", too_many, ""},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty value proves that a refused rule clears the output instead of
    // leaving the previous text there.
    std::string line = "stale";
    EXPECT_EQ(context.ConstructCommand(c.rule, "QZ_INPUT", "QZ_OUTPUT", &line), !c.line.empty())
        << c.what;
    EXPECT_EQ(line, c.line.empty() ? "" : c.line) << c.what;
  }

  // A learned text is enqueued as it is, even when the fields would not render.
  FirewallRule learned = Rule(Direction::INGRESS, 300, "LOG", IpAddressFamily::IPv6);
  learned.string_rep = "-A QZ_INPUT -p 300 -j LOG";
  std::vector<std::string> v4, v6;
  ASSERT_TRUE(context.EnqueueAllRules({Rule(Direction::INGRESS, 6), learned}, "QZ_INPUT",
                                      "QZ_OUTPUT", &v4, &v6));
  EXPECT_EQ(v4, (std::vector<std::string>{"-A QZ_INPUT -p tcp -j ACCEPT"}));
  EXPECT_EQ(v6, (std::vector<std::string>{"-A QZ_INPUT -p 300 -j LOG"}));
  // A rule with neither IPv4 nor IPv6 family has no list to go to, so EnqueueAllRules reports
  // failure.
  FirewallRule no_family = Rule(Direction::INGRESS, 6, "ACCEPT", IpAddressFamily::INVALID);
  EXPECT_FALSE(context.EnqueueAllRules({no_family}, "QZ_INPUT", "QZ_OUTPUT", &v4, &v6));
}

// In whole-table mode the file declares INPUT, FORWARD and OUTPUT with policies taken from the
// fourth, last and sixth arguments, declares the agent's four chains with no policy, jumps to the
// golden chains at position 1 and to the policy chains at position 2, and ends each agent chain
// with RETURN so unmatched packets go back to the built-in chain.
TEST_F(IptablesContextTest, StagedFileBytesInBothModes) {
  TestContext context;
  ASSERT_TRUE(context.WriteIptablesFile(FLAGS_StagedIptables, {"-A QZ_INPUT -p tcp -j ACCEPT"},
                                        {"-A QZ_GOLDEN_INPUT -i lo -j ACCEPT"}, "QZ_INPUT",
                                        "ACCEPT", "QZ_OUTPUT", "DROP", true, true, "DROP"));
  EXPECT_EQ(ReadFile(FLAGS_StagedIptables),
            "# Generated by Quorvalis Enforcement Agent\n"
            "*filter\n"
            ":INPUT ACCEPT\n"
            ":FORWARD DROP\n"
            ":OUTPUT DROP\n"
            ":QZ_INPUT -\n"
            ":QZ_OUTPUT -\n"
            ":QZ_GOLDEN_INPUT -\n"
            ":QZ_GOLDEN_OUTPUT -\n"
            "-I INPUT 1 -j QZ_GOLDEN_INPUT\n"
            "-I OUTPUT 1 -j QZ_GOLDEN_OUTPUT\n"
            "-A QZ_GOLDEN_INPUT -i lo -j ACCEPT\n"
            "-A QZ_GOLDEN_INPUT -j RETURN\n"
            "-A QZ_GOLDEN_OUTPUT -j RETURN\n"
            "-I INPUT 2 -j QZ_INPUT\n"
            "-I OUTPUT 2 -j QZ_OUTPUT\n"
            "-A QZ_INPUT -p tcp -j ACCEPT\n"
            "-A QZ_INPUT -j RETURN\n"
            "-A QZ_OUTPUT -j RETURN\n"
            "COMMIT\n");

  // Own-chains mode writes no built-in chain lines, so the LOG input policy passed below never
  // appears; instead the file flushes the agent's four chains and turns each queued v6 delete line
  // into a -D line before the jumps are inserted again.
  context.UpdateControlQrvRulesOnlyFlag(true);
  // The queued lines show the conversion: each jump line becomes a -D of the same jump, the
  // repeated input jump is deleted twice, and the chain's own RETURN line yields no -D at all.
  context.delete_lines_v6_ = {kDefaultQZInputRule, kDefaultQZGoldenOutputRule,
                              "-A QZ_INPUT -j RETURN", kDefaultQZInputRule};
  ASSERT_TRUE(context.WriteIptablesFile(FLAGS_StagedIp6tables, {}, {}, "QZ_INPUT", "LOG",
                                        "QZ_OUTPUT", "-", true, true));
  EXPECT_EQ(ReadFile(FLAGS_StagedIp6tables),
            "# Generated by Quorvalis Enforcement Agent\n"
            "*filter\n"
            ":QZ_INPUT -\n"
            ":QZ_OUTPUT -\n"
            ":QZ_GOLDEN_INPUT -\n"
            ":QZ_GOLDEN_OUTPUT -\n"
            "-F QZ_GOLDEN_INPUT\n-F QZ_GOLDEN_OUTPUT\n-F QZ_INPUT\n-F QZ_OUTPUT\n"
            "-D INPUT -j QZ_INPUT\n"
            "-D OUTPUT -j QZ_GOLDEN_OUTPUT\n"
            "-D INPUT -j QZ_INPUT\n"
            "-I INPUT 1 -j QZ_GOLDEN_INPUT\n"
            "-I OUTPUT 1 -j QZ_GOLDEN_OUTPUT\n"
            "-A QZ_GOLDEN_INPUT -j RETURN\n"
            "-A QZ_GOLDEN_OUTPUT -j RETURN\n"
            "-I INPUT 2 -j QZ_INPUT\n"
            "-I OUTPUT 2 -j QZ_OUTPUT\n"
            "-A QZ_INPUT -j RETURN\n"
            "-A QZ_OUTPUT -j RETURN\n"
            "COMMIT\n");
  // Writing the file consumes the queued delete lines, so a later write does not delete the same
  // jumps again.
  EXPECT_TRUE(context.delete_lines_v6_.empty());

  // The temporary files: no built-in chain lines, no jumps, no golden chains, no flushes.
  ASSERT_TRUE(context.WriteIptablesFile(FLAGS_TemporaryIptables, {"-A QZ_TEMP_INPUT -j DROP"}, {},
                                        "QZ_TEMP_INPUT", "-", "QZ_TEMP_OUTPUT", "-", false,
                                        false));
  EXPECT_EQ(ReadFile(FLAGS_TemporaryIptables),
            "# Generated by Quorvalis Enforcement Agent\n*filter\n:QZ_TEMP_INPUT -\n"
            ":QZ_TEMP_OUTPUT -\n-A QZ_TEMP_INPUT -j DROP\nCOMMIT\n");

  // A link planted at a working file's name is refused, not followed.
  ASSERT_EQ(symlink("/etc/planted-target", "planted"), 0);
  LogCapture logs;
  EXPECT_FALSE(context.WriteIptablesFile("planted", {}, {}, "A", "-", "B", "-", false, false));
  EXPECT_TRUE(logs.HasError("Failed to open file 'planted' for writing: "));
}

TEST_F(IptablesContextTest, IpsetFileWithCovers) {
  TestContext context;
  AddressSet wide("wide", IpAddressFamily::IPv4);
  wide.addr_ranges.push_back({V4("10.0.0.0"), V4("10.1.255.255")});
  wide.subnets.push_back({V4("192.168.1.0"), 24});
  AddressSet all("all", IpAddressFamily::IPv4);
  all.addr_ranges.push_back({V4("0.0.0.0"), V4("255.255.255.255")});
  AddressSet zero("zero", IpAddressFamily::IPv6);
  zero.subnets.push_back({IPAddress(), 0});
  AddressSet six("six", IpAddressFamily::IPv6);
  six.addr_ranges.push_back({V6("2001:db8::1"), V6("2001:db8::3")});
  AddressSet odd("odd", IpAddressFamily::IPv4);
  odd.addr_ranges.push_back({V4("10.0.0.5"), V4("10.0.0.17")});
  odd.addr_ranges.push_back({V4("10.0.0.9"), V4("10.0.0.1")});  // backwards: nothing
  odd.addr_ranges.push_back({V4("255.255.255.254"), V4("255.255.255.255")});
  const AddressSetMap sets = {{"a_wide", wide}, {"b_all", all}, {"c_zero", zero},
                              {"d_six", six}, {"e_odd", odd}};
  // With content requested and no existing sets, every set is created and filled directly.
  ASSERT_TRUE(context.WriteIpsetFile("ipset-file", sets, true, {}));
  EXPECT_EQ(ReadFile("ipset-file"),
            "create a_wide hash:net family inet\n"
            "add a_wide 10.0.0.0/15\n"
            "add a_wide 192.168.1.0/24\n"
            "create b_all hash:net family inet\n"
            "add b_all 0.0.0.0/1\n"
            "add b_all 128.0.0.0/1\n"
            "create c_zero hash:net family inet6\n"
            "add c_zero ::/1\n"
            "add c_zero 8000::/1\n"
            "create d_six hash:net family inet6\n"
            "add d_six 2001:db8::1/128\n"
            "add d_six 2001:db8::2/127\n"
            "create e_odd hash:net family inet\n"
            "add e_odd 10.0.0.5/32\n"
            "add e_odd 10.0.0.6/31\n"
            "add e_odd 10.0.0.8/29\n"
            "add e_odd 10.0.0.16/31\n"
            "add e_odd 255.255.255.254/31\n");

  // Live sets are refilled through the swap set; without content only new sets are created.
  ASSERT_TRUE(context.WriteIpsetFile("ipset-file", {{"d_six", six}, {"x_new", odd}}, true,
                                     {"d_six", "qz_swap6", "foreign"}));
  // d_six already exists, so it is rebuilt in the IPv6 swap set and swapped in, the swap set
  // destroyed before and after; x_new is not listed as existing and is created in place, while the
  // foreign name in the list produces no line.
  EXPECT_EQ(ReadFile("ipset-file"),
            "destroy qz_swap6\n"
            "create qz_swap6 hash:net family inet6\n"
            "add qz_swap6 2001:db8::1/128\n"
            "add qz_swap6 2001:db8::2/127\n"
            "swap qz_swap6 d_six\n"
            "destroy qz_swap6\n"
            "create x_new hash:net family inet\n"
            "add x_new 10.0.0.5/32\n"
            "add x_new 10.0.0.6/31\n"
            "add x_new 10.0.0.8/29\n"
            "add x_new 10.0.0.16/31\n"
            "add x_new 255.255.255.254/31\n");
  // Without content, existing sets are left as they are and new ones are only created, with no add
  // lines.
  ASSERT_TRUE(context.WriteIpsetFile("ipset-file", {{"d_six", six}, {"x_new", odd}}, false,
                                     {"d_six", "qz_swap6"}));
  EXPECT_EQ(ReadFile("ipset-file"), "create x_new hash:net family inet\n");

  // More members than ipset's default bound: the set is made big enough.
  AddressSet many("many", IpAddressFamily::IPv4);
  for (uint32_t i = 0; i < 70000; ++i) {
    many.subnets.push_back({IPAddress::FromV4(0x0a000000 + 2 * i), 32});
  }
  ASSERT_TRUE(context.WriteIpsetFile("ipset-file", {{"many", many}}, true, {}));
  EXPECT_EQ(Lines(ReadFile("ipset-file"))[0], "create many hash:net family inet maxelem 70000");
}

// Each saved line is parsed with IPv6 family, the first argument being true; when ok is false the
// parse must fail and the other fields go unused. Direction follows the chain: INPUT, QZ_INPUT and
// QZ_TEMP_INPUT are ingress, QZ_OUTPUT is egress, and FORWARD, DOCKER and even INPUT_direct are
// neither, so the name is matched whole. A leading packets:bytes pair sets total_pkts; a line
// without a target or with a negated match fails.
TEST_F(IptablesContextTest, ParsesSavedLines) {
  struct Case {
    const char* line;
    bool ok;
    const char* chain;
    Direction direction;
    const char* interface;
    uint32_t protocol;
    const char* src_set;
    const char* dst_set;
    std::vector<PortRange> dst_ports;
    std::vector<std::string> states;
    const char* comment;
    const char* target;
    uint64_t pkts;
  } cases[] = {
      {"[3:180] -A INPUT -j QZ_GOLDEN_INPUT", true, "INPUT", Direction::INGRESS, "", 0, "", "",
       {}, {}, "", "QZ_GOLDEN_INPUT", 3},
      {"[0:0] -A QZ_INPUT -i eth0.100 -p tcp -m set --match-set qz_a src -m set --match-set qz_b "
       "dst -m multiport --dports 80,8000:8080 -m conntrack --ctstate NEW,ESTABLISHED -m comment "
       "--comment \"say \\\"hi\\\" it\\'s COMMIT\" -j ACCEPT",
       true, "QZ_INPUT", Direction::INGRESS, "eth0.100", 6, "qz_a", "qz_b", {{80, 80}, {8000, 8080}},
       {"NEW", "ESTABLISHED"}, "say \"hi\" it's COMMIT", "ACCEPT", 0},
      // Quoted text is one token: the chain is the rule's own.
      {"-A QZ_OUTPUT -m comment --comment \"see -A INPUT -j DROP\" -j ACCEPT", true, "QZ_OUTPUT",
       Direction::EGRESS, "", 0, "", "", {}, {}, "see -A INPUT -j DROP", "ACCEPT", 0},
      {"-A QZ_OUTPUT -o veth-a.1 -p udp -j DROP", true, "QZ_OUTPUT", Direction::EGRESS, "veth-a.1",
       17, "", "", {}, {}, "", "DROP", 0},
      {"-A QZ_TEMP_INPUT -i br@x+1 -p mobility-header -j ACCEPT", true, "QZ_TEMP_INPUT",
       Direction::INGRESS, "br@x+1", 135, "", "", {}, {}, "", "ACCEPT", 0},
      {"-A INPUT -p 253 -j ACCEPT", true, "INPUT", Direction::INGRESS, "", 253, "", "", {}, {}, "",
       "ACCEPT", 0},
      {"[1:2] -A INPUT_direct -i eth0 -j RETURN", true, "INPUT_direct", Direction::INVALID, "", 0,
       "", "", {}, {}, "", "RETURN", 1},
      {"-A DOCKER -j RETURN", true, "DOCKER", Direction::INVALID, "", 0, "", "", {}, {}, "",
       "RETURN", 0},
      {"-A FORWARD -m set --match-set foreign src -j DROP", true, "FORWARD", Direction::INVALID,
       "", 0, "foreign", "", {}, {}, "", "DROP", 0},
      {"-A INPUT -p tcp", false, "", Direction::INVALID, "", 0, "", "", {}, {}, "", "", 0},
      {"-A INPUT ! -s 10.0.0.1/32 -j DROP", false, "", Direction::INVALID, "", 0, "", "", {}, {},
       "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FirewallRule rule;
    std::string chain;
    // Quoted comments are unescaped, so the backslash before a quote or an apostrophe disappears
    // in the parsed comment.
    const bool ok = IPTablesContext::ParseRuleFromIPTableString(true, c.line, &rule, &chain);
    ASSERT_EQ(ok, c.ok);
    if (!ok) continue;
    EXPECT_EQ(chain, c.chain);
    EXPECT_EQ(rule.match_set.direction, c.direction);
    // The direction read straight from the raw line must agree with the one the full parse
    // produced.
    EXPECT_EQ(IPTablesContext::GetDirectionFromString(c.line), c.direction);
    EXPECT_EQ(rule.interface_name, c.interface);
    EXPECT_EQ(rule.match_set.ip_protocol, c.protocol);
    EXPECT_EQ(rule.match_set.src_set_id, c.src_set);
    EXPECT_EQ(rule.match_set.dst_set_id, c.dst_set);
    // Port lists compare as ranges: 80 alone is the range 80 to 80 and 8000:8080 the range 8000 to
    // 8080.
    EXPECT_TRUE(ComparePortRangeVector(rule.match_set.dst_ports, c.dst_ports));
    EXPECT_EQ(rule.states, c.states);
    EXPECT_EQ(rule.comment, c.comment);
    EXPECT_EQ(rule.action, c.target);
    EXPECT_EQ(rule.total_pkts, c.pkts);
    EXPECT_EQ(rule.match_set.family, IpAddressFamily::IPv6);
  }

  // The numbered groups the parsers read are the named ones, in every pattern.
  struct Group {
    const std::string* pattern;
    const char* name;
    int number;
  };
  // Each entry pairs a named group in one of the parser patterns with the number the parser code
  // reads it by.
  const Group groups[] = {
      {&IPTablesContext::kTableRegexStr, "table", 1},
      {&IPTablesContext::kPolicyRegexStr, "chain", 1},
      {&IPTablesContext::kPolicyRegexStr, "policy", 2},
      {&IPTablesContext::kPolicyRegexStr, "packet_count", 5},
      {&IPTablesContext::kPolicyRegexStr, "byte_count", 6},
      {&IPTablesContext::kRuleStatsRegexStr, "pkts", 2},
      {&IPTablesContext::kRuleStatsRegexStr, "bytes", 3},
      {&IPTablesContext::kRuleStatsRegexStr, "rule", 4},
      {&IPTablesContext::kRuleRegexStr, "pkts", rule_group::kPkts},
      {&IPTablesContext::kRuleRegexStr, "bytes", rule_group::kBytes},
      {&IPTablesContext::kRuleRegexStr, "chain", rule_group::kChain},
      {&IPTablesContext::kRuleRegexStr, "ingress_interface", rule_group::kIngressInterface},
      {&IPTablesContext::kRuleRegexStr, "egress_interface", rule_group::kEgressInterface},
      {&IPTablesContext::kRuleRegexStr, "protocol", rule_group::kProtocol},
      {&IPTablesContext::kRuleRegexStr, "src_set", rule_group::kSrcSet},
      {&IPTablesContext::kRuleRegexStr, "dst_set", rule_group::kDstSet},
      {&IPTablesContext::kRuleRegexStr, "src_mports", rule_group::kSrcPorts},
      {&IPTablesContext::kRuleRegexStr, "dst_mports", rule_group::kDstPorts},
      {&IPTablesContext::kRuleRegexStr, "states", rule_group::kStates},
      {&IPTablesContext::kRuleRegexStr, "comment", rule_group::kComment},
      {&IPTablesContext::kRuleRegexStr, "target", rule_group::kTarget},
      {&IPTablesContext::kIpsetCreateRegexStr, "set_name", 1},
      {&IPTablesContext::kIpsetCreateRegexStr, "set_type", 2},
      {&IPTablesContext::kIpsetCreateRegexStr, "set_af", 3},
      {&IPTablesContext::kIpsetAddRegexStr, "set_name", 1},
      {&IPTablesContext::kIpsetAddRegexStr, "subnet", 4},
      {&IPTablesContext::kIpsetAddRegexStr, "prefix", 5},
      {&IPTablesContext::kIpsetAddRegexStr, "ipaddr", 6},
      {&IPTablesContext::kRuleChainRegexStr, "chain", 4},
  };
  // Compiling each pattern and asking PCRE2 for a group's number by name catches a group added or
  // removed earlier in a pattern, which would shift the number of every later group.
  for (const auto& g : groups) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(g.pattern->data()),
                                     g.pattern->size(), 0, &error, &offset, nullptr);
    ASSERT_NE(code, nullptr) << *g.pattern;
    EXPECT_EQ(pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(g.name)),
              g.number)
        << g.name << " in " << *g.pattern;
    pcre2_code_free(code);
  }
  // An IPv4 parse of a short interface name; the chain it leaves in in_chain is what the failing
  // parse below must not overwrite.
  const std::string in_line = "-A QZ_INPUT -i e2 -j DROP";
  FirewallRule in_rule;
  std::string in_chain;
  ASSERT_TRUE(IPTablesContext::ParseRuleFromIPTableString(false, in_line, &in_rule, &in_chain));
  EXPECT_EQ(in_rule.interface_name, "e2");

  // A line that drives the engine to its match limit is a failed parse, never a crash.
  std::string heavy = "-A INPUT";
  // Twenty-four -m x pieces followed by a -j with no target leave the pattern no match to find,
  // and the search reaches PCRE2's match limit; the parse must then return false, log both errors
  // and leave in_chain at QZ_INPUT from the parse above.
  for (int i = 0; i < 24; ++i) heavy += " -m x";
  heavy += " -j";
  LogCapture logs;
  EXPECT_FALSE(IPTablesContext::ParseRuleFromIPTableString(false, heavy, &in_rule, &in_chain));
  EXPECT_TRUE(logs.HasError("Pattern could not be matched against line: match limit exceeded"));
  EXPECT_TRUE(logs.HasError("Unable to regex parse the iptables rule: " + heavy));
  EXPECT_EQ(in_chain, "QZ_INPUT") << "a failed parse leaves its outputs alone";
  // Pins the rule pattern's length so that any edit to it shows up here and the group table above
  // gets checked again.
  EXPECT_EQ(IPTablesContext::kRuleRegexStr.size(), 1119u + 2 * 15)
      << "the pattern of the read-back, its interface groups widened";
}

// Agent-owned set names are qz_ followed by exactly 28 characters, as 27 and 29 fail, and a run of
// upper-case letters is refused; the two swap names qualify although shorter, while other owners'
// names, the unconverted golden set id among them, do not.
TEST_F(IptablesContextTest, AgentIpsetNames) {
  const std::pair<std::string, bool> cases[] = {
      {"qz_" + std::string(28, 'a'), true},
      {utils::ConvertAddressSetId("web"), true},
      {"qz_swap4", true},
      {"qz_swap6", true},
      {"qz_" + std::string(28, 'A'), false},
      {"qz_" + std::string(27, 'a'), false},
      {"qz_" + std::string(29, 'a'), false},
      {"docker-blocklist", false},
      {"qrv-efe-golden-set", false},
  };
  for (const auto& [name, agent] : cases) {
    EXPECT_EQ(IPTablesContext::IsAgentIpsetName(name), agent) << name;
  }
}

// In test mode the delete is printed once for iptables and once for ip6tables as CMD lines with a
// 2>&1 suffix instead of being run, with the doubled blank in the rule reduced to one;
// ExecutableExists still answers from the real system and prints nothing.
TEST_F(IptablesContextTest, TestModeOnlyPrints) {
  FLAGS_test_mode = true;
  TestContext context;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(IPTablesContext::ExecutableExists("true"));
  EXPECT_FALSE(IPTablesContext::ExecutableExists("qrv-no-such-tool"));
  DeleteRuleFromTable("filter", "-D INPUT  -j QZ_INPUT");
  const std::string out = testing::internal::GetCapturedStdout();
  // Turned off before the assertions so nothing after the capture runs in print mode; the
  // FlagSaver would restore it at the end of the test as well.
  FLAGS_test_mode = false;
  EXPECT_EQ(out,
            "CMD: iptables -t filter -D INPUT -j QZ_INPUT 2>&1\n"
            "CMD: ip6tables -t filter -D INPUT -j QZ_INPUT 2>&1\n");
}

// ---- On the real tools, in a network namespace of the test's own ----

class NamespaceTest : public IptablesContextTest {
 protected:
  // When a private namespace cannot be entered, EnterPrivateNetns returns the reason and the test
  // is skipped rather than run against the host's tables.
  void SetUp() override {
    IptablesContextTest::SetUp();
    // Every test gets a fresh namespace; the host's tables are never touched.
    const std::string why_not = test::EnterPrivateNetns();
    if (!why_not.empty()) {
      GTEST_SKIP() << why_not;
    }
  }

  // Golden rules from a configuration: loopback, and one front end and one collector.
  void WriteGolden() {
    // Two front-end endpoints and one collector; GenerateGoldenRuleProto turns this, with lo for
    // the loopback rules, into the proto the context reads at construction, which
    // WholeTableApplyIsExactAndStable expects to yield eight golden rules, all in QZ_GOLDEN_
    // chains.
    WriteFile("conf/enforcer.cfg",
              "efe_connections { endpoint { address: \"10.0.0.1\" port_str: \"443\" } }\n"
              "efe_connections { endpoint { address: \"10.0.0.2\" port_str: \"443\" } }\n"
              "collectors_connections { endpoint { address: \"10.0.0.9\" port_str: \"5640\" } }\n");
    ASSERT_TRUE(utils::GenerateGoldenRuleProto("conf/enforcer.cfg", "conf/golden.proto", "lo"));
  }

  // Saves one family's filter table and keeps only rule and chain lines, dropping blank lines and
  // the comment lines that carry the save time, so two saves of an unchanged table compare equal.
  static std::string Save(bool ipv6) {
    int status;
    std::string out = Tool({ipv6 ? "ip6tables-save" : "iptables-save", "-t", "filter"}, &status);
    EXPECT_EQ(status, 0) << out;
    std::string kept;
    for (const auto& line : Lines(out)) {
      if (!line.empty() && line[0] != '#') kept += line + "\n";
    }
    return kept;
  }
  static std::vector<std::string> ChainRules(const std::string& save, const std::string& chain) {
    std::vector<std::string> rules;
    for (const auto& line : Lines(save)) {
      // The trailing blank keeps a chain name from matching a longer one, so INPUT does not pick
      // up INPUT_direct.
      if (line.rfind("-A " + chain + " ", 0) == 0) rules.push_back(line);
    }
    return rules;
  }
  // Lists every set with each line cut at its initval, the hash seed a refilled set gets anew, and
  // sorts the lines since member order may change with the seed.
  static std::vector<std::string> SetsSaved() {
    std::vector<std::string> lines;
    for (std::string line : Lines(Tool({"ipset", "save"}))) {
      const size_t seed = line.find(" initval ");
      lines.push_back(seed == std::string::npos ? line : line.substr(0, seed));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  static std::vector<std::string> Members(const std::string& set) {
    std::vector<std::string> members;
    for (const auto& line : Lines(Tool({"ipset", "save", set}))) {
      // Keeps the last token of each add line, the member itself; ipset prints a single host
      // without a length suffix, which ExpectLive copies when it builds its expectation.
      if (line.rfind("add ", 0) == 0) members.push_back(line.substr(line.rfind(' ') + 1));
    }
    return members;
  }

  // IPv4 and IPv6 rules on sets with subnets and ranges, both catch-alls.
  static pb::NetworkPolicyConfig Policy() {
    // Adds an IPv4 egress DROP to the wide set whose ports include an any range, an IPv6 rule
    // bound to an interface, a rule on the db set with port 8443, and an IPv6 egress DROP with
    // protocol number 135, so one apply exercises ranges, sets, interfaces, states and both
    // families.
    pb::NetworkPolicyConfig policy = test::BasePolicy();
    auto* wide = AddSet(&policy, "wide", pb::IPv4);
    AddRange(wide, V4Bytes("10.8.0.0"), V4Bytes("10.9.255.255"));
    AddRange(wide, V4Bytes("172.16.0.1"), V4Bytes("172.16.0.2"));
    auto* out = AddRule(&policy, 2, pb::Action::DROP);
    out->mutable_match_set()->set_direction(pb::MatchSet::EGRESS);
    out->mutable_match_set()->set_dst_set_id("wide");
    out->mutable_match_set()->set_ip_protocol(pb::UDP);
    AddPort(out->mutable_match_set()->mutable_dst_ports(), 53, 53);
    AddPort(out->mutable_match_set()->mutable_dst_ports(), 0, 65535);
    // Added ESTABLISHED first; the live table prints them as NEW,ESTABLISHED, which the
    // whole-table test checks.
    out->add_connection_state(pb::ESTABLISHED);
    out->add_connection_state(pb::NEW);
    auto* v6 = AddRule(&policy, 3);
    v6->mutable_match_set()->set_address_family(pb::IPv6);
    v6->mutable_match_set()->set_src_set_id("six");
    v6->mutable_interface_info()->set_interface_name("veth-a.1");
    AddPort(v6->mutable_match_set()->mutable_dst_ports(), 22, 22);
    auto* second = AddRule(&policy, 5);
    second->mutable_match_set()->set_src_set_id("db");
    AddPort(second->mutable_match_set()->mutable_dst_ports(), 8443, 8443);
    auto* six_range = AddSet(&policy, "six-range", pb::IPv6);
    AddRange(six_range, V6Bytes("2001:db8:1::"), V6Bytes("2001:db8:1::ff"));
    auto* v6_out = AddRule(&policy, 4, pb::Action::DROP);
    v6_out->mutable_match_set()->set_address_family(pb::IPv6);
    v6_out->mutable_match_set()->set_direction(pb::MatchSet::EGRESS);
    v6_out->mutable_match_set()->set_dst_set_id("six-range");
    v6_out->mutable_match_set()->set_ip_protocol(pb::IpProtocol(135));
    return policy;
  }

  // From here on, the IPv6 restore tool passes every test and the learning load, and fails the
  // commit.
  void UseFailingIp6Restore() {
    // The wrapper hands a run to the real ip6tables-restore when its arguments contain --test or
    // are exactly -n, and otherwise prints refused and exits 1, so only an IPv6 commit of a staged
    // file fails.
    WriteFile("fail6",
              "#!/bin/sh\ncase \"$*\" in *--test*|-n) exec ip6tables-restore \"$@\";; esac\n"
              "echo refused; exit 1\n");
    EXPECT_EQ(chmod("fail6", 0755), 0);
    FLAGS_Ip6tablesRestoreBinary = (dir_ / "fail6").string();
  }

  // The live tables hold exactly the context's rules, in order, and its sets their covers.
  void ExpectLive(TestContext* context) {
    // For each family the agent's four chains must hold exactly the string_rep texts of the
    // matching rules, in the context's order and followed by RETURN; no temporary chain may remain
    // and the read-back must succeed. Each set's live members must then equal its computed prefix
    // cover, both sides sorted.
    for (const bool ipv6 : {false, true}) {
      SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
      const IpAddressFamily family = ipv6 ? IpAddressFamily::IPv6 : IpAddressFamily::IPv4;
      const std::string save = Save(ipv6);
      EXPECT_EQ(save.find("QZ_TEMP"), std::string::npos) << save;
      const auto expect_chain = [&](const std::string& chain, const std::vector<FirewallRule>& rules,
                                    Direction direction) {
        std::vector<std::string> expected;
        for (const auto& rule : rules) {
          if (rule.match_set.family == family && rule.match_set.direction == direction) {
            expected.push_back(rule.string_rep);
          }
        }
        expected.push_back("-A " + chain + " -j RETURN");
        EXPECT_EQ(ChainRules(save, chain), expected) << save;
      };
      expect_chain("QZ_INPUT", context->rules_, Direction::INGRESS);
      expect_chain("QZ_OUTPUT", context->rules_, Direction::EGRESS);
      expect_chain("QZ_GOLDEN_INPUT", context->golden_rules_, Direction::INGRESS);
      expect_chain("QZ_GOLDEN_OUTPUT", context->golden_rules_, Direction::EGRESS);
      std::vector<FirewallRule> rules;
      std::vector<StringRepRule> strings;
      FirewallRuleStats in, out;
      std::set<std::string> used;
      EXPECT_TRUE(context->QueryIptablesAndPopulateRules(ipv6, &rules, &strings, &in, &out, &used));
    }
    for (const AddressSetMap* sets : {&context->address_sets_, &context->golden_address_sets_}) {
      for (const auto& [name, set] : *sets) {
        std::set<AddressWithPrefix> cover;
        context->CopyAndConvertAddrRange(&cover, set);
        std::vector<std::string> expected;
        for (const auto& prefix : cover) {
          const std::string text = prefix.ip_addr.ToString(set.family);
          // A prefix as long as the address is a single host, written with no length to match how
          // ipset prints it.
          const uint32_t full = set.family == IpAddressFamily::IPv4 ? 32 : 128;
          expected.push_back(prefix.prefix_length == full
                                 ? text
                                 : text + "/" + std::to_string(prefix.prefix_length));
        }
        std::vector<std::string> live = Members(name);
        std::sort(live.begin(), live.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(live, expected) << set.orig_set_id;
      }
    }
  }
};

// Starts from a table with a FORWARD DROP policy, a foreign chain and a foreign IPv6 rule; after
// the apply the FORWARD and OUTPUT policies read DROP, the foreign chain and rule are gone, and a
// second apply of the same model leaves both saves and the set listing unchanged.
TEST_F(NamespaceTest, WholeTableApplyIsExactAndStable) {
  WriteGolden();
  Tool({"iptables", "-P", "FORWARD", "DROP"});
  Tool({"iptables", "-N", "FOREIGN"});
  Tool({"ip6tables", "-A", "INPUT", "-p", "tcp", "-j", "ACCEPT"});
  TestContext context;
  // Golden rules are loaded when the context is built, before Init, and each already carries its
  // rendered text in a QZ_GOLDEN_ chain.
  ASSERT_EQ(context.golden_rules_.size(), 8u);
  for (const auto& rule : context.golden_rules_) {
    EXPECT_FALSE(rule.string_rep.empty());
    EXPECT_NE(rule.string_rep.find("QZ_GOLDEN_"), std::string::npos) << rule.string_rep;
  }
  ASSERT_TRUE(context.Init());
  ASSERT_EQ(context.ApplyPolicyConfigFromController(Policy()), 0);
  ExpectLive(&context);
  const std::string v4 = Save(false);
  const std::string v6 = Save(true);
  EXPECT_NE(v4.find(":FORWARD DROP"), std::string::npos) << v4;
  EXPECT_NE(v4.find(":OUTPUT DROP"), std::string::npos) << v4;
  EXPECT_EQ(v4.find("FOREIGN"), std::string::npos) << "whole-table mode replaces the table";
  EXPECT_EQ(v6.find("-A INPUT -p tcp -j ACCEPT"), std::string::npos);
  // INPUT holds only the two jumps, golden first, and the foreign IPv6 ACCEPT rule checked above
  // is gone as well.
  EXPECT_EQ(ChainRules(v4, "INPUT"),
            (std::vector<std::string>{"-A INPUT -j QZ_GOLDEN_INPUT", "-A INPUT -j QZ_INPUT"}));
  // The "any" range makes the port match go away; the states print in the tool's order.
  const std::string wide = utils::ConvertAddressSetId("wide");
  EXPECT_NE(v4.find("-A QZ_OUTPUT -p udp -m set --match-set " + wide +
                    " dst -m conntrack --ctstate NEW,ESTABLISHED -j DROP"),
            std::string::npos)
      << v4;
  std::vector<std::string> members = Members(wide);
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"10.8.0.0/15", "172.16.0.1", "172.16.0.2"}));

  // The same model again changes nothing (a refilled set is a new object: its hash seed and
  // member order may differ).
  const std::vector<std::string> sets = SetsSaved();
  ASSERT_EQ(context.ApplyCurrentPolicyConfig(), 0);
  EXPECT_EQ(Save(false), v4);
  EXPECT_EQ(Save(true), v6);
  EXPECT_EQ(SetsSaved(), sets);
  ExpectLive(&context);
}

// In own-chains mode the agent's jumps take positions 1 and 2 of INPUT and OUTPUT ahead of foreign
// rules, while the foreign port-22 rule, which iptables-save prints with its implicit -m tcp, the
// FOREIGN chain and its jump, the FORWARD policy and the foreign set all survive; the second round
// shows a re-apply neither duplicates the jumps nor drops those entries.
TEST_F(NamespaceTest, OwnChainsModeKeepsForeignRules) {
  WriteGolden();
  Tool({"iptables", "-P", "FORWARD", "DROP"});
  Tool({"iptables", "-A", "INPUT", "-p", "tcp", "--dport", "22", "-j", "ACCEPT"});
  Tool({"iptables", "-N", "FOREIGN"});
  Tool({"iptables", "-A", "FOREIGN", "-j", "RETURN"});
  Tool({"iptables", "-A", "OUTPUT", "-j", "FOREIGN"});
  Tool({"ipset", "create", "foreign-net", "hash:net"});
  Tool({"ipset", "add", "foreign-net", "192.0.2.0/24"});
  TestContext context;
  ASSERT_TRUE(context.Init());
  context.UpdateControlQrvRulesOnlyFlag(true);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(context.ApplyPolicyConfigFromController(Policy()), 0);
    ExpectLive(&context);
    const std::string v4 = Save(false);
    EXPECT_NE(v4.find(":FORWARD DROP"), std::string::npos) << v4;
    EXPECT_EQ(ChainRules(v4, "INPUT"),
              (std::vector<std::string>{"-A INPUT -j QZ_GOLDEN_INPUT", "-A INPUT -j QZ_INPUT",
                                        "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT"}));
    EXPECT_EQ(ChainRules(v4, "OUTPUT"),
              (std::vector<std::string>{"-A OUTPUT -j QZ_GOLDEN_OUTPUT", "-A OUTPUT -j QZ_OUTPUT",
                                        "-A OUTPUT -j FOREIGN"}));
    EXPECT_EQ(ChainRules(v4, "FOREIGN"), (std::vector<std::string>{"-A FOREIGN -j RETURN"}));
    EXPECT_EQ(Members("foreign-net"), (std::vector<std::string>{"192.0.2.0/24"}));
  }
}

// Temporary chains that an interrupted run left, with rules in them, are emptied before texts
// are learned and are gone afterwards; one that a foreign rule still jumps to is emptied and stays.
TEST_F(NamespaceTest, TemporaryChainsLeftBehindAreEmptiedAndRemoved) {
  // Both families get two left-over temporary chains, each holding a UDP DROP rule; only IPv4's
  // QZ_TEMP_OUTPUT is also the target of a FORWARD jump, so it alone survives the apply, emptied,
  // with the jump left in place.
  WriteGolden();
  for (const char* tool : {"iptables", "ip6tables"}) {
    for (const char* chain : {"QZ_TEMP_INPUT", "QZ_TEMP_OUTPUT"}) {
      Tool({tool, "-N", chain});
      Tool({tool, "-A", chain, "-p", "udp", "-j", "DROP"});
    }
  }
  Tool({"iptables", "-A", "FORWARD", "-j", "QZ_TEMP_OUTPUT"});
  TestContext context;
  ASSERT_TRUE(context.Init());
  context.UpdateControlQrvRulesOnlyFlag(true);
  ASSERT_EQ(context.ApplyPolicyConfigFromController(Policy()), 0);
  const std::string v4 = Save(false);
  const std::string v6 = Save(true);
  EXPECT_EQ(v6.find("QZ_TEMP"), std::string::npos) << v6;
  EXPECT_EQ(v4.find(":QZ_TEMP_INPUT"), std::string::npos) << v4;
  EXPECT_NE(v4.find(":QZ_TEMP_OUTPUT"), std::string::npos) << v4;
  EXPECT_EQ(ChainRules(v4, "QZ_TEMP_OUTPUT"), std::vector<std::string>{}) << v4;
  EXPECT_EQ(ChainRules(v4, "FORWARD"), std::vector<std::string>{"-A FORWARD -j QZ_TEMP_OUTPUT"});
  // QZ_INPUT must hold just the IPv4 ingress policy texts and RETURN, so none of the left-over
  // DROP rules ended up among the learned texts.
  std::vector<std::string> policy_texts;
  for (const auto& rule : context.rules_) {
    if (rule.match_set.family == IpAddressFamily::IPv4 && rule.match_set.direction == Direction::INGRESS) {
      policy_texts.push_back(rule.string_rep);
    }
  }
  policy_texts.push_back("-A QZ_INPUT -j RETURN");
  EXPECT_EQ(ChainRules(v4, "QZ_INPUT"), policy_texts) << v4;
}

// A temporary chain that a foreign rule jumps to stays through the learning; the table put back
// after a failed IPv6 restore still holds it and the jump.
TEST_F(NamespaceTest, FailedIpv6RestorePutsBackAReferencedTemporaryChain) {
  WriteGolden();
  TestContext context;
  ASSERT_TRUE(context.Init());
  ASSERT_EQ(context.ApplyPolicyConfigFromController(Policy()), 0);
  // Added after the apply, so the IPv4 snapshot below includes this referenced temporary chain and
  // its jump, and the failed apply must put back exactly that.
  Tool({"iptables", "-N", "QZ_TEMP_OUTPUT"});
  Tool({"iptables", "-A", "FORWARD", "-j", "QZ_TEMP_OUTPUT"});
  const std::string v4 = Save(false);
  UseFailingIp6Restore();
  pb::NetworkPolicyConfig next = Policy();
  // One more rule makes the staged files differ, so the apply goes through to the failing IPv6
  // commit.
  AddRule(&next, 9)->mutable_match_set()->set_ip_protocol(pb::UDP);
  LogCapture logs;
  EXPECT_NE(context.ApplyPolicyConfigFromController(next), 0);
  EXPECT_TRUE(logs.Contains("Previous IPv4 rules are back in place"));
  EXPECT_EQ(Save(false), v4);
}

// A repair whose IPv6 restore fails leaves IPv4 with the committed rules: the changed table it
// repaired is no generation to put back.
TEST_F(NamespaceTest, FailedIpv6RestoreOfARepairKeepsTheCommittedIpv4Rules) {
  WriteGolden();
  TestContext context;
  ASSERT_TRUE(context.Init());
  ASSERT_EQ(context.ApplyPolicyConfigFromController(Policy()), 0);
  const std::string v4 = Save(false);
  // Tampering with IPv4 makes the next ApplyCurrentPolicyConfig a repair; with the IPv6 commit
  // failing, IPv4 keeps the repaired rules and so equals the snapshot taken before the tampering,
  // not the tampered table.
  Tool({"iptables", "-I", "QZ_INPUT", "-j", "ACCEPT"});
  UseFailingIp6Restore();
  LogCapture logs;
  EXPECT_NE(context.ApplyCurrentPolicyConfig(), 0);
  EXPECT_TRUE(logs.HasError("Failed to commit staged rules."));
  EXPECT_TRUE(logs.HasError("No saved IPv4 table to put back; IPv4 holds the new rules"));
  EXPECT_EQ(Save(false), v4);
}

// A changed policy fails at its IPv6 commit; both families must read back as before, and rules_
// keeps the old generation's count rather than gaining the new policy's added rule.
TEST_F(NamespaceTest, FailedIpv6RestoreLeavesPreviousGeneration) {
  WriteGolden();
  TestContext context;
  ASSERT_TRUE(context.Init());
  ASSERT_EQ(context.ApplyPolicyConfigFromController(Policy()), 0);
  const std::string v4 = Save(false);
  const std::string v6 = Save(true);
  const auto old_rules = context.rules_;

  UseFailingIp6Restore();
  pb::NetworkPolicyConfig next = Policy();
  // Changing the first policy's action and adding rule 9 make the staged files differ from those
  // already committed.
  next.mutable_network_policy(0)->mutable_action()->set_type(pb::Action::DROP);
  AddRule(&next, 9)->mutable_match_set()->set_ip_protocol(pb::UDP);
  LogCapture logs;
  EXPECT_NE(context.ApplyPolicyConfigFromController(next), 0);
  EXPECT_TRUE(logs.HasError("Failed to commit staged rules."));
  EXPECT_TRUE(logs.Contains("Previous IPv4 rules are back in place"));
  EXPECT_EQ(Save(false), v4);
  EXPECT_EQ(Save(true), v6);
  ASSERT_EQ(context.rules_.size(), old_rules.size());
}

// Staged files that the tools tested and loaded are not tested again when a repair restores
// them; a changed file and a file whose commit failed are.
TEST_F(NamespaceTest, StagedFilesTestedUntilCommitted) {
  WriteGolden();
  // Restore tools that log their arguments and refuse a commit while "refuse" exists.
  for (const char* tool : {"iptables-restore", "ip6tables-restore"}) {
    // Each wrapper appends its own name and arguments to runs, refuses a commit while a refuse
    // file exists, lets --test and -n runs through, and then runs the real tool, whose name is the
    // wrapper's with the log- prefix removed by the shell expansion.
    WriteFile(std::string("log-") + tool,
              "#!/bin/sh\necho \"${0##*/} $*\" >> runs\n"
              "case \"$*\" in *--test*|-n) ;; *) [ -e refuse ] && { echo refused; exit 1; };; esac\n"
              "exec ${0##*/log-} \"$@\"\n");
    ASSERT_EQ(chmod((std::string("log-") + tool).c_str(), 0755), 0);
  }
  FLAGS_IptablesRestoreBinary = (dir_ / "log-iptables-restore").string();
  FLAGS_Ip6tablesRestoreBinary = (dir_ / "log-ip6tables-restore").string();
  // Reads and then removes the run log, so each check sees only the runs since the previous one.
  const auto runs = [] {
    std::vector<std::string> lines = Lines(ReadFile("runs"));
    std::filesystem::remove("runs");
    std::sort(lines.begin(), lines.end());  // the two tests run side by side
    return lines;
  };
  // A commit run has no arguments, which leaves a trailing blank after the tool's name; a tested
  // commit adds one --test run per tool.
  const std::vector<std::string> commit = {"log-ip6tables-restore ", "log-iptables-restore "};
  const std::vector<std::string> tested_commit = {
      "log-ip6tables-restore ", "log-ip6tables-restore --test", "log-iptables-restore ",
      "log-iptables-restore --test"};
  TestContext context;
  ASSERT_TRUE(context.Init());
  pb::NetworkPolicyConfig policy = Policy();
  ASSERT_EQ(context.ApplyPolicyConfigFromController(policy), 0);
  // The first apply's runs are discarded; only later ones are checked.
  runs();

  // A tampered table with unchanged staged files: the repair commits both files again without
  // testing them.
  Tool({"iptables", "-I", "QZ_INPUT", "-j", "ACCEPT"});
  ASSERT_EQ(context.ApplyCurrentPolicyConfig(), 0);
  EXPECT_EQ(runs(), commit);
  ExpectLive(&context);

  // Only the catch-all changes: no rule text to learn, the staged files are new.
  policy.mutable_catch_all_ingress_policy()->mutable_action()->set_type(
      policy.catch_all_ingress_policy().action().type() == pb::Action::DROP ? pb::Action::ALLOW
                                                                            : pb::Action::DROP);
  ASSERT_EQ(context.ApplyPolicyConfigFromController(policy), 0);
  EXPECT_EQ(runs(), tested_commit);

  // While refuse exists the IPv4 commit fails and the IPv6 tool is never run; because that commit
  // failed, the next successful repair tests both files again.
  WriteFile("refuse", "");
  EXPECT_NE(context.ApplyCurrentPolicyConfig(), 0);
  EXPECT_EQ(runs(), (std::vector<std::string>{"log-iptables-restore "}));
  std::filesystem::remove("refuse");
  ASSERT_EQ(context.ApplyCurrentPolicyConfig(), 0);
  EXPECT_EQ(runs(), tested_commit);
  ExpectLive(&context);
}

// The read-back of a live table: counters, used sets, and the checks that find a table the
// agent did not leave so.
TEST_F(NamespaceTest, ReadBackOfLiveTable) {
  WriteGolden();
  TestContext context;
  ASSERT_TRUE(context.Init());
  // Each case re-applies the policy in its mode, tampers with IPv4, zeros the counters and reads
  // the table back. Whole-table mode fails on a line it cannot parse while own-chains mode
  // tolerates it but checks the golden jump is first and the policy jump second; a second jump to
  // QZ_INPUT, a removed golden rule or a changed catch-all fails the read-back, and COMMIT inside
  // a comment does not end the parse.
  struct Case {
    const char* what;
    bool own_chains;
    std::vector<std::vector<std::string>> tamper;
    bool ok;
    const char* error;  // null: none expected
  } cases[] = {
      {"as applied", false, {}, true, nullptr},
      {"as applied, own chains", true, {}, true, nullptr},
      {"foreign chain with a set", false,
       {{"iptables", "-N", "FOREIGN"},
        {"iptables", "-A", "FOREIGN", "-m", "set", "--match-set", "foreign-net", "src", "-j",
         "DROP"}},
       true, nullptr},
      {"comment holding COMMIT", false,
       {{"iptables", "-A", "INPUT", "-m", "comment", "--comment", "x COMMIT y", "-j", "ACCEPT"}},
       true, nullptr},
      {"jump twice", false, {{"iptables", "-A", "INPUT", "-j", "QZ_INPUT"}}, false,
       "Unable to validate self-generated rule in iptables output"},
      {"unparsable line", false, {{"iptables", "-A", "INPUT", "!", "-s", "10.0.0.1", "-j", "DROP"}},
       false, "Unable to parse a rule by QZ agent, regex failed"},
      {"unparsable line, own chains", true,
       {{"iptables", "-A", "INPUT", "!", "-s", "10.0.0.1", "-j", "DROP"}}, true, nullptr},
      {"golden jump not first, own chains", true,
       {{"iptables", "-I", "INPUT", "1", "-p", "tcp", "-j", "ACCEPT"}}, false,
       "Preserve rule flag set but QZ Golden Input Rule not in order"},
      {"policy jump not second, own chains", true,
       {{"iptables", "-I", "OUTPUT", "2", "-p", "tcp", "-j", "ACCEPT"}}, false,
       "Preserve rule flag set but QZ Output Rule not in order"},
      {"catch-all changed", false, {{"iptables", "-P", "OUTPUT", "ACCEPT"}}, false,
       "OUTPUT catch-all not matching with policy config: ACCEPT vs. DROP"},
      {"golden rule gone", false, {{"iptables", "-D", "QZ_GOLDEN_INPUT", "1"}}, false,
       "Unable to validate self-generated rule in iptables output"},
  };
  // Created once before the cases because iptables only accepts a set match on a set that exists,
  // and the FOREIGN case's rule names this one.
  Tool({"ipset", "create", "foreign-net", "hash:net"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    context.UpdateControlQrvRulesOnlyFlag(c.own_chains);
    ASSERT_EQ(context.ApplyPolicyConfigFromController(Policy()), 0);
    for (const auto& argv : c.tamper) {
      int status;
      const std::string out = Tool(argv, &status);
      ASSERT_EQ(status, 0) << out;
    }
    // Zeroed counters make every count read back zero, so the ingress stats passed in must stay at
    // 5 packets and 50 bytes, showing that the read-back adds to the caller's totals instead of
    // replacing them.
    Tool({"iptables", "-Z"});
    std::vector<FirewallRule> rules;
    std::vector<StringRepRule> strings;
    FirewallRuleStats in{5, 50};
    FirewallRuleStats out;
    std::set<std::string> used;
    LogCapture logs;
    EXPECT_EQ(context.QueryIptablesAndPopulateRules(false, &rules, &strings, &in, &out, &used),
              c.ok);
    if (c.error != nullptr) {
      EXPECT_TRUE(logs.HasError(c.error));
    }
    if (!c.ok) continue;
    EXPECT_EQ(in.pkt_count, 5u) << "the caller's counts are added to";
    EXPECT_EQ(in.byte_count, 50u);
    EXPECT_EQ(used.count(utils::ConvertAddressSetId("wide")), 1u);
    // foreign-net counts as used only in the case whose two commands add a rule matching it;
    // merely existing does not make a set used.
    EXPECT_EQ(used.count("foreign-net"), c.tamper.size() == 2 ? 1u : 0u);
    // The policy rules come back with their learned texts; golden and jump rules do not.
    size_t policy_v4 = 0;
    for (const auto& rule : context.rules_) {
      if (rule.match_set.family == IpAddressFamily::IPv4) ++policy_v4;
    }
    // Each IPv4 policy rule must be found once among the returned rules by text and family, with
    // the direction its chain implies; golden and jump rules match no policy rule and add nothing
    // to matched.
    size_t matched = 0;
    for (const auto& rule : rules) {
      for (const auto& expected : context.rules_) {
        if (expected.StringAndFamilyEqual(rule)) {
          ++matched;
          EXPECT_EQ(rule.match_set.direction, expected.match_set.direction);
        }
      }
    }
    EXPECT_EQ(matched, policy_v4);
    EXPECT_EQ(rules.size(), strings.size());
  }
}

// Sends count UDP datagrams to a loopback port of this namespace.
void SendUdp(int family, uint16_t port, int count) {
  const int fd = socket(family, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_storage to{};
  socklen_t length;
  // Fills in the loopback address and port in the family's own socket address layout and records
  // that layout's size for sendto.
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(*v4);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_loopback;
    length = sizeof(*v6);
  }
  // Each datagram carries one byte, so an IPv4 packet is 20 + 8 + 1 = 29 bytes and an IPv6 packet
  // 40 + 8 + 1 = 49, the sizes the counter test multiplies by.
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), length), 1);
  }
  close(fd);
}

// Counters come from the live table: a rule's own and the catch-alls', summed over families.
TEST_F(NamespaceTest, CleanTableGivesFreshCounters) {
  // No loopback golden rules, so that loopback traffic meets the policy.
  WriteFile("conf/enforcer.cfg",
            "efe_connections { endpoint { address: \"10.0.0.1\" port_str: \"443\" } }\n");
  ASSERT_TRUE(utils::GenerateGoldenRuleProto("conf/enforcer.cfg", "conf/golden.proto", ""));
  int status;
  // Loopback is down in a fresh namespace and must be up before any datagram can reach it.
  Tool({"ip", "link", "set", "lo", "up"}, &status);
  ASSERT_EQ(status, 0);
  pb::NetworkPolicyConfig policy;
  test::SetCatchAlls(&policy, pb::Action::ALLOW, pb::Action::ALLOW);
  AddSubnet(AddSet(&policy, "local", pb::IPv4), V4Bytes("127.0.0.0"), 8);
  auto* rule = AddRule(&policy, 1);
  rule->mutable_match_set()->set_src_set_id("local");
  rule->mutable_match_set()->set_ip_protocol(pb::UDP);
  AddPort(rule->mutable_match_set()->mutable_dst_ports(), 9999, 9999);
  auto* v6 = AddRule(&policy, 2);
  v6->mutable_match_set()->set_address_family(pb::IPv6);
  v6->mutable_match_set()->set_ip_protocol(pb::UDP);
  AddPort(v6->mutable_match_set()->mutable_dst_ports(), 9999, 9999);
  TestContext context;
  ASSERT_TRUE(context.Init());
  ASSERT_EQ(context.ApplyPolicyConfigFromController(policy), 0);
  // Receivers on every port, so that no ICMP error adds to the counts.
  std::vector<int> receivers;
  for (const int family : {AF_INET, AF_INET6}) {
    for (const uint16_t port : {9998, 9999}) {
      const int fd = socket(family, SOCK_DGRAM, 0);
      sockaddr_storage at{};
      if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&at);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      } else {
        auto* six = reinterpret_cast<sockaddr_in6*>(&at);
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(port);
        six->sin6_addr = in6addr_loopback;
      }
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0) << strerror(errno);
      receivers.push_back(fd);
    }
  }
  Tool({"iptables", "-Z"});
  Tool({"ip6tables", "-Z"});
  // 3 IPv4 datagrams hit rule 1 and 4 IPv6 ones hit rule 2, while the 2 IPv4 and 5 IPv6 datagrams
  // to 9998 fall to the ingress catch-all: 7 packets and 2 × 29 + 5 × 49 = 303 bytes.
  SendUdp(AF_INET, 9999, 3);
  SendUdp(AF_INET, 9998, 2);
  SendUdp(AF_INET6, 9999, 4);
  SendUdp(AF_INET6, 9998, 5);
  std::vector<FirewallRule> rules;
  std::vector<StringRepRule> strings;
  // Preset to true so the expectation below proves the call clears it.
  bool deviation = true;
  ASSERT_TRUE(context.GetSystemFirewallState(&rules, &deviation, &strings));
  EXPECT_FALSE(deviation);
  ASSERT_EQ(context.rules_.size(), 2u);
  EXPECT_EQ(context.rules_[0].total_pkts, 3u);
  EXPECT_EQ(context.rules_[0].total_bytes, 3u * 29);
  EXPECT_EQ(context.rules_[1].total_pkts, 4u);
  EXPECT_EQ(context.rules_[1].total_bytes, 4u * 49);
  EXPECT_EQ(context.catch_all_ingress_.total_pkts, 2u + 5u);
  EXPECT_EQ(context.catch_all_ingress_.total_bytes, 2u * 29 + 5u * 49);
  // Every datagram went out through OUTPUT, where no policy rule matches.
  EXPECT_EQ(context.catch_all_egress_.total_pkts, 14u);
  for (const int fd : receivers) close(fd);
  pb::NetworkPolicyStats stats;
  // Stats come from the counters just read back, one entry per policy rule here, the first holding
  // rule 1's 3 packets.
  ASSERT_TRUE(context.PopulatePolicyStatsProto(&stats));
  ASSERT_EQ(stats.policy_stats_size(), 2);
  EXPECT_EQ(stats.policy_stats(0).pkt_count(), 3u);
}

// Each tampering is a deviation that a re-apply repairs; what belongs to others is left alone.
TEST_F(NamespaceTest, DeviationsAndRepair) {
  WriteGolden();
  TestContext context;
  ASSERT_TRUE(context.Init());
  ASSERT_EQ(context.ApplyPolicyConfigFromController(Policy()), 0);
  const std::string wide = utils::ConvertAddressSetId("wide");
  const std::string golden_set = utils::ConvertAddressSetId("qrv-efe-golden-set");
  const std::string stale = utils::ConvertAddressSetId("stale");
  // Cases run in order on the same tables: each tampers, expects GetSystemFirewallState to return
  // false with a deviation or true without one, and after a deviation re-applies and checks the
  // live state again. The last two cases add only foreign chains, foreign sets or a stale
  // agent-named set, none of which counts as a deviation.
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> tamper;
    bool deviation;
    const char* error;
  } cases[] = {
      {"rule deleted", {{"iptables", "-D", "QZ_INPUT", "1"}}, true,
       "Current policy not matching expected policy"},
      {"rules swapped", {{"iptables-restore", "-n", "swap"}}, true,
       "Current policy not matching expected policy"},
      {"rule added to a policy chain", {{"iptables", "-I", "QZ_OUTPUT", "1", "-j", "ACCEPT"}}, true,
       "Current policy not matching expected policy"},
      {"IPv6 rule deleted", {{"ip6tables", "-D", "QZ_OUTPUT", "1"}}, true,
       "Current policy not matching expected policy"},
      {"set member removed", {{"ipset", "del", wide, "172.16.0.1"}}, true, "modified"},
      {"set member added", {{"ipset", "add", wide, "192.0.2.7"}}, true, "modified"},
      {"golden set flushed", {{"ipset", "flush", golden_set}}, true, "modified"},
      {"unparsable line", {{"iptables", "-A", "INPUT", "!", "-s", "10.0.0.1", "-j", "DROP"}}, true,
       "Unable to query and parse iptables v4"},
      {"foreign chain with rules", {{"iptables", "-N", "FOREIGN"},
                                    {"iptables", "-A", "FOREIGN", "-p", "udp", "-j", "DROP"}},
       false, nullptr},
      {"foreign sets and a stale one of ours",
       {{"ipset", "create", "foreign-ip", "hash:ip"},
        {"ipset", "add", "foreign-ip", "192.0.2.1"},
        {"ipset", "add", "foreign-ip", "192.0.2.2"},
        {"ipset", "create", "foreign-net", "hash:net"},
        {"ipset", "create", stale, "hash:net"},
        {"ipset", "add", stale, "192.0.2.0/24"}},
       false, nullptr},
  };
  // The first two ingress rules of IPv4, the other way round.
  std::vector<std::string> ingress;
  for (const auto& rule : context.rules_) {
    if (rule.match_set.family == IpAddressFamily::IPv4 &&
        rule.match_set.direction == Direction::INGRESS) {
      ingress.push_back(rule.string_rep);
    }
  }
  ASSERT_GE(ingress.size(), 2u);
  // Deletes the first ingress rule and inserts its text again at position 2, swapping the first
  // two; substr(11) drops the 11 characters of -A QZ_INPUT, so a text -A QZ_INPUT -p tcp -j ACCEPT
  // becomes -I QZ_INPUT 2 -p tcp -j ACCEPT.
  WriteFile("swap", "*filter\n-D QZ_INPUT 1\n-I QZ_INPUT 2" + ingress[0].substr(11) + "\nCOMMIT\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& argv : c.tamper) {
      int status;
      std::string out;
      // The restore case passes the file name through Command's second field, which Tool always
      // leaves empty; -n keeps the rest of the table instead of flushing it.
      if (argv[0] == "iptables-restore") {
        status = ExecuteCommand(Command{{argv[0], argv[1]}, argv[2]}, &out);
      } else {
        out = Tool(argv, &status);
      }
      ASSERT_EQ(status, 0) << out;
    }
    std::vector<FirewallRule> rules;
    std::vector<StringRepRule> strings;
    // Preset to the opposite of the expected value, so the check proves the call wrote it.
    bool deviation = !c.deviation;
    LogCapture logs;
    EXPECT_EQ(context.GetSystemFirewallState(&rules, &deviation, &strings), !c.deviation);
    EXPECT_EQ(deviation, c.deviation);
    if (c.error != nullptr) {
      EXPECT_TRUE(logs.HasError(c.error)) << c.error;
    }
    if (c.deviation) {
      ASSERT_EQ(context.ApplyCurrentPolicyConfig(), 0);
      ExpectLive(&context);
      EXPECT_TRUE(context.GetSystemFirewallState(&rules, &deviation, &strings));
      EXPECT_FALSE(deviation);
    }
  }
  // By the end the stale agent-named set is gone, although its case saw no deviation and ran no
  // re-apply, while the foreign sets and their members remain.
  std::set<std::string> names;
  ASSERT_TRUE(IPTablesContext::GetHostIpsetNames(&names));
  EXPECT_EQ(names.count(stale), 0u) << "a stale set of the agent's naming is removed";
  EXPECT_EQ(names.count("foreign-net"), 1u);
  EXPECT_EQ(names.count("foreign-ip"), 1u);
  EXPECT_EQ(Members("foreign-ip").size(), 2u);
}

// Four dumps in order: the IPv4 and IPv6 saves with counters, the mapping from each golden set id
// to its converted name, and the ipset listing; each table dump is compared with a fresh run of
// the same command.
TEST_F(NamespaceTest, Dumps) {
  WriteGolden();
  TestContext context;
  std::vector<FirewallTablesDump> dumps;
  ASSERT_TRUE(context.GetFirewallTablesContent(&dumps));
  ASSERT_EQ(dumps.size(), 4u);
  const struct {
    IpAddressFamily family;
    const char* ns;
    std::vector<std::string> argv;
  } expected[] = {
      {IpAddressFamily::IPv4, "default", {"iptables-save", "-c"}},
      {IpAddressFamily::IPv6, "default", {"ip6tables-save", "-c"}},
      {IpAddressFamily::INVALID, "ipset_id_mapping", {}},
      {IpAddressFamily::INVALID, "ipset_list", {"ipset", "list"}},
  };
  for (size_t i = 0; i < dumps.size(); ++i) {
    EXPECT_EQ(dumps[i].family, expected[i].family) << i;
    EXPECT_EQ(dumps[i].fw_namespace, expected[i].ns) << i;
    if (expected[i].argv.empty()) continue;
    // The save tools stamp their output with the time: compare without the comment lines.
    std::string want;
    std::string have;
    for (const auto& line : Lines(Tool(expected[i].argv))) {
      if (line.rfind("#", 0) != 0) want += line + "\n";
    }
    for (const auto& line : Lines(dumps[i].table_content)) {
      if (line.rfind("#", 0) != 0) have += line + "\n";
    }
    EXPECT_EQ(have, want) << i;
  }
  // The mapping lists each golden set as its id, two equals signs and its converted name, one set
  // per line.
  EXPECT_EQ(dumps[2].table_content, "qrv-efe-golden-set==" +
                                        utils::ConvertAddressSetId("qrv-efe-golden-set") + "\n" +
                                        "qrv-collector-golden-set==" +
                                        utils::ConvertAddressSetId("qrv-collector-golden-set") +
                                        "\n");

  // A failing command still gives its output; without any set the mapping fails the call.
  std::remove("conf/golden.proto");
  // Without the golden proto this context has no set ids to map, and the IPv6 dump command is made
  // to fail; the call returns false with just the two table dumps, the failing one still holding
  // the tool's error text.
  TestContext bare;
  FLAGS_Ip6tablesDumpAll = "ip6tables-save --no-such-option";
  dumps.clear();
  EXPECT_FALSE(bare.GetFirewallTablesContent(&dumps));
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_NE(dumps[1].table_content.find("no-such-option"), std::string::npos)
      << dumps[1].table_content;
}

TEST_F(NamespaceTest, CleanupTouchesOnlyAgentSets) {
  TestContext context;
  const std::string stale = utils::ConvertAddressSetId("stale");
  const std::string used = utils::ConvertAddressSetId("used");
  const std::string referenced = utils::ConvertAddressSetId("referenced");
  for (const std::string& name : {stale, used, referenced, std::string("foreign-net")}) {
    Tool({"ipset", "create", name, "hash:net"});
    Tool({"ipset", "add", name, "192.0.2.0/24"});
  }
  // This FORWARD rule references the referenced set, so destroying that set must fail later.
  Tool({"iptables", "-A", "FORWARD", "-m", "set", "--match-set", referenced, "src", "-j", "DROP"});
  AddressSetMap host = {{stale, {}}, {used, {}}, {"foreign-net", {}}};
  // Given the host's sets and the used ones, the stale agent-named set is destroyed, the used one
  // stays, foreign-net is not agent-named and keeps its member, and the referenced set, absent
  // from the map, is not touched.
  EXPECT_TRUE(context.CleanupOldIpset(host, {used}));
  std::set<std::string> names;
  ASSERT_TRUE(IPTablesContext::GetHostIpsetNames(&names));
  EXPECT_EQ(names, (std::set<std::string>{used, referenced, "foreign-net"}));
  EXPECT_EQ(Members("foreign-net"), (std::vector<std::string>{"192.0.2.0/24"}));

  // A set still referenced fails to go and stays whole.
  EXPECT_FALSE(context.CleanupOldIpset({{referenced, {}}}, {}));
  EXPECT_EQ(Members(referenced), (std::vector<std::string>{"192.0.2.0/24"}));
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
