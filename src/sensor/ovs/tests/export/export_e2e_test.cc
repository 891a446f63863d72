// End to end: qrv-sensor replays a capture made by the test (-r) and exports its flows to a file, a
// UDP and a TLS collector on loopback; the decoded records match the capture flow for flow.
#include "flow_info.pb.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "export_peers.h"
#include "log_counts.h"
#include "temp_dir.h"
#include "pcap_writer.h"

using export_test::TestCerts;
using export_test::TlsServer;
using export_test::UdpListener;

namespace {

// One Ethernet frame with IPv4 and TCP, UDP or ICMP (type in sport, code in dport) into the capture.
// Returns the bytes the flow table counts for the packet (IP total length + 14).
uint32_t write_packet(sensor_test::PcapWriter &w, uint64_t ts_us, const char *src, const char *dst, uint8_t proto,
                      uint16_t sport, uint16_t dport, uint8_t tcp_flags, size_t payload) {
  using namespace sensor_test;
  Ipv4Opts ip;
  in_addr a{};
  inet_pton(AF_INET, src, &a);
  ip.src = ntohl(a.s_addr);
  inet_pton(AF_INET, dst, &a);
  ip.dst = ntohl(a.s_addr);
  ip.proto = proto;
  Bytes l4;
  if (proto == IPPROTO_TCP) {
    TcpOpts t;
    t.sport = sport;
    t.dport = dport;
    t.seq = 0x10000000u | static_cast<uint8_t>(ts_us);
    t.flags = tcp_flags;
    t.window = 0x2000;
    t.payload = payload;
    l4 = Tcp(t);
  } else if (proto == IPPROTO_UDP) {
    l4 = Udp(sport, dport, Bytes(payload, 0xab));
  } else {
    l4 = Icmp(static_cast<uint8_t>(sport), static_cast<uint8_t>(dport), payload);
  }
  Bytes ip_packet = Ipv4(ip, l4);
  w.Add(ts_us, Frame(Ethernet(0x0800), ip_packet));
  return static_cast<uint32_t>(ip_packet.size()) + 14u;
}

// What a collector should read for one direction of one flow.
struct Expected {
  uint64_t packets = 0, bytes = 0, first_us = 0, last_us = 0;
  std::map<std::string, uint32_t> flags;
};
using Key = std::tuple<std::string, std::string, uint32_t, uint32_t, uint32_t>;

std::string addr_bytes(const char *text) {
  uint32_t a;
  inet_pton(AF_INET, text, &a);
  return std::string(reinterpret_cast<const char *>(&a), 4);
}

struct Capture {
  std::map<Key, Expected> flows;
  sensor_test::PcapWriter w;
  explicit Capture(const std::string &path) : w(path) {}
  void add(uint64_t ts, const char *src, const char *dst, uint8_t proto, uint16_t sport, uint16_t dport,
           uint8_t flags, size_t payload) {
    uint32_t bytes = write_packet(w, ts, src, dst, proto, sport, dport, flags, payload);
    bool icmp = proto == IPPROTO_ICMP;
    Key k{addr_bytes(src), addr_bytes(dst), icmp ? 0u : sport, icmp ? 0u : dport, proto};
    Expected &e = flows[k];
    if (e.packets == 0) e.first_us = ts;
    e.packets++;
    e.bytes += bytes;
    e.last_us = ts;
    const char *names[] = {"fin", "syn", "rst", "psh", "ack"};
    for (int b = 0; b < 5; b++)
      if (flags & (1 << b)) e.flags[names[b]]++;
  }
};

constexpr uint8_t FIN = 0x01, SYN = 0x02, PSH = 0x08, ACK = 0x10;

// The test's flows: a TCP connection both ways, DNS over UDP, pings, and many short UDP flows so that
// every collector gets some.
void make_capture(Capture &c) {
  uint64_t t0 = 1700000000000000ull;
  c.add(t0, "10.1.0.1", "10.2.0.1", IPPROTO_TCP, 40000, 80, SYN, 0);
  c.add(t0 + 5000, "10.2.0.1", "10.1.0.1", IPPROTO_TCP, 80, 40000, SYN | ACK, 0);
  c.add(t0 + 10000, "10.1.0.1", "10.2.0.1", IPPROTO_TCP, 40000, 80, PSH | ACK, 100);
  c.add(t0 + 15000, "10.2.0.1", "10.1.0.1", IPPROTO_TCP, 80, 40000, PSH | ACK, 500);
  c.add(t0 + 20000, "10.1.0.1", "10.2.0.1", IPPROTO_TCP, 40000, 80, FIN | ACK, 0);
  c.add(t0 + 30000, "10.1.0.1", "10.3.0.1", IPPROTO_UDP, 5353, 53, 0, 60);
  c.add(t0 + 31000, "10.3.0.1", "10.1.0.1", IPPROTO_UDP, 53, 5353, 0, 120);
  c.add(t0 + 40000, "10.1.0.1", "10.4.0.1", IPPROTO_ICMP, 8, 0, 0, 56);
  c.add(t0 + 41000, "10.4.0.1", "10.1.0.1", IPPROTO_ICMP, 0, 0, 0, 56);
  c.add(t0 + 140000, "10.1.0.1", "10.4.0.1", IPPROTO_ICMP, 8, 0, 0, 56);
  for (int i = 0; i < 60; i++) {
    c.add(t0 + 200000 + static_cast<uint64_t>(i) * 1000, "10.5.0.1", "10.6.0.2", IPPROTO_UDP,
          static_cast<uint16_t>(30000 + i), 9999, 0, static_cast<size_t>(i));
  }
}

class SensorRun {
 public:
  // Runs qrv-sensor in dir with the given configuration lines; true when it ended with status 0.
  // `during` runs while it is up (e.g. to write a capture given as a pipe). The sensor is sent
  // SIGTERM once when `term_when` holds for its log.
  static bool run(const std::string &dir, const std::vector<std::string> &conf, const std::string &pcap,
                  const std::function<bool(const std::string &)> &term_when = nullptr,
                  const std::function<void()> &during = nullptr) {
    std::filesystem::create_directories(dir + "/conf");
    FILE *f = fopen((dir + "/conf/.sensor_config").c_str(), "w");
    for (const auto &line : conf) fprintf(f, "%s\n", line.c_str());
    fclose(f);
    f = fopen((dir + "/sensor_id").c_str(), "w");
    fprintf(f, "e2e-sensor\n");
    fclose(f);
    // Emptied before the fork: `term_when` must never see an earlier run's log, or it would stop
    // this run before the sensor has taken over its stop signals.
    int out = open((dir + "/sensor.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
      fprintf(stderr, "cannot create %s/sensor.log: %s\n", dir.c_str(), strerror(errno));
      return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      dup2(out, 1);
      dup2(out, 2);
      execl(QRV_SENSOR_PATH, "qrv-sensor", "-r", pcap.c_str(), "-d", "info", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(out);
    if (during) during();
    bool termed = false;
    for (int i = 0; i < 300; i++) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
        // Said here: the log a failing caller shows does not have it.
        fprintf(stderr, "qrv-sensor ended with %s %d\n", WIFEXITED(status) ? "status" : "signal",
                WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        return false;
      }
      if (term_when && !termed && term_when(export_test::read_file(dir + "/sensor.log"))) {
        kill(pid, SIGTERM);
        termed = true;
      }
      usleep(100000);
    }
    fprintf(stderr, "qrv-sensor still running after 30 s: killed\n");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }
};

class ExportEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(QRV_SENSOR_PATH, X_OK) != 0) GTEST_SKIP() << "qrv-sensor is not built";
    dir_ = tmp_.path();
    certs_ = std::make_unique<TestCerts>(dir_);
    if (!certs_->ok) GTEST_SKIP() << "the openssl command could not make the test certificates";
    {
      Capture capture(dir_ + "/flows.pcap");
      make_capture(capture);
      expected_ = capture.flows;
    }
  }
  void TearDown() override {
    if (HasFailure()) fprintf(stderr, "sensor log:\n%s\n", export_test::read_file(dir_ + "/sensor.log").c_str());
  }

