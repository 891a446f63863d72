// Flow export passes over a real flow table into UDP and file collectors on loopback, and the
// process lookups of TCP flows of real loopback connections.
#include "flow_info.pb.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <stop_token>
#include <thread>
#include <tuple>
#include <vector>

#include "sensor/common/collector.h"
#include "sensor/common/dropped_flows.h"
#include "export_peers.h"
#include "loopback_tcp.h"
#include "pcap_writer.h"
#include "temp_dir.h"
#include "sensor/common/flow_table.h"
#include "sensor/common/packet_parse.h"
#include "sensor/common/pid_lookup.h"
#include "sensor/ovs/export_internal.h"
#include "sensor/ovs/pb_export.h"
#include "sensor/ovs/sock_diag.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "stdout_capture.h"

using export_test::UdpListener;

namespace {

uint32_t ip4(const char *text) {
  uint32_t a = 0;
  inet_pton(AF_INET, text, &a);
  return a;
}

struct FlowSpec {
  uint32_t src, dst;
  uint16_t sport, dport;
  uint8_t proto;
  uint32_t pkts, bytes;
};

// Identity of an exported flow record as a collector reads it.
using FlowId = std::tuple<std::string, std::string, uint32_t, uint32_t, uint32_t>;

FlowId id_of(const SensorProto::FlowInfo &fi) {
  return {fi.key().src_address(), fi.key().dst_address(), fi.key().src_port(), fi.key().dst_port(),
          fi.key().proto()};
}

FlowId id_of(const FlowSpec &f) {
  return {std::string(reinterpret_cast<const char *>(&f.src), 4), std::string(reinterpret_cast<const char *>(&f.dst), 4),
          f.proto == IPPROTO_ICMP ? 0u : f.sport, f.proto == IPPROTO_ICMP ? 0u : f.dport, f.proto};
}

// How often text stands in out.
size_t count_of(const std::string &out, const std::string &text) {
  size_t n = 0;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
  return n;
}

class ExportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    init_sensor_config();
    sensor_conf.hostname = strdup("export-host");
    sensor_conf.sensor_id = strdup("sensor-42");
    ASSERT_EQ(build_hostname_id(), 0);
    // Capture-file mode: passes run on the test's thread.
    sensor_conf.pcap_file = strdup("test.pcap");
    sensor_conf.export_size = 65536;
    ASSERT_EQ(init_proto_export(), 0);
    ASSERT_EQ(dropped_flows_ht_init(), 0);
  }

  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_EQ(getcwd(old_cwd_, sizeof(old_cwd_)), old_cwd_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    sensor_conf.drop_special_flows = 1;
    sensor_conf.drop_collector_port = 0;
    sensor_conf.export_size = 65536;
    sensor_conf.enable_data_flowlet_track = 0;
    dropped_flows_ht_clear();
    ASSERT_EQ(init_flow_table(65536, 5), 0);
    now_ = timeval{1700000000, 250000};
  }

  void TearDown() override {
    close_collectors(0);
    destroy_flow_table();
    ASSERT_EQ(chdir(old_cwd_), 0);
  }

  flow_record *add_flow(const FlowSpec &f, uint16_t timeout = 5) {
    flow_key key{};
    key.key_type = KEY_TYPE_IPV4;
    key.proto = f.proto;
    key.src_port = f.sport;
    key.dst_port = f.dport;
    key.eth_type = 0x0800;
    key.ipv4.src_ip = f.src;
    key.ipv4.dst_ip = f.dst;
    lock_flow_table();
    int created = 0;
    flow_record *rec = find_or_insert_flow_record(&key, &now_, &created);
    if (rec != nullptr) {
      if (!rec->active) {
        rec->active = 1;
        num_active_flows++;
        rec->first_seen_tv = now_;
      }
      rec->tx_pkts += f.pkts;
      rec->txBytes += f.bytes;
      rec->last_seen_tv = now_;
      rec->last_cached_ttl = 64;
      rec->timeout = timeout;
    }
    unlock_flow_table();
    return rec;
  }

  std::vector<FlowSpec> many_flows(int n, uint8_t proto = IPPROTO_TCP) {
    std::vector<FlowSpec> flows;
    for (int i = 0; i < n; i++) {
      flows.push_back({htonl(0x0a000000u + static_cast<uint32_t>(i / 250)), ip4("10.9.9.9"),
                       static_cast<uint16_t>(20000 + i % 250), 443, proto, static_cast<uint32_t>(i % 7 + 1),
                       static_cast<uint32_t>((i % 7 + 1) * 100)});
    }
    return flows;
  }

  void add_collector(const std::string &url) { ASSERT_EQ(conf_collector_url(url.c_str(), COLLECTOR_TARGET_FLOW), 1); }

  static std::vector<SensorProto::FlowInfoFromSensor> parse_all(const std::vector<std::string> &messages) {
    std::vector<SensorProto::FlowInfoFromSensor> out;
    for (const auto &m : messages) {
      SensorProto::FlowInfoFromSensor msg;
      EXPECT_TRUE(msg.ParseFromString(m));
      // Every message begins with the packed host name and sensor id.
      EXPECT_EQ(m.compare(0, static_cast<size_t>(g_host_name_id_size),
                          std::string(reinterpret_cast<const char *>(g_hostname_id_buf),
                                      static_cast<size_t>(g_host_name_id_size))),
                0);
      EXPECT_EQ(msg.host_name(), "export-host");
      EXPECT_EQ(msg.sensor_id(), "sensor-42");
      out.push_back(msg);
    }
    return out;
  }

  std::vector<SensorProto::FlowInfoFromSensor> file_messages(const std::string &path) {
    bool complete = false;
    auto frames = export_test::split_frames(export_test::read_file(path), &complete);
    EXPECT_TRUE(complete) << path;
    return parse_all(frames);
  }

  void pass() { export_and_send(now_, 0); }

  qrv_test::TempDir tmp_;
  std::string dir_;
  char old_cwd_[4096];
  timeval now_{};
};

