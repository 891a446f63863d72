#ifndef QRV_ENFORCEMENT_AGENT_LINUX_TESTS_ENFORCER_FIXTURE_H_
#define QRV_ENFORCEMENT_AGENT_LINUX_TESTS_ENFORCER_FIXTURE_H_

#include "enforcement_control.pb.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "policy-enforcement/agent/common/agent_flags.h"
#include "policy-enforcement/agent/common/signature.h"
#include "policy-enforcement/agent/common/tests/policy_builder.h"
#include "policy-enforcement/agent/common/tests/signing_pki.h"
#include "policy-enforcement/agent/common/tests/temp_dir.h"
#include "policy-enforcement/agent/common/tests/test_firewall_context.h"
#include "policy-enforcement/agent/linux/agent_enforcer.h"

namespace quorvalis {
namespace enforcement_agent {

using PolicyEnforcementProto::AgentToEFE;
using PolicyEnforcementProto::EFEToAgent;
namespace pb = PolicyEnforcementProto;

// An enforcer over real mailboxes in a fresh working directory.
class AgentEnforcerTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    shm_name_ = "qrv_enforcer_test_" + std::to_string(getpid());
    ASSERT_TRUE(CreateSharedMailboxes(shm_name_, &boxes_));
    auto* e = config_.add_efe_connections()->mutable_endpoint();
    e->set_address("127.0.0.1");
    e->set_port_str("1");
    config_.set_enforcer_interval(1);
    config_.set_agent_stats_interval(3);
    config_.set_max_missed_heartbeat_allowed(1000);
    WriteFile("sensor_id", "abc\n");
    std::filesystem::create_directory("proto");
    FLAGS_config_file = "enf.cfg";
    FLAGS_sensor_id_file = "sensor_id";
  }
  void TearDown() override {
    if (enforcer_) {
      enforcer_->ShutDown();
      EXPECT_TRUE(enforcer_->WaitForCompletion());
      enforcer_.reset();
    }
    boost::interprocess::shared_memory_object::remove(shm_name_.c_str());
    TempDirTest::TearDown();
  }
  void WriteConfig() {
    std::string text;
    google::protobuf::TextFormat::PrintToString(config_, &text);
    WriteFile("enf.cfg", text);
  }
  // fw_context (may be null) goes to the enforcer.
  void StartEnforcer(FirewallContext* fw_context = nullptr) {
    WriteConfig();
    enforcer_ = std::make_unique<AgentEnforcer>(&boxes_, "LinuxEnforcer", fw_context);
    ASSERT_TRUE(enforcer_->Init());
  }
  // The next report, taken as the controller's reader would.
  AgentToEFE TakeReport() {
    std::atomic<bool> stop{false};
    AgentToEFE report;
    std::thread deadline([&] {
      for (int i = 0; i < 600 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop = true;
    });
    ReadEnforcerToController(boxes_.enforcer_to_controller, stop, [&](EnforcerToController& b) {
      EXPECT_TRUE(report.ParseFromArray(b.data, b.length));
      stop = true;
    });
    deadline.join();
    return report;
  }
  // Places a message for the enforcer with any kind and length, as a broken or
  // hostile controller could.
  void PlaceRaw(int32_t kind, const std::string& bytes, int32_t length) {
    for (int i = 0; i < 600; ++i) {
      {
        boost::interprocess::scoped_lock<boost::interprocess::interprocess_mutex> lock(
            boxes_.controller_to_enforcer->mutex);
        auto* b = boxes_.controller_to_enforcer;
        if (!b->pending) {
          b->msg_type = kind;
          std::copy(bytes.begin(), bytes.end(), b->data);
          b->length = length;
          b->pending = true;
          b->cond_ready.notify_one();
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "mailbox never emptied";
  }
  static std::string StatsReply(uint64_t cpu_us) {
    AgentToEFE m;
    m.mutable_agent_stats()->set_ac_cpu_usage_us(cpu_us);
    m.mutable_agent_stats()->set_ac_num_msg_e_to_c_rcvd(1);
    return m.SerializeAsString();
  }

  std::string shm_name_;
  SharedMailboxes boxes_;
  AgentConfig::Config config_;
  std::unique_ptr<AgentEnforcer> enforcer_;
};

// An enforcer over the test firewall context with signature checks on; its timers are far
// away, so the test drives each monitor pass itself.
class PolicyEnforcerTest : public AgentEnforcerTest {
 public:  // the cases of a table reach the fixture through a reference
  void SetUp() override {
    AgentEnforcerTest::SetUp();
    WriteFile("ca.pem", pki_.ca_pem());
    config_.set_enforcer_interval(3600);
    // Key generation costs CPU that the allowance must not count against the test.
    config_.set_agent_stats_interval(3600);
    config_.set_enable_config_signature_validate(true);
    config_.set_ca_cert_file((dir_ / "ca.pem").string());
    cert_ = pki_.Issue(key_.get(), {utils::kPolicySignerName});
    owned_fw_ = std::make_unique<TestFirewallContext>();
    fw_ = owned_fw_.get();
  }
  void Start() { StartEnforcer(owned_fw_.release()); }

  static PolicyEnforcementProto::AgentConfig Config(uint64_t version, bool enforce, const std::string& uuid = "abc") {
    PolicyEnforcementProto::AgentConfig c;
    c.set_version(version);
    c.set_enforcement_enabled(enforce);
    c.set_agent_uuid(uuid);
    return c;
  }
  static pb::NetworkPolicyConfig Policy(uint64_t version, const std::string& uuid = "abc") {
    pb::NetworkPolicyConfig p = test::BasePolicy();
    p.set_version(version);
    p.set_agent_uuid(uuid);
    return p;
  }
  // A message carrying the given parts as bytes, each signed and announced with its version.
  EFEToAgent Message(const pb::AgentConfig* config, const pb::NetworkPolicyConfig* policy) {
    EFEToAgent m;
    m.set_config_signing_cert(cert_);
    if (config != nullptr) {
      m.set_serialized_agent_config(config->SerializeAsString());
      m.set_agent_config_version(config->version());
      m.set_agent_config_signature(SignBytes(m.serialized_agent_config(), key_.get()));
    }
    if (policy != nullptr) {
      m.set_serialized_network_policy_config(policy->SerializeAsString());
      m.set_network_policy_config_version(policy->version());
      m.set_network_policy_config_signature(
          SignBytes(m.serialized_network_policy_config(), key_.get()));
    }
    return m;
  }
  EFEToAgent Enable(uint64_t version = 1) {
    const auto c = Config(version, true);
    return Message(&c, nullptr);
  }
  EFEToAgent Push(uint64_t version) {
    const auto p = Policy(version);
    return Message(nullptr, &p);
  }
  // One monitor pass, then the report the heartbeat would send.
  AgentToEFE Report() {
    enforcer_->MonitorSystemFirewall({});
    AgentToEFE report;
    enforcer_->PopulateAtoEProtobuf(&report);
    return report;
  }

  SigningPki pki_;
  KeyPtr key_ = MakeRsaKey();
  std::string cert_;
  // The test context, the fixture's until Start hands it to the enforcer.
  std::unique_ptr<TestFirewallContext> owned_fw_;
  TestFirewallContext* fw_ = nullptr;
};

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_LINUX_TESTS_ENFORCER_FIXTURE_H_