  std::vector<std::string> base_conf() {
    return {"hostname: e2e-host", "drop_privilege: 0", "cert_path: " + certs_->ca,
            "client_cert_path: " + certs_->client_cert, "client_key_path: " + certs_->client_key};
  }

  // Checks the envelope and adds its records to got.
  void collect(const std::string &bytes, std::map<Key, std::vector<SensorProto::FlowInfo>> *got, int *messages) {
    SensorProto::FlowInfoFromSensor msg;
    ASSERT_TRUE(msg.ParseFromString(bytes));
    EXPECT_EQ(msg.host_name(), "e2e-host");
    EXPECT_EQ(msg.sensor_id(), "e2e-sensor");
    (*messages)++;
    for (const auto &fi : msg.flow_info()) {
      Key k{fi.key().src_address(), fi.key().dst_address(), fi.key().src_port(), fi.key().dst_port(),
            fi.key().proto()};
      (*got)[k].push_back(fi);
    }
  }

  void check_matches_capture(const std::map<Key, std::vector<SensorProto::FlowInfo>> &got) {
    EXPECT_EQ(got.size(), expected_.size());
    for (const auto &[key, e] : expected_) {
      auto it = got.find(key);
      ASSERT_NE(it, got.end()) << "flow missing, proto " << std::get<4>(key) << " ports " << std::get<2>(key) << "/"
                               << std::get<3>(key);
      ASSERT_EQ(it->second.size(), 1u);
      const auto &fi = it->second[0];
      EXPECT_EQ(fi.flow_features(0).packet_count(), e.packets);
      EXPECT_EQ(fi.flow_features(0).byte_count(), e.bytes);
      EXPECT_EQ(fi.start_time(), e.first_us);
      EXPECT_EQ(fi.end_time(), e.last_us);
      EXPECT_EQ(fi.key().flow_start_time(), e.first_us);
      if (std::get<4>(key) == IPPROTO_TCP) {
        const auto &f = fi.tcp_info().accumulated_flags();
        EXPECT_EQ(f.syn(), e.flags.count("syn") ? e.flags.at("syn") : 0u);
        EXPECT_EQ(f.ack(), e.flags.count("ack") ? e.flags.at("ack") : 0u);
        EXPECT_EQ(f.psh(), e.flags.count("psh") ? e.flags.at("psh") : 0u);
        EXPECT_EQ(f.fin(), e.flags.count("fin") ? e.flags.at("fin") : 0u);
      }
      if (std::get<4>(key) == IPPROTO_ICMP) {
        EXPECT_EQ(static_cast<uint64_t>(fi.icmp_info_size()), e.packets);
      }
    }
  }

