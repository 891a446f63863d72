#include "sensor-ws/sensor-ws.pb.h"

#include "sensor/ovs/sensor_stats.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "sensor/common/flow_table.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/transport.h"

namespace {

constexpr size_t kStatsMessageMax = 1024;
constexpr size_t kStatsNameMax = 256;

timespec s_start_mono;
time_t s_start_wall;

uint32_t us_of(const timeval &tv) {
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec));
}

// One measurement over the period since init_sensor_stats.
void measure(sensor_ws_proto::sensor_stats *s) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t interval_us = static_cast<uint64_t>(now.tv_sec - s_start_mono.tv_sec) * 1000000u +
                         static_cast<uint64_t>((now.tv_nsec - s_start_mono.tv_nsec) / 1000);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  uint32_t user_us = us_of(ru.ru_utime);
  uint32_t sys_us = us_of(ru.ru_stime);
  export_stats_snapshot exported{};
  get_export_stats(&exported);
  s->set_uptime(static_cast<uint32_t>(time(nullptr) - s_start_wall));
  s->set_user_time_us(user_us);
  s->set_sys_time_us(sys_us);
  // A replay has no capture counters; the fields are there, as in every statistics message.
  s->set_pcap_recv(0);
  s->set_pcap_drop(0);
  s->set_pcap_idrop(0);
  s->set_cpu_limit_drop(0);
  lock_flow_table();
  s->set_flow_pkts(pkt_stat.ipv4 + pkt_stat.ipv6 + pkt_stat.arp + pkt_stat.eth);
  s->set_flow_ipv4(pkt_stat.ipv4);
  s->set_flow_ipv6(pkt_stat.ipv6);
  s->set_flow_eth(pkt_stat.eth);
  s->set_flow_arp(pkt_stat.arp);
  s->set_flow_ip_frags(pkt_stat.total_ip_frags);
  s->set_flow_ipv4_invalid_hdr(pkt_stat.ipv4_invalid_hdr);
  s->set_flow_total_bytes(pkt_stat.total_bytes);
  s->set_flow_nomem(pkt_stat.nomem);
  s->set_exported_flows(pkt_stat.total_exported_flows);
  s->set_num_active_flows(num_active_flows);
  s->set_total_flows(total_number_flows);
  s->set_num_new_flows(pkt_stat.num_new_flows);
  s->set_num_pid_lookups(pkt_stat.num_pid_lookups);
  s->set_num_failed_pid_lookups(pkt_stat.num_failed_pid_lookups);
  unlock_flow_table();
  s->set_exported_pkts(exported.total_export_pkts);
  s->set_exported_bytes(exported.total_export_bytes);
  s->set_max_rss(static_cast<uint32_t>(ru.ru_maxrss));
  s->set_stats_interval_us(static_cast<uint32_t>(interval_us));
  s->set_sensor_ver(QRV_SENSOR_VERSION);
  s->set_num_reconnects(transport_stats.total_reconnects);
  uint32_t period = sensor_conf.stat_interval;
  uint32_t cpu_us = user_us + sys_us;
  s->set_cpu(period == 0 ? 0 : cpu_us * 100u / period / 1000000u);
  double cpu = period == 0 ? 0.0 : static_cast<double>(cpu_us) * 100.0 / period / 1000000.0;
  s->set_cpu_double(cpu);
  s->set_cpu_per_core(sensor_conf.nr_cpu == 0 ? 0.0 : cpu / sensor_conf.nr_cpu);
  struct sysinfo si{};
  s->set_sys_uptime(sysinfo(&si) == 0 ? static_cast<uint32_t>(si.uptime) : 0);
  s->set_host_load(0);
  s->set_system_cpu_total_us(static_cast<uint64_t>(sensor_conf.nr_cpu) * static_cast<uint32_t>(interval_us));
}

}  // namespace

void init_sensor_stats(void) {
  clock_gettime(CLOCK_MONOTONIC, &s_start_mono);
  s_start_wall = time(nullptr);
}

int write_stats_to_file(void) {
  if (sensor_conf.stats_file == nullptr) {
    pr_info("Stats file is not configured.\n");
    return -1;
  }
  sensor_ws_proto::sensor_ws_msg msg;
  measure(msg.mutable_sensor_stats());
  std::string packed;
  if (!msg.SerializeToString(&packed) || packed.size() > kStatsMessageMax) {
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
  if (name.size() >= kStatsNameMax) {
    pr_err("Filename length > %d letters\n", static_cast<int>(kStatsNameMax));
    return -1;
  }
  // Truncated: a file of the same second must not keep the tail of a longer message behind this one.
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
  if (fd < 0) {
    pr_err("unable to create the given file.\n");
    return -1;
  }
  ssize_t n = write(fd, packed.data(), packed.size());
  close(fd);
  if (n != static_cast<ssize_t>(packed.size())) {
    pr_err("%d: bytes written, instead of %d bytes\n", static_cast<int>(n), static_cast<int>(packed.size()));
    return -1;
  }
  return 0;
}
