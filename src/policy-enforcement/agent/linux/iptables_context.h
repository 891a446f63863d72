#ifndef QRV_ENFORCEMENT_AGENT_LINUX_IPTABLES_CONTEXT_H_
#define QRV_ENFORCEMENT_AGENT_LINUX_IPTABLES_CONTEXT_H_

#include "network_policy.pb.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gflags/gflags_declare.h>

#include "policy-enforcement/agent/common/firewall_context.h"

DECLARE_string(IptablesRestoreBinary);
DECLARE_string(IptablesSaveBinary);
DECLARE_string(IptablesSaveTmpBinary);
DECLARE_string(Ip6tablesRestoreBinary);
DECLARE_string(Ip6tablesSaveBinary);
DECLARE_string(Ip6tablesSaveTmpBinary);
DECLARE_string(IptablesDumpAll);
DECLARE_string(Ip6tablesDumpAll);
DECLARE_string(IpsetSaveBinary);
DECLARE_string(IpsetRestoreBinary);
DECLARE_string(IpsetListBinary);
DECLARE_string(StagedIptables);
DECLARE_string(StagedIp6tables);
DECLARE_string(TemporaryIptables);
DECLARE_string(TemporaryIp6tables);
DECLARE_string(TemporaryIpset);
DECLARE_string(TemporaryGoldenIpset);

namespace quorvalis {
namespace enforcement_agent {

inline constexpr char kDefaultInputChain[] = "INPUT";
inline constexpr char kDefaultOutputChain[] = "OUTPUT";
inline constexpr char kQuorvalisInputChain[] = "QZ_INPUT";
inline constexpr char kQuorvalisOutputChain[] = "QZ_OUTPUT";
inline constexpr char kQuorvalisGoldenInputChain[] = "QZ_GOLDEN_INPUT";
inline constexpr char kQuorvalisGoldenOutputChain[] = "QZ_GOLDEN_OUTPUT";
inline constexpr char kQuorvalisTempInputChain[] = "QZ_TEMP_INPUT";
inline constexpr char kQuorvalisTempOutputChain[] = "QZ_TEMP_OUTPUT";
inline constexpr char kDefaultQZInputRule[] = "-A INPUT -j QZ_INPUT";
inline constexpr char kDefaultQZOutputRule[] = "-A OUTPUT -j QZ_OUTPUT";
inline constexpr char kDefaultQZGoldenInputRule[] = "-A INPUT -j QZ_GOLDEN_INPUT";
inline constexpr char kDefaultQZGoldenOutputRule[] = "-A OUTPUT -j QZ_GOLDEN_OUTPUT";
inline constexpr char kFlushQuorvalisChains[] =
    "-F QZ_GOLDEN_INPUT\n-F QZ_GOLDEN_OUTPUT\n-F QZ_INPUT\n-F QZ_OUTPUT\n";
inline constexpr char kIpsetTypeHashNet[] = "hash:net";
inline constexpr char kProtocolMHName[] = "ipv6-mh";
// The sets the agent fills before swapping them in; one per family, destroyed after each swap.
inline constexpr char kIpsetSwapV4[] = "qz_swap4";
inline constexpr char kIpsetSwapV6[] = "qz_swap6";
// ipset's default and what a hash:net set may hold unless created larger.
inline constexpr size_t kIpsetDefaultMaxElem = 65536;

// Group numbers of the rule pattern that the parsers read.
namespace rule_group {
inline constexpr int kPkts = 2;
inline constexpr int kBytes = 3;
inline constexpr int kChain = 4;
inline constexpr int kIngressInterface = 17;
inline constexpr int kEgressInterface = 21;
inline constexpr int kProtocol = 24;
inline constexpr int kSrcSet = 54;
inline constexpr int kDstSet = 58;
inline constexpr int kSrcPorts = 62;
inline constexpr int kDstPorts = 66;
inline constexpr int kStates = 70;
inline constexpr int kComment = 74;
inline constexpr int kTarget = 79;
}  // namespace rule_group

// The groups of a whole-line match, as offsets into the line; the line must outlive the match.
// Hands out the raw lines of a tool's output one by one; false at its end.
using SavedLines = std::function<bool(std::string*)>;

struct LineMatch {
  std::string_view line;
  // Start and end of each group, group 0 first; kUnset for a group that took no part.
  std::vector<size_t> offsets;
  static constexpr size_t kUnset = ~size_t{0};

  size_t size() const { return offsets.size() / 2; }
  bool matched(int group) const;
  // The group's text; empty when it took no part or the number is out of range.
  std::string str(int group) const;
};

// Programs the host firewall through iptables-restore, ip6tables-restore and ipset restore
// files. Whole-table mode replaces the filter table of both families; own-chains mode ("-n")
// touches only the agent's chains and its jumps in INPUT and OUTPUT.
class IPTablesContext : public FirewallContext {
 public:
  // Loads the golden rules and learns their printed texts on the host.
  IPTablesContext();
  ~IPTablesContext() override;