TEST_F(ExportTest, ActiveRecordsReachEachCollectorByHash) {
  UdpListener udp;
  add_collector("udp://127.0.0.2:" + udp.port_text());
  add_collector("file://SENSOR_ID:flows");
  auto flows = many_flows(300);
  std::map<FlowId, FlowSpec> expected;
  std::map<FlowId, uint32_t> slot_of;
  for (const auto &f : flows) {
    flow_record *rec = add_flow(f);
    ASSERT_NE(rec, nullptr);
    expected[id_of(f)] = f;
    slot_of[id_of(f)] = (ordered_flow_key_hash(&rec->key) & (flow_records_size - 1)) % 2;
  }
  pass();
  auto udp_msgs = parse_all(udp.receive());
  auto file_msgs = file_messages("sensor-42_flows");
  std::map<FlowId, uint32_t> seen;
  for (uint32_t slot = 0; slot < 2; slot++) {
    for (const auto &msg : slot == 0 ? udp_msgs : file_msgs) {
      for (const auto &fi : msg.flow_info()) {
        FlowId id = id_of(fi);
        ASSERT_TRUE(expected.count(id));
        EXPECT_EQ(slot_of[id], slot);
        const FlowSpec &f = expected[id];
        ASSERT_EQ(fi.flow_features_size(), 1);
        EXPECT_EQ(fi.flow_features(0).packet_count(), f.pkts);
        EXPECT_EQ(fi.flow_features(0).byte_count(), f.bytes);
        EXPECT_EQ(fi.start_time(), 1700000000250000u);
        EXPECT_EQ(fi.end_time(), 1700000000250000u);
        EXPECT_EQ(fi.key().key_type(), SensorProto::FlowKey::IPV4);
        EXPECT_TRUE(fi.has_tcp_info());
        EXPECT_EQ(fi.ip_info().last_cached_ttl(), 64u);
        EXPECT_TRUE(fi.has_process_id());
        seen[id]++;
      }
    }
  }
  EXPECT_EQ(seen.size(), flows.size());
  for (const auto &s : seen) EXPECT_EQ(s.second, 1u);
  // Nothing new happened: the next pass exports nothing.
  pass();
  EXPECT_TRUE(udp.receive(100).empty());
  EXPECT_EQ(file_messages("sensor-42_flows").size(), file_msgs.size());
}

TEST_F(ExportTest, DownCollectorsFlowsGoToConnectedSlotAtHashModuloConnected) {
  add_collector("file://a:flows");
  add_collector("file://bad/name:flows");  // no such directory: this slot stays down
  add_collector("file://c:flows");
  ASSERT_FALSE(is_collector_connected(1));
  set_proto_export_iface_info_changed(0);
  std::map<FlowId, uint32_t> hash_of;
  for (const auto &f : many_flows(200)) {
    hash_of[id_of(f)] = ordered_flow_key_hash(&add_flow(f)->key) & (flow_records_size - 1);
  }
  pass();
  const int connected[2] = {0, 2};
  std::map<std::string, int> file_slot = {{"a_flows", 0}, {"c_flows", 2}};
  size_t total = 0;
  for (const auto &[file, slot] : file_slot) {
    for (const auto &msg : file_messages(file)) {
      for (const auto &fi : msg.flow_info()) {
        uint32_t h = hash_of.at(id_of(fi));
        int want = static_cast<int>(h % 3);
        if (want == 1) want = connected[h % 2];
        EXPECT_EQ(want, slot);
        total++;
      }
    }
  }
  EXPECT_EQ(total, hash_of.size());
  // The list of connected collectors changed: the interface message goes out again.
  EXPECT_EQ(get_proto_export_iface_info_changed(), 1);
}

TEST_F(ExportTest, WithoutConnectedCollectorsRecordsStillAge) {
  add_collector("file://x/y:flows");  // no such directory: down
  FlowSpec f{ip4("10.0.0.1"), ip4("10.0.0.2"), 1000, 80, IPPROTO_TCP, 1, 60};
  add_flow(f, 2);
  ASSERT_EQ(total_number_flows, 1u);
  pass();
  EXPECT_EQ(total_number_flows, 1u);
  EXPECT_EQ(num_active_flows, 0u);
  pass();
  EXPECT_EQ(total_number_flows, 0u);
}

// A record that leaves the table in the pass that exports it is sent from the record itself, after the
// scan: its data and ICMP offsets must arrive whole, next to copies of the records that stay.
TEST_F(ExportTest, RecordsExpiringInTheirExportPassArriveWhole) {
  add_collector("file://SENSOR_ID:flows");
  std::map<FlowId, FlowSpec> expected;
  auto flows = many_flows(40, IPPROTO_UDP);
  for (size_t i = 0; i < flows.size(); i++) {
    flow_record *rec = add_flow(flows[i], i % 2 == 0 ? 1 : 5);  // even ones expire in this pass
    ASSERT_NE(rec, nullptr);
    expected[id_of(flows[i])] = flows[i];
  }
  FlowSpec ping{ip4("10.7.0.1"), ip4("10.7.0.2"), 8, 0, IPPROTO_ICMP, 3, 294};
  flow_record *icmp = add_flow(ping, 1);
  flow_record_cold *icmp_cold = flow_cold_part(icmp);
  ASSERT_NE(icmp_cold, nullptr);
  icmp_cold->pkt_arrival_time = static_cast<uint32_t *>(calloc(ICMP_ARRIVAL_ENTRIES, sizeof(uint32_t)));
  for (int i = 0; i < 3; i++) icmp_cold->pkt_arrival_time[i] = 500u * static_cast<uint32_t>(i + 1);
  expected[id_of(ping)] = ping;
  pass();
  EXPECT_EQ(total_number_flows, 20u);  // the odd ones stay
  EXPECT_EQ(num_active_flows, 0u);
  size_t seen = 0;
  for (const auto &msg : file_messages("sensor-42_flows")) {
    for (const auto &fi : msg.flow_info()) {
      ASSERT_TRUE(expected.count(id_of(fi)));
      const FlowSpec &f = expected[id_of(fi)];
      EXPECT_EQ(fi.flow_features(0).packet_count(), f.pkts);
      EXPECT_EQ(fi.flow_features(0).byte_count(), f.bytes);
      EXPECT_EQ(fi.ip_info().last_cached_ttl(), 64u);
      if (f.proto == IPPROTO_ICMP) {
        ASSERT_EQ(fi.icmp_info_size(), 3);
        EXPECT_EQ(fi.icmp_info(2).time_from_start_time(), 1500u);
        EXPECT_EQ(fi.icmp_info(2).type(), 8u);
      }
      seen++;
    }
  }
  EXPECT_EQ(seen, expected.size());
}

