// The enforcer's intake of a signed 10,000-rule policy until it is live, beside fw-apply on
// the same policy; the signature check of 16 MiB beside "openssl dgst -sha256 -verify"; and
// the enforcer's own CPU per monitor pass beside the CPU of the saves the pass runs. Runs as
// root in private network namespaces it makes; never the host's tables.
#include "enforcement_control.pb.h"
#include "network_policy.pb.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/interprocess/shared_memory_object.hpp>
#include <glog/logging.h>
#include <google/protobuf/text_format.h>

#include "bench_env.h"
#include "policy-enforcement/agent/common/agent_flags.h"
#include "policy-enforcement/agent/common/signature.h"
#include "policy-enforcement/agent/common/tests/signing_pki.h"
#include "policy-enforcement/agent/linux/agent_enforcer.h"
#include "policy-enforcement/agent/linux/iptables_context.h"
#include "policy-enforcement/agent/linux/linux_command_executer.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

using namespace bench;  // NOLINT: the helpers of these benchmarks only

// The signer, its authority and the mailboxes, made once in the working directory.
struct Signing {
  Signing() {
    PrepareWorkDir();
    std::ofstream("ca.pem") << pki.ca_pem();
    std::ofstream("signer.pem") << cert;
    AgentConfig::Config config;
    config.add_efe_connections()->mutable_endpoint()->set_address("10.200.0.1");
    config.mutable_efe_connections(0)->mutable_endpoint()->set_port_str("443");
    config.set_enforcer_interval(3600);
    config.set_agent_stats_interval(3600);
    config.set_enable_config_signature_validate(true);
    config.set_ca_cert_file((std::filesystem::current_path() / "ca.pem").string());
    std::string text;
    google::protobuf::TextFormat::PrintToString(config, &text);
    std::ofstream("enf.cfg") << text;
    std::ofstream("sensor_id") << "abc\n";
    std::filesystem::create_directories("proto");
    FLAGS_config_file = "enf.cfg";
    FLAGS_sensor_id_file = "sensor_id";
    FLAGS_golden_rule_file = "conf/golden.proto";
    shm_name = "qrv_intake_bench_" + std::to_string(getpid());
    CHECK(CreateSharedMailboxes(shm_name, &boxes));
    pb::NetworkPolicyConfig policy = MakePolicy(0);
    policy.set_agent_uuid("abc");
    std::string policy_text;
    google::protobuf::TextFormat::PrintToString(policy, &policy_text);
    std::ofstream("policy.txt") << policy_text;
    pb::AgentConfig agent;
    agent.set_version(1);
    agent.set_enforcement_enabled(true);
    agent.set_agent_uuid("abc");
    enable = Signed(agent.SerializeAsString(), "");
    enable.set_agent_config_version(1);
    push = Signed("", policy.SerializeAsString());
    push.set_network_policy_config_version(policy.version());
  }
  ~Signing() { boost::interprocess::shared_memory_object::remove(shm_name.c_str()); }
  PolicyEnforcementProto::EFEToAgent Signed(const std::string& config, const std::string& policy) {
    PolicyEnforcementProto::EFEToAgent m;
    m.set_config_signing_cert(cert);
    if (!config.empty()) {
      m.set_serialized_agent_config(config);
      m.set_agent_config_signature(SignBytes(config, key.get()));
    }
    if (!policy.empty()) {
      m.set_serialized_network_policy_config(policy);
      m.set_network_policy_config_signature(SignBytes(policy, key.get()));
    }
    return m;
  }
  // An enforcer over the real context in a fresh namespace, enforcement on.
  std::unique_ptr<AgentEnforcer> Enforcer() {
    FreshNamespace();
    auto enforcer = std::make_unique<AgentEnforcer>(&boxes, "LinuxEnforcer", new IPTablesContext());
    CHECK(enforcer->Init());
    CHECK(enforcer->ProcessProtobufMessageFromEFE(enable));
    return enforcer;
  }
  static void Stop(std::unique_ptr<AgentEnforcer> enforcer) {
    enforcer->ShutDown();
    CHECK(enforcer->WaitForCompletion());
  }

