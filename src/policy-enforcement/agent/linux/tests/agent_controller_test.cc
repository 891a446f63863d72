/*
 * Runs a real AgentController against a TestEfe peer over loopback TLS, using certificates from
 * TestPki, and takes what the controller places in the shared mailboxes the way the enforcer's
 * reader would. SetUp builds the mailboxes, the certificates, the peer and a config whose endpoint
 * is that peer; StartController writes the config and only then calls Init and Start; TearDown
 * shuts the controller down before removing the shared memory by name. Each test changes config_
 * before StartController or WriteConfig, since the file is written from it at that point.
 */
#include "policy-enforcement/agent/linux/agent_controller.h"

#include "enforcement_control.pb.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/interprocess/shared_memory_object.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "policy-enforcement/agent/common/agent_flags.h"
#include "policy-enforcement/agent/common/tests/temp_dir.h"
#include "policy-enforcement/agent/common/tests/test_efe.h"
#include "test_pki.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

using PolicyEnforcementProto::AgentToEFE;
using PolicyEnforcementProto::EFEToAgent;

// One message the controller placed for the enforcer.
struct Placed {
  // Stays -1 when nothing arrived before TakePlaced's deadline.
  int32_t kind = -1;
  std::string bytes;
};

class AgentControllerTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The pid in the name keeps test processes running at once from sharing mailboxes.
    shm_name_ = "qrv_controller_test_" + std::to_string(getpid());
    ASSERT_TRUE(CreateSharedMailboxes(shm_name_, &boxes_));
    pki_ = std::make_unique<qrv_test::TestPki>(dir_.string());
    pki_->Issue("efe", "IP:127.0.0.1");
    pki_->Issue("agent", "DNS:agent.test");
    efe_ = std::make_unique<TestEfe>(pki_->cert_file("efe"), pki_->key_file("efe"),
                                     pki_->ca_file());
    auto* e = config_.add_efe_connections()->mutable_endpoint();
    e->set_address("127.0.0.1");
    e->set_port_str(std::to_string(efe_->port()));
    config_.set_ca_cert_file(pki_->ca_file());
    config_.set_client_cert_file(pki_->cert_file("agent"));
    config_.set_client_key_file(pki_->key_file("agent"));
    // Intervals of 1 second make retries and repeated registration requests come within a test;
    // the enforcer and statistics intervals are long enough not to come due unless a test shortens
    // them.
    config_.set_sleep_retry_ssl(1);
    config_.set_registration_request_interval(1);
    config_.set_enforcer_interval(60);
    config_.set_stats_interval(3600);
    // The controller reports "abc", without the line feed.
    WriteFile("sensor_id", "abc\n");
    FLAGS_config_file = "ctl.cfg";
    FLAGS_sensor_id_file = "sensor_id";
  }
  void TearDown() override {
    if (controller_) {
      controller_->ShutDown();
      EXPECT_TRUE(controller_->WaitForCompletion());
      controller_.reset();
    }
    // Removed by name so a later run with the same pid starts from empty mailboxes.
    boost::interprocess::shared_memory_object::remove(shm_name_.c_str());
    TempDirTest::TearDown();
  }
  void WriteConfig() {
    std::string text;
    google::protobuf::TextFormat::PrintToString(config_, &text);
    WriteFile("ctl.cfg", text);
  }
  void StartController() {
    WriteConfig();
    controller_ = std::make_unique<AgentController>(&boxes_, "LinuxController");
    ASSERT_TRUE(controller_->Init());
    controller_->Start();
  }
  // The next message for the enforcer, taken as the enforcer's reader would.
  Placed TakePlaced() {
    std::atomic<bool> stop{false};
    Placed p;
    // Gives up after 600 × 100 ms, 60 s; the callback's stop also ends this loop early.
    std::thread deadline([&] {
      for (int i = 0; i < 600 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop = true;
    });
    ReadControllerToEnforcer(boxes_.controller_to_enforcer, stop, [&](ControllerToEnforcer& b) {
      p.kind = b.msg_type;
      // An ack carries no payload; other kinds copy length bytes of data.
      if (b.msg_type != kIpcMsgAck) p.bytes.assign(b.data, static_cast<size_t>(b.length));
      stop = true;
    });
    deadline.join();
    return p;
  }
  // Reads frames until one that is not a registration request.
  static bool ReadReport(EfeConn* conn, AgentToEFE* report) {
    std::string body;
    // Registration requests keep coming each second, so they may arrive before the report and are
    // skipped; false on a closed link or bad frame.
    while (conn->ReadFrame(&body)) {
      if (!report->ParseFromString(body)) return false;
      if (!report->has_registration_request()) return true;
    }
    return false;
  }

  std::string shm_name_;
  SharedMailboxes boxes_;
  std::unique_ptr<qrv_test::TestPki> pki_;
  std::unique_ptr<TestEfe> efe_;
  AgentConfig::Config config_;
  std::unique_ptr<AgentController> controller_;
};