TEST_F(ExportTest, RecordTooLargeForExportSizeIsDroppedAndOthersFollow) {
  add_collector("file://SENSOR_ID:flows");
  FlowSpec small{ip4("10.0.0.1"), ip4("10.0.0.2"), 1000, 80, IPPROTO_UDP, 1, 60};
  add_flow(small);
  pass();
  auto probe = export_test::read_file("sensor-42_flows");
  ASSERT_GT(probe.size(), 4u);
  uint32_t one_record = static_cast<uint32_t>(probe.size() - 4);
  // Room for one small record per batch, but not for an ICMP record with 16 arrival offsets.
  sensor_conf.export_size = one_record + 4;
  FlowSpec icmp{ip4("10.0.0.3"), ip4("10.0.0.4"), 8, 0, IPPROTO_ICMP, 16, 1600};
  flow_record *rec = add_flow(icmp);
  {
    qrv::MutexLock table(flow_table_mutex);
    flow_record_cold *rec_cold = flow_cold_part(rec);
    ASSERT_NE(rec_cold, nullptr);
    rec_cold->pkt_arrival_time = static_cast<uint32_t *>(calloc(ICMP_ARRIVAL_ENTRIES, sizeof(uint32_t)));
    for (int i = 0; i < ICMP_ARRIVAL_ENTRIES; i++) rec_cold->pkt_arrival_time[i] = 1000u * static_cast<uint32_t>(i);
  }
  for (int i = 0; i < 3; i++) add_flow({ip4("10.0.1.1"), ip4("10.0.0.2"), static_cast<uint16_t>(2000 + i), 80, IPPROTO_UDP, 1, 60});
  pass();
  auto msgs = file_messages("sensor-42_flows");
  ASSERT_EQ(msgs.size(), 4u);  // the probe, then one batch per small record
  for (size_t i = 1; i < msgs.size(); i++) {
    ASSERT_EQ(msgs[i].flow_info_size(), 1);
    EXPECT_EQ(msgs[i].flow_info(0).key().proto(), static_cast<uint32_t>(IPPROTO_UDP));
  }
  // With room, the ICMP record carries one entry per packet, type and code, and no ports.
  sensor_conf.export_size = 65536;
  add_flow(icmp);
  pass();
  msgs = file_messages("sensor-42_flows");
  const auto &fi = msgs.back().flow_info(0);
  EXPECT_FALSE(fi.key().has_src_port());
  EXPECT_FALSE(fi.has_tcp_info());
  ASSERT_EQ(fi.icmp_info_size(), 16);
  EXPECT_EQ(fi.icmp_info(3).time_from_start_time(), 3000u);
  EXPECT_EQ(fi.icmp_info(3).type(), 8u);
  EXPECT_EQ(fi.icmp_info(3).code(), 0u);
}

TEST_F(ExportTest, UdpBatchesFitOneDatagramWhateverTheExportSize) {
  UdpListener udp;
  add_collector("udp://127.0.0.2:" + udp.port_text());
  ASSERT_EQ(sensor_conf.export_size, 65536u);
  auto flows = many_flows(3000);
  for (const auto &f : flows) add_flow(f);
  pass();
  auto datagrams = udp.receive();
  size_t records = 0;
  for (const auto &d : datagrams) {
    EXPECT_LE(d.size(), MAX_UDP_DATAGRAM);
  }
  for (const auto &msg : parse_all(datagrams)) records += static_cast<size_t>(msg.flow_info_size());
  EXPECT_GT(datagrams.size(), 1u);
  EXPECT_EQ(records, flows.size());
}

TEST_F(ExportTest, CollectorsOwnTcpFlowsAreSkippedButAged) {
  UdpListener udp;
  add_collector("udp://127.0.0.2:" + udp.port_text());
  uint16_t port = static_cast<uint16_t>(udp.port());
  FlowSpec to_collector{ip4("10.0.0.1"), ip4("127.0.0.2"), 40000, port, IPPROTO_TCP, 3, 300};
  FlowSpec from_collector{ip4("127.0.0.2"), ip4("10.0.0.1"), port, 40000, IPPROTO_TCP, 3, 300};
  FlowSpec udp_to_collector{ip4("10.0.0.1"), ip4("127.0.0.2"), 40001, port, IPPROTO_UDP, 3, 300};
  FlowSpec other{ip4("10.0.0.1"), ip4("10.0.0.7"), 40002, 22, IPPROTO_TCP, 1, 100};
  add_flow(to_collector, 1);
  add_flow(from_collector, 1);
  add_flow(udp_to_collector, 1);
  add_flow(other, 1);
  pass();
  std::set<FlowId> got;
  for (const auto &msg : parse_all(udp.receive()))
    for (const auto &fi : msg.flow_info()) got.insert(id_of(fi));
  EXPECT_EQ(got, (std::set<FlowId>{id_of(udp_to_collector), id_of(other)}));
  EXPECT_EQ(total_number_flows, 0u);
}

TEST_F(ExportTest, DropCollectorPortSkipsMatchingTcpFlows) {
  add_collector("file://SENSOR_ID:flows");
  sensor_conf.drop_special_flows = 0;
  sensor_conf.drop_collector_port = 5640;
  add_flow({ip4("10.0.0.1"), ip4("10.0.0.2"), 5640, 1234, IPPROTO_TCP, 1, 60});
  add_flow({ip4("10.0.0.1"), ip4("10.0.0.2"), 5641, 1234, IPPROTO_TCP, 1, 60});
  pass();
  auto msgs = file_messages("sensor-42_flows");
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_EQ(msgs[0].flow_info_size(), 1);
  EXPECT_EQ(msgs[0].flow_info(0).key().src_port(), 5641u);
}

