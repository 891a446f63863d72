/*
 * Measures the sensor's activity per period and reports it. populate_sensor_stats reads the raw
 * counters under s_measure_mutex: capture, flow-table packet counters, export totals, transport
 * reconnects, this process's CPU and, through the peer_usage hook, the privileged process's. It
 * subtracts the previous reading s_prev to fill a sensor_stats_t and the shared protobuf message
 * s_stats_msg, runs the packet-stall watchdog and logs malformed frames. init_sensor_stats takes
 * the first baseline and starts one statistics task, so set_stats_services must come before it.
 * With a stats file configured, that task writes a timestamped file each period. Otherwise it
 * sends each report to the configuration-server hook, to one collector in turn and as a JSON
 * datagram to the statistics server.
 */
#include "flow_info.pb.h"
#include "sensor-ws/sensor-ws.pb.h"

#include "sensor/ovs/sensor_stats.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "qrv/thread_annotations.h"
#include "sensor/common/collector.h"
#include "sensor/common/flow_table.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/transport.h"
#include "sensor/ovs/capture_device.h"
#include "sensor/ovs/task_group.h"

namespace {

// Bounds the serialized configuration-server message and the stats file body; a larger message is
// dropped with a log line.
constexpr size_t kStatsMessageMax = 1024;
// Room for the collector envelope behind the 4-byte length prefix, so the whole frame is 1024
// bytes.
constexpr size_t kStatsCollectorMax = 1020;
constexpr size_t kStatsJsonMax = 1024;
constexpr size_t kStatsNameMax = 256;
// The count must exceed this, so the sixth consecutive quiet period is the one that fires.
constexpr uint32_t kStallPeriodsMax = 5;

// Raw counters at the end of the previous period; the figures are differences against them.
struct stats_raw {
  uint64_t pcap_recv, pcap_drop, pcap_idrop, cpu_limit_drop;
  uint64_t ipv4, ipv6, eth, arp, frags, invalid_hdr, total_bytes, nomem, exported_flows;
  uint64_t exported_pkts, exported_bytes;
  // Malformed frames that no exported figure counts: cut, invalid IPv6, bad ARP, bad ERSPAN.
  uint64_t cut, ipv6_invalid, bad_arp, bad_erspan;
  uint32_t new_flows, pid_lookups, failed_pid_lookups, reconnects;
  // Includes the privileged process's CPU time when the peer_usage hook is set.
  uint64_t user_us, sys_us;
  // Monotonic time of the reading, from which the measured period length is taken.
  timespec mono;
};

// Serialises measuring, differencing and storing s_prev between the statistics task and
// write_stats_to_file at program end, so no period is counted twice.
qrv::Mutex s_measure_mutex;
stats_services s_services QRV_GUARDED_BY(s_measure_mutex) = {};
stats_raw s_prev QRV_GUARDED_BY(s_measure_mutex) = {};
time_t s_start_wall QRV_GUARDED_BY(s_measure_mutex) = 0;
// Consecutive periods whose packet total did not change.
uint32_t s_stall_count QRV_GUARDED_BY(s_measure_mutex) = 0;
// Never destroyed: the thread may outlive main.
sensor_ws_proto::sensor_ws_msg *s_stats_msg QRV_GUARDED_BY(s_measure_mutex) = nullptr;
const char s_sensor_version[] = QRV_SENSOR_VERSION;

// Statistics that found no connected collector; the statistics thread alone counts them.
collector_drop_series s_stats_drops = {"sensor statistics", 0, 0};
// When nonzero, replaces stat_interval seconds as the period, in ms; set by set_stats_period_ms.
std::atomic<uint32_t> s_period_ms_override{0};

// `text` as the inside of a JSON string: quotes, backslashes and control characters escaped (a
// host name may hold any of them).
std::string json_string_body(const char *text) {
  std::string out;
  for (const char *p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += *p;
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += *p;
    }
  }
  return out;
}

