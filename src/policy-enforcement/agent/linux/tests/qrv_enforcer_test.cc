// The real qrv-enforcer pair in test mode, in a private network and mount namespace,
// against a loopback front end of the test.
#include "enforcement_control.pb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <net/if.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "agent_config.pb.h"
#include "policy-enforcement/agent/common/address_set_naming.h"
#include "policy-enforcement/agent/common/signature.h"
#include "policy-enforcement/agent/common/tests/policy_builder.h"
#include "policy-enforcement/agent/common/tests/signing_pki.h"
#include "policy-enforcement/agent/common/tests/temp_dir.h"
#include "policy-enforcement/agent/common/tests/test_efe.h"
#include "policy-enforcement/agent/linux/tests/private_netns.h"
#include "test_pki.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

using PolicyEnforcementProto::AgentToEFE;
using PolicyEnforcementProto::EFEToAgent;

// Sanitizer allocators end the process when memory runs out instead of throwing, and keep freed
// memory aside for a while: memory limits and high-water marks are judged in plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QRV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QRV_SANITIZED 1
#endif
#endif
#ifndef QRV_SANITIZED
#define QRV_SANITIZED 0
#endif
constexpr bool kSanitized = QRV_SANITIZED;

bool BringLoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  close(fd);
  return ok;
}

std::string ProcStatusLine(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return "";
}

// Start time of a process in clock ticks since boot (field 22 of its stat line), or 0.
unsigned long long StartTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t comm_end = stat.rfind(')');
  if (comm_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(comm_end + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return std::stoull(field);
  }
  return 0;
}