TEST_F(ExportTest, FlowInfoCarriesTheRecordsObservations) {
  add_collector("file://SENSOR_ID:flows");
  sensor_conf.enable_data_flowlet_track = 1;
  flow_record *rec = add_flow({ip4("192.168.1.10"), ip4("192.168.1.20"), 51000, 443, IPPROTO_TCP, 10, 5000});
  {
    qrv::MutexLock table(flow_table_mutex);
    rec->key.iface_id = 0;  // the key stays as inserted; interface set below through a fresh record
    rec->sll_pkttype = 5;
    rec->client_endpoint = SRC_IS_CLIENT;
    rec->pid = 4242;
    rec->ip_options_present = 1;
    rec->fragment_seen = 1;
    rec->ip_packet_id = htons(0x1234);
    rec->ip_dont_frag_set = 1;
    flow_record_cold *rec_cold = flow_cold_part(rec);
    ASSERT_NE(rec_cold, nullptr);
    rec_cold->policy.deny_policy = 2;
    rec->current_burst = 700;
    rec->current_burst_tv = timeval{1700000000, 260000};
    rec->max_burst = 900;
    rec->max_burst_tv = timeval{1700000001, 250000};
    rec->num_flowlets = 3;
    rec->random_packet_length = 1200;
    rec->packet_length_bins = 0x0005;
    rec->tcp_tx_stats.tcp_flags_count[TCP_FLAG_SYN_BIT] = 1;
    rec->tcp_tx_stats.tcp_flags_count[TCP_FLAG_ACK_BIT] = 9;
    rec->tcp_tx_stats.tcp_syn_with_data = 1;
    rec->tcp_tx_stats.possible_retransmission = 1;
    rec->tcp_tx_stats.seq_no = 4000000000u;
    rec->tcp_tx_stats.ack_no = 77;
    rec->tcp_tx_stats.tcp_hdr_opts_bins = 0x2;
    rec->tcp_tx_stats.receive_window_bins = 0x21;
    rec_cold->ss.tcp_rtt_usec = 350;
    rec->handshake_timed = 1;
    rec->tcp_handshake_usec = 0x100000000ull;  // low 32 bits zero: not written
    rec->tcp_syn_only_count = 1;
    rec_cold->flowlet_pkt_cnt = 4;
    rec_cold->flowlet_byte_cnt = 4000;
    rec_cold->flowlet_start_time = 1700000000250000u + 100;
    rec_cold->flowlet_end_time = 1700000000250000u + 900;
    rec_cold->flowlet_first_pkt_seq_no = 11;
    rec->flow_start_time = 1699999999000005u;
  }
  pass();
  auto msgs = file_messages("sensor-42_flows");
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_EQ(msgs[0].flow_info_size(), 1);
  const auto &fi = msgs[0].flow_info(0);
  EXPECT_EQ(fi.key().flow_start_time(), 1699999999000005u);
  EXPECT_FALSE(fi.has_interface_id());
  EXPECT_FALSE(fi.on_ingress());
  EXPECT_TRUE(fi.has_on_ingress());
  EXPECT_TRUE(fi.source_is_client());
  EXPECT_EQ(fi.process_id(), 4242);
  EXPECT_FALSE(fi.has_pkt_drop_count());
  const auto &ip = fi.ip_info();
  EXPECT_EQ(ip.ip_options_present(), 1u);
  EXPECT_EQ(ip.fragment_seen(), 1u);
  EXPECT_FALSE(ip.has_ttl_changed());
  EXPECT_EQ(ip.packet_id(), 0x1234u);
  EXPECT_EQ(ip.dont_fragment_set(), 1u);
  EXPECT_EQ(ip.packet_disposition().deny_policy(), 2u);
  EXPECT_FALSE(ip.packet_disposition().has_policy_applied());
  const auto &ff = fi.flow_features(0);
  EXPECT_EQ(ff.current_burst(), 700u);
  EXPECT_EQ(ff.max_burst(), 900u);
  EXPECT_EQ(ff.max_burst_index(), 1000u);
  EXPECT_EQ(ff.num_flowlets(), 3u);
  EXPECT_EQ(ff.random_packet_length(), 1200u);
  EXPECT_EQ(ff.packet_length_bins().sixteen_bins().bin1(), 1u);
  EXPECT_FALSE(ff.packet_length_bins().sixteen_bins().has_bin2());
  EXPECT_EQ(ff.packet_length_bins().sixteen_bins().bin3(), 1u);
  EXPECT_EQ(ff.socket_stats().tcp_rtt(), 350u);
  EXPECT_FALSE(ff.socket_stats().has_tcp_handshake_usec());
  EXPECT_EQ(ff.socket_stats().tcp_syn_only_count(), 1u);
  ASSERT_EQ(ff.data_flowlet_info_size(), 1);
  EXPECT_EQ(ff.data_flowlet_info(0).flowlet_start_time(), 100u);
  EXPECT_EQ(ff.data_flowlet_info(0).flowlet_end_time(), 900u);
  EXPECT_EQ(ff.data_flowlet_info(0).flowlet_id(), 11u);
  EXPECT_FALSE(ff.data_flowlet_info(0).has_flowlet_reverse_id());
  const auto &tcp = fi.tcp_info();
  EXPECT_EQ(tcp.accumulated_flags().syn(), 1u);
  EXPECT_EQ(tcp.accumulated_flags().ack(), 9u);
  EXPECT_FALSE(tcp.accumulated_flags().has_fin());
  EXPECT_EQ(tcp.sequence_num(), 4000000000);
  EXPECT_EQ(tcp.ack_num(), 77);
  EXPECT_EQ(tcp.syn_with_data(), 1u);
  EXPECT_EQ(tcp.possible_retransmission(), 1u);
  EXPECT_FALSE(tcp.has_null_flags());
  EXPECT_EQ(tcp.option_len_bins().sixteen_bins().bin2(), 1u);
  EXPECT_EQ(tcp.rcv_window_bins().sixteen_bins().bin1(), 1u);
  EXPECT_EQ(tcp.rcv_window_bins().sixteen_bins().bin6(), 1u);
  // The interval's part of the record was cleared by the pass.
  lock_flow_table();
  EXPECT_EQ(rec->tx_pkts, 0u);
  EXPECT_EQ(rec->active, 0);
  EXPECT_EQ(rec->highest_random_number_in_interval, -1);
  EXPECT_EQ(flow_cold_view(rec)->flowlet_last_exported, 1700000000250000u + 900);
  unlock_flow_table();
}

TEST_F(ExportTest, InterfaceMessageGoesToEveryCollectorWhenChanged) {
  add_collector("file://SENSOR_ID:flows");
  uint32_t v4[1] = {ip4("192.168.7.1")};
  uint8_t v6[1][16] = {{0x20, 0x01, 0x0d, 0xb8}};
  export_iface ifaces[3] = {
      {2, "eth0", {1, 2, 3, 4, 5, 6}, IFF_UP, v4, 1, v6, 1},
      {3, "vnet0", {1, 2, 3, 4, 5, 7}, IFF_UP, nullptr, 0, nullptr, 0},
      {4, "eth1", {1, 2, 3, 4, 5, 8}, 0, nullptr, 0, nullptr, 0},
  };
  ASSERT_EQ(serialize_host_interface_info(ifaces, 3), 0);
  send_iface_info();
  EXPECT_EQ(get_proto_export_iface_info_changed(), 0);
  send_iface_info();  // unchanged: nothing more
  auto msgs = file_messages("sensor-42_flows");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_FALSE(msgs[0].sensor_version().empty());
  const auto &info = msgs[0].host_interface_info();
  ASSERT_EQ(info.interface_info_size(), 1);
  EXPECT_EQ(info.interface_info(0).id(), 2);
  EXPECT_EQ(info.interface_info(0).mac_address(), std::string("\x01\x02\x03\x04\x05\x06", 6));
  ASSERT_EQ(info.interface_info(0).ip_address_size(), 2);
  EXPECT_EQ(info.interface_info(0).ip_address(0).size(), 4u);
  EXPECT_EQ(info.interface_info(0).ip_address(1).size(), 16u);
  EXPECT_GT(info.sensor_timestamp_usec(), 0u);
}