// For example 2 s and 500000 µs give 2500000.
uint64_t us_of(const timeval &tv) {
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// A counter that went down (a device closed and its count with it) starts over.
uint64_t period_diff(uint64_t now, uint64_t before) { return now >= before ? now - before : now; }

// The malformed frames of the period that no exported figure holds, in one line per period at
// most: crafted traffic cannot flood the log with them, and they are not lost without a word.
void report_malformed_frames(const stats_raw &now, const stats_raw &before) {
  uint64_t cut = period_diff(now.cut, before.cut), ipv6 = period_diff(now.ipv6_invalid, before.ipv6_invalid);
  uint64_t arp = period_diff(now.bad_arp, before.bad_arp), erspan = period_diff(now.bad_erspan, before.bad_erspan);
  // A period with no malformed frames logs nothing.
  if (cut + ipv6 + arp + erspan == 0) return;
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  pr_warn("malformed frames dropped in the period: %llu cut, %llu invalid IPv6, %llu bad ARP, %llu bad ERSPAN\n",
          u(cut), u(ipv6), u(arp), u(erspan));
}

void read_raw(stats_raw *raw, uint32_t *max_rss_kib) QRV_REQUIRES(s_measure_mutex) {
  capture_stats cap{};
  get_pcap_stats_impl(&cap);
  raw->pcap_recv = cap.ps_recv;
  raw->pcap_drop = cap.ps_drop;
  raw->pcap_idrop = cap.ps_ifdrop;
  raw->cpu_limit_drop = cap.cpu_limit_drop;
  // The flow-table counters are copied under the table lock, so they form one consistent set.
  lock_flow_table();
  raw->ipv4 = pkt_stat.ipv4;
  raw->ipv6 = pkt_stat.ipv6;
  raw->eth = pkt_stat.eth;
  raw->arp = pkt_stat.arp;
  raw->frags = pkt_stat.total_ip_frags;
  raw->invalid_hdr = pkt_stat.ipv4_invalid_hdr;
  raw->cut = pkt_stat.truncated;
  raw->ipv6_invalid = pkt_stat.ipv6_invalid_hdr;
  raw->bad_arp = pkt_stat.bad_arp;
  raw->bad_erspan = pkt_stat.bad_erspan;
  raw->total_bytes = pkt_stat.total_bytes;
  raw->nomem = pkt_stat.nomem;
  raw->exported_flows = pkt_stat.total_exported_flows;
  raw->new_flows = pkt_stat.num_new_flows;
  raw->pid_lookups = pkt_stat.num_pid_lookups;
  raw->failed_pid_lookups = pkt_stat.num_failed_pid_lookups;
  unlock_flow_table();
  export_stats_snapshot exported{};
  get_export_stats(&exported);
  raw->exported_pkts = exported.total_export_pkts;
  raw->exported_bytes = exported.total_export_bytes;
  raw->reconnects = transport_stats.total_reconnects;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  raw->user_us = us_of(ru.ru_utime);
  raw->sys_us = us_of(ru.ru_stime);
  *max_rss_kib = static_cast<uint32_t>(ru.ru_maxrss);
  // Set for the split child. Zeroed locals keep the sums unchanged when the peer has no report
  // yet. max_rss becomes the sum of both processes' peaks, which need not have occurred together.
  if (s_services.peer_usage != nullptr) {
    uint64_t user_us = 0;
    uint64_t sys_us = 0;
    uint32_t rss = 0;
    s_services.peer_usage(&user_us, &sys_us, &rss);
    raw->user_us += user_us;
    raw->sys_us += sys_us;
    *max_rss_kib += rss;
  }
  // Monotonic, so a wall-clock change does not distort the period length.
  clock_gettime(CLOCK_MONOTONIC, &raw->mono);
}

// Packet-stall watchdog: six periods without a new packet, after packets were seen, end the process
// so that the supervisor starts a fresh sensor. A capture file or ERSPAN mode may be quiet for long.
void check_packet_stall(uint64_t total, uint64_t prev_total) QRV_REQUIRES(s_measure_mutex) {
  // Any change in the packet total, up or down, restarts the count.
  if (total != prev_total) {
    s_stall_count = 0;
    return;
  }
  // Quiet periods are not counted in these modes, so the watchdog never fires there.
  if (sensor_conf.erspan_mode || sensor_conf.pcap_file != nullptr) return;
  s_stall_count++;
  // total != 0 keeps a sensor that has never seen a packet from being restarted.
  if (s_stall_count > kStallPeriodsMax && total != 0) {
    pr_err("watchdog fired. restarting sensor\n");
    // The main thread ends the program: the flows seen until the stall still reach the collectors.
    request_program_end(255);
  }
}

// The message starts with all figures zero but the version set, so a report sent before the first
// full period still names the version.
void init_sensor_stats_proto_impl(sensor_ws_proto::sensor_stats *msg) {
  sensor_stats_t zero{};
  zero.sensor_ver = s_sensor_version;
  populate_sensor_stats_impl(msg, &zero);
}

// The collector's envelope: host name, sensor id and the statistics. Bytes, or -1 when it does not
// fit in room.
int stats_pack_into_fifs_impl(const sensor_ws_proto::sensor_stats &stats, uint8_t *buf, size_t room) {
  SensorProto::FlowInfoFromSensor env;
  if (sensor_conf.hostname != nullptr) env.set_host_name(sensor_conf.hostname);
  if (sensor_conf.sensor_id != nullptr) env.set_sensor_id(sensor_conf.sensor_id);
  *env.mutable_stats_from_sensor() = stats;
  size_t size = env.ByteSizeLong();
  // The negative size lets the caller log how large the envelope was.
  if (size > room || !env.SerializeToArray(buf, static_cast<int>(room))) return -static_cast<int>(size);
  return static_cast<int>(size);
}

// The statistics to collector number `turn` modulo the collectors, or the next connected one after
// it, with the collector framing.
void send_stats_to_collector(const sensor_ws_proto::sensor_stats &stats, uint32_t turn) {
  // The first 4 bytes hold the length prefix, written only after the envelope size is known.
  uint8_t frame[4 + kStatsCollectorMax];
  int size = stats_pack_into_fifs_impl(stats, frame + 4, kStatsCollectorMax);
  if (size < 0) {
    pr_err("%s: tx_len too large %d\n", "stats_sender", -size);
    return;
  }
  channel *ch = get_connected_collector(turn, false);
  if (ch == nullptr) {
    // With no connected collector the report is counted as dropped and not retried.
    collector_drop(&s_stats_drops);
    return;
  }
  uint32_t length = static_cast<uint32_t>(size);
  // Length in host byte order.
  memcpy(frame, &length, 4);
  long sent;
  // Stream transports need the prefix to find message boundaries; a datagram carries the envelope
  // alone.
  if (get_transport_type(ch) == TRANSPORT_TYPE_STREAM) {
    sent = transport_send(ch, frame, length + 4, 1000);
  } else {
    sent = transport_send(ch, frame + 4, length, 1000);
  }
  // Released whether or not the send succeeded.
  release_collector_channel(ch);
  if (sent > 0) collector_sent(&s_stats_drops);
}

void send_stats_to_ws(const sensor_ws_proto::sensor_ws_msg &msg, int (*ws_send)(const uint8_t *, size_t)) {
  if (ws_send == nullptr) return;
  uint8_t buf[kStatsMessageMax];
  size_t size = msg.ByteSizeLong();
  // Checked before serialising, so an oversized message is never cut short in the fixed buffer.
  if (size > sizeof buf || !msg.SerializeToArray(buf, sizeof buf)) {
    pr_err("%s: tx_len too large %d\n", "stats_sender", static_cast<int>(size));
    return;
  }
  ws_send(buf, size);
}

// 0, or -1 when the datagram could not be sent.
int send_stats_to_server(int fd, const sensor_stats_t &figures) {
  // No socket counts as success, so the sender adds no extra wait.
  if (fd < 0) return 0;
  char text[kStatsJsonMax];
  int len = populate_stats_json_impl(&figures, text, sizeof text);
  // A JSON text that does not fit is skipped, also without the extra wait.
  if (len < 0) return 0;
  lock_collector_conf();
  // Copied under the configuration lock because the configuration can rewrite the address.
  sockaddr_storage to = sensor_conf.stats_server_addr;
  unlock_collector_conf();
  socklen_t to_len = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (sendto(fd, text, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr *>(&to), to_len) < 0) {
    perror("sendto");
    return -1;
  }
  return 0;
}

// Sleeps one period and extra_ms more; false when a stop was asked for.
bool stats_sleep(uint32_t extra_ms) {
  uint32_t override_ms = s_period_ms_override.load();
  // For example, no override and stat_interval 10 give 10000 ms, or 11000 ms with extra_ms 1000.
  uint32_t period_ms = override_ms != 0 ? override_ms : conf_load(sensor_conf.stat_interval) * 1000u;
  return task_sleep_ms(static_cast<uint64_t>(period_ms) + extra_ms) != 0;
}

void *pcap_stats_sender(void *) {
  while (stats_sleep(0)) {
    // While a stats file is configured, a failed write only logs, and the next period tries again.
    if (write_stats_to_file() != 0 && sensor_conf.stats_file == nullptr) break;
  }
  return nullptr;
}

int open_stats_socket() {
  lock_collector_conf();
  bool present = sensor_conf.stats_server_addr_conf_present != 0;
  int family = sensor_conf.stats_server_addr.ss_family;
  unlock_collector_conf();
  // Without a configured server or with an unknown family there is no socket, and the datagram
  // step sends nothing.
  if (!present || (family != AF_INET && family != AF_INET6)) return -1;
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) perror("socket");
  return fd;
}

