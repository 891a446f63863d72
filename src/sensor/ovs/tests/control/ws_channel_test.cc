// The configuration-server channel against a websocket server of the test's own (python3-websockets),
// plain and with TLS certificates the test makes.
#include "sensor-ws/sensor-ws.pb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sensor/common/collector.h"
#include "sensor/common/dropped_flows.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/transport.h"
#include "sensor/ovs/iface_monitor.h"
#include "sensor/ovs/pcap_stream.h"
#include "sensor/ovs/task_group.h"
#include "sensor/ovs/ws_channel.h"
#include "export_peers.h"
#include "pcap_writer.h"
#include "stdout_capture.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace {

using sensor_ws_proto::sensor_ws_msg;
// Bounds every wait on the server's output lines and on the pcap stream's stop.
constexpr auto kWsWait = std::chrono::seconds(60);

// Lowercase hex, two digits per byte with the high nibble first. For example, "\xff\n" becomes
// "ff0a". This lets binary messages cross the line-based pipe.
std::string WsHex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reads two digits at a time, so a trailing odd digit is ignored. std::stoi throws on a pair that
// is not hex.
std::string WsUnhex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The python server as a child: its event lines are collected by a reader thread.
class WsTestServer {
 public:
  // The child reads commands from the in pipe and writes events to the out pipe. The parent keeps
  // only in[1] and out[0]. When the child exits, the reader's read returns 0 and the thread ends.
  // The port comes from the first "PORT " line and stays 0 if the deadline passes or the child
  // dies, so tests assert it is non-zero. If a pipe fails, pid_ stays -1.
  explicit WsTestServer(const std::vector<std::string> &extra = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      // Debian's interpreter, which has python3-websockets.
      std::vector<std::string> args = {"/usr/bin/python3", QRV_WS_TEST_SERVER};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit keeps the child from running the test's code.
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { ReadLines(); });
    std::string port = WaitFor("PORT ");
    port_ = port.empty() ? 0 : std::stoi(port);
  }
  // Sends QUIT and then closes the command pipe, so the server sees end of input either way. It
  // reaps the child before joining the reader, whose read then returns at end of file, and closes
  // from_ only after the join.
  ~WsTestServer() {
    Command("QUIT");
    close(to_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (reader_.joinable()) reader_.join();
    close(from_);
  }
  int port() const { return port_; }
  void Command(const std::string &line) {
    std::string l = line + "\n";
    // A short write counts as a test failure, since a lost command would only show up later as a
    // timeout.
    if (write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) ADD_FAILURE() << "server command lost";
  }
  void Send(const sensor_ws_msg &msg) { Command("SEND " + WsHex(msg.SerializeAsString())); }
  // The rest of the first line from `next` on that begins with prefix, or "" after the deadline.
  std::string WaitFor(const std::string &prefix) {
    std::unique_lock<std::mutex> l(mu_);
    std::string found;
    // Scans from next_ and consumes non-matching lines too, so a later WaitFor never sees them.
    // For example, with lines "PORT 5" and "RECV ab", WaitFor("RECV ") returns "ab" and leaves
    // next_ at 2. Returning done_ ends the wait when the server's output closes.
    cv_.wait_for(l, kWsWait, [&] {
      for (; next_ < lines_.size(); next_++) {
        if (lines_[next_].rfind(prefix, 0) == 0) {
          found = lines_[next_++].substr(prefix.size());
          return true;
        }
      }
      return done_;
    });
    return found;
  }
  // Whether a line that begins with prefix came already (no wait).
  bool Seen(const std::string &prefix) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto &l : lines_) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // The next received message that parses with the given field present.
  sensor_ws_msg WaitForMessage(bool (*pick)(const sensor_ws_msg &)) {
    for (;;) {
      std::string hex = WaitFor("RECV ");
      sensor_ws_msg m;
      if (hex.empty()) return m;
      if (m.ParseFromString(WsUnhex(hex)) && pick(m)) return m;
    }
  }

 private:
  void ReadLines() {
    std::string partial;
    char buf[65536];
    ssize_t n;
    // Chunks are split on '\n', and an incomplete tail waits in partial for the next read. Each
    // whole line is added under mu_ and wakes the waiters.
    while ((n = read(from_, buf, sizeof buf)) > 0) {
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> g(mu_);
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    // Set once the pipe reaches end of file or fails, so waiters stop at once instead of running
    // to the deadline.
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1, port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  // Index of the first line WaitFor has not yet consumed.
  size_t next_ = 0;
  bool done_ = false;
};

// The configuration message also carries host_info, so the host-information message is told apart
// by having no configuration text.
bool HasHostInfoOnly(const sensor_ws_msg &m) { return m.has_host_info() && !m.has_sensor_current_config(); }
bool HasCurrentConfig(const sensor_ws_msg &m) { return m.has_sensor_current_config(); }

class WsChannelTest : public ::testing::Test {
 protected:
  // The hooks are installed before init_sensor_config, and the dropped-flows table is made once
  // for the suite.
  static void SetUpTestSuite() {
    set_config_hooks(&collector_config_hooks);
    ASSERT_EQ(init_sensor_config(), 0);
    dropped_flows_ht_init();
  }
  void SetUp() override {
    // Each test works in a new temporary directory. conf/ must exist for
    // conf/current_sensor_config to be written.
    dir_.Enter();
    ASSERT_EQ(mkdir("conf", 0755), 0);
    sensor_conf.sensor_id = sensor_conf_strdup("sensor-7");
    sensor_conf.hostname = sensor_conf_strdup("wshost");
    // Certificate paths point at files that do not exist; the TLS test sets real ones per case.
    sensor_conf.cert_path = sensor_conf_strdup("/nonexistent/ca.cert");
    sensor_conf.client_cert_path = sensor_conf_strdup("/nonexistent/client.cert");
    sensor_conf.client_key_path = sensor_conf_strdup("/nonexistent/client.key");
    sensor_conf.wss_allow_self_signed = 0;
    s_config_service_started = 1;
  }
  void TearDown() override {
    // Joins the channel thread before the context is destroyed, so the thread never uses a freed
    // context.
    StopChannel();
    destroy_ws_context();
  }
  void StartChannel(const std::string &url) {
    sensor_conf.config_server_url = sensor_conf_strdup(url.c_str());
    ASSERT_EQ(init_ws_context(), 0);
    // result_ is written by the thread and read only after the join in StopChannel.
    thread_ = std::thread([this] { result_ = ws_connect_once(); });
  }
  // The server ends the connection; the channel's service loop then returns.
  void StopChannel(WsTestServer *server = nullptr) {
    if (server != nullptr) server->Command("CLOSE");
    if (thread_.joinable()) thread_.join();
  }

  qrv_test::TempDir dir_;
  std::thread thread_;
  int result_ = 0;
};

TEST_F(WsChannelTest, PlainConnectionSendsHostInformationAndConfigurationToTheSensorPath) {
  WsTestServer server;
  ASSERT_NE(server.port(), 0);
  ASSERT_EQ(populate_iface_info(), 0);
  std::string url = "ws://127.0.0.1:" + std::to_string(server.port());
  sensor_conf.config_server_url = sensor_conf_strdup(url.c_str());
  // Written before the connection; the configuration message checked below carries this text.
  ASSERT_EQ(write_current_config_to_file("conf/current_sensor_config"), 0);
  StartChannel(url);
  // A URL with no path connects at "/" followed by the sensor id.
  EXPECT_EQ(server.WaitFor("CONNECT "), "/sensor-7");
  sensor_ws_msg host = server.WaitForMessage(HasHostInfoOnly);
  EXPECT_EQ(host.host_info().hostname(), "wshost");
  EXPECT_EQ(host.host_info().sensor_id(), "sensor-7");
  EXPECT_EQ(host.host_info().nr_cpu(), sensor_conf.nr_cpu);
  EXPECT_FALSE(host.has_cmd());
  // The interface list rides in the same message: loopback's IPv4 address, in the table's order.
  bool saw_lo = false;
  for (const auto &ni : host.net_ifs()) {
    if (ni.if_name() != "lo" || ni.ip_address() != "127.0.0.1") continue;
    saw_lo = true;
    EXPECT_EQ(ni.ip_family_type(), sensor_ws_proto::net_interface::IPV4);
    EXPECT_EQ(ni.netmask(), "255.0.0.0");
    EXPECT_EQ(ni.mac_address(), "00:00:00:00:00:00");
    EXPECT_EQ(ni.id(), if_nametoindex("lo"));
  }
  EXPECT_TRUE(saw_lo) << host.DebugString();
  sensor_ws_msg cfg = server.WaitForMessage(HasCurrentConfig);
  EXPECT_EQ(cfg.host_info().sensor_id(), "sensor-7");
  EXPECT_NE(cfg.sensor_current_config().find("hostname: wshost\n"), std::string::npos);
  EXPECT_NE(cfg.sensor_current_config().find("config_server_url: ws://127.0.0.1:"), std::string::npos);
  StopChannel(&server);
  EXPECT_EQ(result_, 0);
}

// A path starting with "/wss" becomes "/wss/" plus the sensor id, even "/wssanything/more"; any
// other path is kept as given.
TEST_F(WsChannelTest, PathRules) {
  struct {
    const char *path;
    const char *want;
  } cases[] = {
      {"/wss/x", "/wss/sensor-7"},
      {"/wssanything/more", "/wss/sensor-7"},
      {"/other/path", "/other/path"},
  };
  WsTestServer server;
  for (const auto &c : cases) {
    StartChannel("ws://127.0.0.1:" + std::to_string(server.port()) + c.path);
    EXPECT_EQ(server.WaitFor("CONNECT "), c.want) << c.path;
    StopChannel(&server);
    // Each case starts a fresh channel, so the context from the previous case is destroyed first.
    destroy_ws_context();
  }
}

// A run-time line in one message well above the 4096-byte pieces the library delivers: applied
// once whole, and the rewritten configuration goes back to the server.
TEST_F(WsChannelTest, RunTimeLineInAMessageAboveFourKilobytes) {
  WsTestServer server;
  StartChannel("ws://127.0.0.1:" + std::to_string(server.port()));
  // Waiting for the first configuration message makes sure the channel is up before the command is
  // sent.
  server.WaitForMessage(HasCurrentConfig);
  sensor_ws_msg m;
  m.set_cmd(sensor_ws_msg::SET_CONFIG_RUN_TIME);
  // Forty strings of about 115 bytes each put the message above 4096 bytes. Applied in order, the
  // last one sets tenant_id to 100 + 39 = 139. The trailing spaces do not reach the rewritten
  // text.
  for (int i = 0; i < 40; i++) m.add_config_strings("tenant_id: " + std::to_string(100 + i) + std::string(100, ' '));
  m.add_config_strings("stat_interval: 17");
  m.add_config_strings("export_interval: 500");  // not a run-time key
  ASSERT_GT(m.ByteSizeLong(), 4096u);
  // Read before the command, to show the key that is not run-time stays unchanged.
  uint32_t export_interval = conf_load(sensor_conf.export_interval);
  server.Send(m);
  sensor_ws_msg cfg = server.WaitForMessage(HasCurrentConfig);
  EXPECT_NE(cfg.sensor_current_config().find("stat_interval: 17\n"), std::string::npos);
  EXPECT_NE(cfg.sensor_current_config().find("tenant_id: 139\n"), std::string::npos);
  EXPECT_EQ(conf_load(sensor_conf.stat_interval), 17u);
  EXPECT_EQ(conf_load(sensor_conf.export_interval), export_interval);
  // The rewritten text is also stored in the working directory's conf/current_sensor_config.
  EXPECT_NE(dir_.Read("conf/current_sensor_config").find("stat_interval: 17\n"), std::string::npos);
  StopChannel(&server);
}

// Reports queued while no server listens go out after the connection comes; one too large and one
// that does not parse are logged and the channel goes on.
TEST_F(WsChannelTest, QueuedReportsAndBadMessages) {
  // Nothing listens on port 1 of the loopback, so the connection attempt ends at once.
  sensor_conf.config_server_url = sensor_conf_strdup("ws://127.0.0.1:1");
  ASSERT_EQ(init_ws_context(), 0);
  uint8_t *stats = alloc_ws_buf(64, "stats");
  ASSERT_NE(stats, nullptr);
  sensor_ws_msg queued;
  queued.mutable_sensor_stats()->set_uptime(4242);
  queued.SerializeToArray(stats, 64);
  // ws_write queues the buffer. ws_tx_buf_status stays -1 while it waits, and a second write of
  // the same buffer is refused.
  ASSERT_EQ(ws_write(stats, queued.ByteSizeLong()), 0);
  EXPECT_EQ(ws_tx_buf_status(stats), -1);
  EXPECT_EQ(ws_write(stats, queued.ByteSizeLong()), -1) << "a queued buffer is refused";
  EXPECT_EQ(ws_connect_once(), 0);  // nothing listens: the connection ends
  EXPECT_EQ(ws_tx_buf_status(stats), -1) << "still queued";
  // The queued buffer survives this destroy_ws_context and goes out once the next channel
  // connects.
  destroy_ws_context();

  WsTestServer server;
  loglevel = LOG_LVL_INFO;  // the received bytes are shown at info
  sensor_test::StdoutCapture cap;
  StartChannel("ws://127.0.0.1:" + std::to_string(server.port()));
  sensor_ws_msg got = server.WaitForMessage([](const sensor_ws_msg &m) { return m.has_sensor_stats(); });
  EXPECT_EQ(got.sensor_stats().uptime(), 4242u);
  // Not a sensor_ws_msg: a forged log line and a NUL inside.
  server.Command("SEND " + WsHex(std::string("\xff\xff\nE forged\0line", 16)));
  // Above the 1 MiB bound, then a good command: only the second one acts.
  sensor_ws_msg big;
  big.set_cmd(sensor_ws_msg::SET_CONFIG_RUN_TIME);
  big.add_config_strings("stat_interval: 33");
  // A string of WS_MAX_RX_MESSAGE bytes plus the message framing goes past the bound, so the whole
  // message is dropped and its stat_interval of 33 never applies.
  big.add_config_strings(std::string(WS_MAX_RX_MESSAGE, 'x'));
  server.Send(big);
  sensor_ws_msg ok;
  ok.set_cmd(sensor_ws_msg::SET_CONFIG_RUN_TIME);
  ok.add_config_strings("stat_interval: 21");
  server.Send(ok);
  sensor_ws_msg cfg = server.WaitForMessage(HasCurrentConfig);
  // Configuration messages are awaited in turn; only the later one is checked for stat_interval
  // 21.
  cfg = server.WaitForMessage(HasCurrentConfig);
  StopChannel(&server);
  std::string log = cap.Finish();
  // The usual level comes back only after the capture, so the received-bytes line is in the log.
  loglevel = LOG_LVL_WARN;
  EXPECT_NE(cfg.sensor_current_config().find("stat_interval: 21\n"), std::string::npos);
  EXPECT_EQ(conf_load(sensor_conf.stat_interval), 21u);
  EXPECT_NE(log.find("invalid SensorWsMsg"), std::string::npos) << log;
  EXPECT_NE(log.find("\\xff\\xff\\x0aE forged\\x00line"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nE forged"), std::string::npos) << log;
  EXPECT_NE(log.find("dropping a message from the wss server above 1048576 bytes"), std::string::npos) << log;
}

// TLS: the chain against the configured CA and the host name; self-signed only when allowed and
// still for the right name.
TEST_F(WsChannelTest, TlsVerifiesChainAndName) {
  qrv_test::TestPki pki(dir_.path());
  pki.Issue("good", "IP:127.0.0.1");
  pki.Issue("wrongname", "DNS:other.test");
  std::string self_cert = dir_.File("self.crt"), self_key = dir_.File("self.key");
  std::string self_wrong = dir_.File("selfw.crt"), self_wrong_key = dir_.File("selfw.key");
  // Two certificates that sign themselves: one for the right IP and one for a wrong name.
  for (auto [crt, key, san] : {std::tuple{self_cert, self_key, "IP:127.0.0.1"},
                               std::tuple{self_wrong, self_wrong_key, "DNS:other.test"}}) {
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=self"
                      " -addext subjectAltName=" + std::string(san) + " -keyout " + key + " -out " + crt +
                      " >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  struct {
    std::string cert, key;
    bool use_ca;
    int allow_self_signed;
    bool connects;
  } cases[] = {
      {pki.cert_file("good"), pki.key_file("good"), true, 0, true},
      {pki.cert_file("wrongname"), pki.key_file("wrongname"), true, 0, false},
      {pki.cert_file("good"), pki.key_file("good"), false, 0, false},  // system store: unknown CA
      {self_cert, self_key, true, 0, false},
      {self_cert, self_key, true, 1, true},
      {self_wrong, self_wrong_key, true, 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cert + " allow_self_signed " + std::to_string(c.allow_self_signed));
    WsTestServer server({"--cert", c.cert, "--key", c.key});
    ASSERT_NE(server.port(), 0);
    // Without the test CA the channel falls back to the path that does not exist; the case comment
    // says the system store is then used.
    sensor_conf.cert_path = sensor_conf_strdup(c.use_ca ? pki.ca_file().c_str() : "/nonexistent/ca.cert");
    sensor_conf.wss_allow_self_signed = c.allow_self_signed;
    // The /wss path also checks the rewrite to "/wss/sensor-7" over TLS.
    StartChannel("wss://127.0.0.1:" + std::to_string(server.port()) + "/wss/x");
    if (c.connects) {
      EXPECT_EQ(server.WaitFor("CONNECT "), "/wss/sensor-7");
      server.WaitForMessage(HasCurrentConfig);
      StopChannel(&server);
    } else {
      StopChannel();  // the refused handshake ends the connection
      // Seen checks all lines, so a CONNECT at any point would fail the case.
      EXPECT_FALSE(server.Seen("CONNECT ")) << "no websocket session";
    }
    // Each case gets a new context, so the next init reads that case's certificate settings.
    destroy_ws_context();
  }
}

// Collectors: UDP listeners on loopback the test binds, and a TLS one that nobody answers.
class WsCollectorsTest : public WsChannelTest {
 protected:
  // Binds port 0 on loopback, so the kernel picks a free port, and reads it back with getsockname.
  // The socket stays open until TearDown so the port stays taken.
  int UdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    fds_.push_back(fd);
    return ntohs(a.sin_port);
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    WsChannelTest::TearDown();
  }
  // proto is set when the enum accepts it. Any other non-zero value goes in as an unknown varint
  // field, and 0 leaves the field absent.
  static void Add(sensor_ws_msg *m, int port, int proto, const char *address = "127.0.0.1") {
    auto *c = m->add_collector_addr();
    c->set_address(address);
    c->set_port_number(static_cast<uint32_t>(port));
    if (sensor_ws_proto::collector_addr::protocol_IsValid(proto)) {
      c->set_proto(static_cast<sensor_ws_proto::collector_addr::protocol>(proto));
    } else if (proto != 0) {
      // A value the schema does not have, as a newer server could send it.
      c->mutable_unknown_fields()->AddVarint(sensor_ws_proto::collector_addr::kProtoFieldNumber, static_cast<uint64_t>(proto));
    }
  }
  // The buffer starts empty, so an index with no collector yields "".
  static std::string Url(int index) {
    char buf[300] = "";
    get_collector_url(index, buf, sizeof buf);
    return buf;
  }
  // The address is in network order and the port in host order. The tests read 0 as an entry
  // present and -1 as none.
  static int Dropped(int port) {
    sock_ipv4_key k{};
    k.ipaddr = htonl(INADDR_LOOPBACK);
    k.port = static_cast<uint32_t>(port);
    return dropped_flows_ht_find(&k);
  }
  std::vector<int> fds_;
};

TEST_F(WsCollectorsTest, SecondOfThreeFailingKeepsTheFirst) {
  int before = UdpPort(), first = UdpPort(), third = UdpPort();
  // A configured collector gets a dropped-flows entry, as the next line checks.
  ASSERT_EQ(conf_collector_url(("udp://127.0.0.1:" + std::to_string(before)).c_str(), COLLECTOR_TARGET_FLOW), 1);
  ASSERT_EQ(Dropped(before), 0);
  sensor_ws_msg m;
  m.set_cmd(sensor_ws_msg::SET_COLLECTORS);
  // Proto 0 leaves the field unset; this entry still becomes the collector.
  Add(&m, first, 0);
  // A connect that fails at once: a datagram socket may not connect to the broadcast address.
  Add(&m, 1, sensor_ws_proto::collector_addr::UDP, "255.255.255.255");
  // Never reached: only the first entry is taken, after which the failing second stops the list.
  Add(&m, third, sensor_ws_proto::collector_addr::UDP);
  std::string bytes = m.SerializeAsString();
  ASSERT_EQ(process_ws_msg_impl(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), 0);
  EXPECT_EQ(conf_load(sensor_conf.num_of_collectors), 1u);
  EXPECT_EQ(Url(0), "udp://127.0.0.1:" + std::to_string(first));
  EXPECT_EQ(Dropped(first), 0);
  // Replacing collectors also removes the old collector's entry.
  EXPECT_EQ(Dropped(before), -1) << "the replaced collector's entry is gone";
  EXPECT_EQ(Dropped(third), -1);
  EXPECT_NE(dir_.Read("conf/current_sensor_config").find("collector_url: udp://127.0.0.1:" + std::to_string(first)),
            std::string::npos);
  close_collectors(0);
}

// A list that yields no collector changes nothing: the collector in use keeps its dropped-flows
// entry (else the sensor would export its own export traffic), none of the list's is added, and
// the running configuration is not rewritten.
TEST_F(WsCollectorsTest, RefusedListKeepsTheCollectorsAndTheirEntries) {
  int kept = UdpPort(), offered = UdpPort();
  sensor_ws_msg first;
  first.set_cmd(sensor_ws_msg::SET_COLLECTORS);
  Add(&first, kept, sensor_ws_proto::collector_addr::UDP);
  std::string bytes = first.SerializeAsString();
  ASSERT_EQ(process_ws_msg_impl(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), 0);
  ASSERT_EQ(Url(0), "udp://127.0.0.1:" + std::to_string(kept));
  ASSERT_EQ(Dropped(kept), 0);

  struct {
    const char *what;
    int port, proto;
    const char *address;
  } refused[] = {
      {"an empty list", 0, 0, nullptr},
      {"an unknown protocol first", offered, 3, "127.0.0.1"},
      {"a first entry that cannot connect", 1, sensor_ws_proto::collector_addr::UDP, "255.255.255.255"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.what);
    // The file is removed before each case, so its absence afterwards shows nothing rewrote it.
    std::filesystem::remove(dir_.File("conf/current_sensor_config"));
    sensor_ws_msg m;
    m.set_cmd(sensor_ws_msg::SET_COLLECTORS);
    // The empty-list case adds no entries at all.
    if (c.address != nullptr) {
      Add(&m, c.port, c.proto, c.address);
      Add(&m, offered, sensor_ws_proto::collector_addr::UDP);  // a good one after it is not reached
    }
    bytes = m.SerializeAsString();
    ASSERT_EQ(process_ws_msg_impl(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), 0);
    EXPECT_EQ(conf_load(sensor_conf.num_of_collectors), 1u);
    EXPECT_EQ(Url(0), "udp://127.0.0.1:" + std::to_string(kept));
    EXPECT_EQ(Dropped(kept), 0) << "the collector in use keeps its entry";
    EXPECT_EQ(Dropped(offered), -1);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("conf/current_sensor_config")));
  }
  close_collectors(0);
}