  qrv_test::TempDir tmp_;
  std::string dir_;
  std::unique_ptr<TestCerts> certs_;
  std::map<Key, Expected> expected_;
};

TEST_F(ExportEndToEnd, FileUdpAndTlsCollectorsTogetherReceiveEveryFlowOnce) {
  UdpListener udp;
  TlsServer tls(certs_->server_cert, certs_->server_key, certs_->ca);
  ASSERT_TRUE(tls.listening());
  auto conf = base_conf();
  conf.push_back("collector_url: file://SENSOR_ID:flows");
  conf.push_back("collector_url: udp://127.0.0.2:" + udp.port_text());
  conf.push_back("collector_url: ssl://127.0.0.2:" + tls.port_text());
  conf.push_back("ssl_protocol: tls9");  // unknown: the version-flexible method is used
  ASSERT_TRUE(SensorRun::run(dir_, conf, dir_ + "/flows.pcap")) << export_test::read_file(dir_ + "/sensor.log");
  EXPECT_NE(export_test::read_file(dir_ + "/sensor.log").find("Invalid ssl_method tls9. Using tls instead."),
            std::string::npos);
  std::map<Key, std::vector<SensorProto::FlowInfo>> got;
  int file_msgs = 0, udp_msgs = 0, tls_msgs = 0;
  bool complete = false;
  for (const auto &m : export_test::split_frames(export_test::read_file(dir_ + "/e2e-sensor_flows"), &complete))
    collect(m, &got, &file_msgs);
  EXPECT_TRUE(complete);
  for (const auto &m : udp.receive()) collect(m, &got, &udp_msgs);
  // The sensor has exited: its session ends once the server has read everything it sent.
  EXPECT_TRUE(export_test::wait_until([&] { return tls.settled(); }, 30000));
  std::string tls_bytes = tls.data();
  for (const auto &m : export_test::split_frames(tls_bytes, &complete)) collect(m, &got, &tls_msgs);
  EXPECT_TRUE(complete);
  EXPECT_GT(file_msgs, 0);
  EXPECT_GT(udp_msgs, 0);
  EXPECT_GT(tls_msgs, 0);
  check_matches_capture(got);
}

