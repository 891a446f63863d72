// Programming a large policy through the iptables context, side by side with the raw restore
// of the same content. Runs as root in private network namespaces it makes; never the host's.
#include "network_policy.pb.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include "bench_env.h"
#include "policy-enforcement/agent/linux/iptables_context.h"
#include "policy-enforcement/agent/linux/linux_command_executer.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

using namespace bench;  // NOLINT: the helpers of these benchmarks only

// The raw inputs: the sets as the first apply left them and its staged files.
void KeepRawInputs() {
  // Captures what the apply just left in the current namespace: the set contents as the save tool
  // prints them, and copies of both staged rule files under a "raw-" prefix. It must run before
  // the next FreshNamespace, which leaves an empty table, and each call overwrites the copies from
  // earlier calls.
  std::string sets;
  CHECK_EQ(ExecuteCommand(MakeCommand(FLAGS_IpsetSaveBinary), &sets), 0);
  std::ofstream("raw-ipset") << sets;
  // The staged files are whatever the context's latest apply wrote, so they must be copied while
  // that apply is still the latest.
  for (const std::string& file : {FLAGS_StagedIptables, FLAGS_StagedIp6tables}) {
    std::filesystem::copy_file(file, "raw-" + file,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// Each iteration times only ApplyPolicyConfigFromController into a brand-new namespace; namespace
// creation, Init, the raw-input capture and the context's teardown all run with the timer paused.
void BM_FirstApply(benchmark::State& state) {
  PrepareWorkDir();
  const pb::NetworkPolicyConfig policy = MakePolicy(0);
  // Only this process's CPU (RUSAGE_SELF) is summed, so tools it runs as child processes are not
  // in agent_cpu_s.
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FreshNamespace();
    auto context = std::make_unique<IPTablesContext>();
    CHECK(context->Init());
    // Read just before ResumeTiming and again just after PauseTiming, so the CPU window matches
    // the timed window.
    const double cpu_start = OwnCpu();
    state.ResumeTiming();
    CHECK_EQ(context->ApplyPolicyConfigFromController(policy), 0);
    state.PauseTiming();
    cpu += OwnCpu() - cpu_start;
    // Keeping the inputs here lets BM_RawRestore skip its own untimed apply when this benchmark
    // ran first.
    KeepRawInputs();
    context.reset();
    state.ResumeTiming();
  }
  // Mean per apply: with three iterations summing 1.2 CPU seconds, agent_cpu_s is 0.4.
  state.counters["agent_cpu_s"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FirstApply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ipset restore of the sets plus iptables-restore of the staged files, into an empty table.
void BM_RawRestore(benchmark::State& state) {
  PrepareWorkDir();
  // Runs in any order beside the others: the first apply of its own when none has run yet.
  if (!std::filesystem::exists("raw-ipset")) {
    // This apply only produces raw-ipset and the staged copies; it runs before the loop, so it is
    // never timed.
    FreshNamespace();
    IPTablesContext context;
    CHECK(context.Init());
    CHECK_EQ(context.ApplyPolicyConfigFromController(MakePolicy(0)), 0);
    KeepRawInputs();
  }
  for (auto _ : state) {
    state.PauseTiming();
    FreshNamespace();
    state.ResumeTiming();
    // Sets are restored first because iptables-restore rejects a rule whose match-set names a set
    // that does not yet exist.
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

// One apply before the loop; each timed iteration then reapplies the policy the context already
// holds onto a table that already has it.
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

// MakePolicy(1) differs from MakePolicy(0) only in the ports of rules 0, 100, ..., 9900, which is
// 100 of 10,000 rules; rule 100, for example, moves from port 101 to 20101.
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
    // Toggles between 1 and 0, so every timed apply changes the policy: the first goes to shift 1,
    // the second back to shift 0.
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

// The anchor for BM_MonitorPass: the same three save tools on the same applied table, their output
// discarded.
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

// No namespace, Init or apply: the benchmark runs entirely on rules built in memory.
void BM_UpdateStats(benchmark::State& state) {
  PrepareWorkDir();
  StatsContext context;
  std::vector<FirewallRule> live;
  // Each rule goes into the context's own list and into the live list with the same id and text;
  // only the live copy gets total_pkts = i, because it is set after the first push. Rule 0 matches
  // --dports 1.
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
    // DoNotOptimize keeps the parse result alive so the call cannot be dropped from the loop.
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
  // Each kept line carries the family of the save it came from, because the parser needs it.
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
  // Guards the indexing below: an empty or short collection stops the benchmark here.
  CHECK_GT(lines.size(), static_cast<size_t>(kRules));
  size_t next = 0;
  for (auto _ : state) {
    FirewallRule rule;
    std::string chain;
    const auto& [ipv6, line] = lines[next];
    CHECK(IPTablesContext::ParseRuleFromIPTableString(ipv6, line, &rule, &chain));
    // Wraps back to the first line after the last, so runs longer than the line count cycle
    // through them all.
    next = next + 1 == lines.size() ? 0 : next + 1;
  }
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_ParseSavedLines)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
