// Crafted frames written to capture files and replayed through the capture-file reader into the
// flow table: one table of cases for protocols, TCP anomalies, flowlets and malformed headers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sensor/common/flow_table.h"
#include "sensor/common/packet_parse.h"
#include "sensor/ovs/pb_export.h"
#include "sensor/ovs/pcap_file.h"
#include "pcap_writer.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "flow_keys.h"
#include "stdout_capture.h"
#include "temp_dir.h"

namespace {

// The capture-file handler of -r, without the closing export pass, so that the records are
// inspected as the packets left them; `last_pkt_ts` gets the last packet's time.
void ReplayWithoutExport(const std::string &path, struct timeval *last_pkt_ts = nullptr) {
  // The handler keeps its running state through these two pointers and `args`; all of it starts at
  // zero, so the first packet of the file has no earlier packet to compare with.
  uint64_t previous = 0;
  struct timeval prev_ts = {0, 0};
  pcap_handler_file_args args = {&previous, &prev_ts, 0, {0, 0}};
  char errbuf[PCAP_ERRBUF_SIZE];
  // `pcap_open_offline` reads both classic pcap and pcapng files, which is why the pcapng case
  // near the end can use this same helper.
  pcap_t *handle = pcap_open_offline(path.c_str(), errbuf);
  // A failed ASSERT in a void helper returns from the helper only, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test before reading the table.
  ASSERT_NE(handle, nullptr) << errbuf;
  // A count of -1 lets `pcap_loop` run to the end of the file or to the first read error.
  pcap_loop(handle, -1, packet_handler_file, reinterpret_cast<u_char *>(&args));
  pcap_close(handle);
  // The handler sets `last_pkt_ts`; it is copied out only when a caller asks for it, so most cases
  // pass nothing.
  if (last_pkt_ts != nullptr) *last_pkt_ts = args.last_pkt_ts;
}


using namespace sensor_test;
using qrv_test::TempDir;

// Base capture time, a whole number of seconds expressed in microseconds. Cases add small offsets
// to it, so kT0 + 3 replays with tv_usec 3, as the packet-count test checks.
constexpr uint64_t kT0 = 1700000000000000ull;  // µs

// Default client and server addresses: Key4(A, B, ...) names the A-to-B direction that TcpFrame
// builds, and Key4(B, A, ...) names the reply direction.
const uint32_t A = ip4(10, 0, 0, 1);
const uint32_t B = ip4(10, 0, 0, 2);

// The protocol is forced to TCP, so a caller's Ipv4Opts may change only the other IP fields. The
// frame is 14 Ethernet + 20 IP + the TCP bytes; a plain SYN with 20 option bytes gives 74, as the
// tcp_syn case checks.
Bytes TcpFrame(const TcpOpts &t, Ipv4Opts ip = {}) {
  ip.proto = 6;
  return Frame(Ethernet(0x0800), Ipv4(ip, Tcp(t)));
}

// Builds the B-to-A reply of `t` by swapping both addresses and ports, so that its record is
// Key4(B, A, 80, 40000, 6), as the handshake case looks it up.
Bytes TcpFrameBA(TcpOpts t) {
  Ipv4Opts ip;
  ip.src = B;
  ip.dst = A;
  std::swap(t.sport, t.dport);
  return TcpFrame(t, ip);
}

// For checks after a replay: the replay ran on this thread and no other thread touches the table, so
// they read it without its lock, as test bodies that hold the lock do with it.
flow_record *Find(const flow_key &k) QRV_NO_THREAD_SAFETY_ANALYSIS { return find_bucket(&k); }
// Lock-free for the same reason as Find: the packet counters are read only after the replay has
// finished on this thread.
const pkt_stats &Stats() QRV_NO_THREAD_SAFETY_ANALYSIS { return pkt_stat; }

// With QRV_WRITE_PACKET_SEEDS=<dir>, every frame a case replays becomes a seed of the packet fuzz
// target (src/sensor/common/tests/fuzz/corpus/packet): the mode byte as that target reads it, then
// the frame.
void WriteSeeds(const std::string &pcap_path, const std::string &name) {
  // With the variable unset, this returns at once, so ordinary test runs write no files.
  const char *dir = getenv("QRV_WRITE_PACKET_SEEDS");
  if (dir == nullptr) return;
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t *handle = pcap_open_offline(pcap_path.c_str(), errbuf);
  // An unreadable capture is skipped without failing the test, because seeds are optional output.
  if (handle == nullptr) return;
  // The mode byte packs four switches: bit 0 erspan_mode, bit 1 drop_special_flows, bit 2 data
  // flowlets, bit 3 pid lookup. For example, erspan_mode and drop_special_flows on with the other
  // two off give 1 | 2 = 3.
  uint8_t mode = static_cast<uint8_t>((sensor_conf.erspan_mode ? 1 : 0) | (sensor_conf.drop_special_flows ? 2 : 0) |
                                      (sensor_conf.enable_data_flowlet_track ? 4 : 0) |
                                      (sensor_conf.enable_pid_lookup ? 8 : 0));
  pcap_pkthdr *hdr = nullptr;
  const u_char *bytes = nullptr;
  // `pcap_next_ex` returns 1 for each packet read; end of file and read errors return other
  // values, and either one ends the loop.
  for (int i = 0; pcap_next_ex(handle, &hdr, &bytes) == 1; i++) {
    std::string seed(1, static_cast<char>(mode));
    // Only `caplen` bytes are appended, so a seed holds exactly what the capture held, even when
    // the original packet was longer.
    seed.append(reinterpret_cast<const char *>(bytes), hdr->caplen);
    // Seed files are named <case>_<index>, so a second run writes over the seeds of the first.
    FILE *f = fopen((std::string(dir) + "/" + name + "_" + std::to_string(i)).c_str(), "wb");
    // The first file that cannot be created stops the seeding of this case; the capture is still
    // closed below.
    if (f == nullptr) break;
    fwrite(seed.data(), 1, seed.size(), f);
    fclose(f);
  }
  pcap_close(handle);
}

// One table row: `setup` may be null; `write` fills the capture file; `check` reads the table and
// counters after the replay.
struct Case {
  const char *name;
  std::function<void()> setup;  // configuration changes before the replay
  std::function<void(PcapWriter &)> write;
  std::function<void()> check;
};

class ReplayCasesTest : public ::testing::Test {
 protected:
  // The working directory becomes the temporary directory, and init_sensor_config runs with
  // sensor_id cleared after a sensor_id file is placed there.
  void SetUp() override {
    dir_.Enter();
    dir_.Write("sensor_id", "replay-test\n");
    sensor_conf.sensor_id = nullptr;
    ASSERT_EQ(init_sensor_config(), 0);
    ReplayMode();
    // The log-limit test lowers this to LOG_LVL_WARN to see per-packet lines, which implies the
    // level set here keeps them out of the output.
    loglevel = LOG_LVL_ALWAYS;
  }
  // Each test builds its own table; destroying it here keeps one test's records from reaching the
  // next.
  void TearDown() override { destroy_flow_table(); }

  // As with -r: the export passes are the reader's own. Without it the first pass would start the
  // periodic export thread, which would then scan the table while a test replaces it.
  static void ReplayMode() { sensor_conf.pcap_file = sensor_conf_strdup("replay.pcap"); }

  // Config is reset for every case, so a `setup` such as erspan_mode = 1 in one case does not leak
  // into the next. The order matters: defaults first, then `setup`, then the new table, so the
  // table and replay see the case's own settings.
  void Run(const Case &c) {
    SCOPED_TRACE(c.name);
    sensor_conf.sensor_id = nullptr;
    ASSERT_EQ(init_sensor_config(), 0);
    ReplayMode();
    loglevel = LOG_LVL_ALWAYS;
    sensor_conf.export_interval = 3600000;  // no export pass among the packets of a case
    if (c.setup) c.setup();
    // A fresh table per case, with timeout 300 as the records' default timeout. Per-case checks
    // such as Stats().ipv4 == 1 and total_number_flows == 0 rely on starting from zero here.
    destroy_flow_table();
    ASSERT_EQ(init_flow_table(65536, 300), 0);
    // A fixed seed makes anything drawn from the packet random source repeat from run to run.
    seed_packet_random(12345);
    std::string path = dir_.File(std::string(c.name) + ".pcap");
    {
      PcapWriter w(path);
      ASSERT_TRUE(w.ok());
      c.write(w);
    }
    WriteSeeds(path, c.name);
    // If the capture fails to open, the case stops here instead of running `check` against an
    // empty table.
    ASSERT_NO_FATAL_FAILURE(ReplayWithoutExport(path));
    c.check();
  }

