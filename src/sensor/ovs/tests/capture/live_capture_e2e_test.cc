// End to end: qrv-sensor captures live on one end of a veth pair in a namespace of the test and
// exports to a file collector while ICMP, UDP and TCP exchanges pass; the directional flows summed
// over the export passes match what was sent, with the device's index and direction.
#include "flow_info.pb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "export_peers.h"
#include "temp_dir.h"
#include "veth_namespaces.h"

namespace {

using qrv_test::VethNamespaces;

using Key = std::tuple<std::string, std::string, uint32_t, uint32_t, uint32_t>;  // src, dst, ports, proto
struct Totals {
  uint64_t packets = 0, bytes = 0, denied = 0;
  std::vector<uint32_t> interface_ids;
  std::vector<int> on_ingress;  // 1, 0, or -1 when absent
  std::vector<int> pids;        // process_id of each record
};

std::string addr(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return std::string(reinterpret_cast<const char *>(&a), 4);
}

// Sums every record of the collector file by directional key.
std::map<Key, Totals> read_flows(const std::string &path) {
  std::map<Key, Totals> flows;
  for (const std::string &m : export_test::split_frames(export_test::read_file(path))) {
    SensorProto::FlowInfoFromSensor msg;
    if (!msg.ParseFromString(m)) continue;
    for (const auto &fi : msg.flow_info()) {
      Key k{fi.key().src_address(), fi.key().dst_address(), fi.key().src_port(), fi.key().dst_port(), fi.key().proto()};
      Totals &t = flows[k];
      if (fi.flow_features_size() > 0) {
        t.packets += fi.flow_features(0).packet_count();
        t.bytes += fi.flow_features(0).byte_count();
      }
      t.denied += fi.ip_info().packet_disposition().deny_policy();
      t.interface_ids.push_back(fi.interface_id());
      t.on_ingress.push_back(fi.has_on_ingress() ? fi.on_ingress() : -1);
      t.pids.push_back(fi.process_id());
    }
  }
  return flows;
}

// The capture drops the exports reported (each pass's count is in its first record).
uint64_t exported_drops(const std::string &path) {
  uint64_t drops = 0;
  for (const std::string &m : export_test::split_frames(export_test::read_file(path))) {
    SensorProto::FlowInfoFromSensor msg;
    if (!msg.ParseFromString(m)) continue;
    for (const auto &fi : msg.flow_info()) drops += fi.pkt_drop_count();
  }
  return drops;
}

// The interface entries of the last interface message in the collector file.
std::vector<SensorProto::InterfaceInfo> last_interfaces(const std::string &path) {
  std::vector<SensorProto::InterfaceInfo> out;
  for (const std::string &m : export_test::split_frames(export_test::read_file(path))) {
    SensorProto::FlowInfoFromSensor msg;
    if (!msg.ParseFromString(m) || !msg.has_host_interface_info()) continue;
    out.assign(msg.host_interface_info().interface_info().begin(), msg.host_interface_info().interface_info().end());
  }
  return out;
}

int udp_socket(const char *local, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, local, &sa.sin_addr);
  sa.sin_port = htons(port);
  bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  return fd;
}

void send_to(int fd, const char *to, uint16_t port, size_t payload) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, to, &sa.sin_addr);
  sa.sin_port = htons(port);
  std::string data(payload, 'q');
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
}

// Reads up to `count` datagrams from fd, waiting up to a minute for each; returns how many came.
size_t receive_datagrams(int fd, size_t count) {
  size_t got = 0;
  char buf[2048];
  for (pollfd pfd{fd, POLLIN, 0}; got < count && poll(&pfd, 1, 60000) == 1; got++) {
    if (recv(fd, buf, sizeof buf, 0) < 0) break;
  }
  return got;
}

uint16_t icmp_checksum(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

// `count` echo requests of 56 data bytes from a to b; the kernel in b answers each. Returns the
// replies read (within a generous wait each).
int ping(int count) {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return 0;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  inet_pton(AF_INET, VethNamespaces::kAddrB, &dst.sin_addr);
  int replies = 0;
  for (int i = 0; i < count; i++) {
    uint8_t pkt[8 + 56] = {8, 0, 0, 0, 0x12, 0x34, 0, static_cast<uint8_t>(i)};
    uint16_t sum = icmp_checksum(pkt, sizeof pkt);
    memcpy(pkt + 2, &sum, 2);
    sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 1000) <= 0) continue;
      uint8_t buf[256];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n >= 28 && buf[20] == 0 && buf[27] == i) {
        replies++;
        break;
      }
    }
  }
  close(fd);
  return replies;
}

