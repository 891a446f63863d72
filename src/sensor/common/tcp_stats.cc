// TCP statistics of a flow: one segment folded into its record.
#include "sensor/common/tcp_stats.h"

#include "sensor/common/cpulimit.h"
#include "sensor/common/packet_parse.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"

namespace {

// The six flag bits as they sit in byte 13 of the TCP header; the ninth flag bit is folded in
// separately as g below.
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpUrg = 0x20;

// A data segment's part in the record's data flowlet: one that starts after a quiet grace period,
// or goes on within it (also across the last export).
void track_data_flowlet(flow_record_cold *cold, uint64_t now, uint32_t seq, uint32_t ack, uint32_t payload) {
  // The grace period is compared against the same unit as now and the record's stored times.
  uint64_t grace = conf_load(sensor_conf.flowlet_grace_period);
  bool counts = false;
  // A gap longer than the grace period since the last data segment opens a flowlet only when none
  // has started. Example: with grace 100, last data at 1000 and now at 1200, 1200 > 1100, so start
  // becomes 1200 if it was 0.
  if (now > cold->last_data_time + grace) {
    if (cold->flowlet_start_time == 0) {
      cold->flowlet_start_time = now;
      cold->flowlet_first_pkt_seq_no = seq;
      cold->flowlet_first_pkt_ack_no = ack;
      if (cold->flowlet_end_time == 0) cold->flowlet_end_time = now;
      counts = true;
    } else if (cold->flowlet_end_time == 0) {
      cold->flowlet_end_time = now;
      counts = true;
    }
  } else if (now <= cold->flowlet_end_time + grace) {
    cold->flowlet_end_time = now;
    counts = true;
  } else if (now <= cold->flowlet_last_exported + grace) {
    cold->flowlet_end_time = now;
    cold->flowlet_continued = 1;
    if (cold->flowlet_start_time == 0) {
      cold->flowlet_start_time = now;
      cold->flowlet_first_pkt_seq_no = seq;
      cold->flowlet_first_pkt_ack_no = ack;
    }
    counts = true;
  }
  if (counts) {
    cold->flowlet_pkt_cnt++;
    cold->flowlet_byte_cnt += payload;
  }
  // The time is updated for every data segment, counted or not, so the next gap is measured from
  // this one.
  cold->last_data_time = now;
}

}  // namespace

