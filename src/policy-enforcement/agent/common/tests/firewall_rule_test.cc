/*
 * Tests the value types behind firewall rules and their helpers. IPAddress is checked for
 * byte-wise ordering, increment with carry and wrap, text form and masking. Prefixes, ranges and
 * address sets are checked for ordering and comparison, including the log lines a mismatch writes.
 * Port tests cover which protocols take ports, the text form of port lists with its element limit,
 * and parsing that text back. FirewallRule tests pin down which fields == compares, what the two
 * Equal flags add, and how rule vectors are compared and get their string forms filled in.
 */
#include "policy-enforcement/agent/common/firewall_rule.h"

#include <arpa/inet.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy-enforcement/agent/common/address_set_naming.h"
#include "policy-enforcement/agent/common/tests/ip_literals.h"
#include "policy-enforcement/agent/common/tests/log_capture.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

// Builds an IPv4 prefix from dotted text.
AddressWithPrefix Prefix(const char* v4, uint32_t length) {
  AddressWithPrefix p;
  p.ip_addr = V4(v4);
  p.prefix_length = length;
  return p;
}

TEST(IPAddressTest, Order) {
  struct Case {
    IPAddress a, b;
    bool smaller, equal;
  } cases[] = {
      {V4("10.0.0.1"), V4("128.0.0.1"), true, false},
      {V4("10.0.0.1"), V4("10.0.0.2"), true, false},
      {V4("128.0.0.1"), V4("10.0.0.1"), false, false},
      {V4("10.0.0.0"), V4("9.255.255.255"), false, false},
      {V6("::1"), V6("ff00::"), true, false},
      {V6("ff00::"), V6("2001::"), false, false},
      {V6("::ffff:ffff:ffff:ffff"), V6("0:0:0:1::"), true, false},
      {V6("1::2"), V6("1::1"), false, false},
      {IPAddress(), IPAddress(), false, true},
      {V4("1.2.3.4"), V4("1.2.3.4"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.ToString(IpAddressFamily::IPv6) + " vs " + c.b.ToString(IpAddressFamily::IPv6));
    EXPECT_EQ(c.a.Smaller(c.b), c.smaller);
    EXPECT_EQ(c.a.Equal(c.b), c.equal);
    EXPECT_EQ(c.a.SmallerOrEqual(c.b), c.smaller || c.equal);
    // Equal pairs must not be smaller in either direction.
    if (c.equal) {
      EXPECT_FALSE(c.b.Smaller(c.a));
    }
  }
  EXPECT_TRUE(IPAddress().IsEmpty());
  // A single nonzero byte makes an address non-empty.
  EXPECT_FALSE(V4("0.0.0.1").IsEmpty());
}

TEST(IPAddressTest, Increment) {
  struct Case {
    IPAddress from;
    IpAddressFamily family;
    IPAddress to;
  } cases[] = {
      {V4("10.0.0.255"), IpAddressFamily::IPv4, V4("10.0.1.0")},
      {V4("10.0.0.1"), IpAddressFamily::IPv4, V4("10.0.0.2")},
      {V4("255.255.255.255"), IpAddressFamily::IPv4, V4("0.0.0.0")},
      {V6("::ffff:ffff:ffff:ffff"), IpAddressFamily::IPv6, V6("0:0:0:1::")},
      {V6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), IpAddressFamily::IPv6, V6("::")},
      {V6("2001:db8::1"), IpAddressFamily::IPv6, V6("2001:db8::2")},
      {V4("10.0.0.1"), IpAddressFamily::INVALID, V4("10.0.0.1")},
  };
  for (const auto& c : cases) {
    const IPAddress copy = c.from;
    EXPECT_TRUE(c.from.Increment(c.family).Equal(c.to)) << c.from.ToString(c.family);
    EXPECT_TRUE(c.from.Equal(copy)) << "the receiver is unchanged";
  }
  // IPv4 leaves bytes 4 to 15 alone.
  IPAddress odd = V6("ffff:ffff:0:0:0:0:0:7");
  // IPv4 increments only the first four bytes. Here those are all 0xff and wrap to zero without
  // carrying into byte 4, leaving only the final 7, which is ::7.
  EXPECT_TRUE(odd.Increment(IpAddressFamily::IPv4).Equal(V6("::7")));
}

