// Programming a large policy through the iptables context, side by side with the raw restore
// of the same content. Runs as root in private network namespaces it makes; never the host's.
#include "network_policy.pb.h"

#include <arpa/inet.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include "policy-enforcement/agent/common/golden_rules.h"
#include "policy-enforcement/agent/linux/iptables_context.h"
#include "policy-enforcement/agent/linux/linux_command_executer.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

namespace pb = PolicyEnforcementProto;

constexpr int kRules = 10000;
constexpr int kSets = 1000;
constexpr int kSubnetsPerSet = 10;

std::string V4(uint32_t value) {
  const uint32_t n = htonl(value);
  return std::string(reinterpret_cast<const char*>(&n), 4);
}

// 10,000 rules over 1,000 sets of 10 subnets; shift changes the ports of every 100th rule.
pb::NetworkPolicyConfig MakePolicy(int shift) {
  pb::NetworkPolicyConfig policy;
  policy.set_version(1);
  policy.mutable_catch_all_ingress_policy()->mutable_action()->set_type(pb::Action::ALLOW);
  policy.mutable_catch_all_egress_policy()->mutable_action()->set_type(pb::Action::ALLOW);
  for (int s = 0; s < kSets; ++s) {
    auto* set = policy.add_address_sets();
    set->set_set_id("set-" + std::to_string(s));
    set->set_address_family(pb::IPv4);
    for (int i = 0; i < kSubnetsPerSet; ++i) {
      auto* subnet = set->add_subnets();
      subnet->set_ip_addr(V4(0x0a000000u + (static_cast<uint32_t>(s * kSubnetsPerSet + i) << 8)));
      subnet->set_prefix_length(24);
    }
  }
  for (int r = 0; r < kRules; ++r) {
    auto* rule = policy.add_network_policy();
    rule->set_id(static_cast<uint64_t>(r + 1));
    rule->mutable_action()->set_type(r % 3 == 0 ? pb::Action::DROP : pb::Action::ALLOW);
    auto* match = rule->mutable_match_set();
    match->set_address_family(pb::IPv4);
    match->set_direction(r % 2 == 0 ? pb::MatchSet::INGRESS : pb::MatchSet::EGRESS);
    match->set_ip_protocol(pb::TCP);
    if (r % 2 == 0) {
      match->set_src_set_id("set-" + std::to_string(r % kSets));
    } else {
      match->set_dst_set_id("set-" + std::to_string(r % kSets));
    }
    auto* port = match->add_dst_ports();
    const uint32_t p = 1 + static_cast<uint32_t>(r) + (r % 100 == 0 ? 20000u * shift : 0u);
    port->set_start_port(p);
    port->set_end_port(p);
    rule->add_connection_state(pb::NEW);
  }
  return policy;
}

// A fresh, empty network namespace for the calling thread and the tools it runs. Without one
// the benchmark stops: it never runs on the host's tables.
void FreshNamespace() {
  PCHECK(unshare(CLONE_NEWNET) == 0) << "needs root and network namespaces";
}

// A working directory with golden rules, entered once.
void PrepareWorkDir() {
  static bool done = false;
  if (done) return;
  done = true;
  google::InitGoogleLogging("iptables_apply_bench");
  FLAGS_minloglevel = 2;
  char tmpl[] = "/tmp/qrv_fwbench_XXXXXX";
  CHECK(mkdtemp(tmpl) != nullptr);
  std::filesystem::current_path(tmpl);
  std::filesystem::create_directories("conf");
  std::ofstream("conf/enforcer.cfg")
      << "efe_connections { endpoint { address: \"10.200.0.1\" port_str: \"443\" } }\n";
  CHECK(utils::GenerateGoldenRuleProto("conf/enforcer.cfg", "conf/golden.proto", "lo"));
}