  TempDir dir_;
};

// Lines that packets trigger are written once per export interval; the rest are counted.
TEST_F(ReplayCasesTest, PacketLogLinesAreLimitedPerInterval) {
  // Run twice to show that, once log_limit_next_interval opens a new interval, the next packets
  // can print a line again.
  for (int interval = 0; interval < 2; interval++) {
    SCOPED_TRACE(interval);
    StdoutCapture cap;
    // Twenty SYNs with 10 payload bytes, each from its own source port, so each makes a new flow
    // and triggers the same warning.
    Run({"syn_with_data_flood",
         [] {
           loglevel = LOG_LVL_WARN;
           // Calling this in `setup` starts a clean interval, so leftover counts from earlier
           // tests do not change the result.
           log_limit_next_interval();
         },
         [](PcapWriter &w) {
           for (uint16_t i = 0; i < 20; i++) {
             TcpOpts t;
             t.sport = static_cast<uint16_t>(40000 + i);
             t.payload = 10;
             w.Add(kT0 + i, TcpFrame(t));
           }
         },
         [] {}});
    std::string out = cap.Finish();
    size_t lines = 0;
    // The search starts at the full line and then counts every later "size: 30"; 30 is the 20-byte
    // TCP header plus the 10 payload bytes.
    for (size_t at = out.find("size: 30 / hdr_len: 20\n"); at != std::string::npos; at = out.find("size: 30", at + 1)) {
      lines++;
    }
    EXPECT_EQ(lines, 1u) << out;
    // 20 frames, 1 printed line, so 19 were counted instead. The call also opens the next interval
    // for the second loop pass.
    EXPECT_EQ(log_limit_next_interval(), 19u);
  }
}

TEST_F(ReplayCasesTest, ProtocolsAnomaliesFlowletsAndMalformedFrames) {
  const Case cases[] = {
      {"tcp_syn", nullptr,
       [](PcapWriter &w) {
         TcpOpts t;
         // Five option words are 20 bytes, so the TCP header is 40. txBytes is 20 IP + 40 TCP + 14
         // Ethernet = 74, the same as Stats().total_bytes below.
         t.option_words = 5;
         w.Add(kT0, TcpFrame(t));
       },
       [] {
         flow_record *r = Find(Key4(A, B, 40000, 80, 6));
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->tx_pkts, 1u);
         EXPECT_EQ(r->txBytes, 20u + 40u + 14u);
         EXPECT_EQ(r->client_endpoint, SRC_IS_CLIENT);
         EXPECT_EQ(r->cold, nullptr);  // a SYN's time is kept in the record itself
         EXPECT_EQ(r->tcp_syn_only_count, 1u);
         EXPECT_EQ(r->first_syn_seen_time, kT0);
         EXPECT_EQ(r->handshake_timed, 0);
         EXPECT_EQ(r->tcp_tx_stats.tcp_flags_count[TCP_FLAG_SYN_BIT], 1u);
         EXPECT_EQ(r->tcp_tx_stats.tcp_syn_with_data, 0);  // options only
         EXPECT_EQ(r->tcp_tx_stats.tcp_hdr_opts_bins, 1u << 2);  // 20 option bytes
         EXPECT_EQ(r->tcp_tx_stats.receive_window_bins, 1u << 5);
         EXPECT_EQ(r->ip_dont_frag_set, 1);
         EXPECT_EQ(r->ip_options_present, 0);
         EXPECT_EQ(r->last_cached_ttl, 64);
         EXPECT_EQ(r->ip_packet_id, htons(0x1234));
         // With no payload, random_packet_length is 0 and the length bin is bit 0; the 10-byte
         // case next moves both to 10 and bit 1.
         EXPECT_EQ(r->random_packet_length, 0);
         EXPECT_EQ(r->packet_length_bins, 1u);
         // 300 is the default timeout passed to init_flow_table in Run; the RST, FIN, fragment,
         // DNS and ICMP cases below check shorter values.
         EXPECT_EQ(r->timeout, 300);
         EXPECT_EQ(r->active, 1);
         EXPECT_EQ(r->sll_pkttype, 0);
         EXPECT_EQ(Stats().ipv4, 1u);
         EXPECT_EQ(Stats().total_bytes, 74u);
         EXPECT_EQ(num_active_flows, 1u);
       }},
      {"syn_with_data", nullptr,
       [](PcapWriter &w) {
         TcpOpts t;
         // TcpOpts defaults to a bare SYN (the tcp_syn case counts one SYN flag), so 10 payload
         // bytes make it a SYN carrying data.
         t.payload = 10;
         w.Add(kT0, TcpFrame(t));
       },
       [] {
         flow_record *r = Find(Key4(A, B, 40000, 80, 6));
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->tcp_tx_stats.tcp_syn_with_data, 1);
         EXPECT_EQ(r->random_packet_length, 10);
         EXPECT_EQ(r->packet_length_bins, 1u << 1);
       }},
      {"stacked_vlan", nullptr,
       [](PcapWriter &w) {
         Ipv4Opts ip;
         ip.proto = 17;
         // An outer 0x88A8 tag followed by an inner 0x8100 tag, then IPv4; the parser must skip
         // both tags to reach the UDP ports.
         w.Add(kT0, Frame(Ethernet(0x0800, {0x88A8, 0x8100}), Ipv4(ip, Udp(1234, 5678, Bytes(12, 0)))));
       },
       [] {
         flow_record *r = Find(Key4(A, B, 1234, 5678, 17));
         ASSERT_NE(r, nullptr);
         // 20 IP + 8 UDP + 12 payload + 14 Ethernet = 54. The 8 bytes of the two VLAN tags are
         // left out of this total.
         EXPECT_EQ(r->txBytes, 20u + 8u + 12u + 14u);
         EXPECT_EQ(r->cold, nullptr);  // nothing rare to keep
         EXPECT_EQ(r->ip_len_err, 0);
         EXPECT_EQ(Stats().ipv4, 1u);
         EXPECT_EQ(Stats().total_bytes, 20u + 8u + 12u + 14u);  // the two tags do not count
         EXPECT_EQ(r->timeout, 300);
       }},
      {"retransmission", nullptr,
       [](PcapWriter &w) {
         TcpOpts t;
         // 0x18 is PSH+ACK. The same frame is sent twice, 200 µs apart, so seq and ack both
         // repeat: one possible retransmission and one repeated ACK.
         t.flags = 0x18;
         t.ack = 500;
         t.payload = 100;
         w.Add(kT0, TcpFrame(t));
         w.Add(kT0 + 200, TcpFrame(t));
       },
       [] {
         flow_record *r = Find(Key4(A, B, 40000, 80, 6));
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->tx_pkts, 2u);
         EXPECT_EQ(r->tcp_tx_stats.possible_retransmission, 1);
         EXPECT_EQ(r->tcp_tx_stats.ack_repeated, 1);
         EXPECT_EQ(r->tcp_tx_stats.possible_sequence_num_guess, 0);
         EXPECT_EQ(r->cold, nullptr);  // no flowlets tracked
         EXPECT_EQ(r->first_syn_seen_time, 0u);  // no SYN seen: nothing to time
         EXPECT_EQ(r->handshake_timed, 0);
       }},
      {"first_packet_no_retransmission", nullptr,
       [](PcapWriter &w) {
         TcpOpts t;
         // A lone ACK with seq 0 as the flow's first packet; there is no earlier packet, so
         // neither counter may fire.
         t.flags = 0x10;
         t.seq = 0;
         w.Add(kT0, TcpFrame(t));
       },
       [] {
         flow_record *r = Find(Key4(A, B, 40000, 80, 6));
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->tcp_tx_stats.possible_retransmission, 0);
         EXPECT_EQ(r->tcp_tx_stats.ack_repeated, 0);
       }},
      {"sequence_guess", nullptr,
       [](PcapWriter &w) {
         TcpOpts t;
         t.flags = 0x10;
         w.Add(kT0, TcpFrame(t));
         // The default seq is 1000, as the flowlet case's first sequence number shows. The second
         // packet jumps 6,000,000 ahead, which is counted as a sequence guess and not as a
         // retransmission.
         t.seq = 1000 + 6000000;
         w.Add(kT0 + 10, TcpFrame(t));
       },
       [] {
         flow_record *r = Find(Key4(A, B, 40000, 80, 6));
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->tcp_tx_stats.possible_sequence_num_guess, 1);
         EXPECT_EQ(r->tcp_tx_stats.possible_retransmission, 0);
       }},
      {"handshake", nullptr,
       [](PcapWriter &w) {
         // SYN at kT0, SYN-ACK from B at +700, then the client's ACK at +1500. The handshake time
         // runs from the first SYN to that ACK, giving 1500.
         TcpOpts syn;
         w.Add(kT0, TcpFrame(syn));
         TcpOpts synack = syn;
         synack.flags = 0x12;
         w.Add(kT0 + 700, TcpFrameBA(synack));
         TcpOpts ack = syn;
         ack.flags = 0x10;
         ack.seq = 1001;
         ack.ack = 1;
         w.Add(kT0 + 1500, TcpFrame(ack));
       },
       [] {
         flow_record *ab = Find(Key4(A, B, 40000, 80, 6));
         flow_record *ba = Find(Key4(B, A, 80, 40000, 6));
         ASSERT_NE(ab, nullptr);
         ASSERT_NE(ba, nullptr);
         // The two directions of one connection share a hash bucket.
         EXPECT_EQ(Bucket(ab), Bucket(ba));
         EXPECT_EQ(ab->handshake_timed, 1);
         EXPECT_EQ(flow_handshake_usec(ab), 1500u);
         EXPECT_EQ(ab->tcp_syn_only_count, 1u);
         EXPECT_EQ(ba->handshake_timed, 0);  // a SYN-ACK is not timed
         EXPECT_EQ(ba->first_syn_seen_time, 0u);
         EXPECT_EQ(ba->cold, nullptr);
         EXPECT_EQ(ba->client_endpoint, DST_IS_CLIENT);
         // The A-to-B record ORs the flags of its own packets only: SYN 0x02 from the first and
         // ACK 0x10 from the third give 0x12.
         EXPECT_EQ(ab->tcp_tx_stats.accumulated_tcp_flags, 0x12);
       }},
      {"handshake_retried", nullptr,
       [](PcapWriter &w) {
         TcpOpts syn;
         w.Add(kT0, TcpFrame(syn));
         w.Add(kT0 + 1000, TcpFrame(syn));  // retried: the first SYN still starts the clock
         TcpOpts ack = syn;
         ack.flags = 0x10;
         ack.seq = 1001;
         ack.ack = 1;
         w.Add(kT0 + 3000, TcpFrame(ack));
         ack.seq = 1002;
         w.Add(kT0 + 4000, TcpFrame(ack));  // timed once only
         w.Add(kT0 + 5000, TcpFrame(syn));  // counted, and the time stays
       },
       [] {
         flow_record *r = Find(Key4(A, B, 40000, 80, 6));
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->handshake_timed, 1);
         // 3000 µs is the first ACK at kT0 + 3000 minus the first SYN at kT0; the retry at +1000
         // does not restart the clock.
         EXPECT_EQ(flow_handshake_usec(r), 3000u);
         // The SYNs at +0, +1000 and +5000 make three.
         EXPECT_EQ(r->tcp_syn_only_count, 3u);
         EXPECT_EQ(r->cold, nullptr);
       }},
      {"tcp_anomalies", nullptr,
       [](PcapWriter &w) {
         // In order of source port 1000-1006: SYN+FIN, FIN+PSH+URG, no flags, RST, SYN+RST+ACK,
         // FIN alone, ECE alone.
         const uint16_t flags[] = {0x03, 0x29, 0x00, 0x04, 0x16, 0x01, 0x40};
         uint16_t port = 1000;
         for (uint16_t f : flags) {
           TcpOpts t;
           t.sport = port++;
           t.flags = f;
           w.Add(kT0, TcpFrame(t));
         }
         TcpOpts urg;
         urg.sport = 2000;
         urg.flags = 0x30;  // URG + ACK with pointer 0
         w.Add(kT0, TcpFrame(urg));
         TcpOpts zero;
         zero.sport = 2001;
         zero.flags = 0x10;
         zero.window = 0;
         w.Add(kT0, TcpFrame(zero));
       },
       [] {
         auto rec = [](uint16_t sport) { return Find(Key4(A, B, sport, 80, 6)); };
         for (uint16_t p = 1000; p < 1007; p++) ASSERT_NE(rec(p), nullptr) << p;
         EXPECT_EQ(rec(1000)->tcp_tx_stats.tcp_syn_fin_set, 1);
         EXPECT_EQ(rec(1000)->tcp_tx_stats.tcp_fin_no_ack, 1);
         EXPECT_EQ(rec(1001)->tcp_tx_stats.tcp_xmax_set, 1);
         EXPECT_EQ(rec(1001)->tcp_tx_stats.tcp_syn_fin_set, 0);
         EXPECT_EQ(rec(1002)->tcp_tx_stats.tcp_null_set, 1);
         EXPECT_EQ(rec(1002)->tcp_tx_stats.tcp_syn_fin_rst_ack_zero, 1);
         EXPECT_EQ(rec(1003)->tcp_tx_stats.tcp_rst_no_ack, 1);
         // A record whose only packet is a RST gets timeout 1; the lone FIN below gets 5. Both are
         // shorter than the default of 300.
         EXPECT_EQ(rec(1003)->timeout, 1);
         EXPECT_EQ(rec(1004)->tcp_tx_stats.tcp_syn_rst_set, 1);
         EXPECT_EQ(rec(1005)->tcp_tx_stats.tcp_fin_no_ack, 1);
         EXPECT_EQ(rec(1005)->tcp_tx_stats.tcp_closing, 1);
         EXPECT_EQ(rec(1005)->timeout, 5);
         // ECE alone has none of SYN, FIN, RST or ACK, so it is counted with the null packet, and
         // its own flag bit is still counted.
         EXPECT_EQ(rec(1006)->tcp_tx_stats.tcp_syn_fin_rst_ack_zero, 1);
         EXPECT_EQ(rec(1006)->tcp_tx_stats.tcp_flags_count[TCP_FLAG_ECE_BIT], 1u);
         EXPECT_EQ(rec(2000)->tcp_tx_stats.tcp_urg_inconsistent, 1);
         // The zero-window flag sits in the record's cold part. The RST record on port 1003 uses
         // the default window and stays at 0.
         EXPECT_EQ(flow_cold_view(rec(2001))->ss.is_zero_window, 1);
         EXPECT_EQ(flow_cold_view(rec(1003))->ss.is_zero_window, 0);
       }},
      {"ns_flag_counted", nullptr,
       [](PcapWriter &w) {
         TcpOpts t;
         // 0x110 is ACK plus bit 8, the NS flag, which sits outside the 8-bit flags byte in the
         // low bit of the data-offset byte.
         t.flags = 0x110;
         w.Add(kT0, TcpFrame(t));
       },
       [] {
         flow_record *r = Find(Key4(A, B, 40000, 80, 6));
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->tcp_tx_stats.tcp_flags_count[TCP_FLAG_NC_BIT], 1u);
         EXPECT_EQ(r->tcp_tx_stats.tcp_flags_count[TCP_FLAG_ACK_BIT], 1u);
       }},
      {"ipv4_fragments", nullptr,
       [](PcapWriter &w) {
         Ipv4Opts first;
         // Only MF is set with offset 0, so this first fragment still carries the TCP header and
         // is keyed by its ports.
         first.flags_frag = 0x2000;  // MF
         TcpOpts t;
         t.flags = 0x10;
         t.payload = 40;
         w.Add(kT0, TcpFrame(t, first));
         Ipv4Opts later;
         later.proto = 6;
         // Later fragments carry no TCP header, so their record is keyed with ports 0, 0, as
         // `tail` is looked up below.
         later.flags_frag = 185;  // offset 1480 bytes, last fragment
         w.Add(kT0 + 10, Frame(Ethernet(0x0800), Ipv4(later, Bytes(100, 0))));
       },
       [] {
         flow_record *head = Find(Key4(A, B, 40000, 80, 6));
         flow_record *tail = Find(Key4(A, B, 0, 0, 6));
         ASSERT_NE(head, nullptr);
         ASSERT_NE(tail, nullptr);
         EXPECT_EQ(head->fragment_seen, 1);
         EXPECT_EQ(tail->fragment_seen, 1);
         EXPECT_EQ(tail->timeout, 1);
         EXPECT_EQ(tail->ip_dont_frag_set, 0);
         EXPECT_EQ(Stats().total_ip_frags, 2u);
         EXPECT_EQ(tail->ip_ping_of_death, 0);
       }},
      {"ping_of_death_and_tiny_fragment", nullptr,
       [](PcapWriter &w) {
         Ipv4Opts pod;
         pod.proto = 1;
         // 8189 × 8 = 65512 bytes of offset, plus 20 header and 100 data bytes, gives 65632. That
         // is more than the 65535 an IPv4 datagram can hold.
         pod.flags_frag = 8189;  // offset 65512 bytes
         w.Add(kT0, Frame(Ethernet(0x0800), Ipv4(pod, Bytes(100, 0))));
         Ipv4Opts tiny;
         tiny.proto = 6;
         tiny.src = ip4(10, 9, 9, 9);
         // An offset of 1 is 8 bytes into the TCP datagram, inside its header. The distinct source
         // gives this fragment a flow of its own.
         tiny.flags_frag = 1;
         w.Add(kT0, Frame(Ethernet(0x0800), Ipv4(tiny, Bytes(24, 0))));
       },
       [] {
         flow_record *pod = Find(Key4(A, B, 0, 0, 1));
         ASSERT_NE(pod, nullptr);
         EXPECT_EQ(pod->ip_ping_of_death, 1);
         flow_record *tiny = Find(Key4(ip4(10, 9, 9, 9), B, 0, 0, 6));
         ASSERT_NE(tiny, nullptr);
         EXPECT_EQ(tiny->tiny_frag_seen, 1);
       }},
      {"ipv6_hop_by_hop_then_tcp", nullptr,
       [](PcapWriter &w) {
         Bytes hbh(16, 0);
         hbh[0] = 6;  // next: TCP
         hbh[1] = 1;  // (1 + 1) * 8 bytes
         Ipv6Opts o;
         // Next header 0 is Hop-by-Hop Options; the 16-byte extension then points on to TCP.
         o.next_header = 0;
         TcpOpts t;
         t.flags = 0x10;
         w.Add(kT0, Frame(Ethernet(0x86DD), Ipv6(o, hbh, Tcp(t))));
       },
       [] {
         flow_record *r = Find(Key6(1, 2, 40000, 80, 6));
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->ip_options_present, 1);
         EXPECT_EQ(r->ip_dont_frag_set, 1);
         // 40 IPv6 + 16 extension + 20 TCP + 14 Ethernet = 90 bytes.
         EXPECT_EQ(r->txBytes, 40u + 16u + 20u + 14u);
         EXPECT_EQ(Stats().ipv6, 1u);
       }},
      {"ipv6_fragment_header", nullptr,
       [](PcapWriter &w) {
         Bytes frag(8, 0);
         frag[0] = 17;
         put16(frag, 2, static_cast<uint16_t>((100 << 3) | 0x6));  // offset 100, reserved bits set
         put32(frag, 4, 0xabcd1234);
         Ipv6Opts o;
         // Next header 44 is the Fragment header; with offset 100 this is not the first fragment,
         // so the key has ports 0, 0.
         o.next_header = 44;
         w.Add(kT0, Frame(Ethernet(0x86DD), Ipv6(o, frag, Bytes(64, 0))));
       },
       [] {
         flow_record *r = Find(Key6(1, 2, 0, 0, 17));
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->fragment_seen, 1);
         EXPECT_EQ(r->ip_res_not_zero, 1);
         EXPECT_EQ(r->timeout, 1);
         // Only the low 16 bits of the 32-bit identification 0xabcd1234 are kept, in network byte
         // order.
         EXPECT_EQ(r->ip_packet_id, htons(0x1234));
       }},
      {"ipv6_extension_runs_past_capture", nullptr,
       [](PcapWriter &w) {
         Bytes dst_opts(8, 0);
         dst_opts[0] = 6;
         dst_opts[1] = 200;  // claims 1608 bytes
         Ipv6Opts o;
         // Next header 60 is Destination Options. Its length of (200 + 1) × 8 runs past the
         // captured bytes, so parsing stops before TCP and the key has no ports.
         o.next_header = 60;
         TcpOpts t;
         w.Add(kT0, Frame(Ethernet(0x86DD), Ipv6(o, dst_opts, Tcp(t))));
       },
       [] {
         EXPECT_EQ(Stats().ipv6, 1u);
         flow_record *r = Find(Key6(1, 2, 0, 0, 6));
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->tiny_frag_seen, 1);
         EXPECT_EQ(r->ip_options_present, 1);
         EXPECT_EQ(r->timeout, 1);
       }},
      {"dns_timeout", nullptr,
       [](PcapWriter &w) {
         Ipv4Opts ip;
         ip.proto = 17;
         // The same UDP flow shape is sent twice: a destination port of 53 gets timeout 10 below,
         // and any other port keeps the default 300.
         w.Add(kT0, Frame(Ethernet(0x0800), Ipv4(ip, Udp(5353, 53, Bytes(30, 0)))));
         w.Add(kT0, Frame(Ethernet(0x0800), Ipv4(ip, Udp(5000, 6000, Bytes(30, 0)))));
       },
       [] {
         EXPECT_EQ(Find(Key4(A, B, 5353, 53, 17))->timeout, 10);
         EXPECT_EQ(Find(Key4(A, B, 5000, 6000, 17))->timeout, 300);
       }},
      {"arp_dropped_by_default", nullptr,
       [](PcapWriter &w) { w.Add(kT0, Frame(Ethernet(0x0806), Arp(1, A, B))); },
       [] {
         EXPECT_EQ(Stats().arp, 1u);
         EXPECT_EQ(total_number_flows, 0u);
       }},
      {"arp_kept", [] { sensor_conf.drop_special_flows = 0; },
       [](PcapWriter &w) {
         w.Add(kT0, Frame(Ethernet(0x0806), Arp(1, A, B)));
         w.Add(kT0 + 5, Frame(Ethernet(0x0806), Arp(2, B, A)));
         w.Add(kT0 + 9, Frame(Ethernet(0x0806), Arp(5, B, A)));  // unknown operation
       },
       [] {
         flow_key kreq = Key4(A, B, 0, 0, ARP_PROTO_REQUEST);
         flow_key krep = Key4(B, A, 0, 0, ARP_PROTO_REPLY);
         // The stored key carries the Ethernet type, so lookups of ARP records must set it too.
         kreq.eth_type = krep.eth_type = 0x0806;
         flow_record *req = Find(kreq);
         flow_record *rep = Find(krep);
         ASSERT_NE(req, nullptr);
         ASSERT_NE(rep, nullptr);
         EXPECT_EQ(req->key.eth_type, 0x0806);
         EXPECT_EQ(req->txBytes, 64u);
         EXPECT_EQ(req->timeout, 2);
         EXPECT_EQ(Stats().arp, 3u);
         // The unknown operation 5 is counted as bad and makes no record, so three ARP frames
         // leave two flows.
         EXPECT_EQ(Stats().bad_arp, 1u);
         EXPECT_EQ(total_number_flows, 2u);
       }},
      {"dhcpv4", nullptr,
       [](PcapWriter &w) {
         Ipv4Opts ip;
         ip.proto = 17;
         ip.src = 0;
         ip.dst = 0xffffffff;
         Bytes mac = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
         w.Add(kT0, Frame(Ethernet(0x0800), Ipv4(ip, Udp(68, 67, Dhcp4(0x11223344, mac)))));
         Ipv4Opts reply;
         reply.proto = 17;
         reply.src = ip4(10, 0, 0, 254);
         reply.dst = 0xffffffff;
         // The third Dhcp4 argument, 200, is the hardware-address length that the check below says
         // is cut to 16 bytes.
         w.Add(kT0 + 100, Frame(Ethernet(0x0800), Ipv4(reply, Udp(67, 68, Dhcp4(0x11223344, mac, 200)))));
       },
       [] {
         flow_key k = Key4(0, 0xffffffff, 68, 67, 17);
         k.key_type = KEY_TYPE_DHCPV4;
         const uint8_t mac[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
         memcpy(k.dhcp_key.cli_hw_addr, mac, 6);
         k.dhcp_key.xid = 0x11223344;
         flow_record *r = Find(k);
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(total_number_flows, 2u);  // the reply is a record of its own
         flow_key rk = Key4(ip4(10, 0, 0, 254), 0xffffffff, 67, 68, 17);
         rk.key_type = KEY_TYPE_DHCPV4;
         memcpy(rk.dhcp_key.cli_hw_addr, mac, 6);  // an oversized length is cut to 16 bytes
         rk.dhcp_key.xid = 0x11223344;
         EXPECT_NE(Find(rk), nullptr);
       }},
      {"dhcpv6", nullptr,
       [](PcapWriter &w) {
         Ipv6Opts o;
         o.next_header = 17;
         Bytes duid = {0, 1, 0, 1, 0x2a, 0x2b, 0x2c, 0x2d, 1, 2, 3, 4, 5, 6};
         // A DHCPv6 message of type 1 with option 8 (elapsed time) and option 1 (client
         // identifier). The 14-byte DUID and the transaction id 0xabcdef go into the key.
         Bytes msg = Dhcp6(1, 0xabcdef, {{8, Bytes(2, 0)}, {1, duid}});
         w.Add(kT0, Frame(Ethernet(0x86DD), Ipv6(o, {}, Udp(546, 547, msg))));
         Bytes no_id = Dhcp6(1, 0x010203, {{8, Bytes(2, 0)}});
         // The second message has no client identifier option and comes from another source, so it
         // forms a separate flow.
         o.src_last = 9;
         w.Add(kT0, Frame(Ethernet(0x86DD), Ipv6(o, {}, Udp(546, 547, no_id))));
       },
       [] {
         flow_key k = Key6(1, 2, 546, 547, 17);
         k.key_type = KEY_TYPE_DHCPV6;
         const uint8_t duid[14] = {0, 1, 0, 1, 0x2a, 0x2b, 0x2c, 0x2d, 1, 2, 3, 4, 5, 6};
         memcpy(k.dhcp_key.cli_hw_addr, duid, 14);
         k.dhcp_key.xid = 0xabcdef;
         EXPECT_NE(Find(k), nullptr);
         EXPECT_NE(Find(Key6(9, 2, 546, 547, 17)), nullptr);  // stays a UDP key
       }},
      {"icmp_echo", nullptr,
       [](PcapWriter &w) {
         Ipv4Opts req;
         req.proto = 1;
         Ipv4Opts rep;
         rep.proto = 1;
         rep.src = B;
         rep.dst = A;
         // 18 echo requests (type 8, code 0), 1 ms apart, and one echo reply at +300 µs. ICMP type
         // and code fill the port fields of the key, so the request is Key4(A, B, 8, 0, 1).
         for (int i = 0; i < 18; i++) w.Add(kT0 + i * 1000, Frame(Ethernet(0x0800), Ipv4(req, Icmp(8, 0))));
         w.Add(kT0 + 300, Frame(Ethernet(0x0800), Ipv4(rep, Icmp(0, 0))));
       },
       [] {
         flow_record *req = Find(Key4(A, B, 8, 0, 1));
         flow_record *rep = Find(Key4(B, A, 0, 0, 1));
         ASSERT_NE(req, nullptr);
         ASSERT_NE(rep, nullptr);
         EXPECT_EQ(Bucket(req), Bucket(rep));
         ASSERT_NE(flow_cold_view(req)->pkt_arrival_time, nullptr);
         EXPECT_EQ(flow_cold_view(req)->pkt_arrival_time[0], 0u);
         // Arrival times are kept relative to the flow's first packet: packet 15 arrived 15 × 1000
         // µs after packet 0.
         EXPECT_EQ(flow_cold_view(req)->pkt_arrival_time[15], 15000u);
         EXPECT_EQ(req->tx_pkts, 18u);
         EXPECT_EQ(req->timeout, 5);
       }},
      {"ttl_and_dont_fragment_change", nullptr,
       [](PcapWriter &w) {
         TcpOpts t;
         t.flags = 0x10;
         w.Add(kT0, TcpFrame(t));
         Ipv4Opts other;
         // TTL 50 differs from the default 64 checked in tcp_syn, and flags_frag 0 clears the DF
         // bit that the default sets, so both change flags fire.
         other.ttl = 50;
         other.flags_frag = 0;
         w.Add(kT0 + 10, TcpFrame(t, other));
       },
       [] {
         flow_record *r = Find(Key4(A, B, 40000, 80, 6));
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->ttl_changed, 1);
         EXPECT_EQ(r->ip_dont_frag_change, 1);
         EXPECT_EQ(r->last_cached_ttl, 50);
       }},
      {"ip_options_and_reserved_bit", nullptr,
       [](PcapWriter &w) {
         Ipv4Opts ip;
         // Two option words add 8 bytes of IPv4 options; 0x8000 is the reserved flag bit.
         ip.options_words = 2;
         ip.flags_frag = 0x8000;
         TcpOpts t;
         t.flags = 0x10;
         w.Add(kT0, TcpFrame(t, ip));
       },
       [] {
         flow_record *r = Find(Key4(A, B, 40000, 80, 6));
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->ip_options_present, 1);
         EXPECT_EQ(r->ip_res_not_zero, 1);
       }},
      {"data_flowlets", [] { sensor_conf.enable_data_flowlet_track = 1; },
       [](PcapWriter &w) {
         TcpOpts t;
         t.flags = 0x18;
         t.payload = 100;
         // Data packets at +0, +400, +900, +5000 and +5100 µs, each 100 bytes, with seq rising by
         // 100 from 1000.
         const uint64_t at[] = {0, 400, 900, 5000, 5100};
         for (uint64_t d : at) {
           w.Add(kT0 + d, TcpFrame(t));
           t.seq += 100;
         }
       },
       [] {
         flow_record *r = Find(Key4(A, B, 40000, 80, 6));
         ASSERT_NE(r, nullptr);
         // The first three packets form the recorded flowlet: start kT0, end +900, 3 packets, 300
         // bytes, first seq 1000. The 4100 µs gap before +5000 starts a second one, giving
         // num_flowlets 2.
         EXPECT_EQ(flow_cold_view(r)->flowlet_start_time, kT0);
         EXPECT_EQ(flow_cold_view(r)->flowlet_end_time, kT0 + 900);
         EXPECT_EQ(flow_cold_view(r)->flowlet_pkt_cnt, 3u);
         EXPECT_EQ(flow_cold_view(r)->flowlet_byte_cnt, 300u);
         EXPECT_EQ(flow_cold_view(r)->flowlet_first_pkt_seq_no, 1000u);
         EXPECT_EQ(flow_cold_view(r)->last_data_time, kT0 + 5100);
         EXPECT_EQ(r->num_flowlets, 2u);
       }},
      {"malformed_frames_are_counted_and_skipped", nullptr,
       [](PcapWriter &w) {
         // Eight frames, none usable. Below, 3 truncated, 3 invalid IPv4, 1 invalid IPv6 and 1
         // plain Ethernet add up to eight, with no IPv4 counted and no flow made.
         w.Add(kT0, Bytes(10, 0));                                    // shorter than Ethernet
         w.Add(kT0, Frame(Ethernet(0x8100), Bytes(1, 0)));            // VLAN tag cut off
         w.Add(kT0, Frame(Ethernet(0x0800), Bytes(20, 0x45)));        // IPv4 header of 20 bytes only
         Ipv4Opts big_ihl;
         big_ihl.options_words = 10;
         Bytes lie = Ipv4(big_ihl, Bytes(0, 0));
         lie.resize(30);                                              // IHL 60 but 30 bytes captured
         w.Add(kT0, Frame(Ethernet(0x0800), lie));
         Ipv4Opts short_total;
         short_total.total_len = 12;                                  // below its own header
         TcpOpts t;
         w.Add(kT0, TcpFrame(t, short_total));
         Bytes bad_doff = TcpFrame(t);
         // Byte 12 of the TCP header holds the data offset. 0x20 means 2 words, or 8 bytes, which
         // is less than the minimum TCP header of 20 bytes.
         bad_doff[14 + 20 + 12] = 0x20;                               // data offset 2 words
         w.Add(kT0, bad_doff);
         w.Add(kT0, Frame(Ethernet(0x86DD), Bytes(30, 0)));           // IPv6 header cut
         w.Add(kT0, Frame(Ethernet(0x88CC), Bytes(50, 0)));           // LLDP
       },
       [] {
         EXPECT_EQ(Stats().truncated, 3u);
         EXPECT_EQ(Stats().ipv4_invalid_hdr, 3u);
         EXPECT_EQ(Stats().ipv6_invalid_hdr, 1u);
         EXPECT_EQ(Stats().eth, 1u);
         EXPECT_EQ(Stats().ipv4, 0u);
         EXPECT_EQ(total_number_flows, 0u);
       }},
      {"truncated_capture_of_a_long_packet", nullptr,
       [](PcapWriter &w) {
         TcpOpts t;
         t.flags = 0x18;
         t.payload = 1400;
         Bytes full = TcpFrame(t);
         // 60 bytes are 14 Ethernet + 20 IP + 20 TCP + 6 payload, while the original length stays
         // 1454.
         Bytes cut(full.begin(), full.begin() + 60);  // snap length 60
         w.Add(kT0, cut, static_cast<uint32_t>(full.size()));
         // 40 bytes leave 6 TCP bytes, enough for both ports but not the whole header, so the key
         // still has its ports and the record is marked as a tiny fragment with timeout 1.
         Bytes tiny(full.begin(), full.begin() + 40);  // TCP header cut at 6 bytes
         w.Add(kT0 + 10, tiny, static_cast<uint32_t>(full.size()));
       },
       [] {
         flow_record *r = Find(Key4(A, B, 40000, 80, 6));
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->tx_pkts, 2u);
         // Byte counts come from the IP total length, not from what was captured: 1440 + 14 for
         // each of the two packets.
         EXPECT_EQ(r->txBytes, 2u * (1440u + 14u));
         EXPECT_EQ(r->ip_len_err, 0);
         EXPECT_EQ(r->tiny_frag_seen, 1);
         EXPECT_EQ(r->timeout, 1);
       }},
      {"erspan_type2", [] { sensor_conf.erspan_mode = 1; },
       [](PcapWriter &w) {
         TcpOpts t;
         t.flags = 0x10;
         Bytes inner = TcpFrame(t);
         // The GRE flags byte 0x10 is the sequence-present bit, making an 8-byte header, and
         // protocol 0x88BE is ERSPAN type II. It is followed by an 8-byte ERSPAN header and then
         // the mirrored frame.
         Bytes gre(8, 0);
         gre[0] = 0x10;
         put16(gre, 2, 0x88BE);
         Bytes erspan(8, 0);
         erspan[0] = 0x10;  // version 1
         Bytes outer_payload = gre;
         append(outer_payload, erspan);
         append(outer_payload, inner);
         Ipv4Opts outer;
         outer.proto = 47;
         outer.src = ip4(192, 168, 0, 1);
         outer.dst = ip4(192, 168, 0, 2);
         w.Add(kT0, Frame(Ethernet(0x0800), Ipv4(outer, outer_payload)));
         gre[0] = 0x30;  // sequence and key flags together: refused
         Bytes refused = gre;
         append(refused, erspan);
         append(refused, inner);
         w.Add(kT0, Frame(Ethernet(0x0800), Ipv4(outer, refused)));
       },
       [] {
         EXPECT_NE(Find(Key4(A, B, 40000, 80, 6)), nullptr);
         EXPECT_EQ(total_number_flows, 1u);
         EXPECT_EQ(Stats().ipv4, 1u);
         // Only the decapsulated frame counts: 14 + 20 + 20 = 54. The outer IP, GRE and ERSPAN
         // bytes do not.
         EXPECT_EQ(Stats().total_bytes, 14u + 20u + 20u);  // the inner frame alone
         EXPECT_EQ(Stats().bad_erspan, 1u);
       }},
      {"erspan_type3", [] { sensor_conf.erspan_mode = 1; },
       [](PcapWriter &w) {
         TcpOpts t;
         t.flags = 0x10;
         Bytes inner = TcpFrame(t);
         // A 4-byte GRE header with no flags and protocol 0x22EB (ERSPAN type III), followed by a
         // 20-byte ERSPAN header.
         Bytes gre(4, 0);
         put16(gre, 2, 0x22EB);
         Bytes erspan(20, 0);
         erspan[0] = 0x20;     // version 2
         put16(erspan, 10, 1);  // optional subheader
         Bytes payload = gre;
         append(payload, erspan);
         append(payload, inner);
         Ipv4Opts outer;
         outer.proto = 47;
         w.Add(kT0, Frame(Ethernet(0x0800), Ipv4(outer, payload)));
         put16(erspan, 10, 0x8000);  // payload bit: refused
         Bytes bad = gre;
         append(bad, erspan);
         append(bad, inner);
         w.Add(kT0, Frame(Ethernet(0x0800), Ipv4(outer, bad)));
       },
       [] {
         EXPECT_NE(Find(Key4(A, B, 40000, 80, 6)), nullptr);
         EXPECT_EQ(total_number_flows, 1u);
         EXPECT_EQ(Stats().total_bytes, 14u + 20u + 20u);
         EXPECT_EQ(Stats().bad_erspan, 1u);
       }},
      {"policy_counts", nullptr,
       [](PcapWriter &w) {
         TcpOpts t;
         w.Add(kT0, TcpFrame(t));
       },
       [] {
         flow_record *r = Find(Key4(A, B, 40000, 80, 6));
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(flow_cold_view(r)->policy.policy_applied, 0u);  // files carry no policy
       }},
  };
  // The cases run in table order inside one test, and Run rebuilds config and table before each
  // one.
  for (const Case &c : cases) Run(c);
}