TEST(IPAddressTest, TextAndMask) {
  EXPECT_EQ(V4("192.168.1.20").ToString(IpAddressFamily::IPv4), "192.168.1.20");
  EXPECT_EQ(V6("2001:db8::1").ToString(IpAddressFamily::IPv6), "2001:db8::1");
  // FromV4 takes the first octet from the top byte of the integer.
  EXPECT_EQ(IPAddress::FromV4(0x0a000001).ToString(IpAddressFamily::IPv4), "10.0.0.1");
  struct Case {
    IPAddress from;
    uint32_t length;
    IPAddress to;
  } cases[] = {
      {V4("10.0.0.1"), 24, V4("10.0.0.0")},  {V4("10.1.2.3"), 8, V4("10.0.0.0")},
      {V4("10.1.2.3"), 32, V4("10.1.2.3")},  {V4("10.1.2.3"), 0, V4("0.0.0.0")},
      {V4("10.255.2.3"), 12, V4("10.240.0.0")},
      {V6("2001:db8::1"), 64, V6("2001:db8::")}, {V6("2001:db8::1"), 128, V6("2001:db8::1")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.from.Masked(c.length).Equal(c.to)) << c.from.ToString(IpAddressFamily::IPv6)
                                                      << "/" << c.length;
  }
}

TEST(RangeAndPrefixTest, Orders) {
  std::set<AddressWithPrefix> ordered = {Prefix("10.0.0.0", 8), Prefix("10.0.0.0", 24),
                                         Prefix("9.0.0.0", 8)};
  std::vector<AddressWithPrefix> walk(ordered.begin(), ordered.end());
  ASSERT_EQ(walk.size(), 3u);
  EXPECT_TRUE(walk[0].Equal(Prefix("9.0.0.0", 8)));
  EXPECT_TRUE(walk[1].Equal(Prefix("10.0.0.0", 24)));
  EXPECT_TRUE(walk[2].Equal(Prefix("10.0.0.0", 8)));

  std::vector<AddressWithPrefix> list = {Prefix("10.0.0.0", 16), Prefix("10.0.0.0", 8),
                                         Prefix("9.0.0.0", 8)};
  SortAddressWithPrefixVector(&list);
  EXPECT_TRUE(list[0].Equal(Prefix("9.0.0.0", 8)));
  EXPECT_TRUE(list[1].Equal(Prefix("10.0.0.0", 8)));
  EXPECT_TRUE(list[2].Equal(Prefix("10.0.0.0", 16)));

  std::vector<AddressWithRange> ranges = {{V4("10.0.0.5"), V4("10.0.0.9")},
                                          {V4("10.0.0.5"), V4("10.0.0.6")},
                                          {V4("1.0.0.0"), V4("200.0.0.0")}};
  SortAddressWithRangeVector(&ranges);
  EXPECT_TRUE(ranges[0].start_ip_addr.Equal(V4("1.0.0.0")));
  EXPECT_TRUE(ranges[1].end_ip_addr.Equal(V4("10.0.0.6")));
  EXPECT_TRUE(ranges[2].end_ip_addr.Equal(V4("10.0.0.9")));
  EXPECT_FALSE(AddressWithRangeCmp(ranges[1], ranges[1]));

  // Only an empty address with prefix length 0 counts as any; a nonzero length or a nonzero
  // address does not.
  EXPECT_TRUE(AddressWithPrefix().IsAny());
  EXPECT_FALSE(Prefix("0.0.0.0", 1).IsAny());
  EXPECT_FALSE(Prefix("1.0.0.0", 0).IsAny());
}

