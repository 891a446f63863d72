// The privilege drop in a private mount namespace (a test user in bind-mounted passwd and group, a
// tmpfs over /usr/local), and the split: each process ends with the other.
#include "flow_info.pb.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "private_user.h"
#include "sensor/common/sensor_config.h"
#include "sensor/ovs/privilege.h"
#include "sensor/ovs/sandbox_channel.h"
#include "temp_dir.h"
#include "veth_namespaces.h"

namespace {

std::string StatusField(pid_t pid, const std::string &name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return {};
}

// In a forked child: the test user in a private mount namespace and an empty /usr/local with the
// changed root; ends the child with 77 (no private user database) or 78 when that fails.
void EnterSandboxHost() {
  const qrv_test::PrivateUser &user = qrv_test::AddPrivateUser(SANDBOX_USER);
  if (!user.skip.empty()) {
    fprintf(stderr, "skip: %s\n", user.skip.c_str());
    _exit(77);
  }
  if (mount("tmpfs", "/usr/local", "tmpfs", 0, "mode=0755") != 0 || mkdir("/usr/local/qrv", 0755) != 0 ||
      mkdir(SANDBOX_CHROOT_DIR, 0755) != 0) {
    _exit(78);
  }
}

// Writes this process's pid to a pipe and waits to be killed.
[[noreturn]] void ReportPidAndWait(int fd) {
  pid_t self = getpid();
  if (write(fd, &self, sizeof(self)) != sizeof(self)) _exit(79);
  pause();
  _exit(0);
}

// Reads one pid from a pipe within a minute; 0 when none comes.
pid_t ReadPidFrom(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  pid_t pid = 0;
  if (poll(&p, 1, 60000) != 1 || read(fd, &pid, sizeof(pid)) != sizeof(pid)) return 0;
  return pid;
}

// The dropped child: the sandbox user and group, no other group, CAP_NET_RAW alone and the
// changed root.
TEST(PrivilegeDropTest, ChildRunsAsTheSandboxUserInTheChangedRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    // The mount namespace of this child alone: the test process keeps the host's view.
    EnterSandboxHost();
    init_sensor_config();
    drop_privileges();
    ReportPidAndWait(ready[1]);
  }
  close(ready[1]);
  pid_t dropped = ReadPidFrom(ready[0]);
  close(ready[0]);
  if (dropped == 0) {
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private user database";
    FAIL() << "the drop failed: status " << status;
  }
  const std::string uid = StatusField(child, "Uid");
  const std::string gid = StatusField(child, "Gid");
  EXPECT_NE(uid.rfind("0\t", 0), 0u) << uid;
  std::istringstream uids(uid);
  std::istringstream gids(gid);
  std::string first_uid;
  std::string first_gid;
  uids >> first_uid;
  gids >> first_gid;
  EXPECT_GE(std::stoi(first_uid), 64000);
  EXPECT_EQ(uid, first_uid + "\t" + first_uid + "\t" + first_uid + "\t" + first_uid) << uid;
  EXPECT_EQ(gid, first_gid + "\t" + first_gid + "\t" + first_gid + "\t" + first_gid) << gid;
  EXPECT_EQ(StatusField(child, "Groups"), "");
  EXPECT_EQ(StatusField(child, "CapEff"), "0000000000002000");
  EXPECT_EQ(StatusField(child, "CapPrm"), "0000000000002000");
  char root[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(child) + "/root").c_str(), root, sizeof(root));
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(root, static_cast<size_t>(n)), SANDBOX_CHROOT_DIR);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// The children of a process, from /proc/PID/task/PID/children.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// The sockets a process holds, as their "socket:[inode]" names.
std::set<std::string> SocketsOf(pid_t pid) {
  std::set<std::string> out;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(fds.c_str());
  while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
    char link[256];
    ssize_t n = readlink((fds + "/" + e->d_name).c_str(), link, sizeof(link));
    std::string target(link, n > 0 ? static_cast<size_t>(n) : 0);
    if (target.rfind("socket:", 0) == 0) out.insert(target);
  }
  if (d != nullptr) closedir(d);
  return out;
}

// The sockets both processes hold that this test did not hand down to them.
std::vector<std::string> SharedSockets(pid_t a, pid_t b) {
  std::set<std::string> in_a = SocketsOf(a);
  std::set<std::string> in_b = SocketsOf(b);
  std::set<std::string> both;
  std::set_intersection(in_a.begin(), in_a.end(), in_b.begin(), in_b.end(), std::inserter(both, both.end()));
  std::set<std::string> own = SocketsOf(getpid());
  std::vector<std::string> out;
  std::set_difference(both.begin(), both.end(), own.begin(), own.end(), std::back_inserter(out));
  return out;
}