TEST_F(ReplayCasesTest, PacketCountLimitsTheReplay) {
  destroy_flow_table();
  // The table is built directly here, since replay_pcap_file is called without Run.
  ASSERT_EQ(init_flow_table(1024, 300), 0);
  std::string path = dir_.File("count.pcap");
  {
    PcapWriter w(path);
    TcpOpts t;
    for (int i = 0; i < 10; i++) {
      t.sport = static_cast<uint16_t>(3000 + i);
      w.Add(kT0 + i, TcpFrame(t));
    }
  }
  uint64_t previous = 0;
  struct timeval prev_ts = {0, 0};
  pcap_handler_file_args args = {&previous, &prev_ts, 0, {0, 0}};
  // A count of 4 stops after four packets: four IPv4 frames are counted, and the last time is kT0
  // + 3, so tv_usec is 3.
  ASSERT_EQ(replay_pcap_file(path.c_str(), 4, &args), 0);
  EXPECT_EQ(Stats().ipv4, 4u);
  EXPECT_EQ(args.last_pkt_ts.tv_usec, 3);
  // A count of 0 reads the whole file. The counters are not reset between calls, so 4 + 10 = 14.
  ASSERT_EQ(replay_pcap_file(path.c_str(), 0, &args), 0);
  EXPECT_EQ(Stats().ipv4, 14u);
  // A missing file returns -1.
  EXPECT_EQ(replay_pcap_file(dir_.File("absent.pcap").c_str(), 0, &args), -1);
}