// A distant collector answers a connection after more than the 100 ms a live sensor waits for it.
// A replay reads the file far faster than its export passes would take the handshake along: it
// waits for the connection at start-up, and the collector gets every flow.
TEST_F(ExportEndToEnd, TlsCollectorThatAnswersLateGetsTheWholeReplay) {
  TlsServer tls(certs_->server_cert, certs_->server_key, certs_->ca);
  ASSERT_TRUE(tls.listening());
  tls.answer_after(500);
  auto conf = base_conf();
  conf.push_back("collector_url: ssl://127.0.0.2:" + tls.port_text());
  ASSERT_TRUE(SensorRun::run(dir_, conf, dir_ + "/flows.pcap")) << export_test::read_file(dir_ + "/sensor.log");
  EXPECT_TRUE(export_test::wait_until([&] { return tls.settled(); }, 60000));
  std::map<Key, std::vector<SensorProto::FlowInfo>> got;
  int msgs = 0;
  bool complete = false;
  for (const auto &m : export_test::split_frames(tls.data(), &complete)) collect(m, &got, &msgs);
  EXPECT_TRUE(complete);
  check_matches_capture(got);
}

TEST_F(ExportEndToEnd, CollectorWithWrongCertificateGetsNothing) {
  TlsServer rogue(certs_->rogue_cert, certs_->rogue_key, certs_->ca);
  ASSERT_TRUE(rogue.listening());
  auto conf = base_conf();
  conf.push_back("collector_url: ssl://127.0.0.2:" + rogue.port_text());
  conf.push_back("collector_url: file://SENSOR_ID:flows");
  // Refused after a completed handshake.
  ASSERT_TRUE(SensorRun::run(dir_, conf, dir_ + "/flows.pcap")) << export_test::read_file(dir_ + "/sensor.log");
  EXPECT_TRUE(rogue.data().empty());
  std::string log = export_test::read_file(dir_ + "/sensor.log");
  EXPECT_NE(log.find("Certificate verification error"), std::string::npos) << log;
  // The refused collector's flows went to the one that is connected.
  std::map<Key, std::vector<SensorProto::FlowInfo>> got;
  int msgs = 0;
  for (const auto &m : export_test::split_frames(export_test::read_file(dir_ + "/e2e-sensor_flows"))) collect(m, &got, &msgs);
  check_matches_capture(got);
}

TEST_F(ExportEndToEnd, FlowCollectorToolPrintsTheFileStream) {
  if (access(FLOW_COLLECTOR_PATH, X_OK) != 0) GTEST_SKIP() << "flow-collector is not built";
  auto conf = base_conf();
  conf.push_back("collector_url: file://SENSOR_ID:flows");
  ASSERT_TRUE(SensorRun::run(dir_, conf, dir_ + "/flows.pcap"));
  std::string out_path = dir_ + "/collector.txt";
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    execl(FLOW_COLLECTOR_PATH, "flow-collector", "-c", "file", (dir_ + "/e2e-sensor_flows").c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string text = export_test::read_file(out_path);
  EXPECT_NE(text.find("host_name: \"e2e-host\""), std::string::npos);
  size_t records = 0;
  for (size_t pos = text.find("flow_info {"); pos != std::string::npos; pos = text.find("flow_info {", pos + 1)) records++;
  EXPECT_EQ(records, expected_.size());
}

// The records a collector got, as the sensor's closing line for its channel reports them:
// "collector <url>: <sent> records sent, <dropped> dropped"; false when the line is missing.
bool closing_counts(const std::string &log, const std::string &url, uint64_t *sent, uint64_t *dropped) {
  std::string head = "collector " + url + ": ";
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    unsigned long s = 0, d = 0;
    if (sscanf(log.c_str() + at + head.size(), "%lu records sent, %lu dropped", &s, &d) == 2) {
      *sent = s;
      *dropped = d;
      return true;
    }
  }
  return false;
}