TEST(RangeAndPrefixTest, PrefixSetComparison) {
  std::set<AddressWithPrefix> a = {Prefix("10.0.0.0", 8), Prefix("9.0.0.0", 8)};
  std::set<AddressWithPrefix> b = {Prefix("9.0.0.0", 8), Prefix("10.0.0.0", 8)};
  std::set<AddressWithPrefix> c = {Prefix("9.0.0.0", 8), Prefix("10.0.0.0", 16)};
  std::set<AddressWithPrefix> d = {Prefix("9.0.0.0", 8)};
  // Sets compare regardless of insertion order, but prefix length and element count matter; two
  // empty sets are equal.
  EXPECT_TRUE(CompareAddressWithPrefixSet(a, b));
  EXPECT_FALSE(CompareAddressWithPrefixSet(a, c));
  EXPECT_FALSE(CompareAddressWithPrefixSet(a, d));
  EXPECT_TRUE(CompareAddressWithPrefixSet({}, {}));
}

TEST(AddressSetTest, EqualityAndComparison) {
  AddressSet a("web", IpAddressFamily::IPv4);
  // The constructor stores the converted name in set_id and starts with no ranges or subnets.
  EXPECT_EQ(a.set_id, utils::ConvertAddressSetId("web"));
  EXPECT_TRUE(a.IsEmpty());
  a.subnets.push_back(Prefix("10.0.0.0", 8));
  a.addr_ranges.push_back({V4("1.1.1.1"), V4("1.1.1.9")});
  AddressSet b = a;
  b.orig_set_id = "other";
  // == and CompareAddressSet both leave orig_set_id out. Equal compares set_id, while
  // CompareAddressSet does not.
  EXPECT_TRUE(a == b) << "orig_set_id is not compared";
  EXPECT_TRUE(CompareAddressSet(a, b));

  AddressSet c = a;
  c.set_id = "qz_x";
  EXPECT_FALSE(a.Equal(c));
  EXPECT_TRUE(CompareAddressSet(a, c)) << "set_id is not compared by CompareAddressSet";

  LogCapture logs;
  AddressSet d = a;
  d.family = IpAddressFamily::IPv6;
  EXPECT_FALSE(CompareAddressSet(a, d));
  // Each refusal logs its reason; the size line gives range counts first, then subnet counts.
  EXPECT_TRUE(logs.Contains("Different addr family: 1 vs. 2"));
  AddressSet e = a;
  e.subnets.push_back(Prefix("11.0.0.0", 8));
  EXPECT_FALSE(CompareAddressSet(a, e));
  EXPECT_TRUE(logs.Contains("Different addr_ranges or subnets size: 1 vs. 1 ; 1 vs. 2"));
  AddressSet f = a;
  f.addr_ranges[0].end_ip_addr = V4("1.1.1.8");
  EXPECT_FALSE(CompareAddressSet(a, f));
  EXPECT_TRUE(logs.Contains("Address ranges not matching, position 0"));
  AddressSet g = a;
  g.subnets[0].prefix_length = 9;
  EXPECT_FALSE(CompareAddressSet(a, g));
  EXPECT_TRUE(logs.Contains("Address subnets not matching, position 0"));
  // == also compares subnet contents, not only sizes.
  EXPECT_FALSE(a == g);
}

TEST(AddressSetTest, DumpTexts) {
  AddressSet v6("six", IpAddressFamily::IPv6);
  v6.subnets.push_back({V6("2001:db8::"), 32});
  v6.addr_ranges.push_back({V6("::1"), V6("::9")});
  LogCapture logs;
  v6.Dump();
  // Dump writes one line per field and per subnet or range end, with IPv6 in compressed text.
  EXPECT_TRUE(logs.Contains(" - OrigSetID: six"));
  EXPECT_TRUE(logs.Contains(" - Family: IPv6"));
  EXPECT_TRUE(logs.Contains(" -- Subnet: 2001:db8::/32"));
  EXPECT_TRUE(logs.Contains(" -- Range start: ::1"));
  EXPECT_TRUE(logs.Contains(" -- Range end: ::9"));
}