TEST_F(WsChannelTest, RunTimeStringsEdgeCases) {
  uint32_t old_interval = conf_load(sensor_conf.stat_interval);
  sensor_ws_msg m;
  m.set_cmd(sensor_ws_msg::SET_CONFIG_RUN_TIME);
  // 256 copies, one above the 255 allowed, so the whole message is refused and none is applied.
  for (int i = 0; i < 256; i++) m.add_config_strings("stat_interval: 9");
  std::string bytes = m.SerializeAsString();
  {
    sensor_test::StdoutCapture refused;
    ASSERT_EQ(process_ws_msg_impl(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), 0);
    std::string said = refused.Finish();
    EXPECT_NE(said.find("SET_CONFIG_RUN_TIME with 256 configuration strings, more than 255: nothing changed"),
              std::string::npos)
        << said;
  }
  EXPECT_EQ(conf_load(sensor_conf.stat_interval), old_interval) << "256 strings are ignored whole";
  // No string was applied, so no running configuration was written.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("conf/current_sensor_config")));

  // A command this build does not know is named in the log.
  sensor_ws_msg unknown;
  // The command is set only as an unknown field with value 99, which the generated enum cannot
  // hold.
  unknown.mutable_unknown_fields()->AddVarint(sensor_ws_msg::kCmdFieldNumber, 99);
  bytes = unknown.SerializeAsString();
  {
    sensor_test::StdoutCapture said;
    ASSERT_EQ(process_ws_msg_impl(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), 0);
    std::string text = said.Finish();
    EXPECT_NE(text.find("process_ws_msg_impl: unknown cmd 99"), std::string::npos) << text;
  }

  // No conf/ (as in the changed root): the text still goes out, and the failure is logged.
  rmdir("conf");
  sensor_ws_msg one;
  one.set_cmd(sensor_ws_msg::SET_CONFIG_RUN_TIME);
  one.add_config_strings("export_interval: 300");
  bytes = one.SerializeAsString();
  sensor_test::StdoutCapture cap;
  uint32_t export_interval = conf_load(sensor_conf.export_interval);
  ASSERT_EQ(process_ws_msg_impl(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), 0);
  std::string log = cap.Finish();
  // export_interval is not a run-time key, so it keeps its value even as the write fails.
  EXPECT_EQ(conf_load(sensor_conf.export_interval), export_interval);
  EXPECT_NE(log.find("running configuration not written"), std::string::npos) << log;
  WsTestServer server;
  StartChannel("ws://127.0.0.1:" + std::to_string(server.port()));
  sensor_ws_msg cfg = server.WaitForMessage(HasCurrentConfig);
  // The text still reaches the server after the failed write.
  EXPECT_NE(cfg.sensor_current_config().find("export_interval: "), std::string::npos);
  StopChannel(&server);
}