// Frames are read ahead and hashed in groups: every flow of a file whose frames end in a damaged
// record, at no group boundary, lands where a lookup of its key finds it, and the frames before the
// damage still count.
TEST_F(ReplayCasesTest, DamagedFileKeepsTheFramesBeforeTheDamage) {
  destroy_flow_table();
  ASSERT_EQ(init_flow_table(1024, 300), 0);
  std::string path = dir_.File("damaged.pcap");
  // 21 frames, each with its own source port, so each one makes a separate flow to look up.
  constexpr int kFrames = 21;
  {
    PcapWriter w(path);
    TcpOpts t;
    for (int i = 0; i < kFrames; i++) {
      t.sport = static_cast<uint16_t>(5000 + i);
      w.Add(kT0 + i, TcpFrame(t));
    }
  }
  // The last record loses its final bytes.
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(dir_.Read("damaged.pcap").size() - 10)), 0);
  uint64_t previous = 0;
  struct timeval prev_ts = {0, 0};
  pcap_handler_file_args args = {&previous, &prev_ts, 0, {0, 0}};
  // The damaged record makes the replay return -1, yet the 20 whole frames before it are counted
  // and stored.
  EXPECT_EQ(replay_pcap_file(path.c_str(), 0, &args), -1);
  EXPECT_EQ(Stats().ipv4, static_cast<uint64_t>(kFrames - 1));
  for (int i = 0; i < kFrames - 1; i++) {
    EXPECT_NE(Find(Key4(A, B, static_cast<uint16_t>(5000 + i), 80, 6)), nullptr) << "frame " << i;
  }
}

