// fw-apply [flags] POLICY: programs a NetworkPolicyConfig (protobuf text form) into the host
// firewall through the agent's iptables context, then prints the result and its own CPU time.
#include "network_policy.pb.h"

#include <google/protobuf/text_format.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "policy-enforcement/agent/linux/iptables_context.h"

DEFINE_bool(control_qrv_rules_only, false,
            "Own-chains mode: touch only the agent's chains and its jumps in INPUT and OUTPUT");
// Every dump is printed as a header line followed by its raw bytes.
DEFINE_bool(dump, false, "After the apply, print every firewall dump");
DEFINE_int32(watch, 0,
             "After the apply, check the live firewall every this many seconds until SIGTERM or "
             "SIGINT, and apply again on a deviation (0: no watch)");

namespace {

// Adds the process's own user and system time: seconds plus microseconds / 1e6. For example, user
// 1 s 250000 µs plus system 0 s 500000 µs gives 1.750.
double OwnCpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);  // children (the tools) are not counted
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

namespace ea = quorvalis::enforcement_agent;

// Each dump prints as "dump: NAMESPACE FAMILY SIZE", followed by exactly SIZE raw bytes, so a
// reader can split the output by size. Dumps that were taken are printed even when others failed.
void PrintDumps(ea::IPTablesContext* context) {
  std::vector<ea::FirewallTablesDump> dumps;
  if (!context->GetFirewallTablesContent(&dumps)) {
    LOG(WARNING) << "Not every dump could be taken";
  }
  for (const auto& dump : dumps) {
    printf("dump: %s %u %zu\n", dump.fw_namespace.c_str(), ea::ToNumber(dump.family),
           dump.table_content.size());
    fwrite(dump.table_content.data(), 1, dump.table_content.size(), stdout);
  }
  fflush(stdout);
}

// CLOCK_MONOTONIC, so timings are not skewed by changes to the wall clock.
double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One monitor pass every period until SIGTERM or SIGINT (blocked, taken by sigtimedwait).
void Watch(ea::IPTablesContext* context, int period, const sigset_t& stop) {
  // Each pass prints the state and how long the check took. When the state is ok it prints
  // per-rule packet and byte counts; otherwise it applies the stored policy again, whether the
  // cause was a deviation or a failure.
  while (true) {
    const double start = Now();
    std::vector<ea::FirewallRule> rules;
    std::vector<ea::StringRepRule> strings;
    bool deviation = false;
    const bool ok = context->GetSystemFirewallState(&rules, &deviation, &strings);
    // "failed" means the check did not succeed and no deviation was flagged.
    printf("state: %s %.3f\n", ok ? "ok" : (deviation ? "deviation" : "failed"), Now() - start);
    if (ok) {
      PolicyEnforcementProto::NetworkPolicyStats stats;
      if (context->PopulatePolicyStatsProto(&stats)) {
        for (const auto& rule : stats.policy_stats()) {
          printf("stats: %llu %llu %llu\n", static_cast<unsigned long long>(rule.id()),
                 static_cast<unsigned long long>(rule.pkt_count()),
                 static_cast<unsigned long long>(rule.byte_count()));
        }
      }
    } else {
      printf("apply: %d\n", context->ApplyCurrentPolicyConfig());
    }
    fflush(stdout);
    const timespec wait = {period, 0};
    // SIGTERM and SIGINT are blocked, so one that arrives during a pass stays pending and is taken
    // here at the next wait. A timeout returns -1 and starts another pass.
    const int signal = sigtimedwait(&stop, nullptr, &wait);
    if (signal == SIGTERM || signal == SIGINT) {
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  gflags::SetUsageMessage("fw-apply [flags] POLICY");
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  // The watch takes SIGTERM and SIGINT in its wait; blocked before anything else runs.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (FLAGS_watch > 0) {
    sigprocmask(SIG_BLOCK, &stop, nullptr);
  }
  FLAGS_logtostderr = true;
  google::InitGoogleLogging(argv[0]);
  if (argc != 2) {
    fprintf(stderr, "usage: fw-apply [flags] POLICY\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PolicyEnforcementProto::NetworkPolicyConfig policy;
  // A file that cannot be opened leaves failbit set without eof. Reading a file to its end sets
  // eof, which is accepted.
  if (!in.good() && !in.eof()) {
    LOG(ERROR) << "Cannot read policy file " << argv[1];
    return 2;
  }
  if (!google::protobuf::TextFormat::ParseFromString(text, &policy)) {
    LOG(ERROR) << "Cannot parse policy file " << argv[1];
    return 2;
  }
  ea::IPTablesContext context;
  if (!context.Init()) {
    LOG(ERROR) << "Firewall context failed to start";
    return 2;
  }
  context.UpdateControlQrvRulesOnlyFlag(FLAGS_control_qrv_rules_only);
  // This reason alone decides the exit code: 0 gives exit 0 and any other value gives exit 1.
  // Re-applies during the watch do not change it.
  const int reason = context.ApplyPolicyConfigFromController(policy);
  printf("apply: %d\ncpu: %.3f\n", reason, OwnCpuSeconds());
  fflush(stdout);
  if (FLAGS_dump) {
    PrintDumps(&context);
  }
  if (FLAGS_watch > 0) {
    Watch(&context, FLAGS_watch, stop);
  }
  return reason == 0 ? 0 : 1;
}