// The running totals of the pass summary count every exported record, also those whose interval
// counters the pass clears because they stay in the table.
TEST_F(ExportTest, SummaryTotalsCountRecordsThatStay) {
  int old_level = loglevel;
  loglevel = LOG_LVL_INFO;
  sensor_test::StdoutCapture cap;
  pass();
  add_flow({ip4("10.0.0.1"), ip4("10.0.0.2"), 1000, 80, IPPROTO_TCP, 3, 180}, 5);  // stays
  add_flow({ip4("10.0.0.3"), ip4("10.0.0.4"), 1000, 80, IPPROTO_UDP, 2, 120}, 1);  // expires
  pass();
  pass();
  std::string out = cap.Finish();
  loglevel = old_level;
  std::vector<std::pair<unsigned long, unsigned long>> totals;
  for (size_t at = out.find("(pkts/bytes = "); at != std::string::npos; at = out.find("(pkts/bytes = ", at + 1)) {
    unsigned long pkts = 0, bytes = 0;
    ASSERT_EQ(sscanf(out.c_str() + at, "(pkts/bytes = %lu/%lu)", &pkts, &bytes), 2);
    totals.emplace_back(pkts, bytes);
  }
  ASSERT_EQ(totals.size(), 3u) << out;
  EXPECT_EQ(totals[1].first - totals[0].first, 5u);
  EXPECT_EQ(totals[1].second - totals[0].second, 300u);
  EXPECT_EQ(totals[2], totals[1]);  // nothing new in the last pass
}

// The packet path may borrow pids max_pid_lookup_per_interval times per export interval: each pass
// renews the allowance.
TEST_F(ExportTest, PidLookupAllowanceRenewsEveryPass) {
  sensor_conf.max_pid_lookup_per_interval = 1;
  for (int i = 0; i < 2; i++) {
    pid_lookup_counter = sensor_conf.max_pid_lookup_per_interval;
    add_flow({ip4("10.0.0.1"), ip4("10.0.0.2"), 1000, 80, IPPROTO_TCP, 1, 60});
    pass();
    EXPECT_EQ(pid_lookup_counter, 0u) << "pass " << i;
  }
}

// An area sized for N snapshots takes exactly N; the rest stay active for the next pass, and the
// pass that left them says so.
TEST_F(ExportTest, ExportAreaHoldsItsSnapshotCount) {
  for (const auto &f : many_flows(5)) add_flow(f);
  std::vector<uint8_t> area(export_area_size(3));
  uint32_t exported = 0;
  int old_level = loglevel;
  loglevel = LOG_LVL_WARN;
  sensor_test::StdoutCapture cap;
  lock_flow_table();
  uint32_t left = export_flow_records(area.data(), area.size(), &exported, 0, now_);
  unlock_flow_table();
  std::string first = cap.Finish();
  EXPECT_EQ(exported, 3u);
  EXPECT_EQ(left, 2u);
  EXPECT_EQ(count_of(first, "flow records needs more than " + std::to_string(area.size()) + " bytes to export\n"), 1u)
      << first;
  sensor_test::StdoutCapture cap2;
  lock_flow_table();
  left = export_flow_records(area.data(), area.size(), &exported, 0, now_);
  unlock_flow_table();
  std::string second = cap2.Finish();
  loglevel = old_level;
  EXPECT_EQ(exported, 2u);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(count_of(second, "needs more than"), 0u) << second;
  // ERSPAN mode holds four times as many snapshots in an area four times as large.
  EXPECT_EQ(export_area_size(EXPORT_SNAPSHOTS_ERSPAN), 4 * export_area_size(EXPORT_SNAPSHOTS));
}

// What the windows of a pass were flushed with: their bytes one after the other, and their counts.
std::string g_flushed;
std::vector<uint32_t> g_flush_counts;
void collect_window(const uint8_t *window, uint32_t records) {
  const uint8_t *entry = window;
  for (uint32_t i = 0; i < records; i++) {
    export_entry_head head;
    memcpy(&head, entry, sizeof head);
    entry += sizeof head + head.size;
  }
  g_flushed.append(reinterpret_cast<const char *>(window), static_cast<size_t>(entry - window));
  g_flush_counts.push_back(records);
}

// A pass a window at a time encodes what one area would, in the same order, each window flushed
// whole; the pass keeps the snapshot count of its area.
TEST_F(ExportTest, WindowedPassEncodesWhatOneAreaDoes) {
  auto flows = many_flows(3000);
  for (const auto &f : flows) ASSERT_NE(add_flow(f), nullptr);
  std::vector<uint8_t> area(export_area_size(3000));
  uint32_t exported = 0;
  lock_flow_table();
  export_flow_records(area.data(), area.size(), &exported, 0, now_);
  unlock_flow_table();
  ASSERT_EQ(exported, 3000u);
  g_flushed.clear();
  g_flush_counts.clear();
  collect_window(area.data(), exported);
  const std::string whole = g_flushed;

  for (uint32_t pass_records : {3000u, 2000u}) {
    destroy_flow_table();
    ASSERT_EQ(init_flow_table(65536, 5), 0);
    for (const auto &f : flows) ASSERT_NE(add_flow(f), nullptr);
    g_flushed.clear();
    g_flush_counts.clear();
    std::vector<uint8_t> window(2 * EXPORT_WINDOW_MIN_BYTES);
    const export_window w = {export_area_size(pass_records), collect_window};
    lock_flow_table();
    uint32_t left = export_flow_records(window.data(), window.size(), &exported, 0, now_, &w);
    unlock_flow_table();
    EXPECT_EQ(exported, pass_records);
    EXPECT_EQ(left, 3000u - pass_records);
    EXPECT_GT(g_flush_counts.size(), 2u);
    uint32_t flushed = 0;
    for (uint32_t n : g_flush_counts) flushed += n;
    EXPECT_EQ(flushed, pass_records);
    EXPECT_EQ(g_flushed, pass_records == 3000u ? whole : whole.substr(0, g_flushed.size()));
  }
}

// A pass over an empty table reads no page of the bucket index: faulting megabytes of zero pages
// in was a large share of the sensor's start-up CPU.
TEST_F(ExportTest, EmptyTablePassLeavesTheBucketIndexUntouched) {
  std::vector<uint8_t> area(export_area_size(3));
  uint32_t exported = 0;
  lock_flow_table();
  EXPECT_EQ(export_flow_records(area.data(), area.size(), &exported, 0, now_), 0u);
  unlock_flow_table();
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t bytes = static_cast<size_t>(flow_records_size) * sizeof(flow_bucket_hot);
  std::vector<unsigned char> resident((bytes + page - 1) / page);
  ASSERT_EQ(mincore(flow_bucket_index, bytes, resident.data()), 0) << strerror(errno);
  EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; }), 0);
}