// The controller: the enforcer's first child running the same program. A tool run is a child too,
// and carries the same name between its fork and its exec, but it starts later.
pid_t ChildOf(pid_t parent) {
  for (int i = 0; i < 600; ++i) {
    pid_t first = -1;
    unsigned long long first_start = 0;
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
      const pid_t pid = atoi(e->d_name);
      if (pid > 0 && atoi(ProcStatusLine(pid, "PPid:").c_str()) == parent &&
          ProcStatusLine(pid, "Name:").find("qrv-enforcer") != std::string::npos) {
        const unsigned long long start = StartTicks(pid);
        if (start != 0 && (first < 0 || start < first_start)) {
          first = pid;
          first_start = start;
        }
      }
    }
    closedir(d);
    if (first > 0) return first;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

int WaitExit(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 600; ++i) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

class QrvEnforcerTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    signal(SIGPIPE, SIG_IGN);  // a link the agent dropped fails the write, not the test binary
    const std::string why = test::EnterPrivateNetns();
    if (!why.empty()) GTEST_SKIP() << why;
    if (getpwnam("qrv-sensor") == nullptr && getpwnam("nobody") == nullptr) {
      GTEST_SKIP() << "no unprivileged user for the controller";
    }
    ASSERT_TRUE(BringLoopbackUp());
    std::filesystem::permissions(dir_, std::filesystem::perms::all);  // the controller reads here
    pki_ = std::make_unique<qrv_test::TestPki>(dir_.string());
    pki_->Issue("efe", "IP:127.0.0.1");
    pki_->Issue("agent", "DNS:agent.test");
    a_ = std::make_unique<TestEfe>(pki_->cert_file("efe"), pki_->key_file("efe"), pki_->ca_file());
    b_ = std::make_unique<TestEfe>(pki_->cert_file("efe"), pki_->key_file("efe"), pki_->ca_file());
    for (TestEfe* e : {a_.get(), b_.get()}) {
      auto* ep = config_.add_efe_connections()->mutable_endpoint();
      ep->set_address("127.0.0.1");
      ep->set_port_str(std::to_string(e->port()));
    }
    config_.set_ca_cert_file(pki_->ca_file());
    config_.set_client_cert_file(pki_->cert_file("agent"));
    config_.set_client_key_file(pki_->key_file("agent"));
    config_.set_sleep_retry_ssl(1);
    config_.set_registration_request_interval(1);
    config_.set_enforcer_interval(1);
    config_.set_stats_interval(1);
    config_.set_agent_stats_interval(3);
    config_.set_max_missed_heartbeat_allowed(3);
    WriteFile("sensor_id", "abc\n");
    std::filesystem::create_directory("proto");
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    TempDirTest::TearDown();
  }
  // A registration answer for "abc" with configuration 1 and the base policy as version 7.
  static EFEToAgent RegisteredWithPolicy7() {
    PolicyEnforcementProto::AgentConfig config;
    config.set_version(1);
    config.set_enforcement_enabled(true);
    config.set_agent_uuid("abc");
    PolicyEnforcementProto::NetworkPolicyConfig policy = test::BasePolicy();
    policy.set_version(7);
    policy.set_agent_uuid("abc");
    EFEToAgent message;
    message.mutable_registration_response()->set_status(true);
    message.mutable_registration_response()->set_uuid("abc");
    message.set_agent_config_version(1);
    message.set_serialized_agent_config(config.SerializeAsString());
    message.set_network_policy_config_version(7);
    message.set_serialized_network_policy_config(policy.SerializeAsString());
    return message;
  }

  // Starts the binary with a private /dev/shm and /run of its own; in test mode it only
  // prints the firewall commands. extra_flag, when given, is one more command-line flag.
  void StartEnforcer(bool test_mode = true, bool log_to_files = false,
                     const std::string& extra_flag = "") {
    std::string text;
    google::protobuf::TextFormat::PrintToString(config_, &text);
    WriteFile("conf/enforcer.cfg", text);
    std::vector<std::string> args = {QRV_ENFORCER_BIN, test_mode ? "--test_mode" : "--notest_mode",
                                     log_to_files ? "--log_dir=logs" : "--logtostderr",
                                     "--config_file=conf/enforcer.cfg", "--sensor_id_file=sensor_id",
                                     "--golden_rule_file=conf/golden.proto"};
    if (!extra_flag.empty()) args.push_back(extra_flag);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0 ||
          mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0) {
        _exit(99);
      }
      execv(QRV_ENFORCER_BIN, argv.data());
      _exit(98);
    }
    ASSERT_GT(pid_, 0);
  }
  // Policies are to be signed by a signer of a second authority, which the agent trusts beside
  // the TLS one.
  void TrustSigner() {
    signing_ = std::make_unique<SigningPki>();
    key_ = MakeRsaKey();
    signer_ = signing_->Issue(key_.get(), {utils::kPolicySignerName});
    std::ifstream tls_ca(pki_->ca_file());
    const std::string bundle((std::istreambuf_iterator<char>(tls_ca)), std::istreambuf_iterator<char>());
    WriteFile("ca-bundle.crt", bundle + signing_->ca_pem());
    config_.set_ca_cert_file((dir_ / "ca-bundle.crt").string());
    config_.set_enable_config_signature_validate(true);
  }
  // A configuration and the base policy with its first rule's port range ending at port, both
  // signed with the signer's key and sent with cert.
  EFEToAgent Signed(uint64_t config_version, uint64_t policy_version, uint32_t port,
                    const std::string& cert) const {
    PolicyEnforcementProto::AgentConfig config;
    config.set_version(config_version);
    config.set_enforcement_enabled(true);
    config.set_agent_uuid("abc");
    PolicyEnforcementProto::NetworkPolicyConfig policy = test::BasePolicy();
    policy.set_version(policy_version);
    policy.set_agent_uuid("abc");
    policy.mutable_network_policy(0)->mutable_match_set()->mutable_dst_ports(0)->set_end_port(port);
    EFEToAgent m;
    m.set_config_signing_cert(cert);
    m.set_agent_config_version(config_version);
    m.set_serialized_agent_config(config.SerializeAsString());
    m.set_agent_config_signature(SignBytes(m.serialized_agent_config(), key_.get()));
    m.set_network_policy_config_version(policy_version);
    m.set_serialized_network_policy_config(policy.SerializeAsString());
    m.set_network_policy_config_signature(SignBytes(m.serialized_network_policy_config(), key_.get()));
    return m;
  }
  // Accepts the first link and answers its registration.
  std::unique_ptr<EfeConn> Registered() {
    std::unique_ptr<EfeConn> conn;
    if (AcceptAny({a_.get(), b_.get()}, &conn) < 0 || !conn || !conn->handshake_ok) return nullptr;
    EFEToAgent answer;
    answer.mutable_registration_response()->set_status(true);
    answer.mutable_registration_response()->set_uuid("abc");
    if (!conn->WriteFrame(answer.SerializeAsString())) return nullptr;
    return conn;
  }
  // Accepts a link and reads its registration request.
  std::unique_ptr<EfeConn> Register(TestEfe* efe) {
    auto conn = efe->Accept();
    if (!conn || !conn->handshake_ok) return nullptr;
    std::string body;
    AgentToEFE request;
    if (!conn->ReadFrame(&body) || !request.ParseFromString(body)) return nullptr;
    EXPECT_EQ(request.registration_request().uuid(), "abc");
    EXPECT_EQ(request.registration_request().agent_sw_version(), "2.3.1.41-1");
    return conn;
  }

  // Reads reports until one satisfies done; it is returned (empty when none came).
  static AgentToEFE WaitReport(EfeConn* conn, const std::function<bool(const AgentToEFE&)>& done) {
    for (int i = 0; i < 120; ++i) {
      std::string body;
      AgentToEFE report;
      if (!conn->ReadFrame(&body) || !report.ParseFromString(body)) break;
      if (done(report)) return report;
    }
    ADD_FAILURE() << "no such report";
    return AgentToEFE();
  }

  // What the enforcer wrote to its log files in logs/ (each file once: the links name them).
  static std::string LogText() {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator("logs")) {
      if (!entry.is_symlink()) text += ReadFile(entry.path().string());
    }
    return text;
  }

  AgentConfig::Config config_;
  std::unique_ptr<qrv_test::TestPki> pki_;
  std::unique_ptr<SigningPki> signing_;
  KeyPtr key_{nullptr, EVP_PKEY_free};
  std::string signer_;
  std::unique_ptr<TestEfe> a_;
  std::unique_ptr<TestEfe> b_;
  pid_t pid_ = -1;
};