TEST_F(WsChannelTest, CommitStagingInstallsOnlyARootOwnedRegularFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the staged files";
  struct {
    const char *name;
    mode_t mode;
    uid_t owner;
    bool symlink;
    bool installed;
  } cases[] = {
      {"good", 0755, 0, false, true},
      {"group writable", 0775, 0, false, false},
      {"other writable", 0757, 0, false, false},
      {"not root's", 0755, 65534, false, false},
      {"symlink", 0755, 0, true, false},
  };
  sensor_ws_msg m;
  m.set_cmd(sensor_ws_msg::COMMIT_STAGING);
  std::string bytes = m.SerializeAsString();
  // Each case resets the installed program to "old" and rebuilds .staging from nothing. Only a
  // regular file owned by uid 0 with no group or other write bit replaces it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("qrv-sensor", "old", 0755);
    std::filesystem::remove_all(dir_.File(".staging"));
    std::string staged = dir_.Write(c.symlink ? ".staging/real" : ".staging/qrv-sensor", "new", c.mode);
    ASSERT_EQ(chown(staged.c_str(), c.owner, 0), 0);
    // chmod comes last, so the file ends with exactly c.mode whatever the write and chown left.
    ASSERT_EQ(chmod(staged.c_str(), c.mode), 0);
    if (c.symlink) {
      // The link named qrv-sensor points at a file with a good mode and owner, so only the link
      // itself is at fault.
      ASSERT_EQ(symlink("real", dir_.File(".staging/qrv-sensor").c_str()), 0);
    }
    process_ws_msg_impl(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    EXPECT_EQ(dir_.Read("qrv-sensor"), c.installed ? "new" : "old");
  }
  // No program in the working directory (the changed root): it says so.
  unlink("qrv-sensor");
  sensor_test::StdoutCapture cap;
  process_ws_msg_impl(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  EXPECT_NE(cap.Finish().find("no qrv-sensor here to replace"), std::string::npos);
}

TEST_F(WsChannelTest, PcapStreamStartAndStop) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs CAP_NET_RAW";
  sensor_ws_msg m;
  m.set_cmd(sensor_ws_msg::START_PCAP_STREAM);
  m.mutable_pcap_config()->set_dev_name("lo");
  m.mutable_pcap_config()->set_filter("udp port 9");
  std::string bytes = m.SerializeAsString();
  // Starting through the message registers the stream at once; the stop below is asynchronous.
  ASSERT_EQ(process_ws_msg_impl(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), 0);
  EXPECT_EQ(pcap_stream_running("lo", "udp port 9"), 1);
  m.set_cmd(sensor_ws_msg::STOP_PCAP_STREAM);
  bytes = m.SerializeAsString();
  ASSERT_EQ(process_ws_msg_impl(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), 0);
  auto deadline = std::chrono::steady_clock::now() + kWsWait;
  // Polls every 20 ms until the stream ends or kWsWait passes.
  while (pcap_stream_running("lo", "udp port 9") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pcap_stream_running("lo", "udp port 9"), 0);
  // Joins the stream's task, so it does not outlive the test.
  EXPECT_EQ(stop_tasks(60000), 0);
}