// A thread that waits for the table lock gets it while a pass scans, not only after: the scan lets
// waiters in every few thousand buckets. Passes are repeated until it happens (a busy machine may
// not run the thread in time), within a generous deadline.
TEST_F(ExportTest, ScanLetsAThreadWaitingForTheLockIn) {
  std::atomic<bool> scanning{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> got_in{false};
  std::thread packets([&] {
    while (!stop.load()) {
      lock_flow_table();
      if (scanning.load()) got_in = true;
      unlock_flow_table();
    }
  });
  auto flows = many_flows(20000);
  std::vector<uint8_t> area(export_area_size(static_cast<uint32_t>(flows.size())));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int passes = 0;
  while (!got_in.load() && std::chrono::steady_clock::now() < deadline) {
    for (const auto &f : flows) ASSERT_NE(add_flow(f), nullptr);
    uint32_t exported = 0;
    lock_flow_table();
    scanning = true;
    export_flow_records(area.data(), area.size(), &exported, 0, now_);
    scanning = false;
    unlock_flow_table();
    EXPECT_EQ(exported, flows.size());
    passes++;
  }
  stop = true;
  packets.join();
  EXPECT_TRUE(got_in.load()) << passes << " passes";
}

// The packet path makes a record active again behind the scan whenever the scan lets it in: that
// record is the next pass's, not a sign that the pass's area is too small. The pass is repeated
// until a thread waiting for the lock got in between the first and the last bucket of the flows.
TEST_F(ExportTest, RecordActiveAgainBehindTheScanIsNoShortageOfRoom) {
  auto flows = many_flows(20000);
  flow_record *first = nullptr, *last = nullptr;
  uint32_t first_bucket = UINT32_MAX, last_bucket = 0;
  for (const auto &f : flows) {
    flow_record *rec = add_flow(f);
    ASSERT_NE(rec, nullptr);
    uint32_t bucket = ordered_flow_key_hash(&rec->key) & (flow_records_size - 1);
    if (bucket < first_bucket) first_bucket = bucket, first = rec;
    if (bucket >= last_bucket) last_bucket = bucket, last = rec;
  }
  ASSERT_GT(last_bucket - first_bucket, 2 * EXPORT_SCAN_BUCKETS_PER_HOLD);
  std::atomic<bool> in_pass{false};
  std::atomic<bool> behind{false};
  // Stopped and joined also when an assertion ends the test early.
  std::jthread packets([&](std::stop_token stop) {
    while (!stop.stop_requested() && !behind.load()) {
      lock_flow_table();
      // Every flow was active as the pass began: the scan has passed the first and not the last.
      if (in_pass.load() && !first->active && last->active) {
        first->active = 1;
        num_active_flows++;
        first->tx_pkts++;
        behind = true;
      }
      unlock_flow_table();
    }
  });
  int old_level = loglevel;
  loglevel = LOG_LVL_WARN;
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!behind.load() && std::chrono::steady_clock::now() < deadline) {
    for (const auto &f : flows) ASSERT_NE(add_flow(f), nullptr);
    sensor_test::StdoutCapture cap;
    in_pass = true;
    pass();
    in_pass = false;
    out = cap.Finish();
  }
  packets.request_stop();
  packets.join();
  loglevel = old_level;
  ASSERT_TRUE(behind.load()) << "the waiting thread never got in during a pass";
  EXPECT_EQ(count_of(out, "needs more than"), 0u) << out;
  // The record waits for the next pass, which takes it.
  std::vector<uint8_t> area(export_area_size(3));
  uint32_t exported = 0;
  lock_flow_table();
  EXPECT_EQ(export_flow_records(area.data(), area.size(), &exported, 0, now_), 0u);
  unlock_flow_table();
  EXPECT_EQ(exported, 1u);
}

