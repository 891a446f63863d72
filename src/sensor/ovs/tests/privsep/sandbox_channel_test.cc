// The sandbox channel through a real socket pair: the frames byte for byte, both receivers, the
// pid question, lost and oversized frames, and the watchdogs of the privileged side.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "private_netns.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/sensor_os.h"
#include "sensor/common/transport.h"
#include "sensor/ovs/privilege.h"
#include "sensor/ovs/sandbox_channel.h"
#include "sensor/ovs/task_group.h"
#include "stdout_capture.h"
#include "temp_dir.h"

namespace {

constexpr int kSandboxPatienceMs = 60000;

// The next frame on an end as raw bytes (size word and body), or empty after a minute.
std::string RawFrame(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, kSandboxPatienceMs) != 1) return {};
  std::string buf(IPC_UNPRIV_BUFFER_SIZE + 8, '\0');
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  return n > 0 ? buf.substr(0, static_cast<size_t>(n)) : std::string();
}

time_t SandboxSecond() {
  struct timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

std::string Bytes(std::initializer_list<uint32_t> words) {
  std::string out;
  for (uint32_t w : words) out.append(reinterpret_cast<const char *>(&w), sizeof(w));
  return out;
}

// One loopback UDP socket standing for a collector (127.0.0.2: the channels take 127.0.0.1 for
// "nowhere" and send nothing).
struct SandboxUdpPeer {
  int fd = -1;
  std::string port;
  SandboxUdpPeer() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000002);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = std::to_string(ntohs(a.sin_port));
  }
  ~SandboxUdpPeer() { close(fd); }
  std::string Next(int wait_ms = kSandboxPatienceMs) const {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return {};
    char buf[70000];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
};

class SandboxChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    init_sensor_config();
    ASSERT_EQ(init_sandbox_ipc(), 0);
  }
  // Sends raw bytes as one record on an end, as a peer of the other program would.
  static void SendRaw(int fd, const std::string &bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  static void Frame(int fd, const std::string &body) {
    SendRaw(fd, Bytes({static_cast<uint32_t>(body.size())}) + body);
  }
};