TEST(WsUpdateCheckTest, SignalsOnlyAQrvEngineParent) {
  EXPECT_EQ(signal_engine_for_update(getppid()), -1) << "the test runner is no qrv-engine";
  EXPECT_EQ(signal_engine_for_update(1), -1);
  int calls = 0;
  static int *s_calls = &calls;
  // The lambda captures nothing so it can be passed as a plain function; it counts calls through
  // the static pointer instead.
  set_update_check_sender([] {
    ++*s_calls;
    return 0;
  });
  EXPECT_EQ(request_update_check(), 0);
  EXPECT_EQ(calls, 1);
  // Clears the sender so the real signal path runs in the forked children below.
  set_update_check_sender(nullptr);

  // A parent that runs as qrv-engine gets SIGUSR1.
  pid_t engine = fork();
  if (engine == 0) {
    // The child renames itself and blocks SIGUSR1 before forking, so the signal stays pending for
    // sigtimedwait instead of taking its default action.
    prctl(PR_SET_NAME, "qrv-engine");
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    pid_t sensor = fork();
    // The grandchild's parent is the renamed child, so request_update_check should signal it.
    if (sensor == 0) _exit(request_update_check() == 0 ? 0 : 1);
    timespec wait = {60, 0};
    int got = sigtimedwait(&usr1, nullptr, &wait);
    int st = 0;
    waitpid(sensor, &st, 0);
    // Exits 0 only if SIGUSR1 came within 60 seconds and the grandchild exited 0.
    _exit(got == SIGUSR1 && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(engine, &status, 0), engine);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "qrv-engine got SIGUSR1";
}

// qrv-sensor in dir with the given arguments, its output in out.txt.
pid_t StartSensorIn(const qrv_test::TempDir &dir, std::vector<const char *> args) {
  pid_t pid = fork();
  if (pid == 0) {
    // Exit codes 120 and 121 mark a failed chdir and a failed execv, as opposed to the sensor's
    // own codes.
    if (chdir(dir.path().c_str()) != 0) _exit(120);
    int fd = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    args.insert(args.begin(), QRV_SENSOR_BIN);
    args.push_back(nullptr);
    execv(QRV_SENSOR_BIN, const_cast<char *const *>(args.data()));
    _exit(121);
  }
  return pid;
}

// Sends RESTART_SENSOR and waits up to a minute for the sensor to end: its wait status (killed
// at the deadline).
int RestartSensor(WsTestServer *server, pid_t pid) {
  sensor_ws_msg restart;
  restart.set_cmd(sensor_ws_msg::RESTART_SENSOR);
  server->Send(restart);
  int status = -1;
  // Polls 6000 times at 10 ms, about a minute. status stays -1 while the sensor runs, which
  // WIFEXITED rejects, so a sensor still up is killed and reaped.
  for (int i = 0; i < 6000 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(10000);
  if (!WIFEXITED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return status;
}

// qrv-sensor itself: replaying a capture file without a collector, it connects to the test's server,
// applies a run-time line that came in one message above 4 KiB, exports to the TLS and UDP
// collectors the server pushes (the TLS one still in its handshake when the list is taken), and
// exits 0 on RESTART_SENSOR.
TEST(WsSensorEndToEndTest, ObeysTheConfigurationServer) {
  qrv_test::TempDir dir;
  std::filesystem::create_directory(dir.File("pki"));
  export_test::TestCerts certs(dir.File("pki"));
  ASSERT_TRUE(certs.ok) << "the openssl command could not make the test certificates";
  export_test::TlsServer tls(certs.server_cert, certs.server_key, certs.ca);
  ASSERT_TRUE(tls.listening());
  WsTestServer server;
  ASSERT_NE(server.port(), 0);
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.1 is the transport's blackhole
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t alen = sizeof a;
  getsockname(udp, reinterpret_cast<sockaddr *>(&a), &alen);
  // A 15-second receive timeout makes recv return instead of hanging when nothing is exported.
  timeval tv{15, 0};
  setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  dir.Write("sensor_id", "e2e-sensor");
  // The config points the client certificate settings at the test certificates and names the test
  // server.
  dir.Write("conf/.sensor_config", "config_server_url: ws://127.0.0.1:" + std::to_string(server.port()) +
                                       "\ndrop_privilege: 0\ncert_path: " + certs.ca + "\nclient_cert_path: " +
                                       certs.client_cert + "\nclient_key_path: " + certs.client_key + "\n");
  {
    // Collectors share the records by flow: 64 flows reach both of them (all on one: 2^-63).
    sensor_test::PcapWriter w(dir.File("in.pcap"));
    for (uint16_t i = 0; i < 64; i++) {
      sensor_test::TcpOpts t;
      t.sport = static_cast<uint16_t>(40000 + i);
      w.Add(1700000000000000ull + i, sensor_test::Frame(sensor_test::Ethernet(0x0800),
                                                        sensor_test::Ipv4(sensor_test::Ipv4Opts{}, sensor_test::Tcp(t))));
    }
  }
  pid_t pid = StartSensorIn(dir, {"-r", "in.pcap", "-l", "0"});
  EXPECT_EQ(server.WaitFor("CONNECT "), "/e2e-sensor");
  server.WaitForMessage(HasCurrentConfig);

  sensor_ws_msg lines;
  lines.set_cmd(sensor_ws_msg::SET_CONFIG_RUN_TIME);
  for (int i = 0; i < 40; i++) lines.add_config_strings("tenant_id: " + std::to_string(7000 + i) + std::string(100, ' '));
  lines.add_config_strings("stat_interval: 13");
  ASSERT_GT(lines.ByteSizeLong(), 4096u);
  server.Send(lines);
  sensor_ws_msg cfg = server.WaitForMessage(HasCurrentConfig);
  EXPECT_NE(cfg.sensor_current_config().find("stat_interval: 13\n"), std::string::npos);
  EXPECT_NE(cfg.sensor_current_config().find("tenant_id: 7039\n"), std::string::npos);

  sensor_ws_msg collectors;
  collectors.set_cmd(sensor_ws_msg::SET_COLLECTORS);
  auto *tls_collector = collectors.add_collector_addr();
  tls_collector->set_address("127.0.0.2");
  tls_collector->set_port_number(static_cast<uint32_t>(tls.port()));
  tls_collector->set_proto(sensor_ws_proto::collector_addr::SSL);
  // The second entry has no proto field set; the test expects it to receive the export as the UDP
  // collector.
  collectors.add_collector_addr()->set_address("127.0.0.2");
  collectors.mutable_collector_addr(1)->set_port_number(ntohs(a.sin_port));
  server.Send(collectors);
  char datagram[65536];
  // Any datagram at all counts as the export arriving.
  EXPECT_GT(recv(udp, datagram, sizeof datagram, 0), 0) << "the pushed UDP collector gets the export\n" << dir.Read("out.txt");
  close(udp);
  EXPECT_TRUE(export_test::wait_until([&] { return !tls.data().empty(); }, 60000))
      << "the pushed TLS collector gets the export\n" << dir.Read("out.txt");

  int status = RestartSensor(&server, pid);
  ASSERT_TRUE(WIFEXITED(status)) << dir.Read("out.txt");
  EXPECT_EQ(WEXITSTATUS(status), 0) << dir.Read("out.txt");
}

// A restart asked for while the live sensor still waits for its first collector is an orderly end
// too: both processes exit with 0, so the supervisor sees no failure.
TEST(WsSensorEndToEndTest, RestartBeforeAnyCollectorEndsWithZero) {
  qrv_test::TempDir dir;
  WsTestServer server;
  ASSERT_NE(server.port(), 0);
  dir.Write("sensor_id", "e2e-sensor");
  dir.Write("conf/.sensor_config", "config_server_url: ws://127.0.0.1:" + std::to_string(server.port()) +
                                       "\ndrop_privilege: 0\ncert_path: /nonexistent\ncpu_quota_mode: 0\n");
  // With no collector configured, the live sensor is still waiting for its first one when the
  // restart comes.
  pid_t pid = StartSensorIn(dir, {"-d", "debug"});
  EXPECT_EQ(server.WaitFor("CONNECT "), "/e2e-sensor");
  server.WaitForMessage(HasCurrentConfig);
  int status = RestartSensor(&server, pid);
  std::string out = dir.Read("out.txt");
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  // Both log lines must appear, so the restart passed through both processes and each ended in
  // order.
  EXPECT_NE(out.find("restarting sensor"), std::string::npos) << out;
  EXPECT_NE(out.find("child is gone. exiting"), std::string::npos) << out;
}

}  // namespace