void *stats_sender(void *) {
  // One socket for the task's whole life, closed when the stop ends the loop.
  int fd = open_stats_socket();
  uint32_t extra_ms = 0;
  while (stats_sleep(extra_ms)) {
    // A failed datagram waits a second more before the next report.
    extra_ms = send_sensor_stats(fd) != 0 ? 1000 : 0;
  }
  if (fd >= 0) close(fd);
  return nullptr;
}

}  // namespace

void set_stats_services(const stats_services *services) {
  qrv::MutexLock guard(s_measure_mutex);
  // A null pointer removes every hook; the struct is copied, so the caller's one need not outlive
  // the call.
  s_services = services != nullptr ? *services : stats_services{};
}

void set_stats_period_ms(uint32_t ms) { s_period_ms_override.store(ms); }

int init_sensor_stats(void) {
  {
    qrv::MutexLock guard(s_measure_mutex);
    // Allocated once; a second init reuses the message.
    if (s_stats_msg == nullptr) s_stats_msg = new sensor_ws_proto::sensor_ws_msg;
    init_sensor_stats_proto_impl(s_stats_msg->mutable_sensor_stats());
    s_start_wall = time(nullptr);
    s_stall_count = 0;
    uint32_t rss = 0;
    // The baseline is taken now, so the first report counts from here; the peak size of this
    // reading is not used.
    read_raw(&s_prev, &rss);
  }
  // A stats file selects the file writer instead of the network sender.
  void *(*sender)(void *) = sensor_conf.stats_file != nullptr ? pcap_stats_sender : stats_sender;
  if (start_task("statistics", sender, nullptr) != 0) {
    pr_err("Unable to start the statistics thread\n");
    return -1;
  }
  return 0;
}