TEST_F(QrvEnforcerTest, PairRegistersRelaysAndEndsWithItsController) {
  StartEnforcer();
  std::unique_ptr<EfeConn> conn;
  const int first = AcceptAny({a_.get(), b_.get()}, &conn);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(conn && conn->handshake_ok);
  TestEfe* other = first == 0 ? b_.get() : a_.get();
  EFEToAgent redirect;
  redirect.mutable_registration_response()->set_status(false);
  redirect.mutable_registration_response()->mutable_efe_info()->set_ip_address("127.0.0.1");
  redirect.mutable_registration_response()->mutable_efe_info()->set_port(other->port());
  ASSERT_TRUE(conn->WriteFrame(redirect.SerializeAsString()));
  conn = Register(other);
  ASSERT_TRUE(conn);

  EFEToAgent answer;
  answer.mutable_registration_response()->set_status(true);
  answer.mutable_registration_response()->set_uuid("abc");
  ASSERT_TRUE(conn->WriteFrame(answer.SerializeAsString()));
  EFEToAgent policy;
  policy.set_network_policy_config_version(7);
  ASSERT_TRUE(conn->WriteFrame(policy.SerializeAsString()));

  // Reports arrive every interval with the controller's and the link's counters.
  bool saw_stats = false;
  for (int i = 0; i < 120 && !saw_stats; ++i) {
    std::string body;
    AgentToEFE report;
    ASSERT_TRUE(conn->ReadFrame(&body));
    ASSERT_TRUE(report.ParseFromString(body));
    if (report.has_registration_request()) continue;
    EXPECT_EQ(report.uuid(), "abc");
    saw_stats = report.has_agent_stats();
  }
  // A report with statistics may have been made before the policy reached the enforcer: the
  // relayed policy is waited for in the enforcer's copy.
  std::string text = ReadFile("proto/latest_e2a_proto_file");
  for (int i = 0; i < 600 && text.find("network_policy_config_version: 7") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    text = ReadFile("proto/latest_e2a_proto_file");
  }
  EXPECT_NE(text.find("network_policy_config_version: 7"), std::string::npos) << text;

  const pid_t controller = ChildOf(pid_);
  ASSERT_GT(controller, 0);
  // Every thread, also those started before the change of user, runs unprivileged.
  const std::string tasks = "/proc/" + std::to_string(controller) + "/task";
  int threads = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0) {
        EXPECT_EQ(line.find("\t0"), std::string::npos) << line;
      }
      if (line.rfind("Groups:", 0) == 0) {
        EXPECT_EQ(line.find_first_not_of(" \t", 7), std::string::npos) << line;
      }
    }
    ++threads;
  }
  EXPECT_GT(threads, 1);

  ASSERT_EQ(kill(controller, SIGKILL), 0);
  EXPECT_EQ(WaitExit(pid_), 1);
  pid_ = -1;
}

