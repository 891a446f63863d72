// qrv-sensor stopped with SIGTERM while it captures live on one end of a veth pair in namespaces of
// the test: both processes end with 0, every record an export pass counted reaches the collector
// (the last pass's too, after the stop), and a ThreadSanitizer build reports nothing.
#include "flow_info.pb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "export_peers.h"
#include "temp_dir.h"
#include "veth_namespaces.h"

namespace {

using qrv_test::VethNamespaces;

constexpr int kPatienceMs = 60000;
constexpr uint16_t kProbePort = 9;
const char kPassLine[] = "total exported flows: ";

// Flow records in the collector file.
uint64_t records_in(const std::string &path) {
  uint64_t n = 0;
  for (const std::string &m : export_test::split_frames(export_test::read_file(path))) {
    SensorProto::FlowInfoFromSensor msg;
    if (msg.ParseFromString(m)) n += static_cast<uint64_t>(msg.flow_info_size());
  }
  return n;
}

// The count of the last export pass line in the log, and where it stands; npos when there is none.
size_t last_pass(const std::string &log, uint64_t *total) {
  size_t at = log.rfind(kPassLine);
  if (at != std::string::npos) *total = std::stoull(log.substr(at + sizeof(kPassLine) - 1));
  return at;
}

TEST(SensorStopTest, SigtermAfterExportsStopsBothProcessesAndDeliversTheLastPass) {
  if (access(QRV_SENSOR_BIN, X_OK) != 0) GTEST_SKIP() << "qrv-sensor is not built";
  VethNamespaces net;
  if (!net.ok()) GTEST_SKIP() << net.reason();
  qrv_test::TempDir dir;
  dir.Write("sensor_id", "stop-sensor\n");
  dir.Write("conf/.sensor_config", "hostname: stop-host\ndrop_privilege: 0\ncpu_quota_mode: 0\nexport_interval: 200\n"
                                   "collector_url: file://SENSOR_ID:flows\n");
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    int out = open("sensor.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<std::string> all = {"ip", "netns", "exec", net.ns_a(), QRV_SENSOR_BIN, "-i", net.dev_a(), "-d", "info"};
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("ip", argv.data());
    _exit(127);
  }
  // Probes from a to b for the whole run, so that the stop comes in the middle of counting.
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    VethNamespaces::RunIn(net.ns_a(), [&] {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kProbePort);
      inet_pton(AF_INET, VethNamespaces::kAddrB, &to.sin_addr);
      while (sending.load()) {
        sendto(fd, "p", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      close(fd);
    });
  });
  std::string flows = dir.File("stop-sensor_flows");
  bool exported = export_test::wait_until([&] { return records_in(flows) > 0; }, kPatienceMs);
  int status = -1;
  if (exported) {
    kill(pid, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    status = -1;
  }
  sending = false;
  sender.join();
  std::string log = dir.Read("sensor.log");
  ASSERT_TRUE(exported) << "no export pass reached the collector\n" << log;
  ASSERT_TRUE(WIFEXITED(status)) << "did not end within a minute, or by a signal\n" << log;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  EXPECT_EQ(log.find("ThreadSanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("did not stop"), std::string::npos) << log;
  EXPECT_EQ(log.find("flow records dropped"), std::string::npos) << log;
  size_t stopped = log.find("Stopped by signal 15");
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_NE(log.find("child is gone. exiting", stopped), std::string::npos) << log;
  uint64_t total = 0;
  size_t pass = last_pass(log, &total);
  ASSERT_NE(pass, std::string::npos) << log;
  EXPECT_GT(pass, stopped) << "the last pass comes after the stop\n" << log;
  EXPECT_EQ(records_in(flows), total) << log;
}

}  // namespace