void populate_sensor_stats(sensor_stats_t *out) {
  qrv::MutexLock guard(s_measure_mutex);
  if (s_stats_msg == nullptr) s_stats_msg = new sensor_ws_proto::sensor_ws_msg;
  stats_raw now{};
  uint32_t max_rss = 0;
  read_raw(&now, &max_rss);
  // Fed every period with the summed peak size, so a ceiling check sees both processes in a split.
  if (s_services.memory_ceiling != nullptr) s_services.memory_ceiling(max_rss);
  uint64_t total = now.ipv4 + now.ipv6 + now.arp + now.eth;
  check_packet_stall(total, s_prev.ipv4 + s_prev.ipv6 + s_prev.arp + s_prev.eth);

  sensor_stats_t f{};
  f.start_time = static_cast<uint32_t>(s_start_wall);
  f.uptime = static_cast<uint32_t>(time(nullptr) - s_start_wall);
  // period_diff restarts a counter that went down: a fall from 500 to 120 counts as 120.
  uint64_t user_us = period_diff(now.user_us, s_prev.user_us);
  uint64_t sys_us = period_diff(now.sys_us, s_prev.sys_us);
  f.user_time_us = static_cast<uint32_t>(user_us);
  f.sys_time_us = static_cast<uint32_t>(sys_us);
  f.pcap_recv = period_diff(now.pcap_recv, s_prev.pcap_recv);
  f.pcap_drop = period_diff(now.pcap_drop, s_prev.pcap_drop);
  f.pcap_idrop = period_diff(now.pcap_idrop, s_prev.pcap_idrop);
  f.cpu_limit_drop = period_diff(now.cpu_limit_drop, s_prev.cpu_limit_drop);
  f.flow_ipv4 = period_diff(now.ipv4, s_prev.ipv4);
  f.flow_ipv6 = period_diff(now.ipv6, s_prev.ipv6);
  f.flow_eth = period_diff(now.eth, s_prev.eth);
  f.flow_arp = period_diff(now.arp, s_prev.arp);
  f.flow_pkts = f.flow_ipv4 + f.flow_ipv6 + f.flow_arp + f.flow_eth;
  f.flow_ip_frags = period_diff(now.frags, s_prev.frags);
  f.flow_ipv4_invalid_hdr = period_diff(now.invalid_hdr, s_prev.invalid_hdr);
  f.flow_total_bytes = period_diff(now.total_bytes, s_prev.total_bytes);
  f.flow_nomem = period_diff(now.nomem, s_prev.nomem);
  f.exported_pkts = period_diff(now.exported_pkts, s_prev.exported_pkts);
  f.exported_bytes = period_diff(now.exported_bytes, s_prev.exported_bytes);
  f.exported_flows = period_diff(now.exported_flows, s_prev.exported_flows);
  f.max_rss = max_rss;
  // A negative nanosecond part still comes out right in modulo-2^64 arithmetic: from 1.9 s to 3.1
  // s, 2000000 plus the wrapped -800000 gives 1200000.
  uint64_t interval_us = static_cast<uint64_t>(now.mono.tv_sec - s_prev.mono.tv_sec) * 1000000u +
                         static_cast<uint64_t>((now.mono.tv_nsec - s_prev.mono.tv_nsec) / 1000);
  f.stats_interval_us = static_cast<uint32_t>(interval_us);
  f.sensor_ver = s_sensor_version;
  lock_flow_table();
  f.num_active_flows = num_active_flows;
  f.total_flows = total_number_flows;
  unlock_flow_table();
  f.num_new_flows = static_cast<uint32_t>(period_diff(now.new_flows, s_prev.new_flows));
  f.num_pid_lookups = static_cast<uint32_t>(period_diff(now.pid_lookups, s_prev.pid_lookups));
  f.num_failed_pid_lookups = static_cast<uint32_t>(period_diff(now.failed_pid_lookups, s_prev.failed_pid_lookups));
  f.num_reconnects = static_cast<uint32_t>(period_diff(now.reconnects, s_prev.reconnects));
  // In 64 bits: 32 bits wrap once the period's CPU time passes about 43 s.
  uint64_t period_s = conf_load(sensor_conf.stat_interval);
  uint32_t nr_cpu = sensor_conf.nr_cpu;
  // Percent of one CPU over the configured interval, not the measured one: 2500000 µs in a 10 s
  // period gives 25; with 4 CPUs the per-core figure is 6.25.
  f.cpu = period_s == 0 ? 0 : static_cast<uint32_t>((user_us + sys_us) * 100u / period_s / 1000000u);
  f.cpu_double = period_s == 0 ? 0.0 : static_cast<double>(user_us + sys_us) * 100.0 / period_s / 1000000.0;
  f.cpu_per_core_double = nr_cpu == 0 ? 0.0 : f.cpu_double / nr_cpu;
  struct sysinfo si{};
  f.sys_uptime = sysinfo(&si) == 0 ? static_cast<uint32_t>(si.uptime) : 0;
  f.host_load = 0;
  // For example, 4 CPUs over a 10000000 µs period give 40000000.
  f.system_cpu_total_us = static_cast<uint64_t>(nr_cpu) * f.stats_interval_us;

  populate_sensor_stats_impl(s_stats_msg->mutable_sensor_stats(), &f);
  report_malformed_frames(now, s_prev);
  // The baseline moves only after the message and the malformed-frame report used the old one.
  s_prev = now;
  // out is optional; the file writer passes null and uses only s_stats_msg.
  if (out != nullptr) *out = f;
}

