// fw-apply run as a user would, in a private network namespace of the test's own.
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy-enforcement/agent/common/golden_rules.h"
#include "policy-enforcement/agent/common/tests/temp_dir.h"
#include "policy-enforcement/agent/linux/linux_command_executer.h"
#include "policy-enforcement/agent/linux/tests/private_netns.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

// The policy fw-apply is given in text form: an IPv4 ingress TCP allow for port 443 from set
// "web", an IPv6 egress UDP drop to set "six", and catch-all ingress drop and egress allow. The
// sets' addresses are raw bytes in text-format escapes, so the tests check the members in the
// prefix form that ipset save prints.
constexpr char kPolicy[] = R"(version: 3
network_policy {
  id: 1
  action { type: ALLOW }
  match_set { src_set_id: "web" address_family: IPv4 direction: INGRESS ip_protocol: TCP
              dst_ports { start_port: 443 end_port: 443 } }
}
network_policy {
  id: 2
  action { type: DROP }
  match_set { dst_set_id: "six" address_family: IPv6 direction: EGRESS ip_protocol: UDP }
}
catch_all_ingress_policy { id: 10 action { type: DROP } }
catch_all_egress_policy { id: 11 action { type: ALLOW } }
address_sets { set_id: "web" address_family: IPv4
  addr_ranges { start_ip_addr: "\n\000\000\000" end_ip_addr: "\n\001\377\377" } }
address_sets { set_id: "six" address_family: IPv6
  subnets { ip_addr: " \001\r\270\000\000\000\000\000\000\000\000\000\000\000\000" prefix_length: 48 } }
)";

// Files are written with relative paths through TempDirTest's WriteFile, and the firewall is
// programmed and read inside the namespace entered in SetUp.
class FwApplyTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A non-empty result is the reason the namespace could not be entered, and it becomes the skip
    // message; going on without it would program the host's own firewall.
    const std::string why_not = test::EnterPrivateNetns();
    if (!why_not.empty()) {
      GTEST_SKIP() << why_not;
    }
    // The enforcer config names one connection endpoint, from which GenerateGoldenRuleProto writes
    // the golden rules for interface "lo"; ProgramsPolicyInBothModes expects a lo accept rule in
    // QZ_GOLDEN_INPUT.
    WriteFile("conf/enforcer.cfg",
              "efe_connections { endpoint { address: \"10.0.0.1\" port_str: \"443\" } }\n");
    // A fatal failure in SetUp stops the test before its body runs.
    ASSERT_TRUE(utils::GenerateGoldenRuleProto("conf/enforcer.cfg", "conf/golden.proto", "lo"));
    WriteFile("policy.txt", kPolicy);
  }
  // Returns what ExecuteCommand captured. The status is whatever ExecuteCommand returns:
  // FailureIsReported decodes it with WIFEXITED and WEXITSTATUS, while comparing it with 0 also
  // holds for a clean exit with status 0.
  static std::string Run(const std::vector<std::string>& argv, int* status) {
    std::string out;
    *status = ExecuteCommand(Command{argv, ""}, &out);
    return out;
  }
  // An unanchored substring test, so expected texts carry their own spaces or "\n" where their
  // position matters.
  static bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
};

TEST_F(FwApplyTest, ProgramsPolicyInBothModes) {
  int status;
  // The rule is added only once, before both passes. The order true, then false matters: after the
  // whole-table pass the rule is gone, so a later own-chains pass would have nothing to keep.
  Run({"iptables", "-A", "FORWARD", "-j", "DROP"}, &status);
  // Own-chains mode keeps the foreign rule; whole-table mode then replaces it.
  for (const bool own_chains : {true, false}) {
    // The flag is passed as an explicit true or false, so each pass sets its mode whatever the
    // default is.
    const std::string mode = std::string("--control_qrv_rules_only=") + (own_chains ? "true" : "false");
    SCOPED_TRACE(mode);
    const std::string out = Run({FW_APPLY_PATH, mode, "policy.txt"}, &status);
    EXPECT_EQ(status, 0) << out;
    // The output has an "apply:" line followed by a "cpu:" line; 0 is success here, while
    // FailureIsReported expects 4 when a restore step fails.
    EXPECT_TRUE(Has(out, "\napply: 0\ncpu: ")) << out;
    const std::string v4 = Run({"iptables-save", "-t", "filter"}, &status);
    EXPECT_TRUE(Has(v4, ":INPUT DROP")) << v4;
    EXPECT_TRUE(Has(v4, "-A QZ_GOLDEN_INPUT -i lo -j ACCEPT")) << v4;
    EXPECT_TRUE(Has(v4, "--dports 443 -j ACCEPT")) << v4;
    // Neither mode may leave a QZ_TEMP chain behind.
    EXPECT_FALSE(Has(v4, "QZ_TEMP")) << v4;
    // The foreign FORWARD rule must survive only in own-chains mode.
    EXPECT_EQ(Has(v4, "-A FORWARD -j DROP"), own_chains) << v4;
    const std::string v6 = Run({"ip6tables-save", "-t", "filter"}, &status);
    // Only the "qz_" prefix of the set's name is fixed, so the rest of the name is not matched.
    EXPECT_TRUE(Has(v6, "-A QZ_OUTPUT -p udp -m set --match-set qz_")) << v6;
    const std::string sets = Run({"ipset", "save"}, &status);
    // The leading space and the trailing newline tie each check to one whole set member.
    EXPECT_TRUE(Has(sets, " 10.0.0.0/15\n")) << sets;
    EXPECT_TRUE(Has(sets, " 2001:db8::/48\n")) << sets;
  }
}