// What each side sends is the size word and the record, byte for byte.
TEST_F(SandboxChannelTest, FramesAreTheSizeWordAndTheRecord) {
  const int priv = sandbox_ipc_fds[0];
  const int unpriv = sandbox_ipc_fds[1];
  // One heartbeat per second at most: the first of a second goes, a second one in it does not (the
  // send is synchronous, so a frame sent would already be queued).
  std::string heartbeat;
  time_t sent_in = 0;
  for (int i = 0; i < 100 && heartbeat.empty(); i++) {
    sent_in = SandboxSecond();
    send_heartbeat_to_privilege_domain();
    struct pollfd p = {priv, POLLIN, 0};
    if (poll(&p, 1, 0) == 1) heartbeat = RawFrame(priv);
    if (heartbeat.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(heartbeat, Bytes({4, HEARTBEAT_FROM_UNPRIV}));
  send_heartbeat_to_privilege_domain();
  struct pollfd p = {priv, POLLIN, 0};
  bool queued = poll(&p, 1, 0) == 1;
  if (SandboxSecond() == sent_in) {
    EXPECT_FALSE(queued);
  } else if (queued) {
    RawFrame(priv);  // sent in the next second, as it may be; the frames below must not follow it
  }
  // The question and its answer; the answer must come within half a second, so a loaded machine
  // may need a few tries.
  int pid = 0;
  for (int attempt = 0; attempt < 50 && pid != 77; attempt++) {
    std::thread ask([&] { get_pid_by_inode_from_ps_service(4242, &pid); });
    EXPECT_EQ(RawFrame(priv), Bytes({8, GET_PID_FROM_INODE, 4242}));
    send_to_unprivileged(Bytes({RSP_PID_FROM_INODE, 4242, 77}).data(), 12);
    recv_at_unprivileged();
    ask.join();
  }
  EXPECT_EQ(pid, 77);

  // A quota beyond every CPU for the whole second (the configured value times the CPUs, or a
  // total above the machine) is sent as the whole machine: the privileged side refuses more.
  const uint32_t whole_machine = sensor_conf.nr_cpu * 1000000u;
  sensor_conf.cpu_quota_mode = 1;
  sensor_conf.cpu_quota_us = 3000000000u;
  ASSERT_EQ(enable_audit_rules_linux_unpriv(1), 0);
  EXPECT_EQ(RawFrame(priv), Bytes({12, ENABLE_FORENSIC_EVENT, 1, whole_machine}));
  sensor_conf.cpu_quota_mode = 2;
  sensor_conf.cpu_quota_us = UINT32_MAX;
  ASSERT_EQ(enable_audit_rules_linux_unpriv(1), 0);
  EXPECT_EQ(RawFrame(priv), Bytes({12, ENABLE_FORENSIC_EVENT, 1, whole_machine}));
  sensor_conf.cpu_quota_mode = 0;
  ASSERT_EQ(enable_audit_rules_linux_unpriv(0), 0);
  EXPECT_EQ(RawFrame(priv), Bytes({12, ENABLE_FORENSIC_EVENT, 0, sensor_conf.nr_cpu * 1000000u}));

  send_audit_status(3);
  EXPECT_EQ(RawFrame(unpriv), Bytes({8, AUDIT_STATUS, 3}));
  uint8_t record[IPC_SEND_TO_COLLECTOR_HEAD + 3] = {0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
  send_to_collector(9, record, 3);
  EXPECT_EQ(RawFrame(unpriv), Bytes({11, SEND_TO_COLLECTOR, 9}) + "abc");
}

// The forensics key and a changed CPU quota reach the privileged side with the current quota; the
// first configuration pass only remembers the quota.
TEST_F(SandboxChannelTest, ForensicsKeyAndQuotaChangesAreSent) {
  const int priv = sandbox_ipc_fds[0];
  set_forensics_request(enable_audit_rules_linux_unpriv);
  sensor_conf.cpu_quota_mode = 2;
  sensor_conf.cpu_quota_us = 50000;
  sensor_conf.prev_cpu_quota_us = 0;
  post_process_config();
  ASSERT_EQ(process_conf_string("enable_forensics: 0", 1), 0);
  EXPECT_EQ(RawFrame(priv), Bytes({12, ENABLE_FORENSIC_EVENT, 0, 50000}));
  ASSERT_EQ(process_conf_string("enable_forensics: 0", 1), 0);  // the same again: nothing
  ASSERT_EQ(process_conf_string("cpu_quota_us: 60000", 1), 0);
  post_process_config();
  EXPECT_EQ(RawFrame(priv), Bytes({12, ENABLE_FORENSIC_EVENT, 0, 60000}));
  post_process_config();  // unchanged: nothing
  struct pollfd p = {priv, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  set_forensics_request(nullptr);
  sensor_conf.cpu_quota_mode = 0;
}

// The unprivileged receiver: usage, audit status, the relay to index % collectors, empty relays.
TEST_F(SandboxChannelTest, UnprivilegedReceiverHandlesEachOperation) {
  const int priv = sandbox_ipc_fds[0];
  Frame(priv, Bytes({PRIVILEGE_RUSAGE, 0, 2500000, 0, 500000, 0, 4096, 0}));
  recv_at_unprivileged();
  struct rusage usage{};
  ASSERT_EQ(get_priv_rusage(&usage), 0);
  EXPECT_EQ(usage.ru_utime.tv_sec, 2);
  EXPECT_EQ(usage.ru_utime.tv_usec, 500000);
  EXPECT_EQ(usage.ru_stime.tv_usec, 500000);
  EXPECT_EQ(usage.ru_maxrss, 4096);
  // The accounting of the unprivileged process includes the privileged one's time.
  set_priv_rusage_source(get_priv_rusage);
  EXPECT_GE(getrusage_impl(), 3000000u);
  set_priv_rusage_source(nullptr);

  for (uint32_t status : {5u, 0u}) {
    Frame(priv, Bytes({AUDIT_STATUS, status}));
    recv_at_unprivileged();
    EXPECT_EQ(sensor_conf.enable_audit_rules, status != 0 ? 1u : 0u);
  }

  // The collectors' sockets are made in a network namespace of their own, whose loopback is up
  // (in one that the test runs in it may be down); without the right to make one, in this one.
  std::unique_ptr<SandboxUdpPeer> peers[3];
  int connected = 0;
  std::thread([&] {
    qrv_test::enter_private_netns();
    for (int i = 0; i < 3; i++) {
      peers[i] = std::make_unique<SandboxUdpPeer>();
      channel *ch = open_transport("udp");
      sensor_conf.collector_channels[i] = ch;
      if (ch != nullptr && transport_connect(ch, "127.0.0.2", peers[i]->port.c_str(), 100000) > 0) connected++;
    }
  }).join();
  ASSERT_EQ(connected, 3);
  conf_store(sensor_conf.num_of_collectors, 3u);
  // No data: ignored. Index 7 of 3 collectors: collector 1.
  Frame(priv, Bytes({SEND_TO_COLLECTOR, 1}));
  recv_at_unprivileged();
  Frame(priv, Bytes({SEND_TO_COLLECTOR, 7}) + "seven");
  recv_at_unprivileged();
  EXPECT_EQ(peers[1]->Next(), "seven");
  Frame(priv, Bytes({SEND_TO_COLLECTOR, 1}) + "one");
  recv_at_unprivileged();
  EXPECT_EQ(peers[1]->Next(), "one");
  EXPECT_EQ(peers[0]->Next(0), "");
  EXPECT_EQ(peers[2]->Next(0), "");
  conf_store(sensor_conf.num_of_collectors, 0u);
  for (int i = 0; i < 3; i++) close_transport(sensor_conf.collector_channels[i]);
}

// An answer that took a rebuild of the inode map on a host with thousands of processes (a third of
// a second here with 4300) is still taken: an idle connection is asked about only once.
TEST_F(SandboxChannelTest, PidAnswerAfterAMapRebuildIsTaken) {
  const int priv = sandbox_ipc_fds[0];
  int pid = 0;
  int status = 1;
  std::thread ask([&] { status = get_pid_by_inode_from_ps_service(4243, &pid); });
  EXPECT_EQ(RawFrame(priv), Bytes({8, GET_PID_FROM_INODE, 4243}));
  // Five times the old wait, and far below the new one on a busy machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  send_to_unprivileged(Bytes({RSP_PID_FROM_INODE, 4243, 78}).data(), 12);
  recv_at_unprivileged();
  ask.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(pid, 78);
}

// A late answer finds no question: the asker has timed out and the answer is logged as for
// another inode.
TEST_F(SandboxChannelTest, LatePidAnswerIsAWrongInode) {
  const int priv = sandbox_ipc_fds[0];
  loglevel = LOG_LVL_DEBUG;
  sensor_test::StdoutCapture out;
  int pid = 0;
  EXPECT_EQ(get_pid_by_inode_from_ps_service(31337, &pid), -1);
  EXPECT_EQ(RawFrame(priv), Bytes({8, GET_PID_FROM_INODE, 31337}));
  Frame(priv, Bytes({RSP_PID_FROM_INODE, 31337, 99}));
  recv_at_unprivileged();
  loglevel = LOG_LVL_WARN;
  std::string text = out.Finish();
  EXPECT_NE(text.find("timeout for getting pid for inode 31337"), std::string::npos) << text;
  EXPECT_NE(text.find("WRONG inode (0) pid 99 for inode 31337"), std::string::npos) << text;
  EXPECT_EQ(pid, 0);
}

// The privileged end does not wait: with the reader stalled, frames are lost whole and counted,
// and every frame that was queued still parses, as do later ones.
TEST_F(SandboxChannelTest, BlockedReaderLosesWholeFramesOnly) {
  const int unpriv = sandbox_ipc_fds[1];
  std::vector<uint8_t> record(IPC_SEND_TO_COLLECTOR_HEAD + 65536, 0x5a);
  uint64_t dropped_before = sandbox_frames_dropped();
  int sent = 0;
  for (int i = 0; i < 10000 && sandbox_frames_dropped() == dropped_before; i++) {
    send_to_collector(static_cast<uint32_t>(i), record.data(), 65536);
    sent++;
  }
  ASSERT_GT(sandbox_frames_dropped(), dropped_before) << "the channel never filled";
  std::vector<uint8_t> body(IPC_UNPRIV_BUFFER_SIZE);
  int queued = sent - 1;
  for (int i = 0; i < queued; i++) {
    ASSERT_EQ(recv_frame(unpriv, body.data(), body.size()), static_cast<long>(IPC_SEND_TO_COLLECTOR_HEAD + 65536));
    uint32_t head[2];
    memcpy(head, body.data(), sizeof(head));
    EXPECT_EQ(head[0], SEND_TO_COLLECTOR);
    EXPECT_EQ(head[1], static_cast<uint32_t>(i));
  }
  send_audit_status(1);
  ASSERT_EQ(recv_frame(unpriv, body.data(), body.size()), 8);
  EXPECT_EQ(memcmp(body.data(), Bytes({AUDIT_STATUS, 1}).data(), 8), 0);
}

// A frame too large for the receiver is read and dropped with a log line; the next one parses.
// The largest worker frame fits the unprivileged side.
TEST_F(SandboxChannelTest, OversizedFrameIsDiscardedAndTheNextParses) {
  const int priv = sandbox_ipc_fds[0];
  const int unpriv = sandbox_ipc_fds[1];
  sensor_test::StdoutCapture out;
  Frame(unpriv, std::string(200, 'x'));
  uint32_t op = HEARTBEAT_FROM_UNPRIV;
  ASSERT_EQ(send_to_privileged(&op, sizeof(op)), 4);
  uint8_t small[IPC_PRIV_BUFFER_SIZE];
  EXPECT_EQ(recv_frame(priv, small, sizeof(small)), -1);
  EXPECT_EQ(recv_frame(priv, small, sizeof(small)), 4);
  std::string text = out.Finish();
  EXPECT_NE(text.find("ipc frame of 204 bytes larger than 132: discarded"), std::string::npos) << text;

  std::vector<uint8_t> record(IPC_SEND_TO_COLLECTOR_HEAD + 1049592, 1);
  ASSERT_EQ(send_to_unprivileged(record.data(), record.size()), static_cast<int>(record.size()));
  std::vector<uint8_t> body(IPC_UNPRIV_BUFFER_SIZE);
  EXPECT_EQ(recv_frame(unpriv, body.data(), body.size()), static_cast<long>(record.size()));
  // A size word that disagrees with the record is no frame.
  Frame(priv, std::string(4, 'y'));
  SendRaw(priv, Bytes({100}) + "zzzz");
  EXPECT_EQ(recv_frame(unpriv, body.data(), body.size()), 4);
  EXPECT_EQ(recv_frame(unpriv, body.data(), body.size()), -1);
}

// The privileged side answers from the inode map of all processes, and rebuilds that map (at
// most once a second) only for an inode it lacks: a rebuild on a host with thousands of processes
// outlasts the asker's wait, so one at every new second made every answer late.
TEST_F(SandboxChannelTest, PrivilegedSideAnswersPidQuestions) {
  const int unpriv = sandbox_ipc_fds[1];
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct stat st{};
  ASSERT_EQ(fstat(sock, &st), 0);
  auto inode = static_cast<uint32_t>(st.st_ino);
  struct {
    uint32_t asked;
    int expected;
    int rebuilt;  // -1: either way (the first question may find no map yet, and build it quietly)
  } cases[] = {
      {inode, static_cast<int>(getpid()), -1},
      {inode, static_cast<int>(getpid()), 0},
      {0xfffffff0u, -1, 1},
  };
  for (const auto &c : cases) {
    // A new second: the old rule rebuilt the map for every question below.
    time_t second = SandboxSecond();
    while (SandboxSecond() == second) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    loglevel = LOG_LVL_DEBUG;
    sensor_test::StdoutCapture out;
    ipc_get_pid_from_inode req = {GET_PID_FROM_INODE, c.asked};
    ASSERT_EQ(send_to_privileged(&req, sizeof(req)), 8);
    recv_at_privileged(child);
    loglevel = LOG_LVL_WARN;
    std::string text = out.Finish();
    EXPECT_EQ(RawFrame(unpriv), Bytes({12, RSP_PID_FROM_INODE, c.asked, static_cast<uint32_t>(c.expected)}));
    if (c.rebuilt >= 0) {
      EXPECT_EQ(text.find("init_inode_pid_mapping") != std::string::npos, c.rebuilt == 1) << c.asked << "\n" << text;
    }
  }
  close(sock);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// The update check asked by the sandboxed side reaches the privileged side's handler with the
// privileged process's parent (the supervisor, when there is one).
pid_t sandbox_update_parent = 0;
int SandboxRecordUpdateCheck(pid_t parent) {
  sandbox_update_parent = parent;
  return 0;
}

TEST_F(SandboxChannelTest, UpdateCheckReachesThePrivilegedHandler) {
  const int priv = sandbox_ipc_fds[0];
  ASSERT_EQ(request_update_check_from_privileged(), 0);
  EXPECT_EQ(RawFrame(priv), Bytes({4, CHECK_UPDATE_NOW}));
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  set_update_check_handler(SandboxRecordUpdateCheck);
  ASSERT_EQ(request_update_check_from_privileged(), 0);
  recv_at_privileged(child);
  set_update_check_handler(nullptr);
  EXPECT_EQ(sandbox_update_parent, getppid());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// The status the end of the program was asked for; the group is then made new for the next case.
int RequestedEnd() {
  int status = -1;
  if (program_end_requested(&status) == 0) return -1;
  EXPECT_EQ(stop_tasks(kSandboxPatienceMs), 0);
  return status;
}

// Calls pass() until the end of the program is asked for (false after a minute).
template <typename Pass>
bool UntilEndRequested(Pass pass) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSandboxPatienceMs);
  while (program_end_requested(nullptr) == 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    pass();
  }
  return true;
}

TEST_F(SandboxChannelTest, UnknownOperationEndsEitherSideWithOne) {
  sensor_test::StdoutCapture out;
  Frame(sandbox_ipc_fds[0], Bytes({0x1000099, 0}));  // under 5 bytes is ignored
  recv_at_unprivileged();
  EXPECT_EQ(RequestedEnd(), 1);
  Frame(sandbox_ipc_fds[1], Bytes({0x2000099}));
  recv_at_privileged(getpid());
  EXPECT_EQ(RequestedEnd(), 1);
  std::string text = out.Finish();
  EXPECT_NE(text.find("recv_at_unprivileged: invalid ipc op 16777369"), std::string::npos) << text;
  EXPECT_NE(text.find("invalid ipc op 33554585"), std::string::npos) << text;
}

// The privileged process ends with its child: the child's exit status, 1 after a signal.
TEST_F(SandboxChannelTest, ChildGoneEndsWithItsStatus) {
  struct {
    int exit_code;
    int signal;
    int expected;
  } const cases[] = {{0, 0, 0}, {3, 0, 3}, {0, SIGKILL, 1}};
  for (const auto &c : cases) {
    sensor_test::StdoutCapture out;
    pid_t child = fork();
    if (child == 0) {
      if (c.signal != 0) raise(c.signal);
      _exit(c.exit_code);
    }
    ASSERT_TRUE(UntilEndRequested([&] { recv_at_privileged(child); }));
    EXPECT_EQ(RequestedEnd(), c.expected);
    std::string text = out.Finish();
    EXPECT_NE(text.find("child is gone. exiting"), std::string::npos) << text;
  }
}

// A child that stops sending heartbeats is ended, and the privileged side asks for the end with 1;
// a stopped child (which never acts on SIGTERM) is killed once the bounded wait is over.
TEST_F(SandboxChannelTest, SilentChildIsEndedEvenWhenStopped) {
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "silent");
    sensor_test::StdoutCapture out;
    pid_t child = fork();
    if (child == 0) {
      if (stopped) raise(SIGSTOP);
      pause();
      _exit(0);
    }
    if (stopped) {
      int st = 0;
      ASSERT_EQ(waitpid(child, &st, WUNTRACED), child);
      ASSERT_TRUE(WIFSTOPPED(st));
    }
    set_sandbox_bounds({1, 30, 1});
    ASSERT_TRUE(UntilEndRequested([&] { recv_at_privileged(child); }));
    EXPECT_EQ(RequestedEnd(), 1);
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1) << "the child is reaped";
    std::string text = out.Finish();
    EXPECT_NE(text.find("No Heartbeat for the last 1s.. exiting"), std::string::npos) << text;
    EXPECT_EQ(text.find("did not end within 1s: killing it") != std::string::npos, stopped) << text;
  }
  set_sandbox_bounds({30, 30, 20});
}

// Takes every frame queued for the unprivileged side.
void DrainUnprivileged() {
  std::vector<char> buf(IPC_UNPRIV_BUFFER_SIZE + 8);
  while (recv(sandbox_ipc_fds[1], buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
  }
}

// A stopped child with a full queue, the privileged end's file made blocking as a child that
// shared that file could make it: the answer to the child's last question is dropped, not waited
// for, and the watchdog ends the child.
TEST_F(SandboxChannelTest, StoppedChildWithAFullQueueIsEnded) {
  const int priv = sandbox_ipc_fds[0];
  sensor_test::StdoutCapture out;
  pid_t child = fork();
  if (child == 0) {
    raise(SIGSTOP);
    pause();
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(st));
  std::vector<uint8_t> record(IPC_SEND_TO_COLLECTOR_HEAD + 65536, 0);
  uint64_t dropped_before = sandbox_frames_dropped();
  for (int i = 0; i < 10000 && sandbox_frames_dropped() == dropped_before; i++) {
    send_to_collector(static_cast<uint32_t>(i), record.data(), 65536);
  }
  ASSERT_GT(sandbox_frames_dropped(), dropped_before) << "the channel never filled";
  const int flags = fcntl(priv, F_GETFL);
  ASSERT_EQ(fcntl(priv, F_SETFL, flags & ~O_NONBLOCK), 0);
  Frame(sandbox_ipc_fds[1], Bytes({GET_PID_FROM_INODE, 1}));
  set_sandbox_bounds({1, 30, 1});
  std::promise<bool> ended;
  std::future<bool> ended_result = ended.get_future();
  std::thread privileged([&] { ended.set_value(UntilEndRequested([&] { recv_at_privileged(child); })); });
  bool on_time = ended_result.wait_for(std::chrono::milliseconds(kSandboxPatienceMs)) == std::future_status::ready;
  // A send that waits for the stopped child is released only by taking what it waits behind.
  if (!on_time) DrainUnprivileged();
  privileged.join();
  set_sandbox_bounds({30, 30, 20});
  fcntl(priv, F_SETFL, flags);
  DrainUnprivileged();
  ASSERT_TRUE(on_time) << "the privileged side waited for the stopped child";
  EXPECT_EQ(RequestedEnd(), 1);
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1) << "the child is reaped";
  std::string text = out.Finish();
  EXPECT_NE(text.find("No Heartbeat for the last 1s.. exiting"), std::string::npos) << text;
  EXPECT_NE(text.find("did not end within 1s: killing it"), std::string::npos) << text;
}

// A child that has closed its end (it ended, or let go of the channel while it runs) leaves the
// privileged end readable for good with nothing to read: a pass then waits out its second, rather
// than spinning until the watchdog ends the child.
TEST_F(SandboxChannelTest, ClosedChildEndDoesNotSpinThePrivilegedSide) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  close(pair[1]);
  const int priv = sandbox_ipc_fds[0];
  sandbox_ipc_fds[0] = pair[0];
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  set_sandbox_bounds({30, 30, 20});
  const auto start = std::chrono::steady_clock::now();
  recv_at_privileged(child);
  const auto pass = std::chrono::steady_clock::now() - start;
  sandbox_ipc_fds[0] = priv;
  close(pair[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(program_end_requested(nullptr), 0);
  EXPECT_GE(pass, std::chrono::milliseconds(1000));
}

// More than every CPU for the whole second is no quota this program sends, and as the worker's
// quota it would lift the worker's CPU limit: such a request is refused and changes nothing.
TEST_F(SandboxChannelTest, ForensicsQuotaAboveTheWholeMachineIsRefused) {
  const uint32_t nr_cpu = sensor_conf.nr_cpu;
  sensor_conf.nr_cpu = 4;
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  set_sandbox_bounds({30, 30, 20});
  struct {
    uint32_t enable;
    uint32_t quota;
    bool refused;
  } const cases[] = {
      {1, 30000, false},     {1, 4000000, false}, {0, 4000000, false},
      {1, 4000001, true},    {0, 4000001, true},  {1, UINT32_MAX, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.enable) + " " + std::to_string(c.quota));
    sensor_test::StdoutCapture out;
    Frame(sandbox_ipc_fds[1], Bytes({ENABLE_FORENSIC_EVENT, c.enable, c.quota}));
    recv_at_privileged(child);
    std::string text = out.Finish();
    EXPECT_EQ(text.find("forensic events request refused: quota " + std::to_string(c.quota) +
                        " us per second above 4000000") != std::string::npos,
              c.refused)
        << text;
  }
  sensor_conf.nr_cpu = nr_cpu;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// A child that spins beyond its CPU allowance is ended, and the end is asked for with 1.
TEST_F(SandboxChannelTest, ChildOverItsCpuAllowanceIsEnded) {
  sensor_test::StdoutCapture out;
  pid_t child = fork();
  if (child == 0) {
    unsigned long spin = 0;
    for (;;) asm volatile("" : "+r"(spin));
  }
  set_sandbox_bounds({30, 1, 20});
  ASSERT_TRUE(UntilEndRequested([&] {
    get_unpriv_child_usage(child, 1000000 / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)), 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }));
  set_sandbox_bounds({30, 30, 20});
  EXPECT_EQ(RequestedEnd(), 1);
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1) << "the child is reaped";
  std::string text = out.Finish();
  EXPECT_NE(text.find("Unprivileged child exceeded max cpu usage time (1000 us)"), std::string::npos) << text;
}