// Every prefix of every kind of frame, in a buffer of exactly that size: the parser reads nothing
// past the captured bytes (the sanitizer build checks it) and counts or skips what it cannot use.
TEST_F(ReplayCasesTest, EveryTruncationOfEveryFrameIsSafe) {
  // The lock is held for the whole test because it calls the packet functions directly instead of
  // through the reader.
  qrv::MutexLock table(flow_table_mutex);
  Ipv4Opts udp_ip;
  udp_ip.proto = 17;
  Ipv6Opts v6;
  v6.next_header = 0;
  Bytes hbh(16, 0);
  // Hop-by-Hop (16 bytes) points to a Fragment header (8 bytes), which points to TCP, so cuts land
  // inside each link of the chain.
  hbh[0] = 44;
  hbh[1] = 1;
  Bytes frag(8, 0);
  frag[0] = 6;
  append(hbh, frag);
  Ipv6Opts dhcp6;
  dhcp6.next_header = 17;
  Bytes gre(8, 0);
  gre[0] = 0x10;
  put16(gre, 2, 0x88BE);
  Bytes erspan(8, 0);
  erspan[0] = 0x10;
  Bytes tunnel = gre;
  append(tunnel, erspan);
  TcpOpts syn;
  // Three option words add 12 bytes to the TCP header, which gives cuts inside the options.
  syn.option_words = 3;
  append(tunnel, TcpFrame(syn));
  Ipv4Opts outer;
  outer.proto = 47;
  const std::vector<Bytes> frames = {
      TcpFrame(syn),
      Frame(Ethernet(0x0800, {0x8100, 0x88A8}), Ipv4(udp_ip, Udp(68, 67, Dhcp4(7, {1, 2, 3, 4, 5, 6})))),
      Frame(Ethernet(0x86DD), Ipv6(v6, hbh, Tcp(syn))),
      Frame(Ethernet(0x86DD), Ipv6(dhcp6, {}, Udp(546, 547, Dhcp6(1, 5, {{1, Bytes(14, 9)}})))),
      Frame(Ethernet(0x0806), Arp(1, A, B)),
      Frame(Ethernet(0x0800), Ipv4(outer, tunnel)),
  };
  // The GRE frame is read as a tunnel only with erspan_mode 1, so both modes are cut.
  for (uint32_t erspan_mode = 0; erspan_mode < 2; erspan_mode++) {
    sensor_conf.erspan_mode = erspan_mode;
    // ARP and other special frames must reach the flow code to be checked, not be dropped early.
    sensor_conf.drop_special_flows = 0;
    destroy_flow_table();
    ASSERT_EQ(init_flow_table(1024, 300), 0);
    for (const Bytes &frame : frames) {
      for (size_t cut = 0; cut <= frame.size(); cut++) {
        // Only the first `cut` bytes are copied. shrink_to_fit asks for storage of exactly that
        // size, so the sanitizer can see any read past `caplen`.
        std::vector<uint8_t> exact(frame.begin(), frame.begin() + static_cast<long>(cut));
        exact.shrink_to_fit();
        pcap_pkthdr_ext hdr = {};
        // The microseconds follow the cut, so successive prefixes of one frame arrive at different
        // times.
        hdr.hdr.ts = {1700000000, static_cast<long>(cut)};
        hdr.hdr.caplen = static_cast<uint32_t>(cut);
        // `len` keeps the full frame size while `caplen` is cut, as with a capture snap length.
        hdr.hdr.len = static_cast<uint32_t>(frame.size());
        flow_attribute attr = {0, 0};
        process_pkt_into_flows(exact.data(), &hdr, &attr);
        // process_pkt_disposition takes a bare IP packet, so it is fed only once something lies
        // past the 14-byte Ethernet header.
        if (cut > 14) {
          struct pcap_pkthdr ip_hdr = hdr.hdr;  // the bare IP packet behind the Ethernet header
          ip_hdr.caplen = static_cast<uint32_t>(cut - 14);
          process_pkt_disposition(exact.data() + 14, &ip_hdr, &attr);
        }
      }
    }
  }
  sensor_conf.erspan_mode = 0;
  // At least some prefixes must have been counted as cut or invalid; the run as a whole checks for
  // reads past the buffer.
  EXPECT_GT(pkt_stat.truncated + pkt_stat.ipv4_invalid_hdr + pkt_stat.ipv6_invalid_hdr, 0u);
}

