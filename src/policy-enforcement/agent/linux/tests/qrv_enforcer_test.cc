// The real qrv-enforcer pair in test mode, in a private network and mount namespace,
// against a loopback front end of the test.
#include "enforcement_control.pb.h"

#include <dirent.h>
#include <net/if.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "agent_config.pb.h"
#include "policy-enforcement/agent/common/tests/temp_dir.h"
#include "policy-enforcement/agent/common/tests/test_efe.h"
#include "policy-enforcement/agent/linux/tests/private_netns.h"
#include "test_pki.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

using PolicyEnforcementProto::AgentToEFE;
using PolicyEnforcementProto::EFEToAgent;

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

// The controller: the enforcer's child running the same program.
pid_t ChildOf(pid_t parent) {
  for (int i = 0; i < 600; ++i) {
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
      const pid_t pid = atoi(e->d_name);
      // The enforcer's tool runs are its children too; the controller is the forked copy.
      if (pid > 0 && atoi(ProcStatusLine(pid, "PPid:").c_str()) == parent &&
          ProcStatusLine(pid, "Name:").find("qrv-enforcer") != std::string::npos) {
        closedir(d);
        return pid;
      }
    }
    closedir(d);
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
    AgentConfig::Config config;
    for (TestEfe* e : {a_.get(), b_.get()}) {
      auto* ep = config.add_efe_connections()->mutable_endpoint();
      ep->set_address("127.0.0.1");
      ep->set_port_str(std::to_string(e->port()));
    }
    config.set_ca_cert_file(pki_->ca_file());
    config.set_client_cert_file(pki_->cert_file("agent"));
    config.set_client_key_file(pki_->key_file("agent"));
    config.set_sleep_retry_ssl(1);
    config.set_registration_request_interval(1);
    config.set_enforcer_interval(1);
    config.set_stats_interval(1);
    config.set_agent_stats_interval(3);
    config.set_max_missed_heartbeat_allowed(3);
    std::string text;
    google::protobuf::TextFormat::PrintToString(config, &text);
    WriteFile("conf/enforcer.cfg", text);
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
  // Starts the binary with a private /dev/shm and /run of its own.
  void StartEnforcer() {
    pid_ = fork();
    if (pid_ == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0 ||
          mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0) {
        _exit(99);
      }
      execl(QRV_ENFORCER_BIN, QRV_ENFORCER_BIN, "--test_mode", "--logtostderr",
            "--config_file=conf/enforcer.cfg", "--sensor_id_file=sensor_id",
            "--golden_rule_file=conf/golden.proto", static_cast<char*>(nullptr));
      _exit(98);
    }
    ASSERT_GT(pid_, 0);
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

  std::unique_ptr<qrv_test::TestPki> pki_;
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
  std::string text = ReadFile("proto/latest_e2a_proto_file");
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
  const pid_t controller = ChildOf(pid_);
  ASSERT_GT(controller, 0);
  std::unique_ptr<EfeConn> conn;
  ASSERT_GE(AcceptAny({a_.get(), b_.get()}, &conn), 0);  // the controller is up and unprivileged
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  EXPECT_TRUE(Gone(controller));
}

TEST_F(QrvEnforcerTest, StoppedControllerEndsEnforcerWith255) {
  StartEnforcer();
  const pid_t controller = ChildOf(pid_);
  ASSERT_GT(controller, 0);
  std::unique_ptr<EfeConn> conn;
  ASSERT_GE(AcceptAny({a_.get(), b_.get()}, &conn), 0);
  ASSERT_EQ(kill(controller, SIGSTOP), 0);
  EXPECT_EQ(WaitExit(pid_), 255);
  pid_ = -1;
  kill(controller, SIGCONT);  // then ends by its parent-death signal
  EXPECT_TRUE(Gone(controller));
}

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