// Once the sensor's session has ended: the TLS collector's last session holds whole frames with
// exactly the `sent` records the sensor's closing line counted.
void expect_every_sent_record_arrived(TlsServer &tls, uint64_t sent) {
  ASSERT_TRUE(export_test::wait_until([&] { return tls.settled(); }, 60000));
  bool complete = false;
  size_t records = 0;
  for (const auto &m : export_test::split_frames(tls.data(), &complete)) {
    SensorProto::FlowInfoFromSensor msg;
    ASSERT_TRUE(msg.ParseFromString(m));
    records += static_cast<size_t>(msg.flow_info_size());
  }
  EXPECT_TRUE(complete);
  EXPECT_EQ(records, sent);
}

// Many short UDP flows, spacing_us apart: the batches outgrow the socket buffers of loopback many times.
void make_many_flows(Capture &c, int count, uint64_t spacing_us = 10) {
  uint64_t t0 = 1700000000000000ull;
  for (int i = 0; i < count; i++) {
    char src[32];
    snprintf(src, sizeof src, "10.7.%d.%d", (i >> 8) & 0xff, i & 0xff);
    c.add(t0 + static_cast<uint64_t>(i) * spacing_us, src, "10.8.0.1", IPPROTO_UDP, static_cast<uint16_t>(1024 + i % 60000),
          53, 0, 20);
  }
}

// End of a replay with a collector that reads slowly: the sensor waits for its channel to send
// everything and ends the session in order, so the collector gets every record counted as sent.
TEST_F(ExportEndToEnd, SlowTlsCollectorGetsEveryRecordAtTheEndOfAReplay) {
  constexpr int kFlows = 30000;
  {
    Capture capture(dir_ + "/many.pcap");
    make_many_flows(capture, kFlows);
  }
  TlsServer tls(certs_->server_cert, certs_->server_key, certs_->ca);
  ASSERT_TRUE(tls.listening());
  tls.read_slowly(2);
  const std::string url = "ssl://127.0.0.2:" + tls.port_text();
  auto conf = base_conf();
  conf.push_back("collector_url: " + url);
  ASSERT_TRUE(SensorRun::run(dir_, conf, dir_ + "/many.pcap")) << export_test::read_file(dir_ + "/sensor.log");
  std::string log = export_test::read_file(dir_ + "/sensor.log");
  uint64_t sent = 0, dropped = 0;
  ASSERT_TRUE(closing_counts(log, url, &sent, &dropped)) << log;
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(sent, static_cast<uint64_t>(kFlows));
  expect_every_sent_record_arrived(tls, sent);
}