// Live packets carry their link-layer packet type; files do not.
pcap_pkthdr_ext LiveHeader(const Bytes &frame, uint16_t pkttype, long usec) {
  // `caplen` equals `len`, so the whole frame counts as captured.
  pcap_pkthdr_ext hdr = {};
  hdr.hdr.ts = {1700000000, usec};
  hdr.hdr.caplen = hdr.hdr.len = static_cast<uint32_t>(frame.size());
  hdr.qz.sll_pkttype = pkttype;
  return hdr;
}

// The same flow is sent twice, with packet types 5 and then 1; the record keeps the first.
TEST_F(ReplayCasesTest, PacketTypeOfTheFirstPacketIsKept) {
  qrv::MutexLock table(flow_table_mutex);
  destroy_flow_table();
  ASSERT_EQ(init_flow_table(1024, 300), 0);
  TcpOpts t;
  t.flags = 0x10;
  Bytes frame = TcpFrame(t);
  // The attribute's second field, 3, becomes the key's iface_id, so the lookup below sets it. Its
  // DENY_POLICY counts once per packet, giving 2.
  flow_attribute attr = {DENY_POLICY, 3};
  pcap_pkthdr_ext out = LiveHeader(frame, 5, 0);
  pcap_pkthdr_ext in = LiveHeader(frame, 1, 10);
  ASSERT_EQ(process_pkt_into_flows(frame.data(), &out, &attr), 0);
  ASSERT_EQ(process_pkt_into_flows(frame.data(), &in, &attr), 0);
  flow_key k = Key4(A, B, 40000, 80, 6);
  k.iface_id = 3;
  flow_record *r = Find(k);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->sll_pkttype, 5);
  EXPECT_EQ(flow_cold_view(r)->policy.policy_applied, 2u);
  EXPECT_EQ(flow_cold_view(r)->policy.deny_policy, 2u);
}