// IP packets and octets received and sent in a namespace (IPv4 only; the test's namespaces have no
// IPv6).
struct IpCounters {
  uint64_t in_pkts = 0, out_pkts = 0, in_octets = 0, out_octets = 0;
};

uint64_t field(const std::string &text, const std::string &table, const std::string &name) {
  std::istringstream in(text);
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind(table + ":", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string a, b;
    while (n >> a && v >> b) {
      if (a == name) return std::stoull(b);
    }
  }
  return 0;
}

IpCounters read_counters(const std::string &ns) {
  std::string snmp, netstat;
  VethNamespaces::Run({"ip", "netns", "exec", ns, "cat", "/proc/net/snmp"}, &snmp);
  VethNamespaces::Run({"ip", "netns", "exec", ns, "cat", "/proc/net/netstat"}, &netstat);
  return {field(snmp, "Ip", "InReceives"), field(snmp, "Ip", "OutRequests"), field(netstat, "IpExt", "InOctets"),
          field(netstat, "IpExt", "OutOctets")};
}

// Whether a TCP socket of the namespace has the local port, in whatever state.
bool tcp_port_in_use(const std::string &ns, uint16_t port) {
  std::string table;
  VethNamespaces::Run({"ip", "netns", "exec", ns, "cat", "/proc/net/tcp"}, &table);
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    size_t colon = local.find(':');
    if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
  }
  return false;
}

class LiveCaptureEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(QRV_SENSOR_PATH, X_OK) != 0) GTEST_SKIP() << "qrv-sensor is not built";
    if (!net_.ok()) GTEST_SKIP() << net_.reason();
    VethNamespaces::RunIn(net_.ns_a(), [&] { ifindex_ = if_nametoindex(net_.dev_a().c_str()); });
    // Probes land on a socket, so that b sends no port-unreachable ICMP back.
    VethNamespaces::RunIn(net_.ns_b(), [&] { probe_sink_ = udp_socket(VethNamespaces::kAddrB, kProbePort); });
  }
  void TearDown() override {
    StopSensor();
    if (probe_sink_ >= 0) close(probe_sink_);
    if (HasFailure()) fprintf(stderr, "sensor log:\n%s\n", dir_.Read("sensor.log").c_str());
  }

  void StartSensor(const std::vector<std::string> &conf, const std::vector<std::string> &args) {
    std::string text;
    for (const auto &line : conf) text += line + "\n";
    dir_.Write("conf/.sensor_config", text);
    dir_.Write("sensor_id", "live-sensor\n");
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.path().c_str()) != 0) _exit(126);
      int out = open("sensor.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<std::string> all = {"ip", "netns", "exec", net_.ns_a(), QRV_SENSOR_PATH};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char *> argv;
      for (auto &a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("ip", argv.data());
      _exit(127);
    }
  }
  void StopSensor() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

  std::vector<std::string> BaseConf() {
    return {"hostname: live-host", "drop_privilege: 0", "cpu_quota_mode: 0", "export_interval: 200",
            "collector_url: file://SENSOR_ID:flows"};
  }
  std::string FlowsFile() const { return dir_.File("live-sensor_flows"); }

  // Sends probe datagrams from `from` to `to` (in b) until one of them shows up in an export: the
  // capture of that path runs.
  bool WaitForCapture(const char *from = VethNamespaces::kAddrA, const char *to = VethNamespaces::kAddrB) {
    Key probe{addr(from), addr(to), 9999, kProbePort, IPPROTO_UDP};
    return export_test::wait_until(
        [&] {
          VethNamespaces::RunIn(net_.ns_a(), [&] {
            int fd = udp_socket(from, 9999);
            send_to(fd, to, kProbePort, 1);
            close(fd);
          });
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return read_flows(FlowsFile()).count(probe) != 0;
        },
        60000);
  }

  static constexpr uint16_t kProbePort = 9;
  VethNamespaces net_;
  qrv_test::TempDir dir_;
  int probe_sink_ = -1;
  pid_t pid_ = 0;
  uint32_t ifindex_ = 0;
};