// The ceiling at its lowest (200 MiB): one KiB above it asks for the end with 1, at it nothing.
TEST_F(SandboxChannelTest, MemoryCeilingAtItsMinimumEndsWithOne) {
  sensor_test::StdoutCapture out;
  conf_store(sensor_conf.max_rss_limit, 209715200u);
  check_max_memory_usage_limit(204800);
  EXPECT_EQ(program_end_requested(nullptr), 0);
  check_max_memory_usage_limit(204801);
  EXPECT_EQ(RequestedEnd(), 1);
  std::string text = out.Finish();
  EXPECT_NE(text.find("exceeded maximum memory usage limit: 209715200"), std::string::npos) << text;
}

// Only a process running this very program is taken for a previous sensor.
TEST(SandboxPreviousSensorTest, OnlyTheSameProgramIsSignalled) {
  qrv_test::TempDir dir;
  pid_t same = fork();
  if (same == 0) {
    pause();
    _exit(0);
  }
  pid_t other = fork();
  if (other == 0) {
    execl("/bin/sleep", "sleep", "100", static_cast<char *>(nullptr));
    _exit(127);
  }
  // Wait until the other child runs sleep, not still this program.
  std::string exe;
  for (int i = 0; i < 3000 && exe.find("sleep") == std::string::npos; i++) {
    char link[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(other) + "/exe").c_str(), link, sizeof(link));
    exe = n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  dir.Write("other_pid", std::to_string(other) + "\n");
  EXPECT_EQ(kill_previous_sensor_from(dir.File("other_pid").c_str()), -1);
  dir.Write("same_pid", std::to_string(same) + "\n");
  EXPECT_EQ(kill_previous_sensor_from(dir.File("same_pid").c_str()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(same, &status, 0), same);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "sleep must live";
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  EXPECT_EQ(kill_previous_sensor_from(dir.File("absent").c_str()), -1);
}

}  // namespace