TEST_F(ReplayCasesTest, ProcessIdIsBorrowedFromTheOtherDirection) {
  qrv::MutexLock table(flow_table_mutex);
  destroy_flow_table();
  ASSERT_EQ(init_flow_table(1024, 300), 0);
  // PID lookup is on with a budget of one lookup per interval, and the counter starts at zero.
  sensor_conf.enable_pid_lookup = 1;
  sensor_conf.max_pid_lookup_per_interval = 1;
  pid_lookup_counter = 0;
  flow_key reverse = Key4(B, A, 80, 40000, 6);
  int created = 0;
  struct timeval tv = {1700000000, 0};
  // The reverse (server) record is inserted directly with a known pid, for the client record to
  // take from.
  flow_record *server = find_or_insert_flow_record(&reverse, &tv, &created);
  ASSERT_NE(server, nullptr);
  server->pid = 4321;
  TcpOpts syn;
  Bytes syn_frame = TcpFrame(syn);
  pcap_pkthdr_ext h1 = LiveHeader(syn_frame, 0, 1);
  flow_attribute attr = {0, 0};
  ASSERT_EQ(process_pkt_into_flows(syn_frame.data(), &h1, &attr), 0);
  flow_record *client = Find(Key4(A, B, 40000, 80, 6));
  ASSERT_NE(client, nullptr);
  // The SYN alone does not take the pid; the following ACK does, using the one allowed lookup.
  EXPECT_EQ(client->pid, 0);  // no ACK seen yet
  TcpOpts ack = syn;
  ack.flags = 0x10;
  Bytes ack_frame = TcpFrame(ack);
  pcap_pkthdr_ext h2 = LiveHeader(ack_frame, 0, 2);
  ASSERT_EQ(process_pkt_into_flows(ack_frame.data(), &h2, &attr), 0);
  EXPECT_EQ(client->pid, 4321);
  EXPECT_EQ(pid_lookup_counter, 1u);
  EXPECT_EQ(pkt_stat.num_pid_lookups, 1u);
  // Restores the switch so that later tests replay with PID lookup off.
  sensor_conf.enable_pid_lookup = 0;
}