// The exported bytes of a fixed set of records, batched over several collector buffers, against the
// bytes kept in golden/flow_batches.hex: a change of the encoding shows here. With QRV_WRITE_GOLDEN=1
// the test writes the file instead.
TEST_F(ExportTest, ExportedBytesMatchTheGolden) {
  add_collector("file://SENSOR_ID:flows");
  sensor_conf.enable_data_flowlet_track = 1;
  sensor_conf.export_size = 700;
  flow_record *tcp = add_flow({ip4("192.168.1.10"), ip4("192.168.1.20"), 51000, 443, IPPROTO_TCP, 10, 5000});
  flow_record *udp = add_flow({ip4("10.1.0.1"), ip4("10.1.0.2"), 5353, 53, IPPROTO_UDP, 300, 40000});
  flow_record *icmp = add_flow({ip4("10.2.0.1"), ip4("10.2.0.2"), 8, 0, IPPROTO_ICMP, 3, 294});
  for (int i = 0; i < 6; i++) {
    add_flow({ip4("10.3.0.1"), ip4("10.3.0.2"), static_cast<uint16_t>(30000 + i), 80, IPPROTO_TCP,
              static_cast<uint32_t>(i + 1), static_cast<uint32_t>(i * 1000 + 60)});
  }
  flow_key v6{};
  v6.key_type = KEY_TYPE_DHCPV6;
  v6.proto = IPPROTO_UDP;
  v6.src_port = 546;
  v6.dst_port = 547;
  v6.eth_type = 0x86DD;
  v6.iface_id = 7;
  inet_pton(AF_INET6, "fe80::1", v6.ipv6.src_ip);
  inet_pton(AF_INET6, "ff02::1:2", v6.ipv6.dst_ip);
  for (int i = 0; i < 6; i++) v6.dhcp_key.cli_hw_addr[i] = static_cast<uint8_t>(0xa0 + i);
  v6.dhcp_key.xid = 0xabcdef;
  {
    qrv::MutexLock table(flow_table_mutex);
    int created = 0;
    flow_record *dhcp = find_or_insert_flow_record(&v6, &now_, &created);
    ASSERT_NE(dhcp, nullptr);
    dhcp->active = 1;
    num_active_flows++;
    dhcp->first_seen_tv = now_;
    dhcp->last_seen_tv = timeval{1700000000, 750000};
    dhcp->tx_pkts = 2;
    dhcp->txBytes = 300;
    dhcp->sll_pkttype = 1;
    tcp->sll_pkttype = 5;
    tcp->client_endpoint = SRC_IS_CLIENT;
    tcp->pid = 4242;
    tcp->ip_options_present = 1;
    tcp->ip_packet_id = htons(0x1234);
    flow_record_cold *tcp_cold = flow_cold_part(tcp);
    ASSERT_NE(tcp_cold, nullptr);
    tcp_cold->policy.deny_policy = 2;
    tcp_cold->policy.policy_applied = 3;
    tcp->current_burst = 700;
    tcp->current_burst_tv = timeval{1700000000, 260000};
    tcp->max_burst = 900;
    tcp->max_burst_tv = timeval{1700000001, 250000};
    tcp->num_flowlets = 3;
    tcp->random_packet_length = 1200;
    tcp->packet_length_bins = 0x0805;
    for (int bit = 0; bit < TCP_FLAG_BITS; bit++) {
      tcp->tcp_tx_stats.tcp_flags_count[bit] = static_cast<uint32_t>(bit * 3);
    }
    tcp->tcp_tx_stats.tcp_syn_with_data = 1;
    tcp->tcp_tx_stats.ack_repeated = 1;
    tcp->tcp_tx_stats.seq_no = 4000000000u;
    tcp->tcp_tx_stats.ack_no = 77;
    tcp->tcp_tx_stats.tcp_hdr_opts_bins = 0xf;
    tcp->tcp_tx_stats.receive_window_bins = 0x21;
    tcp_cold->ss.tcp_rtt_usec = 350;
    tcp_cold->ss.tcp_cwnd_bytes = 14600;
    tcp_cold->ss.is_zero_window = 1;
    tcp->handshake_timed = 1;
    tcp->tcp_handshake_usec = 1234;
    tcp->tcp_syn_only_count = 1;
    tcp_cold->flowlet_pkt_cnt = 4;
    tcp_cold->flowlet_byte_cnt = 4000;
    tcp_cold->flowlet_start_time = 1700000000250000u + 100;
    tcp_cold->flowlet_end_time = 1700000000250000u + 900;
    tcp_cold->flowlet_first_pkt_seq_no = 11;
    tcp_cold->flowlet_first_pkt_ack_no = 12;
    tcp->flow_start_time = 1699999999000005u;
    udp->ttl_changed = 1;
    udp->ip_dont_frag_set = 1;
    udp->last_cached_ttl = 255;
    udp->client_endpoint = DST_IS_CLIENT;
    flow_record_cold *icmp_cold = flow_cold_part(icmp);
    ASSERT_NE(icmp_cold, nullptr);
    icmp_cold->pkt_arrival_time = static_cast<uint32_t *>(calloc(ICMP_ARRIVAL_ENTRIES, sizeof(uint32_t)));
    for (int i = 0; i < 3; i++) icmp_cold->pkt_arrival_time[i] = 1000u * static_cast<uint32_t>(i) + 7;
  }
  pass();
  std::string bytes = export_test::read_file("sensor-42_flows");
  ASSERT_GT(file_messages("sensor-42_flows").size(), 1u);  // more than one batch
  std::string hex;
  for (size_t i = 0; i < bytes.size(); i++) {
    char two[3];
    snprintf(two, sizeof(two), "%02x", static_cast<uint8_t>(bytes[i]));
    hex += two;
    if (i % 32 == 31 || i + 1 == bytes.size()) hex += '\n';
  }
  const std::string golden_path = std::string(QRV_EXPORT_GOLDEN_DIR) + "/flow_batches.hex";
  const char *write = getenv("QRV_WRITE_GOLDEN");
  if (write != nullptr && strcmp(write, "1") == 0) {
    FILE *f = fopen(golden_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(hex.data(), 1, hex.size(), f);
    fclose(f);
  }
  EXPECT_EQ(hex, export_test::read_file(golden_path));
}

using qrv_test::LoopbackTcp;

// One TCP packet of the connection's client-to-server direction (or the other), as captured.
void PidTestPacket(const LoopbackTcp &c, bool from_client, uint16_t flags, uint32_t usec) {
  const qrv_test::Endpoint &src = from_client ? c.local_ : c.remote_;
  const qrv_test::Endpoint &dst = from_client ? c.remote_ : c.local_;
  sensor_test::Ipv4Opts ip;
  memcpy(&ip.src, src.addr, 4);
  memcpy(&ip.dst, dst.addr, 4);
  ip.src = ntohl(ip.src);
  ip.dst = ntohl(ip.dst);
  sensor_test::TcpOpts t;
  t.sport = src.port;
  t.dport = dst.port;
  t.flags = flags;
  sensor_test::Bytes frame = sensor_test::Frame(sensor_test::Ethernet(0x0800), sensor_test::Ipv4(ip, sensor_test::Tcp(t)));
  pcap_pkthdr_ext h{};
  h.hdr.ts = timeval{1700000000, static_cast<suseconds_t>(usec)};
  h.hdr.caplen = static_cast<bpf_u_int32>(frame.size());
  h.hdr.len = h.hdr.caplen;
  flow_attribute attr{0, 0};
  lock_flow_table();
  EXPECT_EQ(process_pkt_into_flows(frame.data(), &h, &attr), 0);
  unlock_flow_table();
}

flow_key PidTestKey(const LoopbackTcp &c, bool from_client) {
  const qrv_test::Endpoint &src = from_client ? c.local_ : c.remote_;
  const qrv_test::Endpoint &dst = from_client ? c.remote_ : c.local_;
  flow_key k{};
  k.key_type = KEY_TYPE_IPV4;
  k.proto = IPPROTO_TCP;
  k.eth_type = 0x0800;
  k.src_port = src.port;
  k.dst_port = dst.port;
  memcpy(&k.ipv4.src_ip, src.addr, 4);
  memcpy(&k.ipv4.dst_ip, dst.addr, 4);
  return k;
}

// Inodes the split mode's hook was asked for, and its answer.
std::vector<uint32_t> g_pid_hook_inodes;
int PidTestParentAnswer(uint32_t inode, int *pid) {
  g_pid_hook_inodes.push_back(inode);
  *pid = 4242;
  return 0;
}

// Process lookups for flows of real TCP connections on loopback that the test opens.
class ExportPidTest : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    sensor_conf.drop_special_flows = 0;
    sensor_conf.enable_pid_lookup = 1;
    sensor_conf.max_pid_lookup_per_interval = 100;
    pid_lookup_counter = 0;
    lock_flow_table();
    pkt_stat = pkt_stats{};
    unlock_flow_table();
    set_socket_lookup_hooks(&sock_diag_lookup_hooks);
    g_pid_hook_inodes.clear();
  }

  void TearDown() override {
    set_socket_lookup_hooks(nullptr);
    set_export_services(nullptr);
    sensor_conf.enable_pid_lookup = 0;
    sensor_conf.max_pid_lookup_per_interval = 1;
    ExportTest::TearDown();
  }

  static flow_record *Record(const flow_key &k) {
    lock_flow_table();
    flow_record *rec = find_bucket(&k);
    unlock_flow_table();
    return rec;
  }

  static pkt_stats Stats() {
    lock_flow_table();
    pkt_stats stats = pkt_stat;
    unlock_flow_table();
    return stats;
  }
};