void populate_sensor_stats_impl(sensor_ws_proto::sensor_stats *s, const sensor_stats_t *f) {
  // start_time stays absent: only the JSON text carries it.
  s->set_uptime(f->uptime);
  s->set_user_time_us(f->user_time_us);
  s->set_sys_time_us(f->sys_time_us);
  s->set_pcap_recv(f->pcap_recv);
  s->set_pcap_drop(f->pcap_drop);
  s->set_pcap_idrop(f->pcap_idrop);
  s->set_cpu_limit_drop(f->cpu_limit_drop);
  s->set_flow_pkts(f->flow_pkts);
  s->set_flow_ipv4(f->flow_ipv4);
  s->set_flow_ipv6(f->flow_ipv6);
  s->set_flow_eth(f->flow_eth);
  s->set_flow_arp(f->flow_arp);
  s->set_flow_ip_frags(f->flow_ip_frags);
  s->set_flow_ipv4_invalid_hdr(f->flow_ipv4_invalid_hdr);
  s->set_flow_total_bytes(f->flow_total_bytes);
  s->set_flow_nomem(f->flow_nomem);
  s->set_exported_pkts(f->exported_pkts);
  s->set_exported_bytes(f->exported_bytes);
  s->set_exported_flows(f->exported_flows);
  s->set_max_rss(f->max_rss);
  s->set_stats_interval_us(f->stats_interval_us);
  // A missing version is sent as an empty string.
  s->set_sensor_ver(f->sensor_ver != nullptr ? f->sensor_ver : "");
  s->set_num_active_flows(f->num_active_flows);
  s->set_total_flows(f->total_flows);
  s->set_num_new_flows(f->num_new_flows);
  s->set_num_pid_lookups(f->num_pid_lookups);
  s->set_num_failed_pid_lookups(f->num_failed_pid_lookups);
  s->set_num_reconnects(f->num_reconnects);
  s->set_cpu(f->cpu);
  s->set_cpu_double(f->cpu_double);
  s->set_cpu_per_core(f->cpu_per_core_double);
  s->set_sys_uptime(f->sys_uptime);
  s->set_host_load(f->host_load);
  s->set_system_cpu_total_us(f->system_cpu_total_us);
}