void parse_tcp(flow_record *rec, byte_cursor segment, uint32_t header_len, uint32_t payload_len,
               const struct timeval *tv) {
  uint32_t l4_bytes = cursor_left(segment);
  tcp_stats &ts = rec->tcp_tx_stats;
  // With fewer than the 20 fixed header bytes, the reads at offsets up to 19 below cannot be made,
  // so only the timeout is set.
  if (l4_bytes < 20) {
    rec->timeout = 2;
    return;
  }
  uint64_t now = timeval_usec(tv);
  uint32_t seq = cursor_u32(&segment, 4);
  uint32_t ack = cursor_u32(&segment, 8);
  uint8_t f = cursor_u8(&segment, 13);
  // g is the nine-bit flag set, with bit 8 taken from the low bit of byte 12; the counts, the null
  // check and the client test all use it.
  uint16_t g = static_cast<uint16_t>(f | ((cursor_u8(&segment, 12) & 1u) << 8));
  uint16_t window = cursor_u16(&segment, 14);
  uint16_t urg_ptr = cursor_u16(&segment, 18);
  uint32_t payload = payload_len;

  // 1. Data flowlet.
  if (!is_cpu_limited() && conf_load(sensor_conf.enable_data_flowlet_track) && payload > 0) {
    flow_record_cold *cold = flow_cold_part(rec);
    if (cold != nullptr) track_data_flowlet(cold, now, seq, ack, payload);
  }

  // 2. Sequence checks, not on the interval's first packet.
  if (!(rec->last_seen_tv.tv_sec == rec->first_seen_tv.tv_sec && rec->last_seen_tv.tv_usec == rec->first_seen_tv.tv_usec)) {
    // Example: with stored seq 1000 and new seq 5000 the distance is 4000, which marks a guess
    // when the threshold is below 4000.
    if (seq <= ts.seq_no) ts.possible_retransmission = 1;
    uint32_t distance = seq > ts.seq_no ? seq - ts.seq_no : ts.seq_no - seq;
    if (distance > conf_load(sensor_conf.tcp_seq_guess_threshold)) ts.possible_sequence_num_guess = 1;
    if (ack <= ts.ack_no) ts.ack_repeated = 1;
  }
  ts.seq_no = seq;
  // ack_no is only kept from ACK segments, so the repeat check compares against the last real
  // acknowledgement.
  if (f & kTcpAck) ts.ack_no = ack;

  // 3. Flags.
  ts.accumulated_tcp_flags |= f;
  for (int bit = 0; bit < TCP_FLAG_BITS; bit++) {
    if (g & (1u << bit)) ts.tcp_flags_count[bit]++;
  }

  // 4. Handshake timing: from the first SYN to an ACK after it.
  if ((f & kTcpSyn) && !(f & kTcpAck)) {
    rec->tcp_syn_only_count++;
    if (!rec->handshake_timed && rec->first_syn_seen_time == 0) rec->first_syn_seen_time = now;
  } else if ((f & kTcpAck) && !rec->handshake_timed && rec->first_syn_seen_time != 0 &&
             rec->first_syn_seen_time < now) {
    rec->tcp_handshake_usec = now - rec->first_syn_seen_time;
    rec->handshake_timed = 1;
  }

  // 5. Anomalies, first match only.
  if ((f & kTcpFin) && (f & kTcpPsh) && (f & kTcpUrg)) {
    ts.tcp_xmax_set = 1;
  } else if ((f & kTcpSyn) && (f & kTcpFin)) {
    ts.tcp_syn_fin_set = 1;
  } else if ((f & kTcpRst) && !(f & kTcpAck)) {
    ts.tcp_rst_no_ack = 1;
  } else if (g == 0) {
    ts.tcp_null_set = 1;
    ts.tcp_syn_fin_rst_ack_zero = 1;
  } else if ((f & kTcpSyn) && (f & kTcpRst)) {
    ts.tcp_syn_rst_set = 1;
  } else if (!(f & (kTcpFin | kTcpSyn | kTcpRst | kTcpAck))) {
    ts.tcp_syn_fin_rst_ack_zero = 1;
  }
  if ((f & kTcpFin) && !(f & kTcpAck)) ts.tcp_fin_no_ack = 1;

  // 6. SYN carrying data.
  if ((f & kTcpSyn) && l4_bytes != header_len) {
    // The limit is static, one per call site, so at most one warning is written per export
    // interval.
    static log_limit limit;
    if (log_limit_pass(&limit, LOG_LVL_WARN)) {
      pr_warn("size: %d / hdr_len: %d\n", static_cast<int>(l4_bytes), static_cast<int>(header_len));
      if (loglevel >= LOG_LVL_DEBUG) dump_flow_key(&rec->key);
    }
    ts.tcp_syn_with_data = 1;
  }

  // 7. Urgent pointer.
  if ((!(f & kTcpUrg) && urg_ptr != 0) || ((f & kTcpUrg) && (urg_ptr == 0 || urg_ptr > payload)) ||
      ((f & kTcpUrg) && !(f & (kTcpAck | kTcpPsh)))) {
    ts.tcp_urg_inconsistent = 1;
  }

  // 8. Client side.
  if (g == kTcpSyn) {
    rec->client_endpoint = SRC_IS_CLIENT;
  } else if (g == (kTcpSyn | kTcpAck)) {
    rec->client_endpoint = DST_IS_CLIENT;
  }

  // 9. Process.
  if (rec->pid <= 0) get_pid_for_flow(rec);

  // 10. Timeout.
  if (ts.accumulated_tcp_flags & kTcpRst) {
    rec->timeout = 1;
  } else if ((ts.accumulated_tcp_flags & kTcpFin) || ts.tcp_closing) {
    rec->timeout = 5;
    ts.tcp_closing = 1;
  } else {
    rec->timeout = get_timeout();
  }

  // 11. Bins.
  categorize_into_bins(&ts.tcp_hdr_opts_bins, &tcp_options_bin, static_cast<uint16_t>(header_len - 20));
  categorize_into_bins(&ts.receive_window_bins, &tcp_rcv_wnd_bin, window);

  // 12. Zero window.
  if (!(f & (kTcpFin | kTcpRst)) && window == 0) {
    flow_record_cold *cold = flow_cold_part(rec);
    if (cold != nullptr) cold->ss.is_zero_window = 1;
  }
}
