// fw-apply [flags] POLICY: programs a NetworkPolicyConfig (protobuf text form) into the host
// firewall through the agent's iptables context, then prints the result and its own CPU time.
#include "network_policy.pb.h"

#include <google/protobuf/text_format.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "policy-enforcement/agent/linux/iptables_context.h"

DEFINE_bool(control_qrv_rules_only, false,
            "Own-chains mode: touch only the agent's chains and its jumps in INPUT and OUTPUT");

namespace {

double OwnCpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);  // children (the tools) are not counted
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  gflags::SetUsageMessage("fw-apply [flags] POLICY");
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  FLAGS_logtostderr = true;
  google::InitGoogleLogging(argv[0]);
  if (argc != 2) {
    fprintf(stderr, "usage: fw-apply [flags] POLICY\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PolicyEnforcementProto::NetworkPolicyConfig policy;
  if (!in.good() && !in.eof()) {
    LOG(ERROR) << "Cannot read policy file " << argv[1];
    return 2;
  }
  if (!google::protobuf::TextFormat::ParseFromString(text, &policy)) {
    LOG(ERROR) << "Cannot parse policy file " << argv[1];
    return 2;
  }
  quorvalis::enforcement_agent::IPTablesContext context;
  if (!context.Init()) {
    LOG(ERROR) << "Firewall context failed to start";
    return 2;
  }
  context.UpdateControlQrvRulesOnlyFlag(FLAGS_control_qrv_rules_only);
  const int reason = context.ApplyPolicyConfigFromController(policy);
  printf("apply: %d\ncpu: %.3f\n", reason, OwnCpuSeconds());
  fflush(stdout);
  return reason == 0 ? 0 : 1;
}