namespace {

// The child's requests as the privileged side reads them: each argument only when the body holds it.
TEST(UnprivRequestParse, ArgumentsAreCheckedAgainstTheBody) {
  auto words = [](std::initializer_list<uint32_t> w) {
    std::vector<uint8_t> b(w.size() * 4);
    memcpy(b.data(), std::data(w), b.size());
    return b;
  };
  struct Case {
    const char *name;
    std::vector<uint8_t> body;
    int result;
    unpriv_request want;
  };
  const Case cases[] = {
      {"empty", {}, -1, {}},
      {"op cut", {0x02, 0x00, 0x00}, -1, {}},
      {"heartbeat", words({HEARTBEAT_FROM_UNPRIV}), 0, {HEARTBEAT_FROM_UNPRIV, 0, 0, 0}},
      {"update check", words({CHECK_UPDATE_NOW, 9}), 0, {CHECK_UPDATE_NOW, 0, 0, 0}},
      {"pid question", words({GET_PID_FROM_INODE, 4242}), 0, {GET_PID_FROM_INODE, 4242, 0, 0}},
      {"pid question without its inode", words({GET_PID_FROM_INODE}), -1, {GET_PID_FROM_INODE, 0, 0, 0}},
      {"forensics", words({ENABLE_FORENSIC_EVENT, 1, 30000}), 0, {ENABLE_FORENSIC_EVENT, 0, 1, 30000}},
      {"forensics without its quota", words({ENABLE_FORENSIC_EVENT, 1}), -1, {ENABLE_FORENSIC_EVENT, 0, 0, 0}},
      {"an operation of the other direction", words({SEND_TO_COLLECTOR, 0}), -2, {SEND_TO_COLLECTOR, 0, 0, 0}},
      {"unknown", words({7}), -2, {7, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unpriv_request req;
    EXPECT_EQ(parse_unpriv_request(c.body.data(), c.body.size(), &req), c.result);
    EXPECT_EQ(req.op, c.want.op);
    EXPECT_EQ(req.inode, c.want.inode);
    EXPECT_EQ(req.enable, c.want.enable);
    EXPECT_EQ(req.quota, c.want.quota);
  }
}

}  // namespace
