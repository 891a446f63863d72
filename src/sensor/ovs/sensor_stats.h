// Sensor statistics: once per period the sensor measures itself (CPU, memory, capture, flow and
// export counters) and reports to the configuration server, one collector and the statistics
// server, or writes a file (-z). The same pass runs the packet-stall watchdog.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sensor_ws_proto {
class sensor_stats;
}

// The figures of one period; counters are differences over the period.
struct sensor_stats_t {
  uint32_t start_time;
  uint32_t uptime;
  uint32_t user_time_us;
  uint32_t sys_time_us;
  uint64_t pcap_recv;
  uint64_t pcap_drop;
  uint64_t pcap_idrop;
  uint64_t cpu_limit_drop;
  uint64_t flow_pkts;
  uint64_t flow_ipv4;
  uint64_t flow_ipv6;
  uint64_t flow_eth;
  uint64_t flow_arp;
  uint64_t flow_ip_frags;
  uint64_t flow_ipv4_invalid_hdr;
  uint64_t flow_total_bytes;
  uint64_t flow_nomem;
  uint64_t exported_pkts;
  uint64_t exported_bytes;
  uint64_t exported_flows;
  uint32_t max_rss;
  uint32_t stats_interval_us;
  const char *sensor_ver;
  uint32_t num_active_flows;
  uint32_t total_flows;
  uint32_t num_new_flows;
  uint32_t num_pid_lookups;
  uint32_t num_failed_pid_lookups;
  uint32_t num_reconnects;
  uint32_t cpu;
  double cpu_double;
  uint32_t cpu_per_core;
  double cpu_per_core_double;
  uint32_t sys_uptime;
  uint32_t host_load;
  uint64_t system_cpu_total_us;
};

// Services of other modules the statistics use when they are present (the entry fills them).
struct stats_services {
  // Queues a packed sensor_ws_msg for the configuration server: 0, or -1 when it is not taken (no
  // connection, or the previous report still queued).
  int (*ws_send)(const uint8_t *msg, size_t len);
  // CPU time in µs and peak resident size in KiB of the privileged process, added to this one's.
  void (*peer_usage)(uint64_t *user_us, uint64_t *sys_us, uint32_t *max_rss_kib);
  // The memory ceiling, given the peak resident size of both processes in KiB; it may end the process.
  void (*memory_ceiling)(long max_rss_kib);
};
void set_stats_services(const stats_services *services);

// Remembers the start and starts the statistics task: the file writer when stats_file is set,
// else stats_sender. 0, or -1 when the thread cannot start. The task group stops it.
int init_sensor_stats(void);
// Period of the statistics thread in ms instead of stat_interval seconds (tests); 0 restores it.
void set_stats_period_ms(uint32_t ms);

// One measurement into the process's statistics message, with the memory ceiling and the stall
// watchdog (six periods without a new packet after packets: the program is asked to end with 255).
// *out (when given) gets the figures.
void populate_sensor_stats(sensor_stats_t *out);

// Measures and writes the statistics into a new file named stats_file followed by the local time as
// "_%y%m%d_%H%M%S". 0, or -1 with the reason logged.
int write_stats_to_file(void);
// One report to every destination: the configuration server, one collector in turn, the
// statistics server (stats_fd, a datagram socket, or -1 for none). -1 when the datagram failed.
int send_sensor_stats(int stats_fd);

// The statistics as one line of JSON text: its length, or -1 when it does not fit in room.
int populate_stats_json_impl(const sensor_stats_t *stats, char *buf, size_t room);
void populate_sensor_stats_impl(sensor_ws_proto::sensor_stats *msg, const sensor_stats_t *stats);