  bool Init() override;
  // Puts the golden rules of this configuration and their sets in place, leaving every other
  // chain, the chain policies and the policy's sets as they are: the front ends of the current
  // configuration are reachable before a policy comes from them.
  bool InstallGoldenRules();
  bool StageNewRules() override;
  bool Commit() override;
  bool Rollback() override { return true; }
  bool GetSystemFirewallState(std::vector<FirewallRule>* system_rules, bool* deviation,
                              std::vector<StringRepRule>* string_rules) override;
  bool IsPerRuleStatsAvailable() override { return true; }
  bool UpdatePolicyStatsFromSystem(const std::vector<FirewallRule>& system_rules,
                                   const FirewallRuleStats& ingress_stats,
                                   const FirewallRuleStats& egress_stats) override;
  bool GetFirewallTablesContent(std::vector<FirewallTablesDump>* dumps) override;
  bool IsFirewallEnabled() override { return true; }
  bool CheckForConflictsWithNPC(
      const PolicyEnforcementProto::NetworkPolicyConfig&) const override {
    return false;
  }

  virtual void AddDefaultQZRulesToDelete(bool ipv6, const FirewallRule& rule);
  [[nodiscard]] virtual bool ParseRuleForChainName(const std::string& line, std::string* chain);
  virtual void AddQZDeleteRulesToFile(std::vector<std::string>* delete_lines, std::string* out);
  virtual void GetDefaultDeleteVector(bool ipv6);
  virtual void GenerateInternalRules();
  virtual bool IsSelfGeneratedRule(const FirewallRule& rule) const;
  virtual bool IsGoldenRule(const FirewallRule& rule) const;
  virtual bool AddressRangeSupported() { return true; }
  [[nodiscard]] virtual bool ConstructCommand(const FirewallRule& rule,
                                              const std::string& ingress_chain,
                                              const std::string& egress_chain, std::string* out);
  [[nodiscard]] virtual bool EnqueueRule(const FirewallRule& rule, const std::string& ingress_chain,
                                         const std::string& egress_chain,
                                         std::vector<std::string>* lines_v4,
                                         std::vector<std::string>* lines_v6);
  [[nodiscard]] virtual bool EnqueueAllRules(const std::vector<FirewallRule>& rules,
                                             const std::string& ingress_chain,
                                             const std::string& egress_chain,
                                             std::vector<std::string>* lines_v4,
                                             std::vector<std::string>* lines_v6);
  [[nodiscard]] virtual bool QueryIptablesAndPopulateRules(
      bool ipv6, std::vector<FirewallRule>* rules, std::vector<StringRepRule>* string_rules,
      FirewallRuleStats* ingress_stats, FirewallRuleStats* egress_stats,
      std::set<std::string>* used_sets);
  // The parse of QueryIptablesAndPopulateRules over the saved table's lines, one per call of
  // next_raw (false at the end of the output): the rules, counters and set names it reads, and
  // whether the agent's chains, jumps and golden rules are all in place.
  [[nodiscard]] bool ParseSavedFilterTable(bool ipv6, const SavedLines& next_raw,
                                           std::vector<FirewallRule>* rules,
                                           std::vector<StringRepRule>* string_rules,
                                           FirewallRuleStats* ingress_stats,
                                           FirewallRuleStats* egress_stats,
                                           std::set<std::string>* used_sets);
  // forward_policy: the FORWARD line's policy in whole-table staged files; empty writes none.
  [[nodiscard]] virtual bool WriteIptablesFile(
      const std::string& path, const std::vector<std::string>& policy_lines,
      const std::vector<std::string>& golden_lines, const std::string& ingress_chain,
      const std::string& ingress_policy, const std::string& egress_chain,
      const std::string& egress_policy, bool with_policy_jumps, bool with_golden,
      const std::string& forward_policy = "");
  [[nodiscard]] virtual bool QueryTempIptablesAndParse(std::vector<FirewallRule>* rules, bool ipv6);
  [[nodiscard]] virtual bool PopulateStringRepRules(std::vector<FirewallRule>* rules,
                                                    std::vector<std::string>* lines_v4,
                                                    std::vector<std::string>* lines_v6,
                                                    bool golden);
  // The live rules in order against the policy, per family and direction.
  virtual bool CompareAgainstPolicyRules(const std::vector<FirewallRule>& system_rules) const;
  virtual bool DumpIptablesContent(bool ipv6, FirewallTablesDump* dump) const;
  virtual bool DumpIpsetContent(FirewallTablesDump* dump) const;
  // The host's hash:net sets and their members from "ipset save".
  virtual bool GetSystemIpset(AddressSetMap* system_sets) const;
  // existing: sets already on the host. They are refilled by a swap with a full temporary set
  // and never created again (ipset refuses a create whose settings differ from the live set).
  [[nodiscard]] virtual bool WriteIpsetFile(const std::string& path, const AddressSetMap& sets,
                                            bool with_content,
                                            const std::set<std::string>& existing) const;
  // Every expected set is on the host with the same cover of members.
  virtual bool VerifyAddressSetContent(const AddressSetMap& expected,
                                       AddressSetMap system_sets) const;
  // Fills prefixes with the minimal CIDR cover of the set's subnets and ranges.
  virtual void CopyAndConvertAddrRange(std::set<AddressWithPrefix>* prefixes,
                                       const AddressSet& set) const;
  [[nodiscard]] virtual bool AddIpsetToSystem(const AddressSetMap& sets,
                                              const std::string& path) const;
  [[nodiscard]] virtual bool CleanupOldIpset(const AddressSetMap& host_sets,
                                             const std::set<std::string>& in_use) const;
  virtual bool IsInternalChain(const std::string& chain);
  virtual bool IsQuorvalisChain(const std::string& chain);
  virtual bool IsQuorvalisRule(const std::string& line);

