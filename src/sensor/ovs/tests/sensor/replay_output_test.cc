// What a capture-file replay exports to a file collector, byte for byte, against digests kept in
// golden/replay_outputs.txt: any change of the flow path that changes one exported record shows here.
// Four captures: the replay benchmark's mix (smaller), the same with few flows live at a time, bursts
// of many flows live at once, and a diverse one of protocols, anomalies, cut frames and long idle
// gaps. With QRV_WRITE_GOLDEN=1 the test writes the file instead.
#include "flow_info.pb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

#include "export_peers.h"
#include "file_collector.h"
#include "pcap_writer.h"
#include "sensor/common/collector.h"
#include "sensor/common/flow_table.h"
#include "sensor/common/packet_parse.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/ovs/pb_export.h"
#include "sensor/ovs/pcap_file.h"
#include "sha256sum.h"
#include "synthetic_mix.h"
#include "temp_dir.h"

namespace {

using namespace sensor_test;

constexpr uint64_t kT0 = 1700000000000000ull;  // µs

// One round of the diverse capture: every kind of frame the parser tells apart, for a handful of
// flows that change from round to round.
void WriteDiverseRound(PcapWriter &w, std::mt19937 &rng, uint64_t &t, uint32_t round) {
  auto add = [&](const Bytes &frame, size_t cut = 0) {
    uint32_t wire = static_cast<uint32_t>(frame.size());
    Bytes captured = frame;
    if (cut != 0 && cut < captured.size()) captured.resize(cut);
    w.Add(t, captured, wire);
    t += 1 + rng() % 3000;
  };
  uint8_t host = static_cast<uint8_t>(1 + round % 5);
  uint32_t a = ip4(10, 1, 0, host);
  uint32_t b = ip4(10, 2, 0, static_cast<uint8_t>(1 + rng() % 3));
  for (uint32_t i = 0; i < 6; i++) {
    TcpOpts tcp;
    tcp.sport = static_cast<uint16_t>(41000 + rng() % 4);
    tcp.dport = (i & 1) ? 443 : 22;
    tcp.flags = static_cast<uint16_t>(rng() % 0x200);  // every mix, NS included
    tcp.seq = rng();
    tcp.ack = rng() % 4 == 0 ? 0 : rng();
    tcp.window = static_cast<uint16_t>(rng());
    tcp.urg = rng() % 5 == 0 ? static_cast<uint16_t>(rng()) : 0;
    tcp.option_words = static_cast<uint8_t>(rng() % 11);
    tcp.payload = rng() % 3 == 0 ? 0 : rng() % 1400;
    Ipv4Opts ip;
    ip.src = (i & 2) ? b : a;
    ip.dst = (i & 2) ? a : b;
    if (ip.src == b) std::swap(tcp.sport, tcp.dport);
    ip.ttl = static_cast<uint8_t>(60 + rng() % 3);
    ip.id = static_cast<uint16_t>(rng());
    ip.flags_frag = rng() % 4 == 0 ? 0 : 0x4000;
    ip.options_words = rng() % 6 == 0 ? static_cast<uint8_t>(1 + rng() % 3) : 0;
    ip.proto = 6;
    add(Frame(Ethernet(0x0800, i == 5 ? std::vector<uint16_t>{0x8100} : std::vector<uint16_t>{}), Ipv4(ip, Tcp(tcp))),
        rng() % 8 == 0 ? 14 + rng() % 60 : 0);
  }
  // DNS query and answer.
  Ipv4Opts dns;
  dns.src = a;
  dns.dst = ip4(10, 0, 0, 53);
  dns.proto = 17;
  uint16_t dns_port = static_cast<uint16_t>(50000 + round % 7);
  add(Frame(Ethernet(0x0800), Ipv4(dns, Udp(dns_port, 53, Bytes(30 + rng() % 40, 0x11)))));
  std::swap(dns.src, dns.dst);
  add(Frame(Ethernet(0x0800), Ipv4(dns, Udp(53, dns_port, Bytes(60 + rng() % 200, 0x22)))));
  // DHCPv4 and DHCPv6.
  Ipv4Opts dhcp;
  dhcp.src = 0;
  dhcp.dst = ip4(255, 255, 255, 255);
  dhcp.proto = 17;
  Bytes chaddr = {0x02, 0x00, 0x00, 0x00, 0x00, host};
  add(Frame(Ethernet(0x0800), Ipv4(dhcp, Udp(68, 67, Dhcp4(0x1000 + round % 3, chaddr)))));
  Ipv6Opts v6;
  v6.src_last = host;
  v6.next_header = 17;
  Bytes duid = {0x00, 0x03, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, host};
  add(Frame(Ethernet(0x86DD), Ipv6(v6, {}, Udp(546, 547, Dhcp6(1, 0x00abc0 + round % 2, {{1, duid}})))));
  // ICMP echo both ways, ICMPv6 echo, an ICMP error.
  Ipv4Opts icmp;
  icmp.src = a;
  icmp.dst = b;
  icmp.proto = 1;
  add(Frame(Ethernet(0x0800), Ipv4(icmp, Icmp(8, 0, 56))));
  std::swap(icmp.src, icmp.dst);
  add(Frame(Ethernet(0x0800), Ipv4(icmp, Icmp(0, 0, 56))));
  add(Frame(Ethernet(0x0800), Ipv4(icmp, Icmp(3, static_cast<uint8_t>(rng() % 4), 28))));
  v6.next_header = 58;
  add(Frame(Ethernet(0x86DD), Ipv6(v6, {}, Icmp(128, 0, 16))));
  // ARP request and reply.
  add(Frame(Ethernet(0x0806), Arp(1, a, b)));
  add(Frame(Ethernet(0x0806), Arp(2, b, a)));
  // IPv4 fragments: the first with the transport header, then the rest, one tiny.
  Ipv4Opts frag;
  frag.src = a;
  frag.dst = b;
  frag.proto = 17;
  frag.id = static_cast<uint16_t>(rng());
  frag.flags_frag = 0x2000;
  add(Frame(Ethernet(0x0800), Ipv4(frag, Udp(40500, 9000, Bytes(600, 0x33)))));
  frag.flags_frag = static_cast<uint16_t>(0x2000 | 76);
  add(Frame(Ethernet(0x0800), Ipv4(frag, Bytes(round % 2 ? 8 : 600, 0x44))));
  frag.flags_frag = 152;
  add(Frame(Ethernet(0x0800), Ipv4(frag, Bytes(100, 0x55))));
  // IPv6 with extension headers: hop-by-hop then TCP, a fragment header then UDP, one cut short.
  TcpOpts tcp6;
  tcp6.sport = 42000;
  tcp6.dport = 8443;
  tcp6.flags = round % 3 == 0 ? 0x02 : 0x18;
  tcp6.payload = rng() % 500;
  v6.next_header = 0;
  add(Frame(Ethernet(0x86DD), Ipv6(v6, {6, 0, 1, 4, 0, 0, 0, 0}, Tcp(tcp6))));
  v6.next_header = 44;
  add(Frame(Ethernet(0x86DD), Ipv6(v6, {17, 0, 0, 1, 0, 0, 0, static_cast<uint8_t>(round)}, Udp(42001, 5353, Bytes(40, 0)))));
  v6.next_header = 60;
  add(Frame(Ethernet(0x86DD), Ipv6(v6, {6, 4, 1, 4, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, Tcp(tcp6))), 14 + 40 + 10);
  // Double-tagged VLAN UDP and a frame cut inside its Ethernet header.
  Ipv4Opts vlan;
  vlan.src = a;
  vlan.dst = ip4(10, 3, 0, 1);
  vlan.proto = 17;
  add(Frame(Ethernet(0x0800, {0x88a8, 0x8100}), Ipv4(vlan, Udp(7000, 7001, Bytes(rng() % 300, 0x66)))));
  add(Frame(Ethernet(0x0800), Ipv4(vlan, Udp(7000, 7001, Bytes(10, 0)))), 9);
  // Now and then a long quiet time, after which idle records age out.
  if (round % 9 == 8) t += 20000000 + rng() % 40000000;
  if (round % 4 == 3) t += 600000 + rng() % 900000;
}

struct ReplayCase {
  const char *name;
  // Writes the capture; flow records are aged out after `timeout` quiet export passes.
  void (*write)(PcapWriter &w);
  uint16_t timeout;
  // 0 keeps ARP and the sensor's own collector flows.
  uint32_t drop_special_flows;
};

const ReplayCase kCases[] = {
    {"bench_mix", [](PcapWriter &w) { sensor_bench::WriteMixCapture(w, 12000, 10, 3000); }, 3, 1},
    {"few_live", [](PcapWriter &w) { sensor_bench::WriteMixCapture(w, 3000, 12, 64); }, 3, 1},
    // Bursts of 40,000 records live in one export pass: more than the export encodes at a time.
    {"dense",
     [](PcapWriter &w) {
       uint64_t t = kT0;
       for (uint32_t burst = 0; burst < 2; burst++) {
         for (uint32_t i = 0; i < 4; i++) {
           for (uint32_t flow = 0; flow < 20000; flow++) {
             uint32_t wire = 0;
             Bytes frame = sensor_bench::MixFrame(flow, burst * 4 + i, &wire);
             if (frame.size() > 128) frame.resize(128);
             w.Add(t++, frame, wire);
           }
         }
         t += 250000;
       }
     },
     3, 1},
    {"diverse",
     [](PcapWriter &w) {
       std::mt19937 rng(5);
       uint64_t t = kT0;
       for (uint32_t round = 0; round < 400; round++) WriteDiverseRound(w, rng, t, round);
     },
     2, 0},
};

class ReplayOutputTest : public ::testing::TestWithParam<ReplayCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qrv_test::TempDir();
    dir_->Enter();
    dir_->Write("sensor_id", "replay-out\n");
    ASSERT_EQ(init_sensor_config(), 0);
    sensor_conf.hostname = sensor_conf_strdup("replay-host");
    ASSERT_EQ(build_hostname_id(), 0);
    sensor_conf.pcap_file = sensor_conf_strdup("replay.pcap");
    sensor_conf.export_interval = 100;
    sensor_conf.enable_data_flowlet_track = 1;
    loglevel = LOG_LVL_ALWAYS;
    ASSERT_EQ(init_proto_export(), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Replays the capture as -r does into a fresh file collector; the collector file's bytes.
  std::string Replay(const std::string &pcap, uint16_t timeout) {
    EXPECT_EQ(conf_collector_url("file://SENSOR_ID:flows", COLLECTOR_TARGET_FLOW), 1);
    EXPECT_EQ(init_flow_table(65536, timeout), 0);
    seed_packet_random(12345);
    uint64_t previous = 0;
    timeval prev_ts = {0, 0};
    pcap_handler_file_args args = {&previous, &prev_ts, 0, {0, 0}};
    EXPECT_EQ(replay_pcap_file(pcap.c_str(), 0, &args), 0);
    destroy_flow_table();
    std::string bytes = export_test::read_collector_file(dir_->File("replay-out_flows"));
    unlink(dir_->File("replay-out_flows").c_str());
    return bytes;
  }

  static qrv_test::TempDir *dir_;
};

qrv_test::TempDir *ReplayOutputTest::dir_ = nullptr;

// "name records digest" per line.
std::map<std::string, std::string> ReadGolden(const std::string &path) {
  std::map<std::string, std::string> out;
  std::string text = export_test::read_file(path);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    size_t space = line.find(' ');
    if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
    at = end + 1;
  }
  return out;
}

TEST_P(ReplayOutputTest, ExportedBytesMatchTheGolden) {
  const ReplayCase &c = GetParam();
  std::string pcap = dir_->File(std::string(c.name) + ".pcap");
  {
    PcapWriter w(pcap);
    ASSERT_TRUE(w.ok());
    c.write(w);
  }
  sensor_conf.drop_special_flows = c.drop_special_flows;
  std::string bytes = Replay(pcap, c.timeout);
  // The file must decode whole; the diverse capture must reach every kind of record it is made for.
  bool complete = false;
  auto frames = export_test::split_frames(bytes, &complete);
  ASSERT_TRUE(complete);
  uint64_t records = 0;
  std::set<std::string> kinds;
  for (const auto &f : frames) {
    SensorProto::FlowInfoFromSensor msg;
    ASSERT_TRUE(msg.ParseFromString(f));
    ASSERT_EQ(msg.sensor_id(), "replay-out");
    records += static_cast<uint64_t>(msg.flow_info_size());
    for (const auto &fi : msg.flow_info()) {
      kinds.insert("key" + std::to_string(fi.key().key_type()));
      if (fi.icmp_info_size() != 0) kinds.insert("icmp");
      if (fi.key().proto() == ARP_PROTO_REQUEST || fi.key().proto() == ARP_PROTO_REPLY) kinds.insert("arp");
      if (fi.has_tcp_info() && fi.tcp_info().has_syn_with_data()) kinds.insert("syn_with_data");
      if (fi.ip_info().ip_options_present()) kinds.insert("ip_options");
      if (fi.ip_info().fragment_seen()) kinds.insert("fragment");
      if (fi.flow_features(0).data_flowlet_info_size() != 0) kinds.insert("flowlet");
    }
  }
  ASSERT_GT(records, 100u);
  if (strcmp(c.name, "diverse") == 0) {
    EXPECT_EQ(kinds, (std::set<std::string>{"key1", "key2", "key4", "key5", "arp", "icmp", "syn_with_data",
                                            "ip_options", "fragment", "flowlet"}));
  }
  dir_->Write("out", bytes);
  std::string line = std::to_string(records) + " " + qrv_test::Sha256sum(dir_->File("out"));

  const std::string golden = std::string(QRV_REPLAY_GOLDEN_DIR) + "/replay_outputs.txt";
  const char *write = getenv("QRV_WRITE_GOLDEN");
  if (write != nullptr && strcmp(write, "1") == 0) {
    auto all = ReadGolden(golden);
    all[c.name] = line;
    std::string text;
    for (const auto &[name, value] : all) text += name + " " + value + "\n";
    FILE *f = fopen(golden.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  EXPECT_EQ(line, ReadGolden(golden)[c.name]);
}

INSTANTIATE_TEST_SUITE_P(Captures, ReplayOutputTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReplayCase> &p) { return std::string(p.param.name); });

}  // namespace