TEST_F(AgentControllerTest, RegistersForwardsAndRelays) {
  StartController();
  auto conn = efe_->Accept();
  ASSERT_TRUE(conn && conn->handshake_ok);
  // One request comes at once and one more after registration_request_interval.
  for (int i = 0; i < 2; ++i) {  // at once, then again at the interval
    std::string body;
    ASSERT_TRUE(conn->ReadFrame(&body));
    AgentToEFE request;
    ASSERT_TRUE(request.ParseFromString(body));
    EXPECT_EQ(request.uuid(), "abc");
    EXPECT_EQ(request.registration_request().uuid(), "abc");
    EXPECT_EQ(request.registration_request().agent_sw_version(), "2.3.1.41-1");
  }

  EFEToAgent early;
  early.set_network_policy_config_version(5);
  // Sent before the registration answer, so it never reaches the mailbox; the first placed message
  // must therefore be the answer.
  ASSERT_TRUE(conn->WriteFrame(early.SerializeAsString()));  // before registration: dropped
  EFEToAgent answer;
  answer.mutable_registration_response()->set_status(true);
  answer.mutable_registration_response()->set_uuid("abc");
  ASSERT_TRUE(conn->WriteFrame(answer.SerializeAsString()));
  EFEToAgent policy;
  policy.set_serialized_network_policy_config("policy bytes");
  ASSERT_TRUE(conn->WriteFrame(policy.SerializeAsString()));

  Placed first = TakePlaced();
  EXPECT_EQ(first.kind, kIpcMsgEfeMessage);
  EXPECT_EQ(first.bytes, answer.SerializeAsString());
  Placed second = TakePlaced();
  EXPECT_EQ(second.kind, kIpcMsgEfeMessage);
  EXPECT_EQ(second.bytes, policy.SerializeAsString());

  AgentToEFE report;
  report.set_uuid("abc");
  report.set_signing_cert_validate_error(3);
  const std::string bytes = report.SerializeAsString();
  // The enforcer's report must reach the peer byte for byte, and the enforcer then gets an ack.
  ASSERT_TRUE(WriteEnforcerToController(boxes_.enforcer_to_controller, bytes.data(),
                                        static_cast<int>(bytes.size())));
  AgentToEFE relayed;
  ASSERT_TRUE(ReadReport(conn.get(), &relayed));
  EXPECT_EQ(relayed.SerializeAsString(), bytes);
  EXPECT_EQ(TakePlaced().kind, kIpcMsgAck);
}

TEST_F(AgentControllerTest, StatisticsReplyCarriesControllerAndLinkCounters) {
  config_.set_stats_interval(1);
  StartController();
  auto conn = efe_->Accept();
  ASSERT_TRUE(conn && conn->handshake_ok);
  // Statistics are asked for once the registration request has arrived. The controller counts it
  // just after handing it to the link, so a reply may still come before the count: the enforcer's
  // messages go on until a reply carries it.
  std::string registration;
  ASSERT_TRUE(conn->ReadFrame(&registration));
  AgentToEFE stats;
  // Up to 600 rounds of 100 ms; each enforcer message draws one placed reply, of which only
  // statistics are parsed.
  for (int i = 0; i < 600 && stats.agent_stats().ac_num_reg_request_sent() == 0; ++i) {
    ASSERT_TRUE(WriteEnforcerToController(boxes_.enforcer_to_controller, "\x10\x01", 2));
    Placed reply = TakePlaced();
    if (reply.kind == kIpcMsgAgentStats) {
      ASSERT_TRUE(stats.ParseFromString(reply.bytes));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(stats.has_agent_stats());
  EXPECT_GE(stats.agent_stats().ac_num_msg_e_to_c_rcvd(), 1u);
  EXPECT_GE(stats.agent_stats().ac_num_reg_request_sent(), 1u);
  // Exactly one, since the peer accepted a single connection.
  EXPECT_EQ(stats.agent_stats().ssl_num_handshake_success(), 1u);
  EXPECT_GT(stats.agent_stats().ac_cpu_usage_us(), 0u);
}

TEST_F(AgentControllerTest, AcceptsOnlyItsOwnSuccessfulRegistration) {
  // The stored id becomes "abc\r", so only the last case, a successful response with exactly that
  // id, registers; a failed status, the trimmed id and an empty id are all refused.
  WriteFile("sensor_id", "abc\r\n");  // only the newline goes
  StartController();
  struct Case {
    bool status;
    std::string uuid;
    bool registered;
  } cases[] = {{false, "abc\r", false}, {true, "abc", false}, {true, "", false},
               {true, "abc\r", true}};
  for (const auto& c : cases) {
    PolicyEnforcementProto::RegistrationResponse r;
    r.set_status(c.status);
    r.set_uuid(c.uuid);
    EXPECT_EQ(controller_->ProcessRegistrationResponse(r), c.registered) << c.uuid;
  }
}

TEST_F(AgentControllerTest, InitFailsWithoutConfigOrSensorId) {
  WriteConfig();
  // Init needs both the sensor id file and the config file; each object lacks one.
  std::filesystem::remove("sensor_id");
  AgentController no_id(&boxes_, "LinuxController");
  EXPECT_FALSE(no_id.Init());
  FLAGS_config_file = "missing.cfg";
  AgentController no_config(&boxes_, "LinuxController");
  EXPECT_FALSE(no_config.Init());
}

TEST_F(AgentControllerTest, SilentEnforcerEndsControllerWith255) {
  config_.set_enforcer_interval(1);
  config_.set_max_missed_heartbeat_allowed(1);
  WriteConfig();
  // No enforcer sends heartbeats, so with a 1 s interval and one miss allowed the controller must
  // exit with 255 and that message well within the minute; reaching _exit(0) fails the test.
  EXPECT_EXIT(
      {
        AgentController c(&boxes_, "LinuxController");
        if (c.Init()) std::this_thread::sleep_for(std::chrono::minutes(1));
        _exit(0);
      },
      ::testing::ExitedWithCode(255), "Missed too many heartbeats from AgentEnforcer");
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