TEST_F(LiveCaptureEndToEnd, ExchangesGiveExactDirectionalFlows) {
  StartSensor(BaseConf(), {"-i", net_.dev_a(), "-d", "info"});
  ASSERT_TRUE(WaitForCapture()) << "no probe was captured";

  struct Want {
    uint64_t packets, bytes;
  };
  std::map<Key, Want> want;
  const std::string a = addr(VethNamespaces::kAddrA), b = addr(VethNamespaces::kAddrB);
  // ICMP: three requests a to b and their replies, 56 data bytes each (98-byte frames).
  int replies = 0;
  VethNamespaces::RunIn(net_.ns_a(), [&] { replies = ping(3); });
  ASSERT_EQ(replies, 3);
  want[{a, b, 0, 0, IPPROTO_ICMP}] = {3, 3 * 98};
  want[{b, a, 0, 0, IPPROTO_ICMP}] = {3, 3 * 98};
  // UDP: five datagrams a:40001 to b:7000 and four back, of known sizes.
  int fa = -1, fb = -1;
  VethNamespaces::RunIn(net_.ns_a(), [&] { fa = udp_socket(VethNamespaces::kAddrA, 40001); });
  VethNamespaces::RunIn(net_.ns_b(), [&] { fb = udp_socket(VethNamespaces::kAddrB, 7000); });
  uint64_t ab_bytes = 0, ba_bytes = 0;
  for (size_t i = 0; i < 5; i++) {
    send_to(fa, VethNamespaces::kAddrB, 7000, 100 + i);
    ab_bytes += 14 + 20 + 8 + 100 + i;
  }
  for (size_t i = 0; i < 4; i++) {
    send_to(fb, VethNamespaces::kAddrA, 40001, 300 + i);
    ba_bytes += 14 + 20 + 8 + 300 + i;
  }
  // Both stay open until their datagrams have arrived: a closed port would answer with ICMP.
  EXPECT_EQ(receive_datagrams(fb, 5), 5u);
  EXPECT_EQ(receive_datagrams(fa, 4), 4u);
  close(fa);
  close(fb);
  want[{a, b, 40001, 7000, IPPROTO_UDP}] = {5, ab_bytes};
  want[{b, a, 7000, 40001, IPPROTO_UDP}] = {4, ba_bytes};
  // TCP: a connection a to b:8000, 100 bytes up, 200 down, closed. The packet and byte counts come
  // from b's own IP counters, as only this exchange passes meanwhile.
  IpCounters before = read_counters(net_.ns_b());
  int listener = -1;
  VethNamespaces::RunIn(net_.ns_b(), [&] {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, VethNamespaces::kAddrB, &sa.sin_addr);
    sa.sin_port = htons(8000);
    bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    listen(listener, 1);
  });
  std::thread server([&] {
    int c = accept(listener, nullptr, nullptr);
    char buf[512];
    size_t got = 0;
    while (got < 100) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    std::string reply(200, 'r');
    EXPECT_EQ(write(c, reply.data(), reply.size()), 200);
    while (read(c, buf, sizeof buf) > 0) {
    }
    close(c);
  });
  uint16_t client_port = 0;
  VethNamespaces::RunIn(net_.ns_a(), [&] {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, VethNamespaces::kAddrB, &sa.sin_addr);
    sa.sin_port = htons(8000);
    if (connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
      sockaddr_in me{};
      socklen_t len = sizeof me;
      getsockname(c, reinterpret_cast<sockaddr *>(&me), &len);
      client_port = ntohs(me.sin_port);
      std::string up(100, 'u');
      EXPECT_EQ(write(c, up.data(), up.size()), 100);
      char buf[512];
      size_t got = 0;
      while (got < 200) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    }
    close(c);
  });
  server.join();
  close(listener);
  ASSERT_NE(client_port, 0);
  // b closes second: its socket goes when the last ACK of the close has come, and only then are
  // b's counters those of the whole exchange.
  ASSERT_TRUE(export_test::wait_until([&] { return !tcp_port_in_use(net_.ns_b(), 8000); }, 60000));
  IpCounters after = read_counters(net_.ns_b());
  uint64_t in_pkts = after.in_pkts - before.in_pkts, out_pkts = after.out_pkts - before.out_pkts;
  want[{a, b, client_port, 8000, IPPROTO_TCP}] = {in_pkts, after.in_octets - before.in_octets + 14 * in_pkts};
  want[{b, a, 8000, client_port, IPPROTO_TCP}] = {out_pkts, after.out_octets - before.out_octets + 14 * out_pkts};

  // Every directional flow reaches its totals in the exports.
  auto reached = [&] {
    std::map<Key, Totals> got = read_flows(FlowsFile());
    for (const auto &[k, w] : want) {
      auto it = got.find(k);
      if (it == got.end() || it->second.packets < w.packets) return false;
    }
    return true;
  };
  EXPECT_TRUE(export_test::wait_until(reached, 60000));
  std::map<Key, Totals> got = read_flows(FlowsFile());
  for (const auto &[k, w] : want) {
    SCOPED_TRACE("proto " + std::to_string(std::get<4>(k)) + " ports " + std::to_string(std::get<2>(k)) + "/" +
                 std::to_string(std::get<3>(k)));
    auto it = got.find(k);
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->second.packets, w.packets);
    EXPECT_EQ(it->second.bytes, w.bytes);
    bool received = std::get<0>(k) == b;
    for (uint32_t id : it->second.interface_ids) EXPECT_EQ(id, ifindex_);
    for (int ingress : it->second.on_ingress) EXPECT_EQ(ingress, received ? 1 : 0);
  }
  // The interface monitor's message names the device with its address.
  bool listed = false;
  for (const auto &ii : last_interfaces(FlowsFile())) {
    if (static_cast<uint32_t>(ii.id()) != ifindex_) continue;
    listed = true;
    EXPECT_EQ(ii.mac_address().size(), 6u);
    ASSERT_EQ(ii.ip_address_size(), 1);
    EXPECT_EQ(ii.ip_address(0), a);
  }
  EXPECT_TRUE(listed);
}