// qrv-sensor at the info level with `args`, started in `dir` on the sandbox host of EnterSandboxHost
// and in network namespace `netns` when one is named; its output goes to out.txt.
pid_t StartSandboxedSensor(const qrv_test::TempDir &dir, const std::string &netns, std::vector<std::string> args) {
  pid_t sensor = fork();
  if (sensor != 0) return sensor;
  EnterSandboxHost();
  if (!netns.empty()) {
    int ns = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(78);
  }
  if (chdir(dir.path().c_str()) != 0) _exit(78);
  int fd = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  args.insert(args.begin(), {QRV_SENSOR_BIN, "-d", "info"});
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(QRV_SENSOR_BIN, argv.data());
  _exit(127);
}

// The real qrv-sensor, started as root in a private mount namespace with the sandbox user and
// directory: its capturing child runs dropped in the changed root, and the parent ends when the
// child is killed, with status 1.
TEST(SandboxedSensorTest, ChildIsDroppedAndTheParentFollowsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  qrv_test::TempDir dir;
  dir.Write("sensor_id", "sandbox-test\n");
  dir.Write("conf/.sensor_config", "auto_netdevice: 0\n");
  pid_t sensor = StartSandboxedSensor(dir, "", {"-a", "127.0.0.2"});
  // The child has dropped once its capabilities are CAP_NET_RAW alone.
  pid_t child = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(sensor, &status, WNOHANG) == sensor) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private user database";
      FAIL() << "the sensor ended: " << status << "\n" << dir.Read("out.txt");
    }
    std::vector<pid_t> children = ChildrenOf(sensor);
    if (!children.empty() && StatusField(children[0], "CapPrm") == "0000000000002000") {
      child = children[0];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(child, 0) << dir.Read("out.txt");
  EXPECT_EQ(StatusField(child, "CapEff"), "0000000000002000");
  EXPECT_EQ(StatusField(child, "Groups"), "");
  EXPECT_NE(StatusField(child, "Uid").rfind("0\t", 0), 0u);
  char root[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(child) + "/root").c_str(), root, sizeof(root));
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(root, static_cast<size_t>(n)), SANDBOX_CHROOT_DIR);
  // The parent stays root with every capability it had.
  EXPECT_EQ(StatusField(sensor, "Uid").rfind("0\t", 0), 0u);
  // Neither holds the other's end of the sandbox channel: with the privileged end the child could
  // fill its own queue and make the privileged side's answers wait. Each closes the other's end
  // right after the fork, the parent maybe a moment after the child has dropped.
  std::vector<std::string> shared = SharedSockets(sensor, child);
  while (!shared.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    shared = SharedSockets(sensor, child);
  }
  EXPECT_TRUE(shared.empty()) << shared.front();
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(sensor, &status, 0), sensor);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << dir.Read("out.txt");
  EXPECT_NE(dir.Read("out.txt").find("child is gone. exiting"), std::string::npos) << dir.Read("out.txt");
}

// A loopback-free UDP socket bound to addr:port inside a namespace of the test.
int SandboxUdpSocketIn(const std::string &ns, const char *addr, uint16_t port) {
  int fd = -1;
  qrv_test::VethNamespaces::RunIn(ns, [&] {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
      close(fd);
      fd = -1;
    }
  });
  return fd;
}

// The dropped child still captures: a datagram on the veth shows up in a flow record that the
// child exports to a collector across the veth.
TEST(SandboxedSensorTest, DroppedChildCapturesOnAVeth) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  qrv_test::VethNamespaces net;
  if (!net.ok()) GTEST_SKIP() << net.reason();
  constexpr uint16_t kCollectorPort = 5555;
  constexpr uint16_t kProbeSource = 9999;
  int collector = SandboxUdpSocketIn(net.ns_b(), qrv_test::VethNamespaces::kAddrB, kCollectorPort);
  int sink = SandboxUdpSocketIn(net.ns_b(), qrv_test::VethNamespaces::kAddrB, 9);
  int probe = SandboxUdpSocketIn(net.ns_a(), qrv_test::VethNamespaces::kAddrA, kProbeSource);
  ASSERT_GE(collector, 0);
  ASSERT_GE(sink, 0);
  ASSERT_GE(probe, 0);
  qrv_test::TempDir dir;
  dir.Write("sensor_id", "sandbox-veth\n");
  dir.Write("conf/.sensor_config", "auto_netdevice: 0\ncpu_quota_mode: 0\nexport_interval: 200\n");
  pid_t sensor = StartSandboxedSensor(dir, net.ns_a(), {"-i", net.dev_a(), "-a", qrv_test::VethNamespaces::kAddrB,
                                                       "-p", std::to_string(kCollectorPort)});
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, qrv_test::VethNamespaces::kAddrB, &to.sin_addr);
  to.sin_port = htons(9);
  bool captured = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!captured && std::chrono::steady_clock::now() < end) {
    sendto(probe, "p", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    struct pollfd p = {collector, POLLIN, 0};
    while (!captured && poll(&p, 1, 200) == 1) {
      char buf[65536];
      ssize_t n = recv(collector, buf, sizeof(buf), 0);
      SensorProto::FlowInfoFromSensor msg;
      if (n <= 0 || !msg.ParseFromArray(buf, static_cast<int>(n))) continue;
      for (const auto &fi : msg.flow_info()) captured = captured || fi.key().src_port() == kProbeSource;
    }
  }
  std::vector<pid_t> children = ChildrenOf(sensor);
  EXPECT_TRUE(captured) << dir.Read("out.txt");
  ASSERT_FALSE(children.empty()) << dir.Read("out.txt");
  EXPECT_EQ(StatusField(children[0], "CapPrm"), "0000000000002000");
  kill(sensor, SIGKILL);
  waitpid(sensor, nullptr, 0);
  close(collector);
  close(sink);
  close(probe);
}