// Writes `bytes` into the pipe at `path` once a reader has opened it (the sensor, when its replay
// begins); false when none did within a minute or the write failed. The open does not block: a
// sensor that ended before its replay must not hang the test.
bool feed_pipe(const std::string &path, const std::string &bytes) {
  int fd = -1;
  if (!export_test::wait_until([&] { return (fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                               60000)) {
    return false;
  }
  fcntl(fd, F_SETFL, 0);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == bytes.size();
}

// A TLS collector that dies after its handshake: what the sensor could not send to it is counted
// in its log, and the records it counted as sent are all in the file collector beside it.
TEST_F(ExportEndToEnd, RecordsOfADeadTlsCollectorAreCountedNotLostSilently) {
  TlsServer tls(certs_->server_cert, certs_->server_key, certs_->ca);
  ASSERT_TRUE(tls.listening());
  tls.close_after_handshake();
  const std::string url = "ssl://127.0.0.2:" + tls.port_text();
  auto conf = base_conf();
  conf.push_back("collector_url: file://SENSOR_ID:flows");
  conf.push_back("collector_url: " + url);
  // The capture comes through a pipe, written once the collector has closed: the sensor, which
  // opens the pipe after connecting its collectors, sends its first batch to a peer that is gone.
  // (A write to a peer that has not closed yet is rightly counted as sent.)
  const std::string pipe = dir_ + "/flows.fifo";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0) << strerror(errno);
  bool fed = false;
  ASSERT_TRUE(SensorRun::run(dir_, conf, pipe, nullptr, [&] {
    fed = export_test::wait_until([&] { return tls.finished_sessions() > 0; }, 60000) &&
          feed_pipe(pipe, export_test::read_file(dir_ + "/flows.pcap"));
  })) << export_test::read_file(dir_ + "/sensor.log");
  ASSERT_TRUE(fed);
  std::string log = export_test::read_file(dir_ + "/sensor.log");
  uint64_t file_sent = 0, file_dropped = 0, tls_sent = 0, tls_dropped = 0;
  ASSERT_TRUE(closing_counts(log, "file://SENSOR_ID:flows", &file_sent, &file_dropped)) << log;
  ASSERT_TRUE(closing_counts(log, url, &tls_sent, &tls_dropped)) << log;
  EXPECT_NE(log.find("collector " + url + ": records dropped: "), std::string::npos) << log;
  EXPECT_EQ(tls_sent, 0u);
  EXPECT_GT(tls_dropped, 0u);
  EXPECT_EQ(file_dropped, 0u);
  std::map<Key, std::vector<SensorProto::FlowInfo>> got;
  int msgs = 0;
  for (const auto &m : export_test::split_frames(export_test::read_file(dir_ + "/e2e-sensor_flows"))) {
    collect(m, &got, &msgs);
  }
  size_t file_records = 0;
  for (const auto &[key, list] : got) file_records += list.size();
  EXPECT_EQ(file_records, file_sent);
  EXPECT_EQ(file_sent + tls_dropped, expected_.size());
}

// SIGTERM in the middle of a replay paced at one export pass a second, with a collector that reads
// slowly: the sensor stops reading, exports what it read and flushes its channel, so every record
// it counted as sent arrives and the rest is in its log.
TEST_F(ExportEndToEnd, SigtermMidReplayFlushesTheSlowTlsCollector) {
  constexpr int kFlows = 60000;
  constexpr int kPasses = 12;  // the flows span kPasses seconds of capture time
  {
    Capture capture(dir_ + "/paced.pcap");
    make_many_flows(capture, kFlows, kPasses * 1000000ull / kFlows);
  }
  TlsServer tls(certs_->server_cert, certs_->server_key, certs_->ca);
  ASSERT_TRUE(tls.listening());
  tls.read_slowly(20);
  const std::string url = "ssl://127.0.0.2:" + tls.port_text();
  auto conf = base_conf();
  conf.push_back("collector_url: " + url);
  conf.push_back("sleep_after_export: 1");
  auto two_passes_paced = [](const std::string &log) {
    size_t at = log.find("Sleeping for");
    return at != std::string::npos && log.find("Sleeping for", at + 1) != std::string::npos;
  };
  ASSERT_TRUE(SensorRun::run(dir_, conf, dir_ + "/paced.pcap", two_passes_paced))
      << export_test::read_file(dir_ + "/sensor.log");
  std::string log = export_test::read_file(dir_ + "/sensor.log");
  EXPECT_NE(log.find("Stopped by signal 15"), std::string::npos) << log;
  size_t paced = 0;
  for (size_t at = log.find("Sleeping for"); at != std::string::npos; at = log.find("Sleeping for", at + 1)) paced++;
  EXPECT_LT(paced, static_cast<size_t>(kPasses) - 2) << "the replay was not stopped early";
  uint64_t sent = 0, dropped = 0;
  ASSERT_TRUE(closing_counts(log, url, &sent, &dropped)) << log;
  EXPECT_GT(sent, 0u);
  expect_every_sent_record_arrived(tls, sent);
}

// A collector that never connects: the records of each pass are dropped, and that is said at the
// default level once per pass with the count.
TEST_F(ExportEndToEnd, RecordsWithNoCollectorConnectedAreCountedOncePerPass) {
  std::string port;
  {
    TlsServer gone(certs_->server_cert, certs_->server_key, certs_->ca);
    ASSERT_TRUE(gone.listening());
    port = gone.port_text();
  }  // nothing listens on its port any more
  auto conf = base_conf();
  conf.push_back("collector_url: ssl://127.0.0.2:" + port);
  SensorRun::run(dir_, conf, dir_ + "/flows.pcap");
  std::string log = export_test::read_file(dir_ + "/sensor.log");
  const std::string message = " flow records dropped: no collector connected";
  size_t lines = qrv_test::LinesWith(log, message);
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LT(lines, expected_.size()) << log;
  EXPECT_GE(qrv_test::SumOfCounts(log, message), expected_.size()) << log;
}

}  // namespace