TEST(PortTest, SupportedProtocols) {
  for (uint32_t p = 0; p < 300; ++p) {
    // Within 0 to 299, exactly four protocol numbers accept ports.
    EXPECT_EQ(PortSupportedForProtocol(p), p == 6 || p == 17 || p == 132 || p == 33) << p;
  }
}

TEST(PortTest, PortListString) {
  auto singles = [](int n) {
    std::vector<PortRange> r;
    for (int i = 1; i <= n; ++i) r.emplace_back(i, i);
    return r;
  };
  auto pairs = [](int n) {
    std::vector<PortRange> r;
    for (int i = 1; i <= n; ++i) r.emplace_back(i * 10, i * 10 + 1);
    return r;
  };
  // The entry {0, 0}, the full range {0, 65535}, and inverted or out-of-range pairs are dropped,
  // while {0, 10} is kept. A single port prints bare and a range prints with the separator.
  // Fifteen single ports pass and sixteen fail, and seven ranges pass and eight fail, so a range
  // counts as two entries against a limit of fifteen.
  struct Case {
    std::vector<PortRange> ranges;
    bool ok;
    std::string text;
  } cases[] = {
      {{{80, 80}, {8000, 8080}, {0, 0}}, true, "80,8000:8080"},
      {{{0, 0}}, true, ""},
      {{{0, 65535}, {22, 22}}, true, "22"},
      {{}, true, ""},
      {{{10, 5}, {0, 10}, {70000, 70001}}, true, "0:10"},
      {singles(15), true, "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15"},
      {singles(16), false, ""},
      {pairs(7), true, "10:11,20:21,30:31,40:41,50:51,60:61,70:71"},
      {pairs(8), false, ""},
  };
  for (const auto& c : cases) {
    // out starts non-empty to show that it is overwritten, and it is left empty on failure.
    std::string out = "stale";
    LogCapture logs;
    EXPECT_EQ(GetPortListString(c.ranges, &out, ':'), c.ok) << c.text;
    EXPECT_EQ(out, c.text);
    if (!c.ok) {
      EXPECT_TRUE(logs.HasError("Port range vector has too many elements, cannot support"));
    }
  }
  std::string dash;
  // The separator is the caller's choice.
  EXPECT_TRUE(GetPortListString({{1, 2}}, &dash, '-'));
  EXPECT_EQ(dash, "1-2");
}

// Each comma-separated piece becomes a range. Inverted ranges and pieces with more than one
// separator are dropped, a non-numeric piece reads as {0, 0}, and a trailing comma adds {0, 0}.
TEST(PortTest, ParsePortList) {
  struct Case {
    std::string text;
    std::vector<PortRange> ranges;
  } cases[] = {
      {"22,8000:8080,90:80", {{22, 22}, {8000, 8080}}},
      {"1:2:3", {}},
      {"80", {{80, 80}}},
      {"x", {{0, 0}}},
      {"5:5", {{5, 5}}},
      {"22,", {{22, 22}, {0, 0}}},
  };
  for (const auto& c : cases) {
    // Non-empty input replaces the previous contents, since the starting {1, 1} is gone
    // afterwards.
    std::vector<PortRange> out = {{1, 1}};
    ParsePortListFromString(c.text, &out, ':');
    ASSERT_EQ(out.size(), c.ranges.size()) << c.text;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_TRUE(out[i].Equal(c.ranges[i])) << c.text << " #" << i;
    }
  }
  // Empty text and "*" leave the vector exactly as it was.
  for (const char* untouched : {"", "*"}) {
    std::vector<PortRange> out = {{1, 1}};
    ParsePortListFromString(untouched, &out, ':');
    ASSERT_EQ(out.size(), 1u);
  }
  // What the list text writes, the parser reads back.
  std::vector<PortRange> ranges = {{80, 80}, {8000, 8080}, {443, 443}};
  std::string text;
  ASSERT_TRUE(GetPortListString(ranges, &text, ':'));
  std::vector<PortRange> back;
  ParsePortListFromString(text, &back, ':');
  EXPECT_TRUE(ComparePortRangeVector(ranges, back));
}