int populate_stats_json_impl(const sensor_stats_t *f, char *buf, size_t room) {
  char host[128] = "";
  // The zeroed buffer and size - 1 keep a terminator even if gethostname truncates without one.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  int n = snprintf(buf, room,
                   "{ \"host\": \"%s\", \"start_time\": %u, \"uptime\": %u, \"interval_us\": %u, "
                   "\"user_time_us\": %u, \"sys_time_us\": %u, \"max_rss\": %u, \"version\": \"%s\", "
                   "\"pcap_recv\": %llu, \"pcap_drop\": %llu, \"pcap_ifdrop\": %llu, \"flow_pkts\": %llu, "
                   "\"flow_ipv4\": %llu, \"flow_ipv6\": %llu, \"flow_arp\": %llu, \"flow_eth\": %llu, "
                   "\"total_bytes\": %llu, \"flow_ipv4_invalid_hdr\": %llu, \"flow_ip_frags\": %llu, "
                   "\"flow_nomem\": %llu, \"exported_flows\": %llu, \"exported_pkts\": %llu, "
                   "\"exported_bytes\": %llu, \"active_flows\": %u, \"total_flows\": %u, \"num_new_flows\": %u }",
                   json_string_body(host).c_str(), f->start_time, f->uptime, f->stats_interval_us, f->user_time_us,
                   f->sys_time_us, f->max_rss, json_string_body(f->sensor_ver != nullptr ? f->sensor_ver : "").c_str(),
                   u(f->pcap_recv), u(f->pcap_drop),
                   u(f->pcap_idrop), u(f->flow_pkts), u(f->flow_ipv4), u(f->flow_ipv6), u(f->flow_arp),
                   u(f->flow_eth), u(f->flow_total_bytes), u(f->flow_ipv4_invalid_hdr), u(f->flow_ip_frags),
                   u(f->flow_nomem), u(f->exported_flows), u(f->exported_pkts), u(f->exported_bytes),
                   f->num_active_flows, f->total_flows, f->num_new_flows);
  // Failed or truncated formatting gives -1, and the caller sends nothing.
  if (n < 0 || static_cast<size_t>(n) >= room) return -1;
  return n;
}

