#include "policy-enforcement/agent/linux/agent_enforcer.h"

#include "enforcement_control.pb.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "policy-enforcement/agent/common/agent_flags.h"
#include "policy-enforcement/agent/common/tests/temp_dir.h"
#include "policy-enforcement/agent/linux/os_impl.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

using PolicyEnforcementProto::AgentToEFE;
using PolicyEnforcementProto::EFEToAgent;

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
      enforcer_->WaitForCompletion();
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
  void StartEnforcer() {
    WriteConfig();
    enforcer_ = std::make_unique<AgentEnforcer>(&boxes_, "LinuxEnforcer", nullptr);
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

TEST_F(AgentEnforcerTest, ReportsAddUpEveryStatisticsReplyAndSurviveBadLengths) {
  StartEnforcer();
  AgentToEFE first = TakeReport();
  EXPECT_EQ(first.uuid(), "abc");
  EXPECT_TRUE(first.has_agent_config_status());
  EXPECT_FALSE(first.has_agent_stats());

  // A negative and an oversized length are counted, never parsed; kind 3 reads as 1.
  PlaceRaw(kIpcMsgAgentStats, "", -5);
  PlaceRaw(kIpcMsgEfeMessage, "", static_cast<int32_t>(kMaxMessageLength) + 1);
  const std::string reply = StatsReply(100);
  PlaceRaw(3, reply, static_cast<int32_t>(reply.size()));
  AgentToEFE with_stats;
  for (int i = 0; i < 60 && !with_stats.has_agent_stats(); ++i) {
    with_stats = TakeReport();
    PlaceRaw(kIpcMsgAgentStats, reply, static_cast<int32_t>(reply.size()));
  }
  ASSERT_TRUE(with_stats.has_agent_stats());
  const auto& s = with_stats.agent_stats();
  EXPECT_GE(s.ac_cpu_usage_us(), 200u);  // replies add up instead of replacing each other
  EXPECT_EQ(s.ac_cpu_usage_us() % 100, 0u);
  EXPECT_EQ(s.ac_num_msg_e_to_c_rcvd(), s.ac_cpu_usage_us() / 100);
  EXPECT_GE(s.ae_num_msg_c_to_e_error(), 2u);
  EXPECT_EQ(s.total_cpu_usage_us(), s.ac_cpu_usage_us() + s.ae_cpu_usage_us());
  EXPECT_EQ(s.num_system_cpus(), static_cast<uint32_t>(get_num_cpus_impl()));
  EXPECT_GE(s.ae_num_msg_e_to_c_sent(), 1u);
}

TEST_F(AgentEnforcerTest, FrontEndMessageReachesTextCopy) {
  StartEnforcer();
  EFEToAgent m;
  m.set_network_policy_config_version(7);
  const std::string bytes = m.SerializeAsString();
  ASSERT_TRUE(WriteControllerToEnforcer(boxes_.controller_to_enforcer, bytes.data(),
                                        static_cast<int>(bytes.size()), kIpcMsgEfeMessage, true));
  std::string text;
  for (int i = 0; i < 600 && text.find("network_policy_config_version: 7") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    text = ReadFile("proto/latest_e2a_proto_file");
  }
  EXPECT_NE(text.find("network_policy_config_version: 7"), std::string::npos);
}

TEST_F(AgentEnforcerTest, CpuAllowanceIsSmallerOfAllCoresAndPerCoreShare) {
  config_.set_agent_stats_interval(300);
  StartEnforcer();
  const double cpus = static_cast<double>(get_num_cpus_impl());
  EXPECT_EQ(enforcer_->max_cpu_usage_us(),
            static_cast<uint64_t>(std::min(270e6, cpus * 0.25 * 300e6)));
}

TEST_F(AgentEnforcerTest, SilentControllerEndsEnforcerWith255) {
  config_.set_max_missed_heartbeat_allowed(1);
  WriteConfig();
  EXPECT_EXIT(
      {
        AgentEnforcer e(&boxes_, "LinuxEnforcer", nullptr);
        if (e.Init()) std::this_thread::sleep_for(std::chrono::minutes(1));
        _exit(0);
      },
      ::testing::ExitedWithCode(255), "Missed too many heartbeats from AgentController");
}

TEST_F(AgentEnforcerTest, ExcessCpuEndsEnforcerWithOne) {
  WriteConfig();
  EXPECT_EXIT(
      {
        AgentEnforcer e(&boxes_, "LinuxEnforcer", nullptr);
        if (e.Init()) {
          AgentToEFE m;
          m.mutable_agent_stats()->set_ac_cpu_usage_us(e.max_cpu_usage_us() + 1);
          e.ProcessProtobufMessageFromController(m);
          PolicyEnforcementProto::AgentStats s;
          e.GetEnforcerStats(&s, time(nullptr));
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(1), "!!CPU EXCEEDED MAX THRESHOLD!!");
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