  void ReplaceStringRules(std::vector<FirewallRule>* rules, bool golden);
  void FlushTemporaryChains();
  void FlushOtherTables();
  void FlushQuorvalisChains();
  // Probes a tool with "--help" through the executer, also in test mode.
  [[nodiscard]] static bool ExecutableExists(const std::string& name);
  static void GetCaptureGroup(const LineMatch& match, int group, std::string* out);
  static Direction GetDirectionFromChain(const std::string& chain);
  static Direction GetDirectionFromString(const std::string& line);
  [[nodiscard]] static bool ParseRuleFromIPTableString(bool ipv6, const std::string& line,
                                                       FirewallRule* rule, std::string* chain);
  // The names of the sets on the host ("ipset list -n"); false when the tool fails.
  [[nodiscard]] static bool GetHostIpsetNames(std::set<std::string>* names);
  // True for names the agent makes: "qz_" and 28 lowercase hex digits, and its swap sets.
  static bool IsAgentIpsetName(const std::string& name);

  static const std::string kTableRegexStr;
  static const std::string kPolicyRegexStr;
  static const std::string kRuleStatsRegexStr;
  static const std::string kRuleRegexStr;
  static const std::string kIpsetCreateRegexStr;
  static const std::string kIpsetAddRegexStr;
  static const std::string kRuleChainRegexStr;

 protected:
  std::vector<std::string> delete_lines_v4_;
  std::vector<std::string> delete_lines_v6_;
  std::vector<std::string> golden_lines_v4_;
  std::vector<std::string> golden_lines_v6_;
  std::vector<std::string> policy_lines_v4_;
  std::vector<std::string> policy_lines_v6_;
  std::vector<FirewallRule> internal_rules_;

 private:
  // The FORWARD policy the host has now, for whole-table staged files; empty when unknown.
  static std::string HostForwardPolicy(bool ipv6);
  // Writes and restores an ipset file of the sets, with or without members; runs nothing when
  // there is nothing to do.
  [[nodiscard]] bool LoadIpsets(const AddressSetMap& sets, const std::string& path,
                                bool with_content) const;
  // Puts the saved IPv4 filter table back after the IPv6 restore failed.
  void RestorePreviousV4(const std::string& saved_path);

  // Printed texts learned for policy lines, by family and rendered temporary line: a re-apply
  // of the same rules needs no temporary chains.
  std::unordered_map<std::string, std::string> learned_texts_;
  // The FORWARD policies as the learning reads of this staging found them.
  std::string forward_policy_v4_;
  std::string forward_policy_v6_;
  // The IPv4 table as the learning read of this staging saw it, without the temporary chains;
  // empty when there was none.
  std::string learned_save_v4_;
  // The staged files as last written, and as last tested and committed: files the tools took
  // before are not tested again.
  std::string staged_v4_;
  std::string staged_v6_;
  std::string committed_v4_;
  std::string committed_v6_;
  // The IPv4 table saved by the staging, for the commit to put back; empty when there is none.
  std::string saved_v4_path_;
  // The sets whose members the last read of the host's sets skipped (read by the monitor only).
  mutable std::set<std::string> skipped_ipsets_;
};

// Deletes one rule ("-D INPUT -j QZ_INPUT") from a table of both families.
void DeleteRuleFromTable(const std::string& table, const std::string& rule);
void DeleteDefaultQuorvalisRules();

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_LINUX_IPTABLES_CONTEXT_H_