// With -D the started process returns at once with 0 and the split lives on under the daemon: a
// privileged parent in the installation directory (kept as the working directory) with its child.
TEST(SandboxedSensorTest, DaemonKeepsTheSplitAndTheWorkingDirectory) {
  qrv_test::TempDir dir;
  dir.Write("sensor_id", "sandbox-daemon\n");
  dir.Write("conf/.sensor_config", "auto_netdevice: 0\ndrop_privilege: 0\n");
  pid_t launcher = fork();
  if (launcher == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(78);
    execl(QRV_SENSOR_BIN, QRV_SENSOR_BIN, "-D", "-a", "127.0.0.2", static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The daemon: a process of this program whose working directory is the test's and whose child
  // is one too.
  auto find_daemon = [&]() -> pid_t {
    DIR *proc = opendir("/proc");
    pid_t found = 0;
    while (dirent *e = proc != nullptr ? readdir(proc) : nullptr) {
      pid_t pid = atoi(e->d_name);
      if (pid <= 0) continue;
      char cwd[4096];
      ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof(cwd));
      if (n > 0 && std::string(cwd, static_cast<size_t>(n)) == dir.path() && !ChildrenOf(pid).empty()) found = pid;
    }
    if (proc != nullptr) closedir(proc);
    return found;
  };
  pid_t daemon_pid = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while ((daemon_pid = find_daemon()) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(daemon_pid, 0);
  std::vector<pid_t> children = ChildrenOf(daemon_pid);
  ASSERT_EQ(children.size(), 1u);
  char exe[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(children[0]) + "/exe").c_str(), exe, sizeof(exe));
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(exe, static_cast<size_t>(n)), QRV_SENSOR_BIN);
  kill(daemon_pid, SIGKILL);
}

