// Feeds arbitrary bytes, as the output of iptables-save, through the read-back parser. The first
// byte chooses the family (bit 0: IPv6) and whether the agent controls only its own rules (bit 1);
// the rest is the saved table.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <glog/logging.h>

#include "policy-enforcement/agent/linux/iptables_context.h"

using quorvalis::enforcement_agent::FirewallRule;
using quorvalis::enforcement_agent::FirewallRuleStats;
using quorvalis::enforcement_agent::IPTablesContext;
using quorvalis::enforcement_agent::SavedLines;
using quorvalis::enforcement_agent::StringRepRule;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static IPTablesContext* context = [] {
    FLAGS_golden_rule_file = "";
    FLAGS_minloglevel = google::GLOG_FATAL;
    auto* c = new IPTablesContext();
    (void)c->Init();
    return c;
  }();
  if (size == 0) return 0;
  const bool ipv6 = (data[0] & 1) != 0;
  context->UpdateControlQrvRulesOnlyFlag((data[0] & 2) != 0);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t at = 0;
  const SavedLines next_raw = [&](std::string* raw) {
    if (at >= text.size()) return false;
    const size_t end = text.find('\n', at);
    const size_t stop = end == std::string_view::npos ? text.size() : end + 1;
    raw->assign(text.substr(at, stop - at));
    at = stop;
    return true;
  };
  std::vector<FirewallRule> rules;
  std::vector<StringRepRule> string_rules;
  FirewallRuleStats ingress;
  FirewallRuleStats egress;
  std::set<std::string> used_sets;
  (void)context->ParseSavedFilterTable(ipv6, next_raw, &rules, &string_rules, &ingress, &egress,
                                       &used_sets);
  return 0;
}
