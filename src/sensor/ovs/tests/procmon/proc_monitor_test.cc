// The process monitor against real processes: snapshots of /proc with their sockets, and events
// from the kernel's process connector.
#include "flow_info.pb.h"
#include "machine_info.pb.h"

#include "sensor/ovs/proc_monitor.h"

#include <arpa/inet.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "process_events.h"
#include "procmon_config.h"
#include "sha256sum.h"
#include "sensor/common/sensor_config.h"

namespace {

// Messages handed to the sender callback, in arrival order; SetUp clears it, so each test sees
// only what its own calls produced.
std::vector<std::string> procmon_messages;

// Sender callback: skips the first 8 bytes of the record and keeps a copy of the next `size`
// bytes, which procmon_records parses as one FlowInfoFromSensor.
void procmon_take(uint32_t, uint8_t *record, size_t size) {
  procmon_messages.emplace_back(reinterpret_cast<char *>(record) + 8, size);
}

// Pairs a ProcessInfo with its message index, so a test can tell whether several records of one
// process came in one message or in several.
struct procmon_record {
  SensorProto::ProcessInfo info;
  int message;  // index of the message that carried it
};

// Every ProcessInfo of the collected messages, in order; fails the test on a message that does not parse.
std::vector<procmon_record> procmon_records(SensorProto::MachineInfo::UpdateType type) {
  // Every message is parsed and its host and sensor names are checked, even one of the other
  // update type, so a bad message fails the test whatever type is asked for.
  std::vector<procmon_record> out;
  for (size_t i = 0; i < procmon_messages.size(); i++) {
    SensorProto::FlowInfoFromSensor msg;
    EXPECT_TRUE(msg.ParseFromString(procmon_messages[i])) << "message " << i;
    EXPECT_EQ(msg.host_name(), "procmon-host");
    EXPECT_EQ(msg.sensor_id(), "procmon-sensor");
    // The type filter comes only after those checks; the timestamp check applies just to messages
    // of the asked type.
    if (msg.machine_info().update_type() != type) continue;
    EXPECT_GT(msg.machine_info().sensor_timestamp_usec(), 0u);
    for (const auto &p : msg.machine_info().process_info()) out.push_back({p, static_cast<int>(i)});
  }
  return out;
}

// One process can yield several records, for example when its sockets are spread over messages, so
// this returns all of them in message order.
std::vector<procmon_record> procmon_records_of(SensorProto::MachineInfo::UpdateType type, uint32_t pid) {
  std::vector<procmon_record> out;
  for (auto &r : procmon_records(type)) {
    if (r.info.process_id() == pid) out.push_back(r);
  }
  return out;
}

// /proc/<pid>/status's "<key>:\t<hex>" as a number.
uint64_t procmon_status_hex(pid_t pid, const char *key) {
  // Returns UINT64_MAX when the file cannot be opened or the key is absent; if the key appears
  // twice, the last line wins.
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE *f = fopen(path.c_str(), "re");
  if (f == nullptr) return UINT64_MAX;
  char line[256];
  uint64_t value = UINT64_MAX;
  size_t klen = strlen(key);
  while (fgets(line, sizeof line, f) != nullptr) {
    // The ':' test right after the key keeps a longer key that shares the prefix from matching;
    // strtoull skips the tab, so "CapEff:\t0000003fffffffff" gives 0x3fffffffff.
    if (strncmp(line, key, klen) == 0 && line[klen] == ':') value = strtoull(line + klen + 1, nullptr, 16);
  }
  fclose(f);
  return value;
}

class ProcMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static storage keeps the buffers alive after SetUp returns, as they are handed over as plain
    // char pointers.
    static char host[] = "procmon-host";
    static char id[] = "procmon-sensor";
    ASSERT_TRUE(qrv_test::procmon_configure(host, id, procmon_take));
    // Cleared after configuring, so nothing left from an earlier test counts in this one.
    procmon_messages.clear();
  }
  void TearDown() override {
    // Kills and reaps each child the test did not reap itself, so no child outlives its test.
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Starts argv with stdin from `in` (-1: the test's); its pid, killed at the end unless reaped.
  pid_t Spawn(const std::vector<std::string> &argv, int in = -1) {
    pid_t pid = qrv_test::Spawn(argv, in);
    if (pid > 0) children_.push_back(pid);
    return pid;
  }
  // A reaped pid is dropped so TearDown does not signal a pid the system may already have handed
  // to another process.
  void Reaped(pid_t pid) { std::erase(children_, pid); }

  std::vector<pid_t> children_;
};

TEST_F(ProcMonitorTest, SnapshotReportsKnownProcessWithExecutableAndCapabilities) {
  pid_t child = Spawn({"/bin/sleep", "60", "1"});
  ASSERT_GT(child, 0);
  // The child has run its program once its exe link names it.
  char exe[PATH_MAX] = {};
  // Right after the fork, the exe link still names the parent's program; the loop polls every 2
  // ms, for up to a minute, until it names sleep.
  std::string link = "/proc/" + std::to_string(child) + "/exe";
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
    // readlink does not terminate the buffer, hence the explicit '\0' at n.
    ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
    if (n > 0) exe[n] = '\0';
    if (n > 0 && strstr(exe, "sleep") != nullptr) break;
  }
  ASSERT_NE(strstr(exe, "sleep"), nullptr);

  int reported = proc_snapshot();
  // More than one, as at least this test process and its child are running.
  EXPECT_GT(reported, 1);
  auto records = procmon_records_of(SensorProto::MachineInfo::SNAPSHOT, static_cast<uint32_t>(child));
  ASSERT_EQ(records.size(), 1u);
  const SensorProto::ProcessInfo &p = records[0].info;
  // The child was forked from this test process, so its parent is getpid().
  EXPECT_EQ(p.parent_process_id(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(p.uid(), getuid());
  struct passwd *pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(p.user_id(), pw->pw_name);
  EXPECT_EQ(p.command_string(), "/bin/sleep 60 1");
  EXPECT_EQ(p.exec_path(), exe);
  struct stat st{};
  ASSERT_EQ(stat(exe, &st), 0);
  EXPECT_EQ(p.file_attr().size(), static_cast<uint64_t>(st.st_size));
  EXPECT_EQ(p.file_attr().mtime(), static_cast<uint64_t>(st.st_mtim.tv_sec));
  EXPECT_EQ(p.file_attr().ctime(), static_cast<uint64_t>(st.st_ctim.tv_sec));
  EXPECT_EQ(p.file_attr().mode(), st.st_mode);
  EXPECT_EQ(qrv_test::Hex(p.file_attr().hash()), qrv_test::Sha256sum(exe));
  EXPECT_EQ(p.linux_attr().caps_eff(), procmon_status_hex(child, "CapEff"));
  EXPECT_EQ(p.linux_attr().caps_prm(), procmon_status_hex(child, "CapPrm"));
  EXPECT_EQ(p.linux_attr().caps_inh(), procmon_status_hex(child, "CapInh"));
  struct timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Whole seconds in microseconds; the checks below allow for that coarseness.
  uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1000000u;
  // The start time must lie within 2 s after now and within 120 s before it; uptime must be under
  // 120 s.
  EXPECT_LT(p.start_time_usec(), now_us + 2000000u);
  EXPECT_GT(p.start_time_usec() + 120000000u, now_us);
  EXPECT_LT(p.uptime_usec(), 120000000u);

  // Warm: executables met before are not read again (a few new ones may start meanwhile on a busy host).
  uint64_t hashed = ps_hashes_computed();
  procmon_messages.clear();
  int again = proc_snapshot();
  EXPECT_LT(ps_hashes_computed() - hashed, static_cast<uint64_t>(again) / 4 + 1);
  EXPECT_EQ(procmon_records_of(SensorProto::MachineInfo::SNAPSHOT, static_cast<uint32_t>(child)).size(), 1u);
}

TEST_F(ProcMonitorTest, SnapshotWithoutProcessesSendsNothing) {
  // With no processes allowed, the snapshot reports 0 and sends no message at all, not even an
  // empty one.
  sensor_conf.ps_snapshot_max_processes = 0;
  EXPECT_EQ(proc_snapshot(), 0);
  EXPECT_TRUE(procmon_messages.empty());
}

TEST_F(ProcMonitorTest, SnapshotCarriesListenersOfTheProcess) {
  int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int udp = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp, 0);
  ASSERT_GE(udp, 0);
  struct sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  socklen_t len4 = sizeof a4, len6 = sizeof a6;
  // Port 0 lets the kernel pick a free port; getsockname below reads back the one chosen.
  ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr *>(&a4), sizeof a4), 0);
  ASSERT_EQ(listen(tcp, 4), 0);
  // Binding to ::1 fails on hosts without IPv6 loopback; both sockets are closed before skipping.
  if (bind(udp, reinterpret_cast<sockaddr *>(&a6), sizeof a6) != 0) {
    close(tcp);
    close(udp);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  getsockname(tcp, reinterpret_cast<sockaddr *>(&a4), &len4);
  getsockname(udp, reinterpret_cast<sockaddr *>(&a6), &len6);

  proc_snapshot();
  SensorProto::ProcessInfo me;
  // The process's listeners may be split over several records, so all of them are merged before
  // searching.
  for (auto &r : procmon_records_of(SensorProto::MachineInfo::SNAPSHOT, static_cast<uint32_t>(getpid()))) {
    me.MergeFrom(r.info);
  }
  bool tcp_seen = false, udp_seen = false;
  for (const auto &n : me.net_comm_info()) {
    // 6 and 17 are the IP protocol numbers of TCP and UDP.
    if (n.protocol() == 6 && n.src_port() == ntohs(a4.sin_port)) {
      tcp_seen = true;
      EXPECT_EQ(n.tcp_state(), SensorProto::NetworkCommunicationInfo::LISTEN);
      EXPECT_EQ(n.address_type(), SensorProto::NetworkCommunicationInfo::IPV4);
      EXPECT_EQ(n.src_address(), std::string("\x7f\0\0\x01", 4));
      EXPECT_EQ(n.dst_address(), std::string(4, '\0'));
    }
    if (n.protocol() == 17 && n.src_port() == ntohs(a6.sin6_port)) {
      udp_seen = true;
      // UDP has no TCP state, so its state is expected as UNKNOWN.
      EXPECT_EQ(n.tcp_state(), SensorProto::NetworkCommunicationInfo::UNKNOWN);
      EXPECT_EQ(n.address_type(), SensorProto::NetworkCommunicationInfo::IPV6);
      EXPECT_EQ(n.src_address(), std::string(reinterpret_cast<const char *>(&in6addr_loopback), 16));
    }
  }
  EXPECT_TRUE(tcp_seen);
  EXPECT_TRUE(udp_seen);
  close(tcp);
  close(udp);
}