TEST_F(FwApplyTest, FailureIsReported) {
  int status;
  // The flag names the false utility as the ip6tables-restore program, so the IPv6 restore fails:
  // exit status 1 and apply code 4.
  std::string out = Run({FW_APPLY_PATH, "--Ip6tablesRestoreBinary=false", "policy.txt"}, &status);
  // Here status is a raw wait status, so it is decoded rather than compared with 1 directly.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
  EXPECT_TRUE(Has(out, "\napply: 4\ncpu: ")) << out;
  // A policy file that cannot be read gives exit status 2 and a message, and no apply code.
  out = Run({FW_APPLY_PATH, "missing.txt"}, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << out;
  EXPECT_TRUE(Has(out, "Cannot read policy file missing.txt")) << out;
}

// Reads lines until one starts with prefix; false at the end of the output.
bool ReadUntil(LinuxCommandExecuter* reader, const std::string& prefix, std::string* seen) {
  std::string line;
  // Only a result of 1 means a line was read; any other result ends the search with false.
  while (reader->ReadLine(&line) == 1) {
    *seen += line;
    // rfind at position 0 is a starts-with test, so "x apply: 0" does not match. Lines passed over
    // are gone, so the calls must follow the order in which the tool prints.
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The watch finds every tampering, reports it and puts the policy back; counters reach it.
TEST_F(FwApplyTest, WatchRepairsDeviations) {
  // With --dump and --watch=1, fw-apply keeps running and printing state lines, which are read as
  // they come.
  Command watch{{FW_APPLY_PATH, "--dump", "--watch=1", "policy.txt"}, ""};
  // The deadline bounds the whole run in case a wait below never sees its line.
  watch.deadline = std::chrono::minutes(3);
  LinuxCommandExecuter reader(watch);
  ASSERT_TRUE(reader.Execute());
  std::string seen;
  ASSERT_TRUE(ReadUntil(&reader, "apply: 0", &seen)) << seen;
  // The four dump lines must come in this order, because ReadUntil discards every line it passes.
  for (const char* dump : {"dump: default 1 ", "dump: default 2 ", "dump: ipset_id_mapping 0 ",
                           "dump: ipset_list 0 "}) {
    ASSERT_TRUE(ReadUntil(&reader, dump, &seen)) << dump << "\n" << seen;
  }
  ASSERT_TRUE(ReadUntil(&reader, "state: ok ", &seen)) << seen;
  // Tampering starts only after the first "stats: 1" line.
  ASSERT_TRUE(ReadUntil(&reader, "stats: 1 ", &seen)) << seen;
  int status;
  const std::string names = Run({"ipset", "list", "-n"}, &status);
  // The set's name runs from the first "qz_" to the end of its line. For example, "foo\nqz_abc\n"
  // gives at = 4 and a newline at 10, so the substring taken is 6 characters long: "qz_abc".
  const size_t at = names.find("qz_");
  ASSERT_NE(at, std::string::npos) << names;
  const std::string set = names.substr(at, names.find('\n', at) - at);
  // Each change hits a different part: the set's members, a rule in the v4 chain, an extra accept
  // at the top of the v6 chain, and the INPUT policy.
  const std::vector<std::vector<std::string>> tampering = {
      {"ipset", "flush", set},
      {"iptables", "-D", "QZ_INPUT", "1"},
      {"ip6tables", "-I", "QZ_OUTPUT", "1", "-j", "ACCEPT"},
      {"iptables", "-P", "INPUT", "ACCEPT"},
  };
  for (const auto& argv : tampering) {
    SCOPED_TRACE(argv[0] + " " + argv[1]);
    const std::string out = Run(argv, &status);
    ASSERT_EQ(status, 0) << out;
    // seen is cleared for each change, so a failure shows only that round's output.
    seen.clear();
    // Each change must be reported as a deviation, applied again and reported ok before the next
    // change is made, so two changes are never seen as one.
    ASSERT_TRUE(ReadUntil(&reader, "state: deviation ", &seen)) << seen;
    ASSERT_TRUE(ReadUntil(&reader, "apply: 0", &seen)) << seen;
    ASSERT_TRUE(ReadUntil(&reader, "state: ok ", &seen)) << seen;
  }
  // After every repair, the default policy and the port 443 rule are back.
  const std::string v4 = Run({"iptables-save", "-t", "filter"}, &status);
  EXPECT_TRUE(Has(v4, ":INPUT DROP")) << v4;
  EXPECT_TRUE(Has(v4, "--dports 443 -j ACCEPT")) << v4;
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