int send_sensor_stats(int stats_fd) {
  // Advanced once per report, so successive reports rotate over the collectors.
  static uint32_t s_collector_turn = 0;
  sensor_stats_t figures{};
  populate_sensor_stats(&figures);
  sensor_ws_proto::sensor_ws_msg msg;
  int (*ws_send)(const uint8_t *, size_t) = nullptr;
  {
    qrv::MutexLock guard(s_measure_mutex);
    // Copied under the lock so serialising and sending run without holding it while the next
    // measurement waits.
    msg = *s_stats_msg;
    ws_send = s_services.ws_send;
  }
  send_stats_to_ws(msg, ws_send);
  send_stats_to_collector(msg.sensor_stats(), s_collector_turn++);
  // Only the datagram's outcome is returned; configuration-server and collector failures do not
  // add the extra second.
  return send_stats_to_server(stats_fd, figures);
}

int write_stats_to_file(void) {
  if (sensor_conf.stats_file == nullptr) {
    pr_info("Stats file is not configured.\n");
    return -1;
  }
  // Measures a fresh period first; this also moves the baseline and runs the stall check.
  populate_sensor_stats(nullptr);
  std::string packed;
  {
    qrv::MutexLock guard(s_measure_mutex);
    s_stats_msg->SerializeToString(&packed);
  }
  // The same 1024-byte bound as the configuration-server message.
  if (packed.size() > kStatsMessageMax) {
    pr_err("%s: tx_len too large %d\n", "write_stats_to_file", static_cast<int>(packed.size()));
    return -1;
  }
  char stamp[32];
  time_t now = time(nullptr);
  struct tm local{};
  localtime_r(&now, &local);
  // "_%y%m%d_%H%M%S", spelled out: the two-digit year is the name's format.
  snprintf(stamp, sizeof stamp, "_%02d%02d%02d_%02d%02d%02d", local.tm_year % 100, local.tm_mon + 1, local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec);
  std::string name = std::string(sensor_conf.stats_file) + stamp;
  // The suffix adds 14 characters, so a stats_file of at most 241 characters fits the
  // 255-character limit.
  if (name.size() >= kStatsNameMax) {
    pr_err("Filename length > %d letters\n", static_cast<int>(kStatsNameMax));
    return -1;
  }
  // A new file each time, readable by the group only; truncated, so that a file of the same second
  // keeps no tail of a longer message, and never written through a link someone planted.
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    pr_err("unable to create the given file.\n");
    return -1;
  }
  // A single write; a short one is reported as failure and the partial file stays.
  ssize_t n = write(fd, packed.data(), packed.size());
  close(fd);
  if (n != static_cast<ssize_t>(packed.size())) {
    pr_err("%d: bytes written, instead of %d bytes\n", static_cast<int>(n), static_cast<int>(packed.size()));
    return -1;
  }
  return 0;
}