bool Gone(pid_t pid) {
  for (int i = 0; i < 600; ++i) {
    const std::string state = ProcStatusLine(pid, "State:");
    if (state.empty() || state.find('Z') != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST_F(QrvEnforcerTest, BadFrameIsFollowedByNewRegistration) {
  StartEnforcer();
  std::unique_ptr<EfeConn> conn;
  ASSERT_GE(AcceptAny({a_.get(), b_.get()}, &conn), 0);
  ASSERT_TRUE(conn->handshake_ok);
  ASSERT_TRUE(conn->WriteRaw(EfeConn::Header(0)));
  EXPECT_TRUE(conn->WaitClosed());
  std::unique_ptr<EfeConn> again;
  const int index = AcceptAny({a_.get(), b_.get()}, &again);
  ASSERT_GE(index, 0);
  ASSERT_TRUE(again->handshake_ok);
  std::string body;
  AgentToEFE request;
  ASSERT_TRUE(again->ReadFrame(&body));
  ASSERT_TRUE(request.ParseFromString(body));
  EXPECT_EQ(request.registration_request().uuid(), "abc");
}

TEST_F(QrvEnforcerTest, ControllerDiesWithEnforcer) {
  StartEnforcer();
  std::unique_ptr<EfeConn> conn;
  ASSERT_GE(AcceptAny({a_.get(), b_.get()}, &conn), 0);  // the controller is up and unprivileged
  const pid_t controller = ChildOf(pid_);
  ASSERT_GT(controller, 0);
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  EXPECT_TRUE(Gone(controller));
}

TEST_F(QrvEnforcerTest, StoppedControllerEndsEnforcerWith255) {
  StartEnforcer();
  std::unique_ptr<EfeConn> conn;
  ASSERT_GE(AcceptAny({a_.get(), b_.get()}, &conn), 0);  // the controller is up
  const pid_t controller = ChildOf(pid_);
  ASSERT_GT(controller, 0);
  ASSERT_EQ(kill(controller, SIGSTOP), 0);
  EXPECT_EQ(WaitExit(pid_), 255);
  pid_ = -1;
  kill(controller, SIGCONT);  // then ends by its parent-death signal
  EXPECT_TRUE(Gone(controller));
}

std::vector<std::string> SavedLines(const std::vector<std::string>& argv, const std::string& prefix) {
  std::string out;
  EXPECT_EQ(ExecuteCommand(Command{argv, ""}, &out), 0) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The policy's part of the live firewall: its chains, the chain policies and its sets.
std::vector<std::string> LiveFirewall() {
  std::vector<std::string> all;
  for (const char* tool : {"iptables-save", "ip6tables-save"}) {
    for (const char* prefix : {"-A QZ_INPUT ", "-A QZ_OUTPUT ", ":INPUT ", ":OUTPUT ", ":FORWARD "}) {
      for (auto& line : SavedLines({tool, "-t", "filter"}, prefix)) {
        all.push_back(std::string(tool) + " " + line.substr(0, line.find(" [")));
      }
    }
  }
  for (const char* set : {"web", "db", "six"}) {
    auto members = SavedLines({"ipset", "save", utils::ConvertAddressSetId(set)}, "add ");
    std::sort(members.begin(), members.end());
    for (const auto& m : members) {
      std::string entry = set;
      entry.append(" ").append(m, m.rfind(' ') + 1);
      all.push_back(std::move(entry));
    }
  }
  return all;
}

// Signed configuration and policy from the front end become the firewall, are reported,
// kept in place, and refused when the signature is bad.
TEST_F(QrvEnforcerTest, SignedPolicyIsLiveReportedKeptAndRefusedWhenBadlySigned) {
  TrustSigner();
  config_.set_firewall_dump_interval(1);
  config_.set_max_missed_heartbeat_allowed(30);
  StartEnforcer(false);
  std::unique_ptr<EfeConn> conn = Registered();
  ASSERT_TRUE(conn);
  const auto wait_report = [&](const std::function<bool(const AgentToEFE&)>& done) {
    return WaitReport(conn.get(), done);
  };

  ASSERT_TRUE(conn->WriteFrame(Signed(1, 7, 80, signer_).SerializeAsString()));
  wait_report([](const AgentToEFE& r) {
    return r.network_policy_config_status().current_version() == 7;
  });
  const std::vector<std::string> v7 = LiveFirewall();
  const std::string web = utils::ConvertAddressSetId("web");
  const std::string db = utils::ConvertAddressSetId("db");
  const std::vector<std::string> expected = {
      "iptables-save -A QZ_INPUT -i eth0 -p tcp -m set --match-set " + web + " src -m set --match-set " +
          db + " dst -m multiport --dports 80,8000:8080 -m conntrack --ctstate NEW,ESTABLISHED "
          "-m comment --comment \"allow web\" -j ACCEPT",
      "iptables-save -A QZ_INPUT -j RETURN",
      "iptables-save -A QZ_OUTPUT -j RETURN",
      "iptables-save :INPUT ACCEPT",
      "iptables-save :OUTPUT DROP",
      "iptables-save :FORWARD ACCEPT",
      "ip6tables-save -A QZ_INPUT -j RETURN",
      "ip6tables-save -A QZ_OUTPUT -j RETURN",
      "ip6tables-save :INPUT ACCEPT",
      "ip6tables-save :OUTPUT DROP",
      "ip6tables-save :FORWARD ACCEPT",
      "web 10.0.0.0/24", "web 10.1.0.1", "web 10.1.0.2/31", "web 10.1.0.4/30", "web 10.1.0.8/31",
      "db 10.2.0.5",
      "six 2001:db8::/32",
  };
  EXPECT_EQ(v7, expected);
  const AgentToEFE reported = wait_report([](const AgentToEFE& r) {
    return r.has_network_policy_stats() && r.network_policy_stats().current_version() == 7;
  });
  EXPECT_EQ(reported.network_policy_stats().policy_stats_size(), 1);
  const AgentToEFE dumped = wait_report([](const AgentToEFE& r) { return r.has_full_state_dump(); });
  EXPECT_EQ(dumped.full_state_dump().provisioned_npc_version(), 7u);
  EXPECT_GE(dumped.full_state_dump().firewall_tables_size(), 2);

  // A bad signature is refused and kept aside; the tables stay.
  EFEToAgent bad = Signed(1, 8, 81, signer_);
  bad.mutable_network_policy_config_signature()->back() ^= 1;
  ASSERT_TRUE(conn->WriteFrame(bad.SerializeAsString()));
  wait_report([](const AgentToEFE& r) {
    return r.network_policy_config_status().error_reason() ==
           PolicyEnforcementProto::NetworkPolicyConfigStatus::FAILED_TO_VERIFY_CERT;
  });
  EXPECT_EQ(LiveFirewall(), v7);
  EXPECT_NE(ReadFile("proto/sign_err_e2a_proto_file").find("network_policy_config_version: 8"),
            std::string::npos);

  // A signer of another authority.
  SigningPki other("another ca");
  ASSERT_TRUE(conn->WriteFrame(
      Signed(1, 8, 81, other.Issue(key_.get(), {utils::kPolicySignerName})).SerializeAsString()));
  wait_report([](const AgentToEFE& r) { return r.signing_cert_validate_error() == 20; });
  EXPECT_EQ(LiveFirewall(), v7);

  // A rule deleted behind the agent's back comes back.
  std::string out;
  ASSERT_EQ(ExecuteCommand(Command{{"iptables", "-D", "QZ_INPUT", "1"}, ""}, &out), 0) << out;
  for (int i = 0; i < 600 && LiveFirewall() != v7; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(LiveFirewall(), v7);

  // A later well-signed policy applies.
  ASSERT_TRUE(conn->WriteFrame(Signed(2, 9, 81, signer_).SerializeAsString()));
  const AgentToEFE nine = wait_report([](const AgentToEFE& r) {
    return r.network_policy_config_status().current_version() == 9;
  });
  EXPECT_EQ(nine.signing_cert_validate_error(), 0u);
  EXPECT_EQ(nine.agent_config_status().current_version(), 2u);
  EXPECT_NE(LiveFirewall()[0].find("--dports 80:81,8000:8080"), std::string::npos) << LiveFirewall()[0];
}

// A monitor pass that fails is followed by working ones: the agent's memory runs out while it
// reads the live rules once, and a rule deleted after that still comes back.
TEST_F(QrvEnforcerTest, FailedMonitorPassIsFollowedByAWorkingOne) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator ends the process when memory runs out";
  // Once asked, a read caps the reader's address space at its size and floods it with rules;
  // the cap goes when the reader stops reading.
  WriteFile("save",
            "#!/bin/sh\n"
            "if rm \"$0.fail\" 2>/dev/null; then\n"
            "  old=$(prlimit --pid $PPID --as --noheadings --raw --output SOFT | tr -d ' ')\n"
            "  size=$(sed -n 's/^VmSize:[^0-9]*\\([0-9]*\\) kB/\\1/p' /proc/$PPID/status)\n"
            "  prlimit --pid $PPID --as=$((size * 1024)):\n"
            "  awk 'BEGIN { print \"*filter\"; for (i = 0; i < 5000000; i++) "
            "print \"-A QZ_INPUT -p tcp -j ACCEPT\"; print \"COMMIT\" }'\n"
            "  prlimit --pid $PPID --as=$old:\n"
            "  touch \"$0.failed\"\n"
            "  exit 0\n"
            "fi\n"
            "exec iptables-save \"$@\"\n");
  std::filesystem::permissions("save", std::filesystem::perms::owner_all);
  std::filesystem::create_directory("logs");
  std::filesystem::permissions("logs", std::filesystem::perms::all);
  config_.set_max_missed_heartbeat_allowed(30);
  StartEnforcer(false, true, "--IptablesSaveBinary=" + (dir_ / "save").string() + " -c -t filter");
  std::unique_ptr<EfeConn> conn;
  ASSERT_GE(AcceptAny({a_.get(), b_.get()}, &conn), 0);
  ASSERT_TRUE(conn && conn->handshake_ok);
  ASSERT_TRUE(conn->WriteFrame(RegisteredWithPolicy7().SerializeAsString()));
  WaitReport(conn.get(), [](const AgentToEFE& r) {
    return r.network_policy_config_status().current_version() == 7;
  });
  const std::vector<std::string> v7 = LiveFirewall();

  WriteFile("save.fail", "");
  for (int i = 0; i < 600 && !std::filesystem::exists("save.failed"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(std::filesystem::exists("save.failed")) << "the agent did not read the rules";

  std::string out;
  ASSERT_EQ(ExecuteCommand(Command{{"iptables", "-D", "QZ_INPUT", "1"}, ""}, &out), 0) << out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < end && LiveFirewall() != v7) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(LiveFirewall(), v7);
  const AgentToEFE later = WaitReport(conn.get(), [](const AgentToEFE& r) {
    return r.has_network_policy_config_status();
  });
  EXPECT_EQ(later.network_policy_config_status().current_version(), 7u);
  EXPECT_EQ(later.network_policy_config_status().error_reason(), 0);
  EXPECT_NE(LogText().find("Firewall monitor pass failed: std::bad_alloc"), std::string::npos);
}

// A flood of the largest frames while a policy applies: what waits for the enforcer is bounded,
// and the signed policy sent after the flood is applied.
TEST_F(QrvEnforcerTest, FloodOfLargestFramesKeepsMemoryBoundedAndLaterPolicyApplies) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory aside";
  TrustSigner();
  config_.set_max_missed_heartbeat_allowed(30);
  // The flood is sent as fast as the agent takes it: its CPU guard is not what is tested here.
  config_.set_agent_stats_interval(120);
  StartEnforcer(false);
  std::unique_ptr<EfeConn> conn = Registered();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteFrame(Signed(1, 7, 80, signer_).SerializeAsString()));
  // A registration answer is not signed: a text as long as a frame can hold.
  EFEToAgent big;
  big.mutable_registration_response()->set_status(true);
  big.mutable_registration_response()->set_uuid("abc");
  big.mutable_registration_response()->set_error(std::string((16u << 20) - 32, 'x'));
  const std::string frame = big.SerializeAsString();
  ASSERT_LE(frame.size(), 16u << 20);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(conn->WriteFrame(frame)) << i;
  ASSERT_TRUE(conn->WriteFrame(Signed(2, 8, 81, signer_).SerializeAsString()));
  WaitReport(conn.get(), [](const AgentToEFE& r) {
    return r.network_policy_config_status().current_version() == 8;
  });
  EXPECT_NE(LiveFirewall()[0].find("--dports 80:81,8000:8080"), std::string::npos) << LiveFirewall()[0];
  // A few frames wait, one is read, one is handled, one is in the mailbox: about 140 MiB at
  // the peak. Unbounded, the 40 frames took the enforcer past a gigabyte.
  const long peak_kib = atol(ProcStatusLine(pid_, "VmHWM:").c_str());
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, 256 * 1024);
}

// After real work (registration, a policy applied, reports), SIGTERM stops both processes in
// order and the enforcer exits with 0.
TEST_F(QrvEnforcerTest, SigtermAfterWorkStopsBothProcessesWithStatusZero) {
  config_.set_max_missed_heartbeat_allowed(30);
  StartEnforcer(false);
  std::unique_ptr<EfeConn> conn;
  ASSERT_GE(AcceptAny({a_.get(), b_.get()}, &conn), 0);
  ASSERT_TRUE(conn && conn->handshake_ok);
  ASSERT_TRUE(conn->WriteFrame(RegisteredWithPolicy7().SerializeAsString()));
  WaitReport(conn.get(), [](const AgentToEFE& r) {
    return r.network_policy_config_status().current_version() == 7 && r.has_agent_stats();
  });
  const pid_t controller = ChildOf(pid_);
  ASSERT_GT(controller, 0);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid_), 0);
  pid_ = -1;
  EXPECT_TRUE(Gone(controller));
}