TEST_F(ReplayCasesTest, DispositionOfDroppedPacketsMarksFlows) {
  qrv::MutexLock table(flow_table_mutex);
  destroy_flow_table();
  ASSERT_EQ(init_flow_table(1024, 300), 0);
  TcpOpts t;
  Ipv4Opts ip;
  // A bare IPv4 packet with no Ethernet header, as process_pkt_disposition expects.
  Bytes pkt = Ipv4(ip, Tcp(t));
  struct pcap_pkthdr hdr = {};
  hdr.ts = {1700000000, 0};
  hdr.caplen = hdr.len = static_cast<uint32_t>(pkt.size());
  // The deny attribute's second field, 4, becomes iface_id 4 in the key.
  flow_attribute deny = {DENY_POLICY, 4};
  ASSERT_EQ(process_pkt_disposition(pkt.data(), &hdr, &deny), 0);
  ASSERT_EQ(process_pkt_disposition(pkt.data(), &hdr, &deny), 0);
  flow_key k = Key4(A, B, 40000, 80, 6);
  k.iface_id = 4;
  flow_record *r = Find(k);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(flow_cold_view(r)->policy.deny_policy, 2u);
  EXPECT_EQ(flow_cold_view(r)->policy.policy_applied, 2u);
  // Disposition marks policy counts but adds no traffic, so tx_pkts stays 0 and the record gets
  // timeout 1.
  EXPECT_EQ(r->tx_pkts, 0u);
  EXPECT_EQ(r->timeout, 1);
  Ipv4Opts gre;
  gre.proto = 47;
  Bytes other = Ipv4(gre, Bytes(20, 0));
  hdr.caplen = hdr.len = static_cast<uint32_t>(other.size());
  // An IPv4 packet carrying GRE, and 10 bytes of junk, are both rejected with -1.
  EXPECT_EQ(process_pkt_disposition(other.data(), &hdr, &deny), -1);
  Bytes junk(10, 0x70);
  hdr.caplen = hdr.len = 10;
  EXPECT_EQ(process_pkt_disposition(junk.data(), &hdr, &deny), -1);
}

// A capture time before 1970 (a pcapng interface with a negative time offset) is clamped to 0
// instead of wrapping to the far future.
TEST_F(ReplayCasesTest, CaptureTimesBefore1970AreClampedToZero) {
  destroy_flow_table();
  ASSERT_EQ(init_flow_table(65536, 300), 0);
  std::string path = dir_.File("before_1970.pcapng");
  {
    // Per the test's own note, this pcapng file carries a time offset of -1000 s.
    PcapngWriter w(path, 1, -1000);
    ASSERT_TRUE(w.ok());
    TcpOpts t;
    // 5 s after an offset of -1000 s is -995 s, before 1970, so the flow start, last-seen time and
    // last packet time are all expected to be 0.
    w.Add(5000000, TcpFrame(t));  // 5 s after an offset of -1000 s
  }
  // The sentinel -1 shows that the replay really wrote the last packet time.
  struct timeval last_pkt_ts = {-1, -1};
  ASSERT_NO_FATAL_FAILURE(ReplayWithoutExport(path, &last_pkt_ts));
  flow_record *r = Find(Key4(A, B, 40000, 80, 6));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->flow_start_time, 0u);
  EXPECT_EQ(timeval_usec(&r->last_seen_tv), 0u);
  EXPECT_EQ(last_pkt_ts.tv_sec, 0);
}

// New flows the full table refuses are said at the next export pass, with their count.
TEST_F(ReplayCasesTest, FlowsRefusedAtTheRecordCapAreLoggedEachPass) {
  qrv::MutexLock table(flow_table_mutex);
  destroy_flow_table();
  ASSERT_EQ(init_flow_table(65536, 300), 0);
  loglevel = LOG_LVL_WARN;
  struct timeval tv = {1700000000, 0};
  int created = 0;
  uint32_t refused = 0;
  // Five inserts more than MAX_FLOW_RECORDS, so exactly the last five should be refused.
  for (uint32_t i = 0; i < MAX_FLOW_RECORDS + 5; i++) {
    // The port takes the low 16 bits of i, and i >> 16 moves the source address every 65536 keys,
    // so every key is distinct.
    flow_key k = Key4(A + (i >> 16), B, static_cast<uint16_t>(i), 80, 17);
    if (find_or_insert_flow_record(&k, &tv, &created) == nullptr) refused++;
  }
  ASSERT_EQ(refused, 5u);
  std::vector<uint8_t> area(export_area_size(16));
  uint32_t exported = 0;
  StdoutCapture cap;
  // Two export passes: the first reports the 5 refused flows, and the second has nothing new to
  // report.
  export_flow_records(area.data(), area.size(), &exported, 0, tv);
  export_flow_records(area.data(), area.size(), &exported, 0, tv);
  std::string out = cap.Finish();
  size_t first = out.find("packets of new flows not recorded");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(" 5 packets of new flows not recorded since the last export (flow table full)"), std::string::npos)
      << out;
  // Only one such line appears, because the count is reset after it is reported.
  EXPECT_EQ(out.find("packets of new flows not recorded", first + 1), std::string::npos) << out;
}

}  // namespace