TEST(PortTest, CompareVectors) {
  EXPECT_TRUE(ComparePortRangeVector({}, {}));
  EXPECT_TRUE(ComparePortRangeVector({{1, 2}}, {{1, 2}}));
  EXPECT_FALSE(ComparePortRangeVector({{1, 2}}, {{1, 3}}));
  // Order matters: the same ranges in swapped order are unequal.
  EXPECT_FALSE(ComparePortRangeVector({{1, 2}, {3, 3}}, {{3, 3}, {1, 2}}));
  LogCapture logs;
  EXPECT_FALSE(ComparePortRangeVector({{1, 2}}, {}));
  EXPECT_TRUE(logs.Contains("Size different: 1 vs. 0"));
}

FirewallRule Rule(const std::string& name, const std::string& action,
                  IpAddressFamily family = IpAddressFamily::IPv4,
                  Direction direction = Direction::INGRESS) {
  // Protocol 6 with destination port 80, so the match set takes part in comparisons.
  FirewallRule r(1, name, family, direction, action);
  r.match_set.ip_protocol = 6;
  r.match_set.dst_ports = {{80, 80}};
  return r;
}

TEST(FirewallRuleTest, Constructors) {
  FirewallRule empty;
  EXPECT_EQ(empty.id, 0u);
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(empty.match_set.family, IpAddressFamily::INVALID);
  FirewallRule r(7, "eth0", IpAddressFamily::IPv6, Direction::EGRESS, "DROP");
  EXPECT_EQ(r.id, 7u);
  EXPECT_EQ(r.interface_name, "eth0");
  EXPECT_EQ(r.match_set.family, IpAddressFamily::IPv6);
  EXPECT_EQ(r.match_set.direction, Direction::EGRESS);
  EXPECT_EQ(r.action, "DROP");
  FirewallRule copy = r;
  // A copy is equal even with both stricter flags on.
  EXPECT_TRUE(copy.Equal(r, true, true));
}

// == ignores the bookkeeping fields: ids, comment, counters, error flag, string form, states and
// original set ids. It compares interface, action, set ids, ports, protocol, family and direction.
TEST(FirewallRuleTest, Equality) {
  const FirewallRule base = Rule("eth0", "ACCEPT");
  struct Case {
    const char* what;
    void (*change)(FirewallRule*);
    bool equal;
  } cases[] = {
      {"id", [](FirewallRule* r) { r->id = 99; }, true},
      {"hash_id", [](FirewallRule* r) { r->hash_id = "h"; }, true},
      {"intent_id", [](FirewallRule* r) { r->intent_id = "i"; }, true},
      {"interface_id", [](FirewallRule* r) { r->interface_id = 3; }, true},
      {"comment", [](FirewallRule* r) { r->comment = "c"; }, true},
      {"counters", [](FirewallRule* r) { r->total_pkts = 5; r->total_bytes = 9; }, true},
      {"error", [](FirewallRule* r) { r->error = true; }, true},
      {"string_rep", [](FirewallRule* r) { r->string_rep = "-A X"; }, true},
      {"states", [](FirewallRule* r) { r->states = {"NEW"}; }, true},
      {"orig set ids", [](FirewallRule* r) { r->match_set.orig_src_set_id = "policy-id"; }, true},
      {"interface_name", [](FirewallRule* r) { r->interface_name = "eth1"; }, false},
      {"action", [](FirewallRule* r) { r->action = "DROP"; }, false},
      {"src set", [](FirewallRule* r) { r->match_set.src_set_id = "qz_a"; }, false},
      {"dst set", [](FirewallRule* r) { r->match_set.dst_set_id = "qz_a"; }, false},
      {"src ports", [](FirewallRule* r) { r->match_set.src_ports = {{1, 1}}; }, false},
      {"dst ports", [](FirewallRule* r) { r->match_set.dst_ports = {{81, 81}}; }, false},
      {"protocol", [](FirewallRule* r) { r->match_set.ip_protocol = 17; }, false},
      {"family", [](FirewallRule* r) { r->match_set.family = IpAddressFamily::IPv6; }, false},
      {"direction", [](FirewallRule* r) { r->match_set.direction = Direction::EGRESS; }, false},
  };
  for (const auto& c : cases) {
    FirewallRule other = base;
    c.change(&other);
    EXPECT_EQ(base == other, c.equal) << c.what;
  }
  FirewallRule counted = base;
  counted.total_pkts = 1;
  // The first Equal flag brings packet counters into the comparison, and the second compares
  // states as ordered lists. With the second flag off, the same states in another order are equal.
  EXPECT_FALSE(base.Equal(counted, true, false));
  EXPECT_TRUE(base.Equal(counted, false, true));
  FirewallRule stated = base;
  stated.states = {"ESTABLISHED", "NEW"};
  FirewallRule stated2 = base;
  stated2.states = {"NEW", "ESTABLISHED"};
  EXPECT_FALSE(stated.Equal(stated2, false, true)) << "states compare as ordered lists";
  EXPECT_TRUE(stated.Equal(stated2, false, false));
}