TEST_F(QrvEnforcerTest, LinesLoggedBeforeTheSplitAreWrittenOnce) {
  std::filesystem::create_directory("logs");
  std::filesystem::permissions("logs", std::filesystem::perms::all);
  StartEnforcer(true, true);
  std::unique_ptr<EfeConn> conn;
  ASSERT_GE(AcceptAny({a_.get(), b_.get()}, &conn), 0);  // both processes are up
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid_), 0);
  pid_ = -1;
  const std::string text = LogText();
  size_t found = 0;
  for (size_t at = text.find("Shared memory initalized"); at != std::string::npos;
       at = text.find("Shared memory initalized", at + 1)) {
    ++found;
  }
  EXPECT_EQ(found, 1u);
}

// time as glog stamps its lines, "YYYYMMDD hh:mm:ss.uuuuuu" in local time (the oldest releases
// leave out the year).
std::string LogStamp(std::chrono::system_clock::time_point time) {
  const long long us =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  const time_t seconds = static_cast<time_t>(us / 1000000);
  tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  const size_t n = strftime(text, sizeof text, "%Y%m%d %H:%M:%S", &local);
  snprintf(text + n, sizeof text - n, ".%06lld", us % 1000000);
  return text;
}

// Each process logs its stop with the time it took the signal, not the time it began to wait.
TEST_F(QrvEnforcerTest, StopIsLoggedAtTheTimeOfTheSignal) {
  std::filesystem::create_directory("logs");
  std::filesystem::permissions("logs", std::filesystem::perms::all);
  StartEnforcer(true, true);
  std::unique_ptr<EfeConn> conn = Registered();
  ASSERT_TRUE(conn);
  // A report: the enforcer is past its start and waits for its stop.
  WaitReport(conn.get(), [](const AgentToEFE& r) { return r.has_agent_config_status(); });
  const std::string sent = LogStamp(std::chrono::system_clock::now());
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid_), 0);
  pid_ = -1;
  std::istringstream text(LogText());
  int stops = 0;
  for (std::string line; std::getline(text, line);) {
    if (line.find("] Stopped by signal 15") == std::string::npos) continue;
    ++stops;
    // The severity letter, then the stamp up to the blank after the time.
    const std::string stamp = line.substr(1, line.find(' ', line.find(' ') + 1) - 1);
    ASSERT_LE(stamp.size(), sent.size()) << line;
    EXPECT_GE(stamp, sent.substr(sent.size() - stamp.size())) << line;
  }
  EXPECT_EQ(stops, 2) << "the enforcer's and the controller's";
}