TEST_F(ProcMonitorTest, ManySocketsSpreadOverMessagesWithTheProcessRepeated) {
  constexpr int kProcmonSockets = 120;
  constexpr uint32_t kProcmonLimit = 1000;
  // 120 bound UDP sockets cannot fit in one message of at most 1000 bytes, which forces the
  // process to be split over several messages.
  sensor_conf.export_size = kProcmonLimit;
  std::vector<int> fds;
  std::set<uint16_t> ports;
  for (int i = 0; i < kProcmonSockets; i++) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ports.insert(ntohs(a.sin_port));
    fds.push_back(fd);
  }
  proc_snapshot();
  // Every message, from any process, has to respect the limit.
  for (const std::string &m : procmon_messages) EXPECT_LE(m.size(), kProcmonLimit);
  auto mine = procmon_records_of(SensorProto::MachineInfo::SNAPSHOT, static_cast<uint32_t>(getpid()));
  ASSERT_GE(mine.size(), 3u);
  std::set<int> messages;
  std::set<uint16_t> seen;
  for (size_t i = 0; i < mine.size(); i++) {
    messages.insert(mine[i].message);
    // Only the first record carries the command string; later ones repeat the process with its
    // parent and further sockets.
    EXPECT_EQ(mine[i].info.has_command_string(), i == 0) << "record " << i;
    // The records are of this test process, so its parent is getppid().
    EXPECT_EQ(mine[i].info.parent_process_id(), static_cast<uint32_t>(getppid()));
    if (i > 0) {
      EXPECT_GT(mine[i].info.net_comm_info_size(), 0);
    }
    for (const auto &n : mine[i].info.net_comm_info()) {
      if (n.protocol() == 17) seen.insert(static_cast<uint16_t>(n.src_port()));
    }
  }
  // Equal counts mean no two records of this process share a message.
  EXPECT_EQ(messages.size(), mine.size());  // one part per message
  // Each bound port must appear in some record, so no socket is lost across the split.
  for (uint16_t port : ports) EXPECT_TRUE(seen.count(port)) << "port " << port;
  for (int fd : fds) close(fd);
}