TEST(FirewallRuleTest, MismatchLogs) {
  FirewallRule a = Rule("eth0", "ACCEPT");
  FirewallRule b = a;
  b.match_set.src_set_id = "qz_src";
  b.match_set.direction = Direction::EGRESS;
  LogCapture logs;
  // A match-set mismatch logs each differing field in field order, then writes the header after
  // them; fields that agree are not logged.
  EXPECT_FALSE(a == b);
  const int src = logs.Find("Different source set id");
  const int dir = logs.Find("Different direction");
  const int mismatch = logs.Find("MatchSet comparison detected mismatch:");
  ASSERT_GE(src, 0);
  EXPECT_GT(dir, src);
  EXPECT_GT(mismatch, dir);
  EXPECT_FALSE(logs.Contains("Different IP protocol"));
  // Dumped fields are indented by level: match-set lines start with "    +" and rule lines with "
  // -".
  EXPECT_TRUE(logs.Contains("    +Direction: Egress"));

  LogCapture rule_logs;
  FirewallRule c = a;
  c.action = "DROP";
  EXPECT_FALSE(a == c);
  EXPECT_TRUE(rule_logs.Contains("Rules comparison detected mismatch:"));
  EXPECT_TRUE(rule_logs.Contains("  -Action: DROP"));
  // An unset string form prints as two quotes.
  EXPECT_TRUE(rule_logs.Contains("  -String: \"\""));
  EXPECT_TRUE(rule_logs.Contains("    +Dst ports: 80"));
}

TEST(FirewallRuleTest, StringEquality) {
  FirewallRule a = Rule("eth0", "ACCEPT");
  FirewallRule b = Rule("eth9", "DROP");
  // StringEqual looks only at string_rep, so different interfaces and actions still match;
  // StringAndFamilyEqual also requires the same family.
  a.string_rep = b.string_rep = "-A QZ_INPUT -j ACCEPT";
  EXPECT_TRUE(a.StringEqual(b));
  EXPECT_TRUE(a.StringAndFamilyEqual(b));
  b.match_set.family = IpAddressFamily::IPv6;
  EXPECT_TRUE(a.StringEqual(b));
  EXPECT_FALSE(a.StringAndFamilyEqual(b));
}