constexpr uint16_t kPidTestSyn = 0x02, kPidTestAck = 0x10, kPidTestSynAck = 0x12;

// The packet path asks at the first packet with ACK: the connecting socket's process is this one;
// a flow without a socket gets -1 and counts as failed.
TEST_F(ExportPidTest, PacketPathFindsTheProcessOfTheConnection) {
  LoopbackTcp c(AF_INET, AF_INET);
  PidTestPacket(c, true, kPidTestSyn, 1);
  EXPECT_EQ(Record(PidTestKey(c, true))->pid, 0);  // no ACK yet
  PidTestPacket(c, true, kPidTestAck, 2);
  EXPECT_EQ(Record(PidTestKey(c, true))->pid, getpid());
  EXPECT_EQ(Stats().num_pid_lookups, 1u);
  EXPECT_EQ(Stats().num_failed_pid_lookups, 0u);
  EXPECT_EQ(pid_lookup_counter, 1u);

  LoopbackTcp other(AF_INET, AF_INET);
  other.local_.port = static_cast<uint16_t>(other.local_.port ^ 1);  // no socket has this side
  PidTestPacket(other, true, kPidTestAck, 3);
  EXPECT_EQ(Record(PidTestKey(other, true))->pid, -1);
  EXPECT_EQ(Stats().num_failed_pid_lookups, 1u);

  // The allowance of the interval is spent: the next flow waits for the export.
  sensor_conf.max_pid_lookup_per_interval = 2;
  PidTestPacket(c, false, kPidTestSynAck, 4);
  EXPECT_EQ(Record(PidTestKey(c, false))->pid, 0);
}

// A socket in TIME_WAIT has no process any more: the flow is marked -2 and not counted as failed.
TEST_F(ExportPidTest, ClosingSocketIsMarkedNotFailed) {
  LoopbackTcp c(AF_INET, AF_INET);
  shutdown(c.client_, SHUT_RDWR);
  char byte;
  ASSERT_EQ(read(c.accepted_, &byte, 1), 0);
  shutdown(c.accepted_, SHUT_RDWR);
  ASSERT_EQ(read(c.client_, &byte, 1), 0);
  close(c.client_);
  c.client_ = -1;
  PidTestPacket(c, true, kPidTestAck, 1);
  EXPECT_EQ(Record(PidTestKey(c, true))->pid, PID_IGNORE_LOOKUP);
  EXPECT_EQ(Stats().num_failed_pid_lookups, 0u);
}

// End to end through the export: with the packet path's allowance at 0, the pass finds the
// processes of both directions and the FlowInfo records carry them.
TEST_F(ExportPidTest, ExportedTcpFlowsCarryTheirProcess) {
  UdpListener udp;
  add_collector("udp://127.0.0.2:" + udp.port_text());
  sensor_conf.max_pid_lookup_per_interval = 0;
  LoopbackTcp c(AF_INET, AF_INET);
  PidTestPacket(c, true, kPidTestSyn, 1);
  PidTestPacket(c, false, kPidTestSynAck, 2);
  PidTestPacket(c, true, kPidTestAck, 3);
  export_and_send(timeval{1700000001, 0}, 0);
  std::vector<std::string> frames = udp.receive();
  int seen = 0;
  for (const auto &f : frames) {
    SensorProto::FlowInfoFromSensor msg;
    ASSERT_TRUE(msg.ParseFromString(f));
    for (const auto &fi : msg.flow_info()) {
      EXPECT_EQ(fi.process_id(), getpid()) << fi.key().src_port() << " -> " << fi.key().dst_port();
      seen++;
    }
  }
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(Stats().num_pid_lookups, 2u);
}

// Questions are answered without the lock and written back by key: a flow that went away
// meanwhile loses its answer; one the packet path answered meanwhile keeps its pid.
TEST_F(ExportPidTest, AnswersGoBackByKeyOnlyToFlowsStillWaiting) {
  sensor_conf.max_pid_lookup_per_interval = 0;
  LoopbackTcp c(AF_INET, AF_INET);
  PidTestPacket(c, true, kPidTestAck, 1);
  PidTestPacket(c, false, kPidTestAck, 2);
  lock_flow_table();
  collect_pid_questions();
  unlock_flow_table();
  answer_pid_questions();
  lock_flow_table();
  flow_key client = PidTestKey(c, true);
  flow_record *rec = find_bucket(&client);
  uint32_t bucket = 0;
  find_bucket_r(&client, &bucket);
  flow_record *prev = nullptr;
  for (flow_record *r = flow_bucket_head(bucket); r != rec; r = r->next) prev = r;
  unlink_flow_record(bucket, prev, rec);
  free_flow_record(rec);
  flow_key server = PidTestKey(c, false);
  find_bucket(&server)->pid = 777;
  write_pid_answers();
  EXPECT_EQ(find_bucket(&client), nullptr);
  EXPECT_EQ(find_bucket(&server)->pid, 777);
  unlock_flow_table();
  EXPECT_EQ(Stats().num_pid_lookups, 0u);
}

// Split mode: the inode goes to the privileged process through the export's hook, whose answer
// the flow takes.
TEST_F(ExportPidTest, SplitModeAsksThePrivilegedProcess) {
  static const export_services parent = {nullptr, nullptr, PidTestParentAnswer};
  set_export_services(&parent);
  sensor_conf.max_pid_lookup_per_interval = 0;
  LoopbackTcp c(AF_INET, AF_INET);
  PidTestPacket(c, true, kPidTestAck, 1);
  lookup_flow_pids();
  EXPECT_EQ(Record(PidTestKey(c, true))->pid, 4242);
  EXPECT_EQ(g_pid_hook_inodes, std::vector<uint32_t>{LoopbackTcp::Inode(c.client_)});
}

// A flow whose process is never found is asked about ten times, then given up.
TEST_F(ExportPidTest, UnfoundFlowIsGivenUpAfterTenTries) {
  sensor_conf.max_pid_lookup_per_interval = 0;
  LoopbackTcp c(AF_INET, AF_INET);
  c.local_.port = static_cast<uint16_t>(c.local_.port ^ 1);
  PidTestPacket(c, true, kPidTestAck, 1);
  for (int i = 0; i < 12; i++) lookup_flow_pids();
  flow_record *rec = Record(PidTestKey(c, true));
  EXPECT_EQ(rec->pid, -1);
  EXPECT_EQ(rec->pid_lookup_retry_count, 10);
  EXPECT_EQ(Stats().num_pid_lookups, 10u);
  EXPECT_EQ(Stats().num_failed_pid_lookups, 10u);
}

}  // namespace