// Receives events until `done` holds for the real-time records so far, or a minute passes.
bool procmon_pump(int fd, const std::function<bool(const std::vector<procmon_record> &)> &done) {
  // Returns false only after a full minute without `done` holding.
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    // Waits at most 100 ms for data, then drains the socket until receive_proc_events returns 0 or
    // less.
    if (poll(&p, 1, 100) > 0) {
      while (receive_proc_events(fd) > 0) {
      }
    }
    // Flushes the buffered records to the callback before `done` looks at them; messages are never
    // cleared here, so records from earlier rounds stay visible.
    send_process_info(1);
    if (done(procmon_records(SensorProto::MachineInfo::REAL_TIME))) return true;
  }
  return false;
}

TEST_F(ProcMonitorTest, EventsForThreadForkExecAndExit) {
  int fd = open_proc_event_socket();
  // A negative descriptor means the connector socket could not be opened.
  if (fd < 0) GTEST_SKIP() << "no process events here: the connector works only in the initial network namespace";
  const auto me = static_cast<uint32_t>(getpid());

  // A thread: a fork event inside this thread group, with an empty command line.
  std::thread([] {}).join();
  SensorProto::ProcessInfo thread_fork;
  ASSERT_TRUE(procmon_pump(fd, [&](const std::vector<procmon_record> &rs) {
    for (const auto &r : rs) {
      const auto &p = r.info;
      if (p.proc_event() == SensorProto::ProcessInfo::FORK && p.thread_group_id() == me && p.process_id() != me) {
        thread_fork = p;
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(thread_fork.has_command_string());
  EXPECT_EQ(thread_fork.command_string(), "");
  // The kernel names a thread's parent as the parent of its process.
  EXPECT_EQ(thread_fork.parent_thread_group_id(), static_cast<uint32_t>(getppid()));
  EXPECT_GT(thread_fork.proc_event_time_usec(), 0u);
  // A fork record's start time is its event time.
  EXPECT_EQ(thread_fork.start_time_usec(), thread_fork.proc_event_time_usec());

  // A program that waits on a pipe, so that its command line can still be read at its exec event.
  int pipe_fds[2];
  // O_CLOEXEC keeps the write end out of the child; otherwise the child would hold it open and its
  // read would never see end of file.
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  pid_t child = Spawn({"/bin/sh", "-c", "read line; exit 3"}, pipe_fds[0]);
  ASSERT_GT(child, 0);
  // The parent drops its copy of the read end once the child has its own.
  close(pipe_fds[0]);
  const auto pid = static_cast<uint32_t>(child);
  SensorProto::ProcessInfo fork_rec, exec_rec, exit_rec;
  ASSERT_TRUE(procmon_pump(fd, [&](const std::vector<procmon_record> &rs) {
    for (const auto &r : rs) {
      if (r.info.process_id() != pid) continue;
      if (r.info.proc_event() == SensorProto::ProcessInfo::FORK) fork_rec = r.info;
      if (r.info.proc_event() == SensorProto::ProcessInfo::EXEC) exec_rec = r.info;
    }
    // Done as soon as the exec is seen; the fork record, which comes before it, is normally caught
    // in the same or an earlier round.
    return exec_rec.has_proc_event();
  }));
  EXPECT_EQ(fork_rec.parent_thread_group_id(), me);
  EXPECT_EQ(fork_rec.thread_group_id(), pid);
  EXPECT_EQ(exec_rec.thread_group_id(), pid);
  // The command string is argv joined with single spaces.
  EXPECT_EQ(exec_rec.command_string(), "/bin/sh -c read line; exit 3");
  EXPECT_EQ(exec_rec.uid(), getuid());
  EXPECT_EQ(exec_rec.exec_time_usec(), exec_rec.proc_event_time_usec());

  // Closing the last write end gives the shell end of file, so `read` fails and the shell exits
  // with 3.
  close(pipe_fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  Reaped(child);
  ASSERT_TRUE(procmon_pump(fd, [&](const std::vector<procmon_record> &rs) {
    for (const auto &r : rs) {
      if (r.info.process_id() == pid && r.info.proc_event() == SensorProto::ProcessInfo::EXIT) exit_rec = r.info;
    }
    return exit_rec.has_proc_event();
  }));
  // The exit code is the raw wait status, so exit 3 is 768.
  EXPECT_EQ(exit_rec.exit_code(), static_cast<uint32_t>(status));  // the wait status, 3 << 8
  // The exit signal is the one sent to the parent, SIGCHLD for a normal fork.
  EXPECT_EQ(exit_rec.exit_signal(), static_cast<uint32_t>(SIGCHLD));
  EXPECT_FALSE(exit_rec.has_command_string());
  EXPECT_EQ(exit_rec.end_time_usec(), exit_rec.proc_event_time_usec());
  EXPECT_GE(exit_rec.end_time_usec(), exec_rec.exec_time_usec());
  close(fd);
}

// A kernel datagram of one connector message: `ev` under sequence number `seq`.
std::vector<uint8_t> procmon_datagram(const proc_event &ev, uint32_t seq) {
  // Layout: nlmsghdr padded to NLMSG_HDRLEN, then cn_msg, then the proc_event; cn.len counts the
  // event only, while nlmsg_len counts all three parts.
  cn_msg cn{};
  cn.id.idx = CN_IDX_PROC;
  cn.id.val = CN_VAL_PROC;
  cn.seq = seq;
  cn.len = sizeof ev;
  nlmsghdr nh{};
  nh.nlmsg_type = NLMSG_DONE;
  nh.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + sizeof cn + sizeof ev);
  std::vector<uint8_t> datagram(nh.nlmsg_len);
  memcpy(datagram.data(), &nh, sizeof nh);
  memcpy(datagram.data() + NLMSG_HDRLEN, &cn, sizeof cn);
  memcpy(datagram.data() + NLMSG_HDRLEN + sizeof cn, &ev, sizeof ev);
  return datagram;
}

// A kernel datagram cut at every length, with the netlink length kept (more claimed than came) or
// cut too: a record comes only when the exec event's own bytes all came, and no cut reads past
// what it holds.
TEST_F(ProcMonitorTest, CutEventDatagramsGiveNoRecord) {
  proc_event ev{};
  ev.what = proc_event::PROC_EVENT_EXEC;
  ev.cpu = UINT32_MAX;  // outside the sequence table
  ev.event_data.exec.process_pid = getpid();
  ev.event_data.exec.process_tgid = getpid();
  const std::vector<uint8_t> whole_datagram = procmon_datagram(ev, 0);
  const size_t whole = whole_datagram.size();
  // End of the exec fields: the union in proc_event can be longer than the exec member, so
  // exec_end may fall before the end of the datagram.
  const size_t exec_end = NLMSG_HDRLEN + sizeof(cn_msg) + offsetof(proc_event, event_data) + sizeof ev.event_data.exec;
  // At 0 the original nlmsg_len stays, claiming more than the cut datagram holds; at 1 it is
  // overwritten with the cut length.
  for (int claim_more = 0; claim_more < 2; claim_more++) {
    for (size_t cut = 0; cut <= whole; cut++) {
      SCOPED_TRACE("cut " + std::to_string(cut) + (claim_more ? " with nlmsg_len cut too" : ""));
      std::vector<uint8_t> datagram = whole_datagram;
      if (claim_more) {
        const auto cut_len = static_cast<uint32_t>(cut);
        memcpy(datagram.data() + offsetof(nlmsghdr, nlmsg_len), &cut_len, sizeof cut_len);
      }
      datagram.resize(cut);
      procmon_messages.clear();
      handle_proc_event_datagram(datagram.data(), datagram.size());
      send_process_info(1);
      auto records = procmon_records_of(SensorProto::MachineInfo::REAL_TIME, static_cast<uint32_t>(getpid()));
      // A record comes from the whole datagram, or from a cut whose length field matches it and
      // which still holds every exec byte.
      if (cut == whole || (claim_more && cut >= exec_end)) {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].info.proc_event(), SensorProto::ProcessInfo::EXEC);
        // The pid is this test process, so its command line can be read.
        EXPECT_FALSE(records[0].info.command_string().empty());
      } else {
        EXPECT_TRUE(records.empty());
      }
    }
  }
}

// Gaps in a CPU's sequence numbers are lost events; the answers to listen requests, which newer
// kernels number in the same sequence (older ones with CPU -1), are not gaps.
TEST_F(ProcMonitorTest, SequenceGapsCountLostEventsButNotListenAnswers) {
  struct seq_step {
    uint32_t cpu;
    uint32_t step;  // from the CPU's last sequence number: 1 is the next one
    bool answer;    // PROC_EVENT_NONE, else an exit of a pid that does not exist
  };
  // Older kernels answer with CPU -1; for those steps, `step` itself is sent as the sequence
  // number and the tracked CPU sequences do not move.
  constexpr uint32_t kOldKernelCpu = UINT32_MAX;
  struct {
    const char *name;
    std::vector<seq_step> steps;
    uint64_t lost;
  } cases[] = {
      {"in order", {{0, 1, false}, {0, 1, false}}, 0},
      {"answer between events", {{0, 1, true}, {0, 1, false}}, 0},
      {"answer of an older kernel", {{kOldKernelCpu, 7, true}, {0, 1, false}}, 0},
      {"one missing", {{0, 2, false}}, 1},
      {"three missing after an answer", {{0, 1, true}, {0, 4, false}}, 3},
      {"CPUs apart", {{1, 1, false}, {0, 1, false}, {1, 1, false}}, 0},
  };
  // Running sequence number per CPU, advanced by every step on that CPU across all cases.
  uint32_t last[2] = {1000, 5000};
  auto feed = [&](uint32_t cpu, uint32_t seq, bool answer) {
    proc_event ev{};
    ev.what = answer ? proc_event::PROC_EVENT_NONE : proc_event::PROC_EVENT_EXIT;
    ev.cpu = cpu;
    ev.event_data.exit.process_pid = INT_MAX;
    ev.event_data.exit.process_tgid = INT_MAX;
    std::vector<uint8_t> datagram = procmon_datagram(ev, seq);
    handle_proc_event_datagram(datagram.data(), datagram.size());
  };
  // Earlier events of this process set where each CPU's sequence stands: start both afresh.
  feed(0, last[0], false);
  feed(1, last[1], false);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = ps_events_lost();
    for (const seq_step &s : c.steps) {
      if (s.cpu == kOldKernelCpu) {
        feed(s.cpu, s.step, s.answer);
        continue;
      }
      // Example: after an answer at n + 1, a step of 4 sends n + 5, so n + 2 to n + 4 count as 3
      // lost.
      last[s.cpu] += s.step;
      feed(s.cpu, last[s.cpu], s.answer);
    }
    // The lost counter only grows across cases, so each case checks its own increase.
    EXPECT_EQ(ps_events_lost() - before, c.lost);
  }
}

// Another listener subscribing (as forkstat does) makes the kernel answer it; the events of this
// CPU before and after that answer arrive with no gap counted.
TEST_F(ProcMonitorTest, AnotherListenerSubscribingLosesNothing) {
  int fd = open_proc_event_socket();
  if (fd < 0) GTEST_SKIP() << "no process events here: the connector works only in the initial network namespace";
  // One CPU for this thread and its children, so that the answers and the events share a sequence.
  cpu_set_t old_set, one;
  // The old affinity is saved so it can be restored at the end.
  ASSERT_EQ(sched_getaffinity(0, sizeof old_set, &old_set), 0);
  CPU_ZERO(&one);
  // Pinned to the CPU this thread now runs on; children started afterwards inherit the pinning.
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // A child's events on this CPU, received up to its exit.
  auto child_seen = [&] {
    pid_t child = Spawn({"/bin/true"});
    if (child <= 0 || waitpid(child, nullptr, 0) != child) return false;
    Reaped(child);
    return procmon_pump(fd, [&](const std::vector<procmon_record> &rs) {
      for (const auto &r : rs) {
        if (r.info.process_id() == static_cast<uint32_t>(child) &&
            r.info.proc_event() == SensorProto::ProcessInfo::EXIT) {
          return true;
        }
      }
      return false;
    });
  };
  // The first run brings this CPU's sequence up to date in the monitor before the count is taken.
  ASSERT_TRUE(child_seen());  // where this CPU's sequence stands
  const uint64_t before = ps_events_lost();

  // A second connector socket joined to the process-events group, acting as the other listener.
  int other = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  ASSERT_GE(other, 0);
  struct sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = CN_IDX_PROC;
  ASSERT_EQ(bind(other, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
  // The listen and ignore requests each make the kernel send an answer that falls into this CPU's
  // sequence.
  ASSERT_TRUE(qrv_test::send_process_events_op(other, PROC_CN_MCAST_LISTEN)) << strerror(errno);
  ASSERT_TRUE(qrv_test::send_process_events_op(other, PROC_CN_MCAST_IGNORE)) << strerror(errno);
  close(other);

  EXPECT_TRUE(child_seen());
  // Neither the answers nor the child's events may raise the lost count.
  EXPECT_EQ(ps_events_lost() - before, 0u);
  ASSERT_EQ(sched_setaffinity(0, sizeof old_set, &old_set), 0);
  close(fd);
}

}  // namespace