TEST_F(LiveCaptureEndToEnd, PacketsTheFirewallLogsAndDropsAreCountedAsDenied) {
  // In a's own firewall: datagrams to port 7777 are logged to group 5, then dropped.
  for (const char *target : {"NFLOG", "DROP"}) {
    std::vector<std::string> rule = {"ip", "netns", "exec", net_.ns_a(), "iptables", "-A", "OUTPUT", "-p", "udp",
                                     "--dport", "7777", "-j", target};
    if (std::string(target) == "NFLOG") rule.insert(rule.end(), {"--nflog-group", "5"});
    if (VethNamespaces::Run(rule) != 0) GTEST_SKIP() << "iptables with NFLOG is not available in a namespace";
  }
  auto conf = BaseConf();
  conf.push_back("drop_nflog_dev: nflog:5");
  StartSensor(conf, {"-i", net_.dev_a(), "-d", "info"});
  ASSERT_TRUE(WaitForCapture()) << "no probe was captured";
  int fa = -1;
  VethNamespaces::RunIn(net_.ns_a(), [&] { fa = udp_socket(VethNamespaces::kAddrA, 40002); });
  for (int i = 0; i < 3; i++) send_to(fa, VethNamespaces::kAddrB, 7777, 50);
  close(fa);
  const std::string a = addr(VethNamespaces::kAddrA), b = addr(VethNamespaces::kAddrB);
  Key k{a, b, 40002, 7777, IPPROTO_UDP};
  EXPECT_TRUE(export_test::wait_until([&] { return read_flows(FlowsFile())[k].denied >= 3; }, 60000));
  Totals t = read_flows(FlowsFile())[k];
  EXPECT_EQ(t.denied, 3u);
  EXPECT_EQ(t.packets, 0u) << "dropped before the device: nothing was captured";
}

TEST_F(LiveCaptureEndToEnd, CpuLimitStallsTheCaptureAndItsDropsAreExported) {
  // 10 ms of CPU a second: the capture thread waits most of the time while a flood fills its ring.
  auto conf = BaseConf();
  conf[2] = "cpu_quota_mode: 2";
  conf.push_back("cpu_quota_us: 10000");
  const IpCounters before = read_counters(net_.ns_a());
  StartSensor(conf, {"-i", net_.dev_a(), "-d", "info"});
  ASSERT_TRUE(WaitForCapture()) << "no probe was captured";
  int fb = -1;
  VethNamespaces::RunIn(net_.ns_b(), [&] { fb = udp_socket(VethNamespaces::kAddrB, 40003); });
  // The flood goes on without pause until an export reports a drop: the capture, held to its
  // quota, falls behind however fast or slow the machine lets the sender run.
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    while (flooding.load(std::memory_order_relaxed)) send_to(fb, VethNamespaces::kAddrA, kProbePort, 1);
  });
  const bool dropped = export_test::wait_until([&] { return exported_drops(FlowsFile()) > 0; }, 120000);
  flooding = false;
  flood.join();
  close(fb);
  ASSERT_TRUE(dropped) << "no export reported a drop";
  // Once the exports have caught up, every packet on the device was either captured or dropped
  // (or came before the capture began): the reported drops can be no more than the packets the
  // capture did not see. A few ARP packets are not in the IP counters.
  uint64_t drops = 0, captured = 0;
  for (int i = 0; i < 30; i++) {
    uint64_t d = exported_drops(FlowsFile()), c = 0;
    for (const auto &flow : read_flows(FlowsFile())) c += flow.second.packets;
    if (d == drops && c == captured) break;
    drops = d;
    captured = c;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  const IpCounters after = read_counters(net_.ns_a());
  const uint64_t on_device = after.in_pkts - before.in_pkts + after.out_pkts - before.out_pkts + 100;
  EXPECT_LE(drops, on_device - captured) << on_device << " packets on the device, " << captured << " captured";
}