  SigningPki pki;
  KeyPtr key = MakeRsaKey();
  std::string cert = pki.Issue(key.get(), {utils::kPolicySignerName});
  std::string shm_name;
  SharedMailboxes boxes;
  PolicyEnforcementProto::EFEToAgent enable;
  PolicyEnforcementProto::EFEToAgent push;
};

Signing& Env() {
  static Signing env;
  return env;
}

void BM_SignedPushToLive(benchmark::State& state) {
  Signing& env = Env();
  for (auto _ : state) {
    state.PauseTiming();
    auto enforcer = env.Enforcer();
    state.ResumeTiming();
    CHECK(enforcer->ProcessProtobufMessageFromEFE(env.push));
    state.PauseTiming();
    PolicyEnforcementProto::AgentToEFE report;
    enforcer->MonitorSystemFirewall({});
    enforcer->PopulateAtoEProtobuf(&report);
    CHECK_EQ(report.network_policy_config_status().current_version(), 1u) << "not live";
    Signing::Stop(std::move(enforcer));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SignedPushToLive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The anchor: the fw-apply tool on the same policy, from its text form, into an empty namespace.
void BM_FwApply(benchmark::State& state) {
  Env();
  for (auto _ : state) {
    state.PauseTiming();
    FreshNamespace();
    state.ResumeTiming();
    std::string out;
    CHECK_EQ(ExecuteCommand(Command{{FW_APPLY_PATH, "policy.txt"}, ""}, &out), 0) << out;
  }
}
BENCHMARK(BM_FwApply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

constexpr size_t kPayload = 16u << 20;

struct Payload {
  Payload() : data(kPayload, '\0') {
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 24);
    signature = SignBytes(data, Env().key.get());
    std::ofstream("payload", std::ios::binary) << data;
    std::ofstream("payload.sig", std::ios::binary) << signature;
    std::string out;
    CHECK_EQ(ExecuteCommand(Command{{"openssl", "x509", "-in", "signer.pem", "-pubkey", "-noout",
                                     "-out", "signer.pub"}, ""}, &out), 0) << out;
  }
  std::string data;
  std::string signature;
};

void BM_VerifySignature16MiB(benchmark::State& state) {
  static Payload payload;
  const std::string& cert = Env().cert;
  for (auto _ : state) {
    CHECK(utils::VerifyRSASignature(
        reinterpret_cast<const uint8_t*>(payload.data.data()),
        static_cast<uint32_t>(payload.data.size()), reinterpret_cast<const uint8_t*>(cert.data()),
        static_cast<uint32_t>(cert.size()),
        reinterpret_cast<const uint8_t*>(payload.signature.data()),
        static_cast<uint32_t>(payload.signature.size())));
  }
}
BENCHMARK(BM_VerifySignature16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the openssl tool on the same bytes, signature and key.
void BM_OpensslDgstVerify16MiB(benchmark::State& state) {
  static Payload payload;
  for (auto _ : state) {
    std::string out;
    CHECK_EQ(ExecuteCommand(Command{{"openssl", "dgst", "-sha256", "-verify", "signer.pub",
                                     "-signature", "payload.sig", "payload"}, ""}, &out), 0)
        << out;
  }
}
BENCHMARK(BM_OpensslDgstVerify16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// One monitor pass with the 10,000 rules enforced: the enforcer's CPU against the CPU of the
// save commands it runs (reaped children).
void BM_MonitorPassCpu(benchmark::State& state) {
  Signing& env = Env();
  auto enforcer = env.Enforcer();
  CHECK(enforcer->ProcessProtobufMessageFromEFE(env.push));
  double own = 0;
  double tools = 0;
  for (auto _ : state) {
    const double own_start = OwnCpu();
    const double tools_start = OwnCpu(RUSAGE_CHILDREN);
    enforcer->MonitorSystemFirewall({});
    own += OwnCpu() - own_start;
    tools += OwnCpu(RUSAGE_CHILDREN) - tools_start;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["enforcer_cpu_s"] = own / n;
  state.counters["saves_cpu_s"] = tools / n;
  state.counters["ratio"] = tools > 0 ? own / tools : 0;
  Signing::Stop(std::move(enforcer));
}
BENCHMARK(BM_MonitorPassCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