// A second network namespace, held by a child process and joined to the test's by a veth
// pair: the test's side is 10.77.0.1, the far side 10.77.0.2. Traffic to the far side leaves
// through the veth, not the loopback interface, so the golden rules decide on it.
class FarNetns {
 public:
  FarNetns() = default;
  FarNetns(const FarNetns&) = delete;
  FarNetns& operator=(const FarNetns&) = delete;
  ~FarNetns() {
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
  }
  // Empty on success, else why not.
  std::string Create() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return "no pipe";
    holder_ = fork();
    if (holder_ == 0) {
      char c = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
      if (write(ready[1], &c, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char c = 0;
    const bool ok = holder_ > 0 && read(ready[0], &c, 1) == 1 && c == 1;
    close(ready[0]);
    if (!ok) return "cannot make a second network namespace";
    const std::string pid = std::to_string(holder_);
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", "qv0", "type", "veth", "peer", "name", "qv1", "netns", pid},
        {"ip", "addr", "add", "10.77.0.1/24", "dev", "qv0"},
        {"ip", "link", "set", "qv0", "up"},
        {"nsenter", "-t", pid, "-n", "ip", "addr", "add", "10.77.0.2/24", "dev", "qv1"},
        {"nsenter", "-t", pid, "-n", "ip", "link", "set", "qv1", "up"},
    };
    for (const auto& argv : steps) {
      std::string out;
      if (ExecuteCommand(Command{argv, ""}, &out) != 0) return "cannot join the namespaces: " + out;
    }
    return "";
  }
  // A front end listening on the far side; its socket stays there.
  std::unique_ptr<TestEfe> MakeEfe(const qrv_test::TestPki& pki, const std::string& name) {
    const int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int far = open(("/proc/" + std::to_string(holder_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    std::unique_ptr<TestEfe> efe;
    if (here >= 0 && far >= 0 && setns(far, CLONE_NEWNET) == 0) {
      efe = std::make_unique<TestEfe>(pki.cert_file(name), pki.key_file(name), pki.ca_file(),
                                      kFarAddress);
      if (setns(here, CLONE_NEWNET) != 0) std::abort();
    }
    if (here >= 0) close(here);
    if (far >= 0) close(far);
    return efe;
  }

  static constexpr in_addr_t kFarAddress = 0x0a4d0002;  // 10.77.0.2

 private:
  pid_t holder_ = -1;
};

// Restarted with its front end at another port, the agent gets through the golden rules of its
// new configuration at once, while the policy it applied before (dropping other output) stays.
TEST_F(QrvEnforcerTest, RestartAfterTheFrontEndMovedRegistersAndKeepsThePolicy) {
  FarNetns far;
  const std::string why = far.Create();
  if (!why.empty()) GTEST_SKIP() << why;
  pki_->Issue("far", "IP:10.77.0.2");
  std::unique_ptr<TestEfe> before = far.MakeEfe(*pki_, "far");
  std::unique_ptr<TestEfe> after = far.MakeEfe(*pki_, "far");
  ASSERT_TRUE(before && after);
  const auto use = [&](const TestEfe& efe) {
    config_.clear_efe_connections();
    auto* ep = config_.add_efe_connections()->mutable_endpoint();
    ep->set_address("10.77.0.2");
    ep->set_port_str(std::to_string(efe.port()));
  };
  config_.set_max_missed_heartbeat_allowed(30);
  use(*before);
  StartEnforcer(false);
  std::unique_ptr<EfeConn> conn = Register(before.get());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteFrame(RegisteredWithPolicy7().SerializeAsString()));
  WaitReport(conn.get(), [](const AgentToEFE& r) {
    return r.network_policy_config_status().current_version() == 7;
  });
  const std::vector<std::string> applied = LiveFirewall();
  ASSERT_NE(std::find(applied.begin(), applied.end(), "iptables-save :OUTPUT DROP"), applied.end());

  const pid_t controller = ChildOf(pid_);
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  EXPECT_TRUE(Gone(controller));
  conn.reset();
  use(*after);
  StartEnforcer(false);
  conn = Register(after.get());
  ASSERT_TRUE(conn) << "the restarted agent did not reach its front end";
  EXPECT_EQ(LiveFirewall(), applied);
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
