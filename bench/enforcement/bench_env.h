// Shared by the enforcement benchmarks: a large policy, a private namespace, a working
// directory with golden rules, and the process's own CPU time.
#ifndef QRV_BENCH_ENFORCEMENT_BENCH_ENV_H_
#define QRV_BENCH_ENFORCEMENT_BENCH_ENV_H_

#include "network_policy.pb.h"

#include <arpa/inet.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <glog/logging.h>

#include "policy-enforcement/agent/common/golden_rules.h"

namespace quorvalis {
namespace enforcement_agent {
namespace bench {

namespace pb = PolicyEnforcementProto;

constexpr int kRules = 10000;
constexpr int kSets = 1000;
constexpr int kSubnetsPerSet = 10;

inline std::string V4(uint32_t value) {
  const uint32_t n = htonl(value);
  return std::string(reinterpret_cast<const char*>(&n), 4);
}

// 10,000 rules over 1,000 sets of 10 subnets; shift changes the ports of every 100th rule.
inline pb::NetworkPolicyConfig MakePolicy(int shift) {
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
inline void FreshNamespace() {
  PCHECK(unshare(CLONE_NEWNET) == 0) << "needs root and network namespaces";
}

// A working directory with golden rules, entered once.
inline void PrepareWorkDir() {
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

// CPU seconds of this process, or with RUSAGE_CHILDREN of its reaped children.
inline double OwnCpu(int who = RUSAGE_SELF) {
  rusage usage;
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace bench
}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_BENCH_ENFORCEMENT_BENCH_ENV_H_
