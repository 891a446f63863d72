#include "enforcement_control.pb.h"
#include "network_policy.pb.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "policy-enforcement/agent/common/signature.h"
#include "policy-enforcement/agent/common/tests/log_capture.h"
#include "policy-enforcement/agent/common/tests/signing_pki.h"
#include "policy-enforcement/agent/linux/tests/enforcer_fixture.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

// Holds every apply of the test firewall in its staging until released, at the latest when
// the gate goes.
class ApplyGate {
 public:
  explicit ApplyGate(TestFirewallContext* fw) {
    fw->on_stage = [state = state_] {
      state->applying = true;
      while (!state->released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
  }
  ~ApplyGate() { Release(); }
  ApplyGate(const ApplyGate&) = delete;
  ApplyGate& operator=(const ApplyGate&) = delete;
  // True once an apply is held.
  bool WaitApplying() const {
    for (int i = 0; i < 600 && !state_->applying; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return state_->applying;
  }
  void Release() { state_->released = true; }

 private:
  struct State {
    std::atomic<bool> applying{false};
    std::atomic<bool> released{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class IntakeTest : public PolicyEnforcerTest {
 protected:
  // A table's cases each start from a fixture of their own: the first from the test's.
  void Renew(bool* first) {
    if (!*first) {
      TearDown();
      SetUp();
    }
    *first = false;
  }
  // Places message in the mailbox as the controller does.
  void Place(const EFEToAgent& message) {
    const std::string bytes = message.SerializeAsString();
    PlaceRaw(kIpcMsgEfeMessage, bytes, static_cast<int32_t>(bytes.size()));
  }
  // Starts the enforcer with enforcement on, places version 1 and holds its apply at *gate.
  void StartWithVersion1Held(std::unique_ptr<ApplyGate>* gate) {
    Start();
    ASSERT_TRUE(enforcer_->ProcessProtobufMessageFromEFE(Enable()));
    *gate = std::make_unique<ApplyGate>(fw_);
    Place(Push(1));
    ASSERT_TRUE((*gate)->WaitApplying());
  }
  // Returns once the enforcer's reader has taken the last message placed.
  void WaitUntilTaken() {
    for (int i = 0; i < 600; ++i) {
      boost::interprocess::scoped_lock<boost::interprocess::interprocess_mutex> lock(
          boxes_.controller_to_enforcer->mutex);
      if (!boxes_.controller_to_enforcer->pending) return;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the reader never took the message";
  }
};

TEST_F(IntakeTest, MessagesAndTheirOutcome) {
  struct Expect {
    uint32_t cert_error = 0;
    int config_error = 0;
    uint64_t config_version = 0;
    int status_error = 0;  // what the policy status reports
    uint64_t policy_version = 0;
    uint64_t highest_policy_version = 0;
    int applies = 0;  // commits of the firewall context
    bool sign_err_file = false;
  };
  struct Case {
    const char* what;
    // Each step sends one message; the last one's result is given.
    std::function<std::vector<EFEToAgent>(IntakeTest&)> messages;
    bool last_result;
    Expect expect;
    std::function<void(IntakeTest&)> before_last = nullptr;
  };
  const Case cases[] = {
      {"enable, then a policy",
       [](IntakeTest& t) { return std::vector{t.Enable(), t.Push(7)}; }, true,
       {.config_version = 1, .policy_version = 7, .highest_policy_version = 7, .applies = 1}},
      {"a certificate of another CA is refused before anything is parsed",
       [](IntakeTest& t) {
         SigningPki other("another ca");
         t.cert_ = other.Issue(t.key_.get(), {utils::kPolicySignerName});
         return std::vector{t.Enable()};
       },
       false, {.cert_error = 20}},
      {"a policy with a bad signature",
       [](IntakeTest& t) {
         EFEToAgent bad = t.Push(7);
         bad.mutable_network_policy_config_signature()->back() ^= 1;
         return std::vector{t.Enable(), t.Push(6), bad};
       },
       false,
       {.config_version = 1, .status_error = 5, .policy_version = 6,
        .highest_policy_version = 7, .applies = 1, .sign_err_file = true}},
      {"an agent configuration with a bad signature",
       [](IntakeTest& t) {
         EFEToAgent bad = t.Enable(2);
         bad.mutable_agent_config_signature()->front() ^= 1;
         return std::vector{t.Enable(), bad};
       },
       false, {.config_error = 1, .config_version = 1, .sign_err_file = true}},
      {"an agent configuration of another agent; the policy beside it is not looked at",
       [](IntakeTest& t) {
         const auto c = Config(1, true, "other");
         const auto p = Policy(7);
         return std::vector{t.Message(&c, &p)};
       },
       false, {.config_error = 4, .highest_policy_version = 7}},
      {"a policy of another agent keeps the configuration beside it out too",
       [](IntakeTest& t) {
         const auto c = Config(2, true);
         const auto p = Policy(7, "other");
         return std::vector{t.Enable(), t.Push(6), t.Message(&c, &p)};
       },
       false,
       {.config_version = 1, .status_error = 8, .policy_version = 6,
        .highest_policy_version = 7, .applies = 1}},
      {"an unparsable configuration beside a valid policy",
       [](IntakeTest& t) {
         const auto p = Policy(7);
         EFEToAgent m = t.Message(nullptr, &p);
         m.set_serialized_agent_config("\xff\xff\xff");
         m.set_agent_config_version(2);
         m.set_agent_config_signature(SignBytes(m.serialized_agent_config(), t.key_.get()));
         return std::vector{t.Enable(), m};
       },
       true,
       {.config_error = 2, .config_version = 1, .policy_version = 7,
        .highest_policy_version = 7, .applies = 1}},
      {"version 8 announced for a policy of version 7",
       [](IntakeTest& t) {
         EFEToAgent m = t.Push(7);
         m.set_network_policy_config_version(8);
         return std::vector{t.Enable(), t.Push(6), m};
       },
       false,
       {.config_version = 1, .status_error = 7, .policy_version = 6,
        .highest_policy_version = 8, .applies = 1}},
      {"the same version again after a failed apply",
       [](IntakeTest& t) {
         t.fw_->stage_ok = false;
         return std::vector{t.Enable(), t.Push(6), t.Push(6)};
       },
       true,
       {.config_version = 1, .policy_version = 6, .highest_policy_version = 6, .applies = 1},
       [](IntakeTest& t) { t.fw_->stage_ok = true; }},
      {"the version in force again is ignored",
       [](IntakeTest& t) { return std::vector{t.Enable(), t.Push(5), t.Push(5)}; }, true,
       {.config_version = 1, .policy_version = 5, .highest_policy_version = 5, .applies = 1}},
      {"enforcement off stores only",
       [](IntakeTest& t) {
         const auto c = Config(1, false);
         return std::vector{t.Message(&c, nullptr), t.Push(7)};
       },
       true, {.config_version = 1, .highest_policy_version = 7}},
      {"enforcement switched on later applies the stored policy",
       [](IntakeTest& t) {
         const auto c = Config(1, false);
         return std::vector{t.Message(&c, nullptr), t.Push(7), t.Enable(2)};
       },
       true,
       {.config_version = 2, .policy_version = 7, .highest_policy_version = 7, .applies = 1}},
      {"a firewall switched off stores the policy",
       [](IntakeTest& t) {
         t.fw_->firewall_enabled = false;
         return std::vector{t.Enable(), t.Push(7)};
       },
       true, {.config_version = 1, .status_error = 29, .highest_policy_version = 7}},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Renew(&first);
    Start();
    LogCapture log;
    const auto messages = c.messages(*this);
    bool result = true;
    for (size_t i = 0; i < messages.size(); ++i) {
      if (i + 1 == messages.size() && c.before_last) c.before_last(*this);
      result = enforcer_->ProcessProtobufMessageFromEFE(messages[i]);
    }
    EXPECT_EQ(result, c.last_result);
    const AgentToEFE r = Report();
    EXPECT_EQ(r.signing_cert_validate_error(), c.expect.cert_error);
    EXPECT_EQ(r.agent_config_status().error_reason(), c.expect.config_error);
    EXPECT_EQ(r.agent_config_status().current_version(), c.expect.config_version);
    EXPECT_EQ(r.network_policy_config_status().current_version(), c.expect.policy_version);
    EXPECT_EQ(r.network_policy_config_status().version(), c.expect.highest_policy_version);
    EXPECT_EQ(fw_->commit_calls, c.expect.applies);
    EXPECT_EQ(r.network_policy_config_status().error_reason(), c.expect.status_error);
    // Every message is kept as text before any check.
    EXPECT_TRUE(std::filesystem::exists("proto/latest_e2a_proto_file"));
    EXPECT_EQ(std::filesystem::exists("proto/sign_err_e2a_proto_file"), c.expect.sign_err_file);
    if (c.expect.cert_error != 0) {
      EXPECT_TRUE(log.HasError("Failed to validate the signing cert in proto"));
      EXPECT_FALSE(log.Contains("Processing agent config"));
    }
  }
}

TEST_F(IntakeTest, RegistrationResponseCannotChangeTheAgentUuid) {
  Start();
  LogCapture log;
  EFEToAgent m;
  m.mutable_registration_response()->set_uuid("other");
  m.set_network_policy_config_version(3);
  EXPECT_TRUE(enforcer_->ProcessProtobufMessageFromEFE(m));
  EXPECT_TRUE(log.HasError("Ignoring uuid other of registration response"));
  // A policy signed for the other agent stays refused.
  ASSERT_TRUE(enforcer_->ProcessProtobufMessageFromEFE(Enable()));
  const auto p = Policy(3, "other");
  EXPECT_FALSE(enforcer_->ProcessProtobufMessageFromEFE(Message(nullptr, &p)));
  const AgentToEFE r = Report();
  EXPECT_EQ(r.uuid(), "abc");
  EXPECT_EQ(r.network_policy_config_status().version(), 3u);
  EXPECT_EQ(r.network_policy_config_status().current_version(), 0u);
}

// Whoever reads the log learns at start that signatures of pushed messages go unchecked.
TEST_F(IntakeTest, StartWarnsWhenSignaturesAreNotChecked) {
  bool first = true;
  for (const bool checked : {true, false}) {
    SCOPED_TRACE(checked);
    Renew(&first);
    config_.set_enable_config_signature_validate(checked);
    LogCapture log;
    Start();
    EXPECT_EQ(log.HasWarning("are not checked (enable_config_signature_validate is off)"), !checked);
  }
}

TEST_F(IntakeTest, SignaturesAreNotCheckedWhenSwitchedOff) {
  config_.set_enable_config_signature_validate(false);
  Start();
  EFEToAgent m = Push(4);
  m.clear_network_policy_config_signature();
  m.clear_config_signing_cert();
  ASSERT_TRUE(enforcer_->ProcessProtobufMessageFromEFE(Enable()));
  EXPECT_TRUE(enforcer_->ProcessProtobufMessageFromEFE(m));
  EXPECT_EQ(Report().network_policy_config_status().current_version(), 4u);
}

// A message that is in the mailbox before the enforcer starts is handled like any other.
TEST_F(IntakeTest, MessageWaitingAtStartIsWrittenToTheLatestFile) {
  EFEToAgent early;
  early.set_network_policy_config_version(11);
  Place(early);
  Start();
  std::string text;
  for (int i = 0; i < 600 && text.find("network_policy_config_version: 11") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    text = ReadFile("proto/latest_e2a_proto_file");
  }
  EXPECT_NE(text.find("network_policy_config_version: 11"), std::string::npos);
}

// Messages that come in while a policy applies wait in a bounded queue; the newest policy
// supersedes the older ones that have not had their turn.
TEST_F(IntakeTest, MessagesWaitingBehindAnApplyAreSupersededByTheNewest) {
  Start();
  ASSERT_TRUE(enforcer_->ProcessProtobufMessageFromEFE(Enable()));
  ApplyGate gate(fw_);
  Place(Push(3));
  ASSERT_TRUE(gate.WaitApplying());
  for (uint64_t v = 4; v <= 20; ++v) Place(Push(v));
  WaitUntilTaken();
  gate.Release();
  for (int i = 0; i < 600 && fw_->commit_calls < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(Report().network_policy_config_status().current_version(), 20u);
  EXPECT_EQ(fw_->stage_calls, 2);
}

// A newer message that its checks would refuse does not take the place of a valid one that
// waits: version 1 applies, version 2 waits, version 3 comes in and is refused in its turn, and
// version 2 applies between them.
TEST_F(IntakeTest, RefusedNewerMessageLeavesTheWaitingOneToApply) {
  const struct {
    const char* what;
    std::function<EFEToAgent(IntakeTest&)> newer;
    int status_error;
  } cases[] = {
      {"bad signature",
       [](IntakeTest& t) {
         EFEToAgent m = t.Push(3);
         m.mutable_network_policy_config_signature()->back() ^= 1;
         return m;
       },
       pb::NetworkPolicyConfigStatus::FAILED_TO_VERIFY_CERT},
      {"another agent's uuid",
       [](IntakeTest& t) {
         const auto p = Policy(3, "other");
         return t.Message(nullptr, &p);
       },
       pb::NetworkPolicyConfigStatus::INVALID_AGENT_UUID},
      {"a policy that does not parse",
       [](IntakeTest& t) {
         EFEToAgent m = t.Push(3);
         m.set_serialized_network_policy_config("\xff\xff\xff");
         m.set_network_policy_config_signature(
             SignBytes(m.serialized_network_policy_config(), t.key_.get()));
         return m;
       },
       pb::NetworkPolicyConfigStatus::FAILED_TO_DESERIALIZE},
      {"a policy of another version than announced",
       [](IntakeTest& t) {
         const auto p = Policy(4);
         EFEToAgent m = t.Message(nullptr, &p);
         m.set_network_policy_config_version(3);
         return m;
       },
       pb::NetworkPolicyConfigStatus::VERSION_MISMATCHED},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Renew(&first);
    LogCapture log;
    std::unique_ptr<ApplyGate> gate;
    ASSERT_NO_FATAL_FAILURE(StartWithVersion1Held(&gate));
    Place(Push(2));
    Place(c.newer(*this));
    WaitUntilTaken();
    gate->Release();
    // Version 3 is written down as its handling starts; the report waits for the end of it.
    for (int i = 0; i < 600 && ReadFile("proto/latest_e2a_proto_file")
                                         .find("network_policy_config_version: 3") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const AgentToEFE r = Report();
    EXPECT_EQ(r.network_policy_config_status().current_version(), 2u);
    EXPECT_EQ(r.network_policy_config_status().error_reason(), c.status_error);
    EXPECT_EQ(fw_->commit_calls, 2);
    EXPECT_FALSE(log.Contains("supersedes"));
  }
}

// A message is judged in its turn against the authority of that moment, whether it waited alone
// or took the place of a waiting one as it came in: the authority file loses the signer's
// authority while version 1 applies, and the waiting message is refused.
TEST_F(IntakeTest, WaitingMessageIsJudgedAgainstTheAuthorityOfItsTurn) {
  const struct {
    const char* what;
    uint64_t last;  // the waiting versions are 2 to last
    bool replaced;
  } cases[] = {{"waiting alone", 2, false}, {"having replaced a waiting one", 3, true}};
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Renew(&first);
    LogCapture log;
    std::unique_ptr<ApplyGate> gate;
    ASSERT_NO_FATAL_FAILURE(StartWithVersion1Held(&gate));
    for (uint64_t v = 2; v <= c.last; ++v) Place(Push(v));
    WaitUntilTaken();
    // Whether it replaced one is decided as it comes in, under the signer's authority.
    for (int i = 0; i < 600 && c.replaced && !log.Contains("supersedes"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(log.Contains("supersedes"), c.replaced);
    WriteFile("ca.pem", SigningPki("another authority").ca_pem());
    gate->Release();
    const std::string last = "network_policy_config_version: " + std::to_string(c.last);
    for (int i = 0; i < 600 && ReadFile("proto/latest_e2a_proto_file").find(last) == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const AgentToEFE r = Report();
    EXPECT_EQ(r.network_policy_config_status().current_version(), 1u);
    EXPECT_EQ(r.signing_cert_validate_error(), 20u);  // unable to get local issuer certificate
    EXPECT_EQ(fw_->commit_calls, 1);
  }
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