// A stop sent to the sensor's whole process group, as qrv-engine and service managers send it, ends
// the worker with the rest. The privileged side must not start another worker while the stop goes
// on (here the child holds it back: it is stopped until the test has seen what the privileged side
// did), and the sensor then ends in order with 0.
TEST(SandboxedSensorTest, StopOfTheWholeGroupStartsNoWorkerAgain) {
  qrv_test::TempDir dir;
  dir.Write("sensor_id", "sandbox-group-stop\n");
  dir.Write("conf/.sensor_config", "auto_netdevice: 0\ndrop_privilege: 0\naudit_parser_bin: worker.sh\n"
                                   "collector_url: file://SENSOR_ID:flows\n");
  // Says when it starts and when a SIGTERM ends it; the end of its input ends it too. Its trap is
  // set before it says it started, and it reads in the background while the shell waits: a shell
  // runs a trap only after its foreground command, and a reader forked after the group's SIGTERM
  // would never get it. A background job's standard input is /dev/null: the reader is handed the
  // shell's input as another descriptor.
  dir.Write("worker.sh",
            "#!/bin/sh\ntrap 'echo end >> starts; kill $! 2>/dev/null; exit 0' TERM\necho start >> starts\n"
            "exec 3<&0\ncat <&3 >/dev/null 3<&- &\nwait\n",
            0755);
  pid_t sensor = fork();
  if (sensor == 0) {
    setpgid(0, 0);
    if (chdir(dir.path().c_str()) != 0) _exit(78);
    int fd = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    execl(QRV_SENSOR_BIN, QRV_SENSOR_BIN, "-d", "info", static_cast<char *>(nullptr));
    _exit(127);
  }
  setpgid(sensor, sensor);
  // Whatever the checks find, nothing of the sensor outlives the test.
  std::unique_ptr<pid_t, void (*)(pid_t *)> group(&sensor, [](pid_t *p) {
    kill(-*p, SIGKILL);
    waitpid(*p, nullptr, 0);
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  auto wait_until = [&](const std::function<bool()> &done) {
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  pid_t child = 0;
  ASSERT_TRUE(wait_until([&] {
    for (pid_t p : ChildrenOf(sensor)) {
      std::error_code ec;
      if (std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", ec) == QRV_SENSOR_BIN) child = p;
    }
    return child > 0 && dir.Read("starts") == "start\n";
  })) << dir.Read("out.txt");
  kill(child, SIGSTOP);
  kill(-sensor, SIGTERM);
  const std::string not_again = "worker.sh ended and is not started again: the sensor is stopping";
  EXPECT_TRUE(wait_until([&] {
    return dir.Read("out.txt").find(not_again) != std::string::npos || dir.Read("starts").size() > 10;
  })) << dir.Read("out.txt");
  EXPECT_EQ(dir.Read("starts"), "start\nend\n") << dir.Read("out.txt");
  kill(child, SIGCONT);
  int status = -1;
  ASSERT_TRUE(wait_until([&] { return waitpid(sensor, &status, WNOHANG) == sensor; })) << dir.Read("out.txt");
  group.release();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << dir.Read("out.txt");
}

class SplitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    init_sensor_config();
    sensor_conf.erspan_mode = 1;  // no CPU monitor: these tests are about the two lives
    ASSERT_EQ(init_sandbox_ipc(), 0);
  }
};

// The privileged parent ends with its child and with the child's status.
TEST_F(SplitTest, ParentEndsWithTheChildsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);  // the sensor logs to standard output
        if (start_ps_service() == 0) _exit(5);
        int status = run_privileged_side();
        fflush(nullptr);
        _exit(status);
      },
      ::testing::ExitedWithCode(5), "child is gone. exiting");
}

// An attacker's code in the child works with what the child had at the fork: it fills its own
// queue through the privileged end, makes that end's file blocking, asks a pid question and stops.
// The privileged side's answer must not wait for the child: the heartbeat watchdog ends the
// stopped child (SIGKILL after the bounded wait) and the privileged side ends with 1, for the
// supervisor to start the sensor again.
TEST_F(SplitTest, ChildCannotMakeThePrivilegedSideWait) {
  const int privileged_end = sandbox_ipc_fds[0];
  const int child_end = sandbox_ipc_fds[1];
  qrv_test::TempDir dir;
  pid_t privileged = fork();
  if (privileged == 0) {
    int out = open(dir.File("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(78);
    set_sandbox_bounds({2, 30, 1});
    if (start_ps_service() == 0) {
      std::vector<char> fill(65536);
      while (send(privileged_end, fill.data(), fill.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
      }
      int flags = fcntl(privileged_end, F_GETFL);
      if (flags >= 0) fcntl(privileged_end, F_SETFL, flags & ~O_NONBLOCK);
      const uint32_t question[] = {8, GET_PID_FROM_INODE, 1};
      if (send(child_end, question, sizeof(question), MSG_NOSIGNAL) != sizeof(question)) _exit(79);
      raise(SIGSTOP);
      _exit(0);
    }
    int status = run_privileged_side();
    fflush(nullptr);
    _exit(status);
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, privileged, 0));
  ASSERT_GE(pidfd, 0) << strerror(errno);
  struct pollfd p = {pidfd, POLLIN, 0};
  bool ended = poll(&p, 1, 60000) == 1;
  close(pidfd);
  if (!ended) kill(privileged, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(privileged, &status, 0), privileged);
  const std::string text = dir.Read("out.txt");
  ASSERT_TRUE(ended) << "the privileged side still ran after a minute\n" << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << text;
  EXPECT_NE(text.find("No Heartbeat for the last 2s.. exiting"), std::string::npos) << text;
  EXPECT_NE(text.find("did not end within 1s: killing it"), std::string::npos) << text;
}

// The child dies with its parent.
TEST_F(SplitTest, ChildEndsWithTheParent) {
  // Orphans come back to this process, which can then reap the child.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t parent = fork();
  if (parent == 0) {
    if (start_ps_service() == 0) ReportPidAndWait(report[1]);
    pause();  // the privileged side, until the test kills it
    _exit(0);
  }
  close(report[1]);
  pid_t child = ReadPidFrom(report[0]);
  close(report[0]);
  ASSERT_GT(child, 0);
  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