double OwnCpu() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The raw inputs: the sets as the first apply left them and its staged files.
void KeepRawInputs() {
  std::string sets;
  CHECK_EQ(ExecuteCommand(MakeCommand(FLAGS_IpsetSaveBinary), &sets), 0);
  std::ofstream("raw-ipset") << sets;
  for (const std::string& file : {FLAGS_StagedIptables, FLAGS_StagedIp6tables}) {
    std::filesystem::copy_file(file, "raw-" + file,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

void BM_FirstApply(benchmark::State& state) {
  PrepareWorkDir();
  const pb::NetworkPolicyConfig policy = MakePolicy(0);
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FreshNamespace();
    auto context = std::make_unique<IPTablesContext>();
    CHECK(context->Init());
    const double cpu_start = OwnCpu();
    state.ResumeTiming();
    CHECK_EQ(context->ApplyPolicyConfigFromController(policy), 0);
    state.PauseTiming();
    cpu += OwnCpu() - cpu_start;
    KeepRawInputs();
    context.reset();
    state.ResumeTiming();
  }
  state.counters["agent_cpu_s"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FirstApply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ipset restore of the sets plus iptables-restore of the staged files, into an empty table.
void BM_RawRestore(benchmark::State& state) {
  PrepareWorkDir();
  for (auto _ : state) {
    state.PauseTiming();
    FreshNamespace();
    state.ResumeTiming();
    const Command commands[] = {
        MakeCommand(FLAGS_IpsetRestoreBinary, {}, "raw-ipset"),
        MakeCommand(FLAGS_IptablesRestoreBinary, {}, "raw-" + FLAGS_StagedIptables),
        MakeCommand(FLAGS_Ip6tablesRestoreBinary, {}, "raw-" + FLAGS_StagedIp6tables),
    };
    for (const auto& command : commands) {
      std::string out;
      CHECK_EQ(ExecuteCommand(command, &out), 0) << out;
    }
  }
}
BENCHMARK(BM_RawRestore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Reapply(benchmark::State& state) {
  PrepareWorkDir();
  FreshNamespace();
  IPTablesContext context;
  CHECK(context.Init());
  CHECK_EQ(context.ApplyPolicyConfigFromController(MakePolicy(0)), 0);
  for (auto _ : state) {
    CHECK_EQ(context.ApplyCurrentPolicyConfig(), 0);
  }
}
BENCHMARK(BM_Reapply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_UpdateOnePercent(benchmark::State& state) {
  PrepareWorkDir();
  FreshNamespace();
  const pb::NetworkPolicyConfig policies[] = {MakePolicy(0), MakePolicy(1)};
  IPTablesContext context;
  CHECK(context.Init());
  CHECK_EQ(context.ApplyPolicyConfigFromController(policies[0]), 0);
  int next = 1;
  for (auto _ : state) {
    CHECK_EQ(context.ApplyPolicyConfigFromController(policies[next]), 0);
    next ^= 1;
  }
}
BENCHMARK(BM_UpdateOnePercent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One monitor pass over the live table of the policy, beside the three saves it reads.
void BM_MonitorPass(benchmark::State& state) {
  PrepareWorkDir();
  FreshNamespace();
  IPTablesContext context;
  CHECK(context.Init());
  CHECK_EQ(context.ApplyPolicyConfigFromController(MakePolicy(0)), 0);
  for (auto _ : state) {
    std::vector<FirewallRule> rules;
    std::vector<StringRepRule> strings;
    bool deviation = false;
    CHECK(context.GetSystemFirewallState(&rules, &deviation, &strings));
  }
}
BENCHMARK(BM_MonitorPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ThreeSaves(benchmark::State& state) {
  PrepareWorkDir();
  FreshNamespace();
  IPTablesContext context;
  CHECK(context.Init());
  CHECK_EQ(context.ApplyPolicyConfigFromController(MakePolicy(0)), 0);
  for (auto _ : state) {
    for (const std::string& tool :
         {FLAGS_IptablesSaveBinary, FLAGS_Ip6tablesSaveBinary, FLAGS_IpsetSaveBinary}) {
      std::string out;
      CHECK_EQ(ExecuteCommand(MakeCommand(tool), &out), 0);
    }
  }
}
BENCHMARK(BM_ThreeSaves)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The counter update alone: 10,000 policy rules against 10,000 live ones.
class StatsContext : public IPTablesContext {
 public:
  using FirewallContext::rules_;
};

void BM_UpdateStats(benchmark::State& state) {
  PrepareWorkDir();
  StatsContext context;
  std::vector<FirewallRule> live;
  for (int i = 0; i < kRules; ++i) {
    FirewallRule rule(static_cast<uint64_t>(i), "", IpAddressFamily::IPv4, Direction::INGRESS,
                      "ACCEPT");
    rule.string_rep = "-A QZ_INPUT -p tcp -m multiport --dports " + std::to_string(i + 1) +
                      " -m conntrack --ctstate NEW -j ACCEPT";
    context.rules_.push_back(rule);
    rule.total_pkts = static_cast<uint64_t>(i);
    live.push_back(rule);
  }
  for (auto _ : state) {
    CHECK(context.UpdatePolicyStatsFromSystem(live, {1, 2}, {3, 4}));
  }
}
BENCHMARK(BM_UpdateStats)->Unit(benchmark::kMillisecond);

void BM_ParseSaveLine(benchmark::State& state) {
  const std::string line =
      "[1234:567890] -A QZ_INPUT -i eth0 -p tcp -m set --match-set "
      "qz_0abaa40b10436a8fbba40ad39a0b src -m multiport --dports 80,8000:8080 -m conntrack "
      "--ctstate NEW,ESTABLISHED -m comment --comment \"allow web\" -j ACCEPT";
  for (auto _ : state) {
    FirewallRule rule;
    std::string chain;
    benchmark::DoNotOptimize(IPTablesContext::ParseRuleFromIPTableString(false, line, &rule, &chain));
  }
}
BENCHMARK(BM_ParseSaveLine)->Unit(benchmark::kMicrosecond);

// The rule lines of both saves of the applied policy, each parsed in turn; time per line.
void BM_ParseSavedLines(benchmark::State& state) {
  PrepareWorkDir();
  FreshNamespace();
  IPTablesContext context;
  CHECK(context.Init());
  CHECK_EQ(context.ApplyPolicyConfigFromController(MakePolicy(0)), 0);
  std::vector<std::pair<bool, std::string>> lines;
  for (const bool ipv6 : {false, true}) {
    LinuxCommandExecuter executer(
        MakeCommand(ipv6 ? FLAGS_Ip6tablesSaveBinary : FLAGS_IptablesSaveBinary));
    CHECK(executer.Execute());
    std::string line;
    while (executer.ReadLine(&line) == 1) {
      while (!line.empty() && line.back() == '\n') line.pop_back();
      if (line.find(" -A ") != std::string::npos) lines.emplace_back(ipv6, line);
    }
  }
  CHECK_GT(lines.size(), static_cast<size_t>(kRules));
  size_t next = 0;
  for (auto _ : state) {
    FirewallRule rule;
    std::string chain;
    const auto& [ipv6, line] = lines[next];
    CHECK(IPTablesContext::ParseRuleFromIPTableString(ipv6, line, &rule, &chain));
    next = next + 1 == lines.size() ? 0 : next + 1;
  }
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_ParseSavedLines)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