TEST(RuleVectorTest, CheckAndUpdateStrings) {
  std::vector<FirewallRule> rules = {Rule("a", "ACCEPT"), Rule("b", "ACCEPT"), Rule("b", "ACCEPT")};
  // An empty vector counts as populated; any rule without a string form makes the result false.
  EXPECT_TRUE(CheckRuleStringPopulated({}));
  EXPECT_FALSE(CheckRuleStringPopulated(rules));
  FirewallRule live = Rule("b", "ACCEPT");
  live.string_rep = "-A QZ_INPUT -i b -j ACCEPT";
  // Copies live's string into the first matching rule that still has none, so the repeat call
  // fills rules[2] once rules[1] is done.
  FindUpdateRuleString(&rules, live, false);
  EXPECT_EQ(rules[0].string_rep, "");
  EXPECT_EQ(rules[1].string_rep, live.string_rep);
  EXPECT_EQ(rules[2].string_rep, "") << "only the first rule that qualifies is updated";
  FindUpdateRuleString(&rules, live, false);
  EXPECT_EQ(rules[2].string_rep, live.string_rep);
  FirewallRule stated = Rule("a", "ACCEPT");
  stated.states = {"NEW"};
  stated.string_rep = "x";
  // With the last flag true, states must match, so a rule without states is skipped; with it
  // false, states are ignored.
  FindUpdateRuleString(&rules, stated, true);
  EXPECT_EQ(rules[0].string_rep, "");
  FindUpdateRuleString(&rules, stated, false);
  EXPECT_EQ(rules[0].string_rep, "x");
  EXPECT_TRUE(CheckRuleStringPopulated(rules));
}

TEST(RuleVectorTest, Compare) {
  const FirewallRule r = Rule("r", "ACCEPT");
  const FirewallRule s = Rule("s", "ACCEPT");
  const FirewallRule v6 = Rule("x", "ACCEPT", IpAddressFamily::IPv6);
  const FirewallRule out = Rule("y", "ACCEPT", IpAddressFamily::IPv4, Direction::EGRESS);
  FirewallRule r_counted = r;
  r_counted.total_pkts = 3;
  // r_str and s_str have swapped interfaces but equal strings, so they match only when compared by
  // string.
  FirewallRule r_str = s;
  r_str.string_rep = "-A same";
  FirewallRule s_str = r;
  s_str.string_rep = "-A same";
  const auto v4 = IpAddressFamily::IPv4;
  const auto in = Direction::INGRESS;
  // CompareRuleVectors first keeps only rules of the given family and direction. So {r, v6}
  // against {out, r} reduces to {r} on both sides, and two vectors with no such rules are equal.
  // Unordered comparison checks membership both ways, so duplicates do not count, but sizes must
  // still agree after filtering.
  struct Case {
    const char* what;
    std::vector<FirewallRule> a1, a2;
    bool ordered, by_string, stats;
    bool result;
  } cases[] = {
      {"no rules of the family", {v6, out}, {}, true, false, false, true},
      {"same order", {r, s}, {r, s}, true, false, false, true},
      {"swapped ordered", {r, s}, {s, r}, true, false, false, false},
      {"swapped unordered", {r, s}, {s, r}, false, false, false, true},
      {"duplicates not counted", {r, r, s}, {r, s, s}, false, false, false, true},
      {"sizes differ", {r, s}, {r}, false, false, false, false},
      {"other family ignored", {r, v6}, {out, r}, true, false, false, true},
      {"missing rule", {r, r}, {r, s}, false, false, false, false},
      {"stats ignored", {r}, {r_counted}, true, false, false, true},
      {"stats compared", {r}, {r_counted}, true, false, true, false},
      {"by string", {r_str}, {s_str}, true, true, false, true},
      {"by string differs", {r_str}, {r}, true, true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareRuleVectors(c.a1, c.a2, v4, in, c.ordered, c.by_string, c.stats, false),
              c.result)
        << c.what;
  }
  LogCapture logs;
  EXPECT_FALSE(CompareRuleVectors({r, s}, {r}, v4, in, true, false, false, false));
  // A size mismatch is logged as an error, and two empty vectors are accepted with a log line.
  EXPECT_TRUE(logs.HasError("Two vector sizes are different: 2 vs. 1"));
  EXPECT_TRUE(CompareRuleVectors({}, {}, v4, in, true, false, false, false));
  EXPECT_TRUE(logs.Contains("Both vectors have zero rules, considered OK"));
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