TEST_F(LiveCaptureEndToEnd, ConfiguredDeviceThatAppearsLaterIsCaptured) {
  const std::string late = "qlate" + std::to_string(getpid() % 100000);
  StartSensor(BaseConf(), {"-i", late, "-d", "info"});
  // The sensor retries every second; the device comes a little later, on a second veth pair.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(VethNamespaces::Run({"ip", "-n", net_.ns_a(), "link", "add", late, "type", "veth", "peer", "name",
                                 late + "p", "netns", net_.ns_b()}),
            0);
  VethNamespaces::Run({"ip", "-n", net_.ns_a(), "addr", "add", "10.78.0.1/24", "dev", late});
  VethNamespaces::Run({"ip", "-n", net_.ns_b(), "addr", "add", "10.78.0.2/24", "dev", late + "p"});
  VethNamespaces::Run({"ip", "-n", net_.ns_a(), "link", "set", late, "up"});
  VethNamespaces::Run({"ip", "-n", net_.ns_b(), "link", "set", late + "p", "up"});
  uint32_t index = 0;
  VethNamespaces::RunIn(net_.ns_a(), [&] { index = if_nametoindex(late.c_str()); });
  ASSERT_TRUE(WaitForCapture("10.78.0.1", "10.78.0.2"));
  Key probe{addr("10.78.0.1"), addr("10.78.0.2"), 9999, kProbePort, IPPROTO_UDP};
  EXPECT_EQ(read_flows(FlowsFile())[probe].interface_ids.at(0), index);
}

// With pid lookups on, the flow of a TCP connection that this test's process makes from a to b
// carries the test's pid once the sensor has looked it up.
TEST_F(LiveCaptureEndToEnd, TcpFlowCarriesThePidOfTheConnectingProcess) {
  auto conf = BaseConf();
  conf.push_back("enable_pid_lookup: 1");
  StartSensor(conf, {"-i", net_.dev_a(), "-d", "info"});
  ASSERT_TRUE(WaitForCapture()) << "no probe was captured";
  constexpr uint16_t kPidPort = 8001;
  int listener = -1, client = -1;
  VethNamespaces::RunIn(net_.ns_b(), [&] {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, VethNamespaces::kAddrB, &sa.sin_addr);
    sa.sin_port = htons(kPidPort);
    if (bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(listener, 1) != 0) {
      close(listener);
      listener = -1;
    }
  });
  ASSERT_GE(listener, 0);
  sockaddr_in local{};
  VethNamespaces::RunIn(net_.ns_a(), [&] {
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, VethNamespaces::kAddrB, &to.sin_addr);
    to.sin_port = htons(kPidPort);
    socklen_t len = sizeof local;
    if (connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
        getsockname(client, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
      close(client);
      client = -1;
    }
  });
  ASSERT_GE(client, 0);
  int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  Key k{addr(VethNamespaces::kAddrA), addr(VethNamespaces::kAddrB), ntohs(local.sin_port), kPidPort, IPPROTO_TCP};
  // A byte now and then keeps the flow in every export until its pid shows.
  bool found = export_test::wait_until(
      [&] {
        char byte = 'p';
        if (write(client, &byte, 1) != 1 || read(server, &byte, 1) != 1) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto pids = read_flows(FlowsFile())[k].pids;
        return std::find(pids.begin(), pids.end(), getpid()) != pids.end();
      },
      60000);
  close(server);
  close(client);
  close(listener);
  EXPECT_TRUE(found) << "no record of the connection carried pid " << getpid();
}

}  // namespace
